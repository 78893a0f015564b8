# The host's FastCGI protocol layer (record codec and connection state machine), a static library
# of its own so that its unit tests link it without the rest of the host.
if(NOT TARGET quorvhost_fastcgi)
  add_library(quorvhost_fastcgi STATIC
    ${CMAKE_CURRENT_LIST_DIR}/fastcgi.cc
    ${CMAKE_CURRENT_LIST_DIR}/fastcgi_conn.cc)
  target_include_directories(quorvhost_fastcgi PUBLIC ${CMAKE_SOURCE_DIR})
endif()
