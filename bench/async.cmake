# async_post against a bare libcurl multi loop on one nginx keep-alive server.
orvane_add_bench(bench_async_post SOURCES bench_async_post.cpp LIBS orvane_async orvane_asio CURL::libcurl)
