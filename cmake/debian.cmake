# Debian packages, made by CPack from the install rules (`cpack -G DEB` in a build directory):
#   libhaldo-support0     the shared library (component runtime), with its symbols file
#   libhaldo-support-dev  headers, static library, the .so link, pkg-config and CMake files (dev)
#   haldo-tools           the programs, their manual pages and the alerting rules (tools)
# CPack packages the very build that the tests ran, sanitized or not, in seconds; a debian/
# tree under debhelper would build everything once more. What debhelper would add by itself
# (compressed manual pages and changelog, the copyright file, stripped binaries) the script
# deb/stage.cmake adds to the staged tree.
set(HALDO_DEB_MAINTAINER "haldo developers <developers@haldo.example.org>"
  CACHE STRING "Maintainer field of the Debian packages")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME haldo-support)
set(CPACK_PACKAGE_VENDOR "haldo")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# No CPACK_PACKAGE_DESCRIPTION_SUMMARY: CPack would put it before each package's own summary
# line (the first line of its description below).
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${HALDO_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/deb/stage.cmake)
set(CPACK_HALDO_DEB_DIR ${CMAKE_CURRENT_LIST_DIR}/deb)  # for stage.cmake

set(HALDO_DEB_RUNTIME libhaldo-support${HALDO_SUPPORT_ABI})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${HALDO_DEB_RUNTIME})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# A description is its summary line, then its text: CPack indents the text and turns an empty
# line into the paragraph mark.
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "haldo tunnel support library
The support layer that the haldo tunnel daemon links: a single-threaded event
loop with timers, socket readiness and tasks posted from other threads, a
logger filtered by level and category, a tracked allocator with guard zones,
UDP socket helpers, and the monitor control server.

This package holds the shared library.")
# The symbols file (dpkg-gensymbols' format) and shlibs: a daemon's package built against this
# version gets a dependency on the version that brought the newest function it uses. The
# triggers file runs ldconfig when the library is installed or removed (CPack's maintainer
# scripts run it too: deb/libhaldo-support0.lintian-overrides).
configure_file(${CMAKE_CURRENT_LIST_DIR}/deb/${HALDO_DEB_RUNTIME}.symbols
  ${CMAKE_CURRENT_BINARY_DIR}/deb/runtime/symbols COPYONLY)
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/deb/runtime/shlibs
  "libhaldo_support ${HALDO_SUPPORT_ABI} ${HALDO_DEB_RUNTIME} (>= ${PROJECT_VERSION})\n")
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/deb/runtime/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
  "${CMAKE_CURRENT_BINARY_DIR}/deb/runtime/symbols;${CMAKE_CURRENT_BINARY_DIR}/deb/runtime/shlibs;${CMAKE_CURRENT_BINARY_DIR}/deb/runtime/triggers")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libhaldo-support-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${HALDO_DEB_RUNTIME} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEV_DESCRIPTION "haldo tunnel support library (development files)
The support layer that the haldo tunnel daemon links: event loop, logger,
tracked allocator, UDP socket helpers and the monitor control server, with a
C API for daemons written in C or C++.

This package holds the headers, the static library, the link to the shared
library, and the pkg-config and CMake package files.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME haldo-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "haldo tunnel tools: monitor, exporter, network emulator
The programs that the developers and operators of the haldo tunnel daemon run
beside it: veltmon, the monitor of the daemon's control server and its
Prometheus exporter (with alerting rules); lagbox, a UDP network emulator;
haldo-demo, a demo host for veltmon; and the queuetrial and looptrial
benchmarks of the support library.")

include(CPack)
