# Event-stream framer throughput beside a memchr line split.
orvane_add_bench(bench_sse_framer SOURCES bench_sse_framer.cpp LIBS vesk_transport)
