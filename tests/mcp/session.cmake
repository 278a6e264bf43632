orvane_add_test(test_protocol_session SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_protocol_session.cpp LIBS orvane_mcp)
orvane_add_test(test_json_limits SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_json_limits.cpp LIBS orvane_mcp)
