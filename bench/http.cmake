# Streamable-HTTP session against bare libcurl on nginx, and against the SDK's client.
orvane_add_bench(bench_http_session SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/http_session_bench.cpp
  LIBS orvane_mcp CURL::libcurl)
