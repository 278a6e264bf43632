# The public client and its tools, end to end against ops_test_server.
orvane_add_test(test_mcp_client
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_mcp_client.cpp
  LIBS orvane_mcp
  TIMEOUT 120)
target_compile_definitions(test_mcp_client PRIVATE
  ORVANE_OPS_TEST_SERVER="$<TARGET_FILE:ops_test_server>")
add_dependencies(test_mcp_client ops_test_server)

# The same over streamable HTTP, against a small server on cpp-httplib.
find_package(PkgConfig REQUIRED)
pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
orvane_add_test(test_mcp_client_http
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_mcp_client_http.cpp
  LIBS orvane_mcp PkgConfig::CPP_HTTPLIB
  TIMEOUT 60)
