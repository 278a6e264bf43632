include(CMakePackageConfigHelpers)

# Two install components, one package each (cmake/OrvanePackage.cmake): "runtime" holds the
# shared libraries and orvane-mcp, "development" the headers, the library name links, the CMake
# package and the pkg-config files.

# The public headers: the client, the hook transports, the asynchronous HTTP call and its blocking
# runner, the engine and the framer, and what they include. Nothing from detail/ and nothing that
# includes libcurl, so a consumer needs neither.
target_sources(orvane_core PUBLIC FILE_SET HEADERS BASE_DIRS ${PROJECT_SOURCE_DIR} FILES
  ${PROJECT_SOURCE_DIR}/interfaces/export.hpp
  ${PROJECT_SOURCE_DIR}/interfaces/json.hpp
  ${PROJECT_SOURCE_DIR}/interfaces/tool.hpp
  ${PROJECT_SOURCE_DIR}/interfaces/rpc_transport.hpp
  ${PROJECT_SOURCE_DIR}/interfaces/cancel_token.hpp)
target_sources(orvane_mcp_types PUBLIC FILE_SET HEADERS BASE_DIRS ${PROJECT_SOURCE_DIR} FILES
  ${PROJECT_SOURCE_DIR}/interfaces/mcp_types.hpp)
target_sources(orvane_async PUBLIC FILE_SET HEADERS BASE_DIRS ${PROJECT_SOURCE_DIR} FILES
  ${PROJECT_SOURCE_DIR}/interfaces/async_http.hpp)
# run_sync.hpp is template code whose instances for bool, json and CallToolResult are exported by
# liborvane_mcp, so it goes with that library.
target_sources(orvane_mcp PUBLIC FILE_SET HEADERS BASE_DIRS ${PROJECT_SOURCE_DIR} FILES
  ${PROJECT_SOURCE_DIR}/interfaces/run_sync.hpp
  ${PROJECT_SOURCE_DIR}/mcp/client.hpp
  ${PROJECT_SOURCE_DIR}/mcp/mcp_client.hpp
  ${PROJECT_SOURCE_DIR}/mcp/client_handlers.hpp
  ${PROJECT_SOURCE_DIR}/mcp/protocol_era.hpp
  ${PROJECT_SOURCE_DIR}/mcp/mcp_tool.hpp
  ${PROJECT_SOURCE_DIR}/mcp/http/mcp_client_config.hpp
  ${PROJECT_SOURCE_DIR}/mcp/auth/oauth_config.hpp
  ${PROJECT_SOURCE_DIR}/mcp/auth/token_store.hpp
  ${PROJECT_SOURCE_DIR}/mcp/stdio/stdio_client_config.hpp
  ${PROJECT_SOURCE_DIR}/mcp/server_config.hpp
  ${PROJECT_SOURCE_DIR}/hooks/json_rpc_transport.hpp)
target_sources(vesk_transport PUBLIC FILE_SET HEADERS BASE_DIRS ${PROJECT_SOURCE_DIR} FILES
  ${PROJECT_SOURCE_DIR}/transport/transport.hpp
  ${PROJECT_SOURCE_DIR}/transport/sse_framer.hpp)

install(TARGETS orvane_core orvane_mcp_types orvane_async orvane_mcp vesk_transport orvane_asio
  EXPORT orvaneTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  FILE_SET HEADERS DESTINATION include/orvane COMPONENT development)
# Generated from project()'s version (CMakeLists.txt), beside the headers that include it.
install(FILES ${PROJECT_BINARY_DIR}/generated/mcp/client_info.hpp
  DESTINATION include/orvane/mcp COMPONENT development)

install(EXPORT orvaneTargets NAMESPACE orvane:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/orvane
  COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/orvaneConfig.cmake.in
  ${PROJECT_BINARY_DIR}/orvaneConfig.cmake INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/orvane)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/orvaneConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/orvaneConfig.cmake ${PROJECT_BINARY_DIR}/orvaneConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/orvane COMPONENT development)

# pkg-config files for the two libraries a consumer links. Their prefix is found from their own
# place, so they stay right wherever `cmake --install --prefix` puts the tree.
file(RELATIVE_PATH ORVANE_PC_PREFIX_FROM_PCDIR
  /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" ORVANE_PC_PREFIX_FROM_PCDIR "${ORVANE_PC_PREFIX_FROM_PCDIR}")
# Asio's directory only when the compiler does not search it anyway (never -I/usr/include).
set(ORVANE_PC_ASIO_CFLAGS "")
if(NOT ASIO_INCLUDE_DIR IN_LIST CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES)
  set(ORVANE_PC_ASIO_CFLAGS " -I${ASIO_INCLUDE_DIR}")
endif()
foreach(pc orvane_mcp vesk_transport)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    COMPONENT development)
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/OrvanePackage.cmake)
