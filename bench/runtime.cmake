orvane_add_bench(bench_run_sync SOURCES bench_run_sync.cpp LIBS orvane_mcp)
