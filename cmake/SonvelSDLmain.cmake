# SDL 1.2's main for MinGW programs.  SDL.h renames a program's main to SDL_main on Windows;
# the WinMain that calls it is in SDL's static library SDLmain, beside SDL's import library,
# and a program links it with -lmingw32 -lSDLmain before SDL.  Makes the imported target
# SDL_sonvel::SDLmain for it.  Used by the build and by the installed CMake package; needs
# PkgConfig::SDL.  Sets SDL_sonvel_SDLMAIN_MISSING to a message when SDLmain is not found.
function(sonvel_sdl_main_target)
  set(SDL_sonvel_SDLMAIN_MISSING "" PARENT_SCOPE)
  if(TARGET SDL_sonvel::SDLmain)
    return()
  endif()
  # pkg-config gave SDL's libraries as full paths: SDLmain lies in the same folder.
  get_target_property(sdl_libs PkgConfig::SDL INTERFACE_LINK_LIBRARIES)
  set(dirs "")
  foreach(lib IN LISTS sdl_libs)
    if(IS_ABSOLUTE "${lib}")
      get_filename_component(dir "${lib}" DIRECTORY)
      list(APPEND dirs "${dir}")
    endif()
  endforeach()
  find_library(SDL_sonvel_SDLMAIN_LIBRARY NAMES SDLmain PATHS ${dirs}
    NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(NOT SDL_sonvel_SDLMAIN_LIBRARY)
    set(SDL_sonvel_SDLMAIN_MISSING
      "SDL 1.2's libSDLmain.a is not beside its import library (looked in: ${dirs})" PARENT_SCOPE)
    return()
  endif()
  add_library(SDL_sonvel::SDLmain STATIC IMPORTED)
  # SDLmain calls into SDL, which therefore comes after it on the line.
  set_target_properties(SDL_sonvel::SDLmain PROPERTIES
    IMPORTED_LOCATION "${SDL_sonvel_SDLMAIN_LIBRARY}"
    INTERFACE_LINK_LIBRARIES PkgConfig::SDL)
endfunction()
