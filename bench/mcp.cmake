# Benchmarks of the MCP operations.
orvane_add_bench(mcp_schema_validation_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mcp_schema_validation.cpp
  LIBS orvane_mcp)
