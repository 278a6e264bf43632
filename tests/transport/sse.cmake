# Event-stream framer: stream tables, split and model comparisons, lifecycle.
orvane_add_test(sse_framer_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sse_framer_test.cpp
  LIBS vesk_transport
  TIMEOUT 120)
