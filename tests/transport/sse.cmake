# Event-stream framer: stream tables, split and model comparisons, lifecycle.
orvane_add_test(test_sse_framer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_sse_framer.cpp
  # orvane_asio only so that the shared test precompiled header (built with Asio's
  # definitions) applies; the framer itself uses no Asio.
  LIBS vesk_transport orvane_asio
  TIMEOUT 120)
