# Stdio transport round trips against the tests' JSON-RPC peer program.
add_executable(stdio_bench_peer ${PROJECT_SOURCE_DIR}/tests/mcp/stdio/test_server.cpp)
target_link_libraries(stdio_bench_peer PRIVATE nlohmann_json::nlohmann_json)
orvane_apply_options(stdio_bench_peer)

orvane_add_bench(bench_stdio_exchange SOURCES bench_stdio_exchange.cpp LIBS orvane_mcp ${CMAKE_DL_LIBS})
target_compile_definitions(bench_stdio_exchange PRIVATE
  ORVANE_STDIO_BENCH_SERVER="$<TARGET_FILE:stdio_bench_peer>"
  ORVANE_NODE_SERVERS_DIR="${PROJECT_SOURCE_DIR}/tests/servers/node"
  ORVANE_SDK_CLIENT_BENCH="${CMAKE_CURRENT_SOURCE_DIR}/node/sdk_client_bench.mjs"
  ORVANE_SDK_V2_CLIENT_BENCH="${CMAKE_CURRENT_SOURCE_DIR}/node/sdk_v2_client_bench.mjs")
add_dependencies(bench_stdio_exchange stdio_bench_peer)

# Awaited calls on the caller's executor against the raw pipe, sequential and 64 in flight.
orvane_add_bench(bench_stdio_executor SOURCES bench_stdio_executor.cpp LIBS orvane_mcp)
target_compile_definitions(bench_stdio_executor PRIVATE
  ORVANE_STDIO_BENCH_SERVER="$<TARGET_FILE:stdio_bench_peer>")
add_dependencies(bench_stdio_executor stdio_bench_peer)
