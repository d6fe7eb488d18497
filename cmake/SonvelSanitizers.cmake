# Builds everything with the sanitizers named in SONVEL_SANITIZE (a -fsanitize= list).
if(SONVEL_SANITIZE)
  add_compile_options(-fsanitize=${SONVEL_SANITIZE} -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=${SONVEL_SANITIZE})
  if(SONVEL_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
endif()
