# The Debian package: cpack -G DEB in a build tree. Configure that tree with
# -DCMAKE_INSTALL_PREFIX=/usr for a package that installs under /usr (the
# package installs under the prefix the tree was configured with).
set(CPACK_PACKAGE_NAME norba)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "norba")
set(CPACK_PACKAGE_CONTACT "norba developers <norba@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "USB IR remote-control receiver library, tool and Python binding")
set(CPACK_PACKAGE_DESCRIPTION
    "libnorba controls a USB infrared remote-control receiver: it records remote buttons as keys,
changes settings, saves and loads configurations, transmits and captures IR. The package carries
the libraries with headers, pkg-config and CMake files, the norba tool with its manual page and
bash and zsh completion, the virtual receiver, the udev rules and the Python binding.")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://localhost/norba")
# Runtime dependencies of the binaries, computed by dpkg-shlibdeps (libusb,
# hidapi, the C++ runtime); the binding needs python3, the rules udev.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3, udev")
# postinst and postrm reload udev's rules; the trigger refreshes the
# dynamic linker's cache for the libraries.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${CMAKE_SOURCE_DIR}/cmake/debian/postinst;${CMAKE_SOURCE_DIR}/cmake/debian/postrm;${CMAKE_SOURCE_DIR}/cmake/debian/triggers")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
