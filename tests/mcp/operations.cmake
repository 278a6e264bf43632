# Tests of the MCP operations: schema validation, handshake, tools.
orvane_add_test(test_schema_validation
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_schema_validation.cpp
  LIBS orvane_mcp
  TIMEOUT 60)
orvane_add_test(test_mcp_operations
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_mcp_operations.cpp
  LIBS orvane_mcp
  TIMEOUT 120)

# End to end over the stdio transport against a small MCP server of our own.
add_executable(ops_test_server ${CMAKE_CURRENT_LIST_DIR}/ops_test_server.cpp)
target_link_libraries(ops_test_server PRIVATE nlohmann_json::nlohmann_json)
orvane_apply_options(ops_test_server)
orvane_add_test(test_mcp_operations_stdio
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_mcp_operations_stdio.cpp
  LIBS orvane_mcp
  TIMEOUT 120)
target_compile_definitions(test_mcp_operations_stdio PRIVATE
  ORVANE_OPS_TEST_SERVER="$<TARGET_FILE:ops_test_server>")
add_dependencies(test_mcp_operations_stdio ops_test_server)
