# The Debian package of the Linux server (cpack -G DEB, or
# `cmake --workflow --preset package`): the console server and the probe in
# /usr/bin, the systemd unit and its template for several worlds, the
# settings file in /etc/quorvane (a conffile), man pages, the copyright file
# and the changelog, and in /usr/share/quorvane-server a Grafana dashboard
# and Prometheus alert rules for the server's metrics. The files it ships beside
# the programs live in packaging/.

set(QUORVANE_PACKAGING_DIR ${CMAKE_CURRENT_SOURCE_DIR}/packaging)
set(QUORVANE_DOC_DIR share/doc/quorvane-server)

# The changelog's newest entry names the version the package is built as:
# the program's own (what --version prints).
file(STRINGS ${QUORVANE_PACKAGING_DIR}/changelog changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^quorvane-server \\(${QUORVANE_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog starts with '${changelog_head}': add an entry for "
                      "version ${QUORVANE_VERSION} (the program's version)")
endif()

# Compressed as Debian wants them: gzip -9, no name or time stamp in the header.
set(gzipped_dir ${CMAKE_CURRENT_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${gzipped_dir})
foreach(source changelog quorvane-server.1 quorvane-probe.1)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QUORVANE_PACKAGING_DIR}/${source})
  execute_process(COMMAND gzip -9nc ${QUORVANE_PACKAGING_DIR}/${source}
                  OUTPUT_FILE ${gzipped_dir}/${source}.gz COMMAND_ERROR_IS_FATAL ANY)
endforeach()

install(TARGETS quorvane-server quorvane-probe RUNTIME DESTINATION bin)
install(FILES ${gzipped_dir}/quorvane-server.1.gz ${gzipped_dir}/quorvane-probe.1.gz
        DESTINATION share/man/man1)
install(FILES ${QUORVANE_PACKAGING_DIR}/quorvane-server.service
              ${QUORVANE_PACKAGING_DIR}/quorvane-server@.service DESTINATION /lib/systemd/system)
install(FILES ${QUORVANE_PACKAGING_DIR}/quorvane-server.ini DESTINATION /etc/quorvane)
install(FILES ${QUORVANE_PACKAGING_DIR}/copyright DESTINATION ${QUORVANE_DOC_DIR})
install(FILES ${gzipped_dir}/changelog.gz DESTINATION ${QUORVANE_DOC_DIR})
install(FILES ${QUORVANE_PACKAGING_DIR}/quorvane-server-dashboard.json
              ${QUORVANE_PACKAGING_DIR}/quorvane-server-alerts.yml
        DESTINATION share/quorvane-server)

file(WRITE ${gzipped_dir}/conffiles "/etc/quorvane/quorvane-server.ini\n")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvane-server)
set(CPACK_PACKAGE_VERSION ${QUORVANE_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CONTACT "Quorvane team <quorvane@example.org>")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "relay server for the Quorvane multiplayer add-on
Game clients of the Quorvane multiplayer add-on connect over TCP, register
and stream small binary messages that the server relays to the other
players: to everyone, to the players within range, or to one slot.
.
This package holds the console server, a probe that registers a player to
check a running server, and a sandboxed systemd service that runs the server
as a dynamic user with its settings in /etc/quorvane and its ban list in
/var/lib/quorvane.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${gzipped_dir}/conffiles ${QUORVANE_PACKAGING_DIR}/postinst ${QUORVANE_PACKAGING_DIR}/prerm
    ${QUORVANE_PACKAGING_DIR}/postrm)
include(CPack)
