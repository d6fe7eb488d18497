# Finds SDL 1.2, SDL_gfx and ALSA through pkg-config, as imported targets, and the sound
# servers' client headers (PulseAudio's and PipeWire's) (the library itself is loaded at run time, never linked); on
# Windows SDL's SDLmain.
find_package(PkgConfig REQUIRED)
pkg_check_modules(SDL REQUIRED IMPORTED_TARGET sdl)
if(NOT WIN32)
  pkg_check_modules(ALSA REQUIRED IMPORTED_TARGET alsa)
  pkg_check_modules(PULSE REQUIRED libpulse)
  pkg_check_modules(PIPEWIRE REQUIRED libpipewire-0.3)
  if(SONVEL_BUILD_SCOPE)
    pkg_check_modules(SDL_GFX REQUIRED IMPORTED_TARGET SDL_gfx)
  endif()
else()
  # For the scope, built only where found; and SDL's WinMain, which the scope and the
  # programs linking the library take.
  if(SONVEL_BUILD_SCOPE)
    pkg_check_modules(SDL_GFX QUIET IMPORTED_TARGET SDL_gfx)
  endif()
  include(${CMAKE_CURRENT_LIST_DIR}/SonvelSDLmain.cmake)
  sonvel_sdl_main_target()
endif()
find_package(Threads REQUIRED)
