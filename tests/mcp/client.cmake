# The public client and its tools, end to end against ops_test_server.
orvane_add_test(test_mcp_client
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_mcp_client.cpp
  LIBS orvane_mcp
  TIMEOUT 120)
target_compile_definitions(test_mcp_client PRIVATE
  ORVANE_OPS_TEST_SERVER="$<TARGET_FILE:ops_test_server>")
add_dependencies(test_mcp_client ops_test_server)
