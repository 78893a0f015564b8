# llhttp, the maintained HTTP/1.x parser, compiled from the C sources that Debian's node-llhttp
# package installs (they are not copied into this repository). Defines the static library
# targets `llhttp` and `llhttp_strict`: the same parser built in llhttp's strict mode, which
# refuses what a server must refuse in a request (a header name with a space or another byte
# that is not a token character, whitespace before the colon, a bad byte in the target).
if(TARGET llhttp)
  return()
endif()
find_path(LLHTTP_INCLUDE_DIR llhttp.h PATHS /usr/share/include/llhttp REQUIRED NO_DEFAULT_PATH)
find_path(LLHTTP_SOURCE_DIR llhttp.c PATHS /usr/share/llhttp REQUIRED NO_DEFAULT_PATH)
add_library(llhttp STATIC
  ${LLHTTP_SOURCE_DIR}/llhttp.c ${LLHTTP_SOURCE_DIR}/api.c ${LLHTTP_SOURCE_DIR}/http.c)
target_include_directories(llhttp SYSTEM PUBLIC ${LLHTTP_INCLUDE_DIR})
target_compile_options(llhttp PRIVATE -w)
set_target_properties(llhttp PROPERTIES POSITION_INDEPENDENT_CODE ON)
add_library(llhttp_strict STATIC
  ${LLHTTP_SOURCE_DIR}/llhttp.c ${LLHTTP_SOURCE_DIR}/api.c ${LLHTTP_SOURCE_DIR}/http.c)
target_include_directories(llhttp_strict SYSTEM PUBLIC ${LLHTTP_INCLUDE_DIR})
target_compile_definitions(llhttp_strict PUBLIC LLHTTP_STRICT_MODE=1)
target_compile_options(llhttp_strict PRIVATE -w)
set_target_properties(llhttp_strict PROPERTIES POSITION_INDEPENDENT_CODE ON)
