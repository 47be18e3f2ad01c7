# Install rules and the Debian package. Included last from CMakeLists.txt.
#
#   cmake --install build                          binary, man page, docs, unit, default file,
#                                                  the development certificate helper
#   make package                                   build-release/polyrelay_VERSION_amd64.deb
#
# The unit and the default file carry absolute paths, so they are made for the prefix this
# tree was configured with (CMAKE_INSTALL_PREFIX, /usr/local unless given): `make package`
# configures build-release with /usr, whose configuration files go to /etc.
include(GNUInstallDirs)

set(POLYRELAY_MAINTAINER "polyrelay maintainers <maintainers@users.noreply.c-seed-00f1ef4a.example>")

# --- man page: docs/polyrelay.1.md (with the version filled in) -> roff -> gzip -9n ---------
find_program(POLYRELAY_MD2MAN go-md2man)
find_program(POLYRELAY_GZIP gzip)
set(_man_md ${CMAKE_CURRENT_BINARY_DIR}/polyrelay.1.md)
set(_man_roff ${CMAKE_CURRENT_BINARY_DIR}/polyrelay.1)
set(_man_gz ${CMAKE_CURRENT_BINARY_DIR}/polyrelay.1.gz)
configure_file(${CMAKE_SOURCE_DIR}/docs/polyrelay.1.md ${_man_md} @ONLY)
if(POLYRELAY_MD2MAN AND POLYRELAY_GZIP)
    add_custom_command(OUTPUT ${_man_roff} ${_man_gz}
        COMMAND ${POLYRELAY_MD2MAN} -in ${_man_md} -out ${_man_roff}
        COMMAND ${POLYRELAY_GZIP} -9nf -k ${_man_roff}
        DEPENDS ${_man_md} ${CMAKE_SOURCE_DIR}/docs/polyrelay.1.md
        COMMENT "man page polyrelay(1)")
    add_custom_target(manpage ALL DEPENDS ${_man_gz})
    install(FILES ${_man_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
    message(STATUS "man page skipped: go-md2man or gzip missing (run scripts/install-deps.sh)")
endif()

# --- files --------------------------------------------------------------------------------
# The unit and the default file name each other by absolute path; with the prefix /usr the
# default file is /etc/default/polyrelay, as Debian keeps it.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(_etc /etc)
else()
    set(_etc ${CMAKE_INSTALL_FULL_SYSCONFDIR})
endif()
set(POLYRELAY_DEFAULT_FILE ${_etc}/default/polyrelay)
set(POLYRELAY_CERT_DIR ${_etc}/polyrelay)
set(POLYRELAY_BIN ${CMAKE_INSTALL_FULL_BINDIR}/polyrelay)
configure_file(${CMAKE_SOURCE_DIR}/packaging/polyrelay.service.in
    ${CMAKE_CURRENT_BINARY_DIR}/polyrelay.service @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/packaging/polyrelay.default.in
    ${CMAKE_CURRENT_BINARY_DIR}/polyrelay.default @ONLY)

install(TARGETS polyrelay RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The development certificate helper the man page names: one step from the package to a
# relay that serves TLS.
install(PROGRAMS ${CMAKE_SOURCE_DIR}/scripts/make-dev-cert.sh
    DESTINATION ${CMAKE_INSTALL_DATADIR}/polyrelay)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/polyrelay.service
    DESTINATION ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/polyrelay.default
    DESTINATION ${_etc}/default RENAME polyrelay)
install(DIRECTORY DESTINATION ${POLYRELAY_CERT_DIR})
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/docs/guide.md
    DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Debian wants the change log gzipped in the doc folder, in its own format for the package's
# history and as the project keeps it for the rest.
string(TIMESTAMP _now "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/changelog
    "polyrelay (${PROJECT_VERSION}) stable; urgency=medium\n\n"
    "  * Release ${PROJECT_VERSION}; the changes are in changelog.md.gz beside this file.\n\n"
    " -- ${POLYRELAY_MAINTAINER}  ${_now}\n")
if(POLYRELAY_GZIP)
    add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
            ${CMAKE_CURRENT_BINARY_DIR}/changelog.md.gz
        COMMAND ${POLYRELAY_GZIP} -9nf -k ${CMAKE_CURRENT_BINARY_DIR}/changelog
        COMMAND ${POLYRELAY_GZIP} -9n -c ${CMAKE_SOURCE_DIR}/CHANGELOG.md
            > ${CMAKE_CURRENT_BINARY_DIR}/changelog.md.gz
        DEPENDS ${CMAKE_SOURCE_DIR}/CHANGELOG.md ${CMAKE_CURRENT_BINARY_DIR}/changelog
        COMMENT "change logs")
    add_custom_target(changelogs ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
        ${CMAKE_CURRENT_BINARY_DIR}/changelog.md.gz)
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
        ${CMAKE_CURRENT_BINARY_DIR}/changelog.md.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

# --- the Debian package --------------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME polyrelay)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${POLYRELAY_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "relay server for raw TCP, TLS and WebSocket clients on one port")
set(CPACK_PACKAGE_DESCRIPTION "polyrelay listens on one TCP port and delivers every block one client
sends to every other connected client, up to 32 at once. Raw TCP, TLS,
WebSocket and WebSocket over TLS clients share the port: the relay tells
them apart by their first bytes. The package installs a systemd unit that
runs the relay as a dynamic user.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${POLYRELAY_MAINTAINER})
# The libraries the binary links (libssl, libc, libstdc++...) are read off it by
# dpkg-shlibdeps; only what the maintainer scripts call is named by hand.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/conffiles
    ${CMAKE_SOURCE_DIR}/packaging/postinst
    ${CMAKE_SOURCE_DIR}/packaging/prerm
    ${CMAKE_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Only the installed files are needed for a package, not the tests.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
include(CPack)
