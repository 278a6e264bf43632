# Transport engine against a bare libcurl multi loop on one nginx keep-alive server.
orvane_add_bench(bench_transport_loop SOURCES bench_transport_loop.cpp LIBS vesk_transport orvane_asio CURL::libcurl)
