# What `cmake --install` adds beyond each program's own install() rule: the documentation, the
# manual pages (made from the programs' --help with help2man, when it is there) and, for the
# Debian package, the systemd unit with its options file.
# The pages go to docs/ beside the README, once, so that the README's links hold there too.
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs DESTINATION ${CMAKE_INSTALL_DOCDIR}
  FILES_MATCHING PATTERN "*.md")

find_program(HELP2MAN_EXECUTABLE help2man)
if(HELP2MAN_EXECUTABLE AND NOT QUORV_M32 AND NOT QUORV_SANITIZE AND NOT QUORV_FUZZ)
  set(man_pages)
  foreach(entry
      "quorvhost|the HTTP/1.1 and FastCGI host server of the quorvext module"
      "quorvload|the benchmark's load driver, which checks every answer"
      "quorvkit|builds a document root for the quorvext module"
      "profmake|writes the user profiles of the module's ad rotation"
      "spotmake|writes the ads of the module's ad rotation")
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 program)
    list(GET parts 1 summary)
    set(page ${CMAKE_BINARY_DIR}/man/${program}.1)
    # quorvkit's options are those of its command, init: a section of their own.
    set(include)
    if(program STREQUAL quorvkit)
      set(include --include=${CMAKE_BINARY_DIR}/man/quorvkit-init.h2m)
      add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/man/quorvkit-init.h2m
        COMMAND ${CMAKE_COMMAND} -E env QUORV_HELP_WIDTH=72 ${CMAKE_COMMAND}
          -DPROGRAM=$<TARGET_FILE:quorvkit> "-DARGS=init;--help"
          "-DSECTION=THE INIT COMMAND" -DOUTPUT=${CMAKE_BINARY_DIR}/man/quorvkit-init.h2m
          -P ${CMAKE_SOURCE_DIR}/cmake/man_section.cmake
        DEPENDS quorvkit ${CMAKE_SOURCE_DIR}/cmake/man_section.cmake VERBATIM)
      set(extra_depends ${CMAKE_BINARY_DIR}/man/quorvkit-init.h2m)
    else()
      set(extra_depends)
    endif()
    add_custom_command(OUTPUT ${page}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND ${CMAKE_COMMAND} -E env QUORV_HELP_WIDTH=72 QUORV_HELP_MAN=1
        ${HELP2MAN_EXECUTABLE} --no-info --no-discard-stderr --name=${summary}
        --version-string=${PROJECT_VERSION} ${include} --output=${page} $<TARGET_FILE:${program}>
      DEPENDS ${program} ${extra_depends}
      COMMENT "Manual page ${program}.1" VERBATIM)
    list(APPEND man_pages ${page})
  endforeach()
  add_custom_target(man ALL DEPENDS ${man_pages})
  install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
elseif(NOT HELP2MAN_EXECUTABLE AND NOT QUORV_M32 AND NOT QUORV_SANITIZE AND NOT QUORV_FUZZ)
  message(STATUS "help2man not found: the manual pages are skipped (Debian's help2man brings "
    "them; scripts/test installs it)")
endif()

if(QUORV_INSTALL_SERVICE)
  set(QUORV_SERVICE_USER quorvalen CACHE STRING "The system user the service runs as")
  # The one folder the service writes: the document root's parent.
  get_filename_component(QUORV_SERVICE_STATEDIR ${QUORV_INSTALL_DOCROOT} DIRECTORY)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/quorvhost.service.in
    ${CMAKE_BINARY_DIR}/packaging/quorvhost.service @ONLY)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/quorvhost.default.in
    ${CMAKE_BINARY_DIR}/packaging/quorvhost.default @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/quorvhost.service
    DESTINATION lib/systemd/system)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/quorvhost.default
    DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default RENAME quorvhost)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/quorvhost.logrotate.in
    ${CMAKE_BINARY_DIR}/packaging/quorvhost.logrotate @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/quorvhost.logrotate
    DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/logrotate.d RENAME quorvhost)
endif()

# The Debian package (scripts/package): CPack's DEB generator over the install rules above, with
# the dependencies read from the binaries by dpkg-shlibdeps and the maintainer scripts of
# packaging/debian/.
if(QUORV_INSTALL_SERVICE)
  set(QUORV_PACKAGE_OUTPUT_DIR ${CMAKE_BINARY_DIR} CACHE PATH "Where cpack leaves the package")
  foreach(script postinst prerm postrm conffiles)
    configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/${script}.in
      ${CMAKE_BINARY_DIR}/packaging/debian/${script} @ONLY)
  endforeach()
  file(CHMOD ${CMAKE_BINARY_DIR}/packaging/debian/postinst ${CMAKE_BINARY_DIR}/packaging/debian/prerm
    ${CMAKE_BINARY_DIR}/packaging/debian/postrm
    PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
    WORLD_EXECUTE)
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME quorvalen)
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_PACKAGE_CONTACT "Quorvalen developers <quorvalen@localhost>")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "dynamic content of a web-server benchmark: module, host server, kit, load driver")
  set(CPACK_PACKAGE_DESCRIPTION "The quorvext extension module answers the benchmark's dynamic requests; quorvhost serves it
over HTTP/1.1 and FastCGI (a systemd service, quorvhost.service, on 127.0.0.1:8080 by
default); quorvkit builds document roots; quorvload drives a server with the benchmark's
mix and checks every answer; quorvcgi is the CGI form of the plain dynamic request.")
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION httpd)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # useradd and runuser in the maintainer scripts.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd, util-linux")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_BINARY_DIR}/packaging/debian/postinst ${CMAKE_BINARY_DIR}/packaging/debian/prerm
    ${CMAKE_BINARY_DIR}/packaging/debian/postrm ${CMAKE_BINARY_DIR}/packaging/debian/conffiles)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  # The /etc file is installed with an absolute destination: staged below DESTDIR.
  set(CPACK_SET_DESTDIR ON)
  set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
  set(CPACK_OUTPUT_FILE_PREFIX ${QUORV_PACKAGE_OUTPUT_DIR})
  set(CPACK_STRIP_FILES ON)
  include(CPack)
endif()
