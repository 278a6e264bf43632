# `cpack -G DEB` in a built tree: one Debian package per install component (cmake/OrvaneInstall.cmake).
#   orvane      the shared libraries and orvane-mcp; its dependencies come from dpkg-shlibdeps
#   orvane-dev  headers, library name links, the CMake package and the pkg-config files; needs
#               orvane of the same version and the Asio and nlohmann/json headers
# scripts/package_check.sh builds both and checks what they hold.
set(CPACK_PACKAGE_NAME orvane)
set(CPACK_PACKAGE_VENDOR orvane)
set(CPACK_PACKAGE_CONTACT "orvane maintainers <orvane@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "MCP client library and asynchronous HTTP engine")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

set(CPACK_COMPONENTS_ALL runtime development)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "liborvane_mcp (MCP client), libvesk_transport (HTTP engine), their support libraries and orvane-mcp")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
  "Headers, CMake package and pkg-config files to build against the orvane libraries")
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME orvane)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME orvane-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libasio-dev, nlohmann-json3-dev (>= 3.10)")

include(CPack)
