# Streamable-HTTP session against bare libcurl on nginx, and against the SDK's client on the
# SDK's server; both eras of it and the SDK v2 client against the SDK v2 server; in mode
# "executor", the session on the caller's io_context against bare libcurl.
orvane_add_bench(bench_http_session SOURCES bench_http_session.cpp
  LIBS orvane_mcp orvane_test_node_servers CURL::libcurl)
target_compile_definitions(bench_http_session PRIVATE
  ORVANE_SDK_CLIENT_BENCH="${CMAKE_CURRENT_SOURCE_DIR}/node/sdk_client_bench.mjs"
  ORVANE_SDK_V2_CLIENT_BENCH="${CMAKE_CURRENT_SOURCE_DIR}/node/sdk_v2_client_bench.mjs")
