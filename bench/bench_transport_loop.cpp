// Requests per second of the transport engine against a bare libcurl multi loop, both against
// the same nginx keep-alive server on loopback, plus the memory held per in-flight request.
// The engine is measured twice in the same run: on its own I/O thread, and on an executor that
// the measuring thread runs (TransportOptions::executor), with no thread of its own.
// Run it pinned (taskset -c 0) and unpinned; ratios are only compared within one run. Heap
// allocations per request count the whole process (libcurl's and the I/O thread's included).

#include <curl/curl.h>
#include <sys/resource.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/alloc_count.hpp"
#include "bench/support/bare_curl_loop.hpp"
#include "bench/support/stats.hpp"
#include "tests/support/proc_counts.hpp"
#include "tests/transport/server_fixture.hpp"
#include "transport/transport.hpp"

namespace {

using namespace vesk::transport;
using Clock = std::chrono::steady_clock;
using orvane::bench::median;

constexpr int rounds = 3;
constexpr auto time_cap = std::chrono::seconds(5);  // per measurement, on top of the request count

struct Measured {
  double per_second = 0;
  double allocations = 0;  // heap allocations per request
  double cpu_us = 0;       // CPU time of this process per request (nginx excluded)
};

double cpu_microseconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 + usage.ru_utime.tv_usec +
         usage.ru_stime.tv_usec;
}

// Runs one loop and adds its heap allocations and CPU time per finished request.
template <typename Loop>
Measured measure(Loop loop) {
  const unsigned long long before = orvane::bench::allocations();
  const double cpu_before = cpu_microseconds();
  int finished = 0;
  const double rate = loop(finished);
  const double allocations = static_cast<double>(orvane::bench::allocations() - before);
  const double cpu = cpu_microseconds() - cpu_before;
  return {rate, finished > 0 ? allocations / finished : 0, finished > 0 ? cpu / finished : 0};
}

// The engine's GET: no header of libcurl's own.
double bare_loop(const std::string& url, int concurrency, int total, int& finished) {
  orvane::bench::BareRequest request;
  request.url = url;
  request.headers = {"Accept:", "User-Agent:", "Expect:", "Content-Type:"};
  return orvane::bench::bare_curl_loop(request, concurrency, total, time_cap, &finished);
}

// The engine: each on_complete starts the next request until the count is reached. On an
// executor the loop runs on an io_context that this thread runs.
double engine_loop(const std::string& url, int concurrency, int total, int& finished,
                   bool on_executor = false) {
  asio::io_context context;
  TransportOptions options;
  if (on_executor) options.executor = context.get_executor();
  Transport transport(options);
  struct Run {
    Transport* transport;
    std::string url;
    int total;
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    std::atomic<int> failed{0};
    std::promise<void> all_done;
    Clock::time_point give_up;
  };
  auto run = std::make_shared<Run>();
  run->transport = &transport;
  run->url = url;
  run->total = total;
  run->give_up = Clock::now() + time_cap;
  struct Starter {
    static void next(const std::shared_ptr<Run>& run) {
      if (run->started.fetch_add(1) >= run->total || Clock::now() > run->give_up) return;
      HttpRequest request;
      request.url = run->url;
      request.version = VersionPolicy::Http1_1;
      Callbacks callbacks;
      callbacks.on_complete = [run](const Outcome& outcome) {
        if (outcome.status != Status::Ok) ++run->failed;
        const int done = run->finished.fetch_add(1) + 1;
        if (done == run->total || (Clock::now() > run->give_up && done == run->started.load()))
          run->all_done.set_value();
        else
          next(run);
      };
      run->transport->start(std::move(request), std::move(callbacks)).detach();
    }
  };
  const auto begin = Clock::now();
  auto done = run->all_done.get_future();
  if (on_executor) {
    asio::post(context, [&] {
      for (int i = 0; i < concurrency; ++i) Starter::next(run);
    });
    // Returns once the last request is done: the engine keeps no work there between requests.
    context.run();
  } else {
    for (int i = 0; i < concurrency; ++i) Starter::next(run);
  }
  done.wait_for(time_cap + std::chrono::seconds(5));
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  if (run->failed) std::fprintf(stderr, "engine: %d failed requests\n", run->failed.load());
  finished = run->finished;
  return run->finished / seconds;
}

// Requests parked on a peer that accepts connections in the kernel and never answers.
double bytes_per_inflight_request(int count) {
  asio::io_context unused;  // the acceptor only listens; nothing runs
  asio::ip::tcp::acceptor listener(unused, {asio::ip::address_v4::loopback(), 0});
  listener.listen(4096);
  const std::string url =
      "http://127.0.0.1:" + std::to_string(listener.local_endpoint().port()) + "/";
  Transport transport(TransportOptions{});
  // Warm-up, so that one-time allocations are not counted.
  {
    HttpRequest request;
    request.url = url;
    request.deadline = Clock::now() + std::chrono::milliseconds(50);
    transport.start(request, {}).join();
  }
  const long before = orvane::test::resident_kib();
  std::vector<Operation> operations;
  operations.reserve(count);
  for (int i = 0; i < count; ++i) {
    HttpRequest request;
    request.url = url;
    request.deadline = Clock::now() + std::chrono::seconds(30);
    operations.push_back(transport.start(std::move(request), {}));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long after = orvane::test::resident_kib();
  operations.clear();
  listener.close();
  return (after - before) * 1024.0 / count;
}

}  // namespace

int main(int argc, char** argv) {
  // Optional: "engine", "executor" or "bare" measures only that loop (for profiling), at 64
  // concurrent or at the concurrency given as the second argument.
  const std::string only = argc > 1 ? argv[1] : "";
  const int only_concurrency = argc > 2 ? std::max(1, std::atoi(argv[2])) : 64;
  using namespace vesk::transport::test;
  curl_global_init(CURL_GLOBAL_ALL);
  TempDir dir;
  fs::create_directories(dir.path() / "www");
  Nginx nginx(dir.path(), dir.path() / "www");
  const std::string url = nginx.plain_url("/small");

  struct Config {
    const char* name;
    int concurrency;
    int total;
  };
  if (only == "engine" || only == "executor" || only == "bare") {
    const int c = only_concurrency;
    const Measured m = measure([&](int& finished) {
      if (only == "bare") return bare_loop(url, c, 60000, finished);
      return engine_loop(url, c, 60000, finished, only == "executor");
    });
    std::printf("%s, %d concurrent: %.0f req/s, %.1f allocations per request, %.1f us CPU\n",
                only.c_str(), c, m.per_second, m.allocations, m.cpu_us);
    return 0;
  }
  std::printf("%-26s %12s %12s %8s %14s %8s %12s %12s %12s %12s %12s %12s\n", "case", "bare req/s",
              "engine req/s", "ratio", "executor req/s", "ratio", "bare allocs", "engine allocs",
              "exec allocs", "bare cpu us", "engine cpu us", "exec cpu us");
  for (const Config config :
       {Config{"sequential, 1 connection", 1, 30000}, Config{"64 concurrent", 64, 60000}}) {
    std::vector<double> bare, engine, bare_allocs, engine_allocs, bare_cpu, engine_cpu;
    std::vector<double> executor, executor_allocs, executor_cpu;
    for (int round = 0; round < rounds; ++round) {
      const Measured b = measure([&](int& finished) {
        return bare_loop(url, config.concurrency, config.total, finished);
      });
      const Measured e = measure([&](int& finished) {
        return engine_loop(url, config.concurrency, config.total, finished);
      });
      const Measured x = measure([&](int& finished) {
        return engine_loop(url, config.concurrency, config.total, finished, true);
      });
      executor.push_back(x.per_second);
      executor_allocs.push_back(x.allocations);
      executor_cpu.push_back(x.cpu_us);
      bare.push_back(b.per_second);
      bare_allocs.push_back(b.allocations);
      engine.push_back(e.per_second);
      engine_allocs.push_back(e.allocations);
      bare_cpu.push_back(b.cpu_us);
      engine_cpu.push_back(e.cpu_us);
    }
    const double b = median(bare), e = median(engine), x = median(executor);
    std::printf(
        "%-26s %12.0f %12.0f %8.2f %14.0f %8.2f %12.1f %12.1f %12.1f %12.1f %12.1f %12.1f\n",
        config.name, b, e, e / b, x, x / b, median(bare_allocs), median(engine_allocs),
        median(executor_allocs), median(bare_cpu), median(engine_cpu), median(executor_cpu));
  }
  std::printf("memory per in-flight request: %.0f bytes (1000 requests waiting for a response)\n",
              bytes_per_inflight_request(1000));
  return 0;
}
