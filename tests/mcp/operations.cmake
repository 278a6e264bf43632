# Tests of the MCP operations: schema validation, handshake, tools.
orvane_add_test(mcp_schema_validation_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/schema_validation_test.cpp
  LIBS orvane_mcp
  TIMEOUT 60)
