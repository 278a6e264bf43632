# The public client and its tools as engine tools.
target_sources(orvane_mcp PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/mcp_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mcp_client_http.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mcp_tool.cpp)
