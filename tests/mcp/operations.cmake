# Tests of the MCP operations: schema validation, handshake, tools.
orvane_add_test(test_schema_validation
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_schema_validation.cpp
  LIBS orvane_mcp
  TIMEOUT 60)
orvane_add_test(test_mcp_operations
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_mcp_operations.cpp
  LIBS orvane_mcp
  TIMEOUT 120)
