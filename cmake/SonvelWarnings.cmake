# sonvel_warnings: the warning set every target of the project compiles with.
add_library(sonvel_warnings INTERFACE)
target_compile_options(sonvel_warnings INTERFACE
  $<$<COMPILE_LANG_AND_ID:CXX,GNU,Clang>:-Wall -Wextra>
  $<$<COMPILE_LANG_AND_ID:C,GNU,Clang>:-Wall -Wextra>
  $<$<BOOL:${SONVEL_WERROR}>:-Werror>)
