# `cpack -G DEB` in a built tree: one Debian package per install component (cmake/OrvaneInstall.cmake).
#   orvane         the shared libraries and orvane-mcp with its manual page; its dependencies come
#                  from dpkg-shlibdeps, and its shlibs file gives them to programs linking it
#   orvane-dev     headers, library name links, the CMake package, the pkg-config files and the
#                  examples; needs orvane of the same version and the Asio and nlohmann/json headers
#   orvane-dbgsym  the debug information stripped from orvane's binaries (a .ddeb)
# scripts/package_check.sh builds them, checks what they hold and runs lintian on them.
set(ORVANE_PACKAGE_MAINTAINER "orvane developers <orvane-devel@example.org>" CACHE STRING
  "Maintainer of the Debian packages, as NAME <ADDRESS>")
if(NOT ORVANE_PACKAGE_MAINTAINER MATCHES "^[^<>]+ <[^<>@ ]+@[^<>@ ]+\\.[^<>@ ]+>$")
  message(FATAL_ERROR "ORVANE_PACKAGE_MAINTAINER must read NAME <ADDRESS>, not '${ORVANE_PACKAGE_MAINTAINER}'")
endif()

# Each package's copyright and changelog, in /usr/share/doc/PACKAGE as Debian keeps them; the
# changelog compressed the reproducible way (no name or time in the gzip header).
find_program(ORVANE_GZIP gzip REQUIRED)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in
  ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/debian/changelog.gz
  COMMAND ${ORVANE_GZIP} -9nkf ${PROJECT_BINARY_DIR}/debian/changelog
  DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog VERBATIM)
add_custom_target(orvane_package_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog.gz)
foreach(component_package runtime:orvane development:orvane-dev)
  string(REPLACE ":" ";" component_package ${component_package})
  list(GET component_package 0 component)
  list(GET component_package 1 package)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright
    ${PROJECT_BINARY_DIR}/debian/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()

set(CPACK_PACKAGE_NAME orvane)
set(CPACK_PACKAGE_VENDOR orvane)
set(CPACK_PACKAGE_CONTACT "${ORVANE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ORVANE_PACKAGE_MAINTAINER}")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

set(CPACK_COMPONENTS_ALL runtime development)
# A component's description: the package's one-line summary, then the long description.
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "MCP client library, HTTP engine and command-line client
liborvane_mcp, a client of Model Context Protocol servers over a child
process's pipes or streamable HTTP; libvesk_transport, an asynchronous HTTP
engine over libcurl; their support libraries; and orvane-mcp, a command-line
client of MCP servers.")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "MCP client library and HTTP engine - development files
Headers, the CMake package (find_package(orvane)) and pkg-config files
(orvane_mcp, vesk_transport) to build programs against liborvane_mcp and
libvesk_transport, and example programs.")
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME orvane)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
# A shlibs file, so that dpkg-shlibdeps gives a program linking these libraries its dependency
# on orvane; and ldconfig run by a trigger once the libraries are unpacked.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/triggers)
# Stripped binaries, with their debug information in orvane-dbgsym (mended afterwards, see the
# script).
set(CPACK_DEBIAN_RUNTIME_DEBUGINFO_PACKAGE ON)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/OrvaneDbgsym.cmake)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME orvane-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libasio-dev, nlohmann-json3-dev (>= 3.10)")

include(CPack)
