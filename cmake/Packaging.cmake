# What `cmake --install` puts where, and the Debian package CPack makes of it.
include(GNUInstallDirs)

option(QUORVEX_INSTALL_UDEV_RULE "Install the udev rule that gives the user at the seat access to the supported key" ON)

install(TARGETS quorvex2 RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/proj.linux/desktop/quorvex2.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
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
set(CPACK_PACKAGE_CONTACT "Quorvex2 developers <quorvex2@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "manager for a FIDO2 security key with a fingerprint sensor")
set(CPACK_PACKAGE_DESCRIPTION
    "Enrol, list and delete the fingerprints of the supported FIDO2 security key, create and change its PIN, and reset it, in one small window.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Beyond the libraries it links: Qt's window-system plugins, and the font the screens ask for.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, fonts-liberation2")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "systemd | elogind")
include(CPack)
