orvane_add_bench(bench_run_sync SOURCES ${CMAKE_CURRENT_LIST_DIR}/runtime_run_sync.cpp LIBS orvane_mcp)
