# Installation (`cmake --install`) as a Linux desktop application, and the Debian package
# (`cpack -G DEB`, see scripts/package).
#
#   bin/vantorel
#   lib/vantorel/vantorel-bind-port              the privileged port helper (the postinst gives it
#                                                cap_net_bind_service)
#   share/vantorel/{Profile,icons}               the resources BundleInfo finds next to bin/
#   share/applications/com.kelvaro.vantorel.desktop
#   share/metainfo/com.kelvaro.vantorel.metainfo.xml
#   share/icons/hicolor/scalable/apps/com.kelvaro.vantorel.svg   the application icon
#   share/icons/hicolor/symbolic/apps/*-symbolic.svg             the tray's status icons
#   share/icons/hicolor/scalable/apps/vantorel-{idle,sharing}.svg  their full-colour pair
#   share/man/man1/vantorel.1.gz
#   share/dbus-1/services/com.kelvaro.vantorel.service   D-Bus activation of the instance
#   share/doc/vantorel/copyright                 the licence, in Debian's machine-readable format

# The date of the release named by the project version (the metainfo's release entry).
set(VANTOREL_RELEASE_DATE "2026-12-18")

set(VANTOREL_DESKTOP_DIR ${CMAKE_SOURCE_DIR}/resources/desktop)
configure_file(${VANTOREL_DESKTOP_DIR}/com.kelvaro.vantorel.metainfo.xml.in
               ${CMAKE_BINARY_DIR}/com.kelvaro.vantorel.metainfo.xml @ONLY)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/vantorel.1.gz
  COMMAND gzip -9n -c ${VANTOREL_DESKTOP_DIR}/vantorel.1 > ${CMAKE_BINARY_DIR}/vantorel.1.gz
  DEPENDS ${VANTOREL_DESKTOP_DIR}/vantorel.1
  VERBATIM)
add_custom_target(vantorel_man_page ALL DEPENDS ${CMAKE_BINARY_DIR}/vantorel.1.gz)
add_dependencies(vantorel vantorel_man_page)

install(TARGETS vantorel RUNTIME DESTINATION bin)
install(TARGETS vantorel-bind-port RUNTIME DESTINATION lib/vantorel)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/deb/copyright DESTINATION share/doc/vantorel)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/resources/Profile ${CMAKE_SOURCE_DIR}/resources/icons
        DESTINATION share/vantorel)
install(FILES ${VANTOREL_DESKTOP_DIR}/com.kelvaro.vantorel.desktop DESTINATION share/applications)
install(FILES ${CMAKE_BINARY_DIR}/com.kelvaro.vantorel.metainfo.xml DESTINATION share/metainfo)
install(FILES ${CMAKE_SOURCE_DIR}/resources/icons/com.kelvaro.vantorel.svg
        DESTINATION share/icons/hicolor/scalable/apps)
file(GLOB VANTOREL_STATUS_ICONS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/resources/icons/*-symbolic.svg)
install(FILES ${VANTOREL_STATUS_ICONS} DESTINATION share/icons/hicolor/symbolic/apps)
install(FILES ${CMAKE_SOURCE_DIR}/resources/icons/vantorel-idle.svg
              ${CMAKE_SOURCE_DIR}/resources/icons/vantorel-sharing.svg
        DESTINATION share/icons/hicolor/scalable/apps)
install(FILES ${CMAKE_BINARY_DIR}/vantorel.1.gz DESTINATION share/man/man1)

# D-Bus activation: a launcher (or a second start) asking for com.kelvaro.vantorel on the session
# bus starts the program when it does not run yet. Its Exec line names the installed binary, so
# the file is written when installing, under the prefix of that installation (cpack's is /usr).
set(VANTOREL_DBUS_SERVICE ${CMAKE_BINARY_DIR}/install/com.kelvaro.vantorel.service)
install(CODE "
  set(CMAKE_INSTALL_FULL_BINDIR \"\${CMAKE_INSTALL_PREFIX}/bin\")
  configure_file(\"${CMAKE_SOURCE_DIR}/resources/dbus/com.kelvaro.vantorel.service.in\"
                 \"${VANTOREL_DBUS_SERVICE}\" @ONLY)
  file(INSTALL \"${VANTOREL_DBUS_SERVICE}\"
       DESTINATION \"\${CMAKE_INSTALL_PREFIX}/share/dbus-1/services\")")

# The Debian package: vantorel_<version>_amd64.deb, installed under /usr.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vantorel)
set(CPACK_PACKAGE_VENDOR "Kelvaro")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Show your screen to everyone in the room in their browser")
# The extended description; the summary above is its synopsis line.
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
       "Vantorel shares one display, window or application from a tray menu as an MJPEG "
       "stream served by its own HTTP server. Participants open one address on the local "
       "network and install nothing; they can also drop photos on its upload page.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Vantorel team <vantorel@kelvaro.com>")
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# setcap, for the postinst; the rest is computed from the binaries by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcap2-bin")
# avahi-daemon publishes <hostname>.local; xdg-utils opens the browser and the file manager;
# wl-clipboard (wl-copy) copies on Wayland where GTK cannot own the selection.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "avahi-daemon, xdg-utils, wl-clipboard")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/deb/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
include(CPack)
