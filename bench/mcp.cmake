# Benchmarks of the MCP operations.
orvane_add_bench(bench_schema_validation SOURCES bench_schema_validation.cpp LIBS orvane_mcp)
