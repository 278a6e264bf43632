# MCP operations: handshake, tool discovery and invocation, output-schema validation.
target_sources(orvane_mcp PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/initialize.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tools.cpp
  ${CMAKE_CURRENT_LIST_DIR}/schema_validation.cpp)
