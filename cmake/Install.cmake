# Installed like a desktop application: the three programs and the client's
# data in TALVANE_INSTALL_DIR (the folder the helper's unit and the client's
# helper installation name), the desktop entry, the icon and the helper's
# unit where the system looks for them. `cmake --install build` installs
# into the system, `DESTDIR=/tmp/root cmake --install build` into a scratch
# root; scripts/package.sh makes the Debian package with CPack.
if(NOT TARGET Talvane)
  return()
endif()
if(NOT IS_ABSOLUTE "${TALVANE_INSTALL_DIR}")
  message(FATAL_ERROR "TALVANE_INSTALL_DIR must be absolute: ${TALVANE_INSTALL_DIR}")
endif()
string(REGEX REPLACE "^/" "" TALVANE_INSTALL_DIR_REL "${TALVANE_INSTALL_DIR}")
set(packaging ${CMAKE_SOURCE_DIR}/packaging)
set(packaging_out ${CMAKE_BINARY_DIR}/packaging)

install(TARGETS Talvane TalvaneHelperService TalvaneHelperInstall RUNTIME DESTINATION ${TALVANE_INSTALL_DIR})
# Byte for byte as built: the helper starts only the file whose SHA-256 it
# and the client were built with, so neither stripping nor an RPATH edit
# may touch it.
install(PROGRAMS $<TARGET_FILE:TalvaneCore> DESTINATION ${TALVANE_INSTALL_DIR})
# The Tailscale bridge beside the core, byte for byte: the core checks its digest.
install(FILES ${CMAKE_BINARY_DIR}/tsbridge/libtsbridge.so DESTINATION ${TALVANE_INSTALL_DIR})
# The GEO files, ATTRIBUTION.json and licenses/, where the client looks
# for them: assets/data beside the program.
install(DIRECTORY ${CMAKE_BINARY_DIR}/client/assets/data DESTINATION ${TALVANE_INSTALL_DIR}/assets)

configure_file(${packaging}/linux/talvane.desktop ${packaging_out}/talvane.desktop @ONLY)
install(FILES ${packaging_out}/talvane.desktop DESTINATION /usr/share/applications)
install(FILES ${packaging}/linux/talvane.svg DESTINATION /usr/share/icons/hicolor/scalable/apps)
install(FILES ${CMAKE_BINARY_DIR}/helper/talvane-helper.service DESTINATION /lib/systemd/system)
configure_file(${packaging}/debian/copyright ${packaging_out}/copyright @ONLY)
install(FILES ${packaging_out}/copyright DESTINATION /usr/share/doc/talvane)
# Debian's changelog, compressed without a time stamp so the package is
# the same from build to build.
configure_file(${packaging}/debian/changelog ${packaging_out}/changelog @ONLY)
execute_process(COMMAND gzip -9nf ${packaging_out}/changelog RESULT_VARIABLE gzip_failed)
if(gzip_failed)
  message(FATAL_ERROR "gzip ${packaging_out}/changelog failed")
endif()
install(FILES ${packaging_out}/changelog.gz DESTINATION /usr/share/doc/talvane)

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME talvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Talvane maintainers <maintainers@talvane.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop proxy client with rule-based routing")
set(CPACK_PACKAGE_DESCRIPTION "Talvane is a desktop proxy client: the graphical client Talvane, the proxy
core TalvaneCore, which routes every connection by rules directly or through
an outbound proxy, and the helper service TalvaneHelperService, which starts
the core with the rights the TUN device needs.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What dpkg-shlibdeps cannot see: the QML modules and Qt plug-ins the client
# loads at run time, the libraries the core opens on first use (libarchive,
# gperftools' profiler, libssh2, libbpf, ISA-L, LZO, zstd, Snappy, nghttp2, nghttp3,
# libmaxminddb, libmnl, PCRE2), pkexec for the helper's installation and
# systemd, which runs the helper.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qml6-module-qtquick, qml6-module-qtquick-controls, \
qml6-module-qtquick-templates, qml6-module-qtquick-layouts, qml6-module-qtquick-window, \
qml6-module-qtquick-shapes, qml6-module-qtqml-workerscript, qml6-module-qt5compat-graphicaleffects, \
qml6-module-qtwebengine, qml6-module-qtwebchannel, qt6-qpa-plugins, libqt6svg6, libarchive13, \
libgoogle-perftools4, libssh2-1, libbpf1, libisal2, liblzo2-2, libzstd1, libsnappy1v5, libnghttp2-14, libnghttp3-3, \
libmaxminddb0, libmnl0, libpcre2-8-0, pkexec, systemd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${packaging}/debian/postinst ${packaging}/debian/prerm ${packaging}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Strips the client and the helper programs; the core comes stripped from its
# build, as its digest pins it.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE gzip)
include(CPack)

# The package made from the built programs (nothing is built), unpacked and
# checked, and lintian's verdict on it.
# Packing takes 25 s alone; beside a full parallel run, several times that.
find_program(TALVANE_DPKG_DEB dpkg-deb)
find_program(TALVANE_DESKTOP_FILE_VALIDATE desktop-file-validate)
if(TALVANE_BUILD_TESTS AND TALVANE_DPKG_DEB AND TALVANE_DESKTOP_FILE_VALIDATE)
  set(test_deb_dir ${CMAKE_BINARY_DIR}/packaging/test-deb)
  add_test(NAME package_deb_build COMMAND ${CMAKE_SOURCE_DIR}/scripts/package.sh --no-build ${test_deb_dir})
  add_test(NAME package_deb_layout COMMAND ${packaging}/tests/check_package.sh layout ${test_deb_dir}
    ${CMAKE_BINARY_DIR}/packaging/test-root ${TALVANE_INSTALL_DIR} ${PROJECT_VERSION}
    ${CMAKE_BINARY_DIR}/client/app/digest/allowed_core_digest.hpp)
  add_test(NAME package_deb_lintian COMMAND ${packaging}/tests/check_package.sh lintian ${test_deb_dir})
  set_tests_properties(package_deb_build PROPERTIES ENVIRONMENT BUILD_DIR=${CMAKE_BINARY_DIR}
    FIXTURES_SETUP talvane_deb LABELS package TIMEOUT 240)
  set_tests_properties(package_deb_layout package_deb_lintian PROPERTIES
    FIXTURES_REQUIRED talvane_deb LABELS package TIMEOUT 60)
  # lintian reads every file of the package: beside a full parallel run it
  # needs three times as long as alone.
  set_tests_properties(package_deb_lintian PROPERTIES RUN_SERIAL ON)
endif()
