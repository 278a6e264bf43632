# Event-stream framer throughput beside a memchr line split.
orvane_add_bench(sse_framer_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sse_framer_bench.cpp
  LIBS vesk_transport)
