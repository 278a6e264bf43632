# 1,000 stdio and 1,000 HTTP sessions through MCPClient, then 1,000 and 10,000 stdio and HTTP
# sessions on one io_context: what each holds, open and close times, and calls per second as the
# number of open sessions grows.
orvane_add_bench(bench_many_sessions SOURCES bench_many_sessions.cpp LIBS orvane_mcp CURL::libcurl)
target_compile_definitions(bench_many_sessions PRIVATE
  ORVANE_STDIO_BENCH_SERVER="$<TARGET_FILE:stdio_bench_peer>")
add_dependencies(bench_many_sessions stdio_bench_peer)
