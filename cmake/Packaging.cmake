# What `cmake --install` puts where, and the Debian package CPack makes of it.
include(GNUInstallDirs)

option(QUORVEX_INSTALL_UDEV_RULE "Install the udev rule that gives the user at the seat access to the supported key" ON)

install(TARGETS quorvex2 RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/proj.linux/desktop/org.quorvex2.Quorvex2.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
# The software centres' entry (AppStream), found by the desktop entry's name. It names the key
# model's USB IDs (upper-case hexadecimal in a modalias), so a centre can offer the program when
# such a key is plugged in.
string(TOUPPER "${QUORVEX_VENDOR_ID}" QUORVEX_MODALIAS_VENDOR)
string(TOUPPER "${QUORVEX_PRODUCT_ID}" QUORVEX_MODALIAS_PRODUCT)
configure_file(${PROJECT_SOURCE_DIR}/proj.linux/desktop/org.quorvex2.Quorvex2.metainfo.xml.in
               ${CMAKE_BINARY_DIR}/org.quorvex2.Quorvex2.metainfo.xml @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/org.quorvex2.Quorvex2.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# The manual page and the Debian changelog, compressed as Debian wants them (-n: no name or
# time stamp, so the same input gives the same bytes). The package is native (its version has
# no Debian revision), so its changelog is changelog.gz.
find_program(QUORVEX_GZIP gzip REQUIRED)
set(QUORVEX_COMPRESSED ${CMAKE_BINARY_DIR}/compressed)
add_custom_command(
  OUTPUT ${QUORVEX_COMPRESSED}/quorvex2.1.gz ${QUORVEX_COMPRESSED}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${QUORVEX_COMPRESSED}
  COMMAND sh -c "${QUORVEX_GZIP} -9nc \"$0\" > \"$1\"" ${PROJECT_SOURCE_DIR}/proj.linux/desktop/quorvex2.1
          ${QUORVEX_COMPRESSED}/quorvex2.1.gz
  COMMAND sh -c "${QUORVEX_GZIP} -9nc \"$0\" > \"$1\"" ${PROJECT_SOURCE_DIR}/proj.linux/debian/changelog
          ${QUORVEX_COMPRESSED}/changelog.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/proj.linux/desktop/quorvex2.1 ${PROJECT_SOURCE_DIR}/proj.linux/debian/changelog
  COMMENT "Compressing the manual page and the changelog"
  VERBATIM)
add_custom_target(quorvex_compressed_docs ALL
                  DEPENDS ${QUORVEX_COMPRESSED}/quorvex2.1.gz ${QUORVEX_COMPRESSED}/changelog.gz)
install(FILES ${QUORVEX_COMPRESSED}/quorvex2.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${QUORVEX_COMPRESSED}/changelog.gz ${PROJECT_SOURCE_DIR}/proj.linux/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quorvex2)

foreach(size 16 24 32 48 64 128 256)
  install(FILES ${QUORVEX_ICON_DIR}/${size}x${size}/apps/quorvex2.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()

if(QUORVEX_INSTALL_UDEV_RULE)
  # udev compares the sysfs attributes in lower case.
  string(TOLOWER "${QUORVEX_VENDOR_ID}" QUORVEX_UDEV_VENDOR)
  string(TOLOWER "${QUORVEX_PRODUCT_ID}" QUORVEX_UDEV_PRODUCT)
  configure_file(${PROJECT_SOURCE_DIR}/proj.linux/desktop/70-quorvex2-fido.rules.in
                 ${CMAKE_BINARY_DIR}/70-quorvex2-fido.rules @ONLY)
  # Under the prefix's lib/, not the multiarch library directory: where udev looks (/usr/lib/udev).
  install(FILES ${CMAKE_BINARY_DIR}/70-quorvex2-fido.rules DESTINATION lib/udev/rules.d)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvex2)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Quorvex2 developers <developers@quorvex2.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "manager for a FIDO2 security key with a fingerprint sensor")
# Lines of the long description stay within 80 columns.
set(CPACK_PACKAGE_DESCRIPTION "Enrol, list and delete the fingerprints of the supported FIDO2 security key,
create and change its PIN, and reset it to factory state, in one small window.")
# The package's copy of the program is stripped; the build tree keeps its symbols.
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Beyond the libraries it links: Qt's window-system plugins, and the font the screens ask for.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, fonts-liberation2")
# The Wayland platform plugin, for a Wayland session without X11.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "systemd | elogind, qt6-wayland")
include(CPack)
