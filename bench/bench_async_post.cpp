// Requests per second of async_post, awaited from coroutines on one io_context, against a bare
// libcurl multi loop making the same POSTs, both against the same nginx keep-alive server on
// loopback (HTTP/1.1) that answers a small JSON-RPC request with a canned JSON answer.
// The same calls on the engine of the awaiting executor (RequestOptions::engine_executor), which
// runs on the coroutines' own thread, are measured beside them in the same run.
// Also prints the client's CPU time and heap allocations per request (all its threads, nginx
// excluded). Run it pinned
// (taskset -c 0) and unpinned; ratios are only compared within one run.

#include <curl/curl.h>
#include <sys/resource.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/support/alloc_count.hpp"
#include "bench/support/bare_curl_loop.hpp"
#include "bench/support/stats.hpp"
#include "interfaces/async_http.hpp"
#include "tests/transport/server_fixture.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using orvane::bench::median;

constexpr int rounds = 5;
constexpr auto time_cap = std::chrono::seconds(5);  // per measurement, on top of the count
const std::string request_body = R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{}})";
const char* const content_type = "Content-Type: application/json";
const char* const accept = "Accept: application/json, text/event-stream";

// The same POST as async_post's: the body and the two headers, nothing of libcurl's own.
double bare_loop(const std::string& url, int concurrency, int total) {
  orvane::bench::BareRequest request;
  request.url = url;
  request.headers = {content_type, accept, "User-Agent:", "Expect:"};
  request.body = &request_body;
  return orvane::bench::bare_curl_loop(request, concurrency, total, time_cap);
}

// `concurrency` coroutines on one io_context, each awaiting one async_post after another, on the
// process's shared engine or on the engine of that io_context.
double async_post_loop(const std::string& port, int concurrency, int total,
                       bool on_executor = false) {
  asio::io_context context;
  int started = 0, finished = 0, failed = 0;
  const auto give_up = Clock::now() + time_cap;
  auto caller = [&]() -> asio::awaitable<void, asio::any_io_executor> {
    auto executor = co_await asio::this_coro::executor;
    orvane::async::RequestOptions options;
    options.timeout_ms = 5000;
    if (on_executor) options.engine_executor = executor;
    while (started < total && Clock::now() < give_up) {
      ++started;
      try {
        orvane::async::HeaderList headers = {{"Content-Type", "application/json"},
                                             {"Accept", "application/json, text/event-stream"}};
        const auto response = co_await orvane::async::async_post(
            executor, "127.0.0.1", port, "/rpc", request_body, std::move(headers), false, options);
        if (response.status != 200) ++failed;
      } catch (const std::exception&) {
        ++failed;
      }
      ++finished;
    }
  };
  const auto begin = Clock::now();
  for (int i = 0; i < concurrency; ++i) asio::co_spawn(context, caller(), asio::detached);
  context.run();
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  if (failed) std::fprintf(stderr, "async_post: %d failed calls\n", failed);
  return finished / seconds;
}

// CPU time of this process (every thread, not the nginx child) in microseconds.
double cpu_microseconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 + usage.ru_utime.tv_usec +
         usage.ru_stime.tv_usec;
}

struct Measured {
  double per_second;
  double cpu_per_request;  // microseconds
  double allocations;      // heap allocations per request
};

// Runs one loop of `total` requests and adds the client's CPU time and allocations per request.
template <typename Loop>
Measured measure(Loop loop, int total) {
  const double before = cpu_microseconds();
  const unsigned long long allocations = orvane::bench::allocations();
  const double rate = loop();
  return {rate, (cpu_microseconds() - before) / total,
          static_cast<double>(orvane::bench::allocations() - allocations) / total};
}

}  // namespace

int main(int argc, char** argv) {
  // Optional: "async", "executor" or "bare" measures only that loop (for profiling), at 64
  // concurrent or at
  // the concurrency given as the second argument, for 60000 requests or the third argument.
  const std::string only = argc > 1 ? argv[1] : "";
  const int only_concurrency = argc > 2 ? std::max(1, std::atoi(argv[2])) : 64;
  const int only_total = argc > 3 ? std::max(1, std::atoi(argv[3])) : 60000;
  using namespace vesk::transport::test;
  curl_global_init(CURL_GLOBAL_ALL);
  TempDir dir;
  fs::create_directories(dir.path() / "www");
  Nginx nginx(dir.path(), dir.path() / "www", nullptr,
              "    location = /rpc {\n      default_type application/json;\n"
              "      return 200 '{\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{\"content\":[]}}';\n"
              "    }\n");
  const std::string port = std::to_string(nginx.plain_port());
  const std::string url = nginx.plain_url("/rpc");
  // The shared engine starts with the first call; start it outside the measurements.
  async_post_loop(port, 1, 10);

  if (only == "async" || only == "executor" || only == "bare") {
    const int c = only_concurrency;
    const Measured m = measure(
        [&] {
          if (only == "bare") return bare_loop(url, c, only_total);
          return async_post_loop(port, c, only_total, only == "executor");
        },
        only_total);
    std::printf("%s, %d concurrent: %.0f req/s, %.1f allocations per request, %.1f us CPU\n",
                only.c_str(), c, m.per_second, m.allocations, m.cpu_per_request);
    return 0;
  }
  struct Config {
    const char* name;
    int concurrency;
    int total;
  };
  std::printf("%-26s %12s %16s %8s %14s %8s %12s %12s %12s %12s %12s %12s\n", "case", "bare req/s",
              "async_post req/s", "ratio", "executor req/s", "ratio", "bare cpu us", "async cpu us",
              "exec cpu us", "bare allocs", "async allocs", "exec allocs");
  for (const Config config :
       {Config{"sequential, 1 connection", 1, 20000}, Config{"64 concurrent", 64, 40000}}) {
    std::vector<double> bare, async, bare_cpu, async_cpu, bare_allocs, async_allocs;
    std::vector<double> on_executor, executor_cpu, executor_allocs;
    for (int round = 0; round < rounds; ++round) {
      const Measured b =
          measure([&] { return bare_loop(url, config.concurrency, config.total); }, config.total);
      const Measured a = measure(
          [&] { return async_post_loop(port, config.concurrency, config.total); }, config.total);
      const Measured e =
          measure([&] { return async_post_loop(port, config.concurrency, config.total, true); },
                  config.total);
      on_executor.push_back(e.per_second);
      executor_cpu.push_back(e.cpu_per_request);
      executor_allocs.push_back(e.allocations);
      bare.push_back(b.per_second);
      bare_cpu.push_back(b.cpu_per_request);
      async.push_back(a.per_second);
      async_cpu.push_back(a.cpu_per_request);
      bare_allocs.push_back(b.allocations);
      async_allocs.push_back(a.allocations);
    }
    const double b = median(bare), a = median(async), e = median(on_executor);
    std::printf(
        "%-26s %12.0f %16.0f %8.2f %14.0f %8.2f %12.1f %12.1f %12.1f %12.1f %12.1f %12.1f\n",
        config.name, b, a, a / b, e, e / b, median(bare_cpu), median(async_cpu),
        median(executor_cpu), median(bare_allocs), median(async_allocs), median(executor_allocs));
  }
  return 0;
}
