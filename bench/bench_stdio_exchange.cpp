// Cost of the stdio transport against the same peer program, all in one run:
//   (a) raw baseline: a ~100-byte JSON line ping-ponged over a pipe pair,
//       serialised and parsed with orvane::json on this side;
//   (b) sequential StdioTransport::exchange, awaited from a caller context and
//       blocking through run_sync;
//   (c) 64 exchanges in flight from one caller context;
//   for each, per call: this process's CPU time (all its threads), system
//   calls, voluntary context switches and C++ exceptions raised;
//   (d) 1,000 exchanges parked for 2 s on a request the peer never answers:
//       CPU time and voluntary context switches of the whole wait;
//   (e) closing 100 sessions whose children exit on SIGTERM;
//   (f) for attribution, the caller-to-worker hop alone, bare and inside the
//       bounded race;
//   (g) tools/call echo against the SDK's stdio server: this client and the
//       SDK's own client (bench/node/sdk_client_bench.mjs), sequential and
//       64 in flight;
//   (h) tools/call echo against the SDK v2 server over stdio in its default
//       mode, which answers both eras: this client in the 2026-07-28 era and
//       in the 2025-11-25 era, and the SDK v2 client in each era
//       (bench/node/sdk_v2_client_bench.mjs).
// Run it pinned (taskset -c 12) and unpinned: a cross-CPU wake-up costs tens
// of microseconds on these machines, so compare ratios within one placement.
#include <dlfcn.h>
#include <linux/perf_event.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unwind.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/support/call_rates.hpp"
#include "bench/support/raw_peer.hpp"
#include "bench/support/sdk_v2_peers.hpp"
#include "interfaces/json.hpp"
#include "interfaces/run_sync.hpp"
#include "mcp/mcp_client.hpp"
#include "mcp/session/protocol_session.hpp"
#include "mcp/session/transport_errors.hpp"
#include "mcp/stdio/stdio_transport.hpp"
#include "runtime/bounded_wait.hpp"
#include "runtime/transport_worker.hpp"
#include "tests/support/node_servers.hpp"

extern char** environ;

// Every C++ exception raised in this process, the library's included, passes
// through here (throw and rethrow alike).
namespace {
std::atomic<long> exceptions_raised{0};
}
extern "C" _Unwind_Reason_Code _Unwind_RaiseException(struct _Unwind_Exception* exception) {
  using Raise = _Unwind_Reason_Code (*)(struct _Unwind_Exception*);
  static const auto next = reinterpret_cast<Raise>(::dlsym(RTLD_NEXT, "_Unwind_RaiseException"));
  exceptions_raised.fetch_add(1, std::memory_order_relaxed);
  return next(exception);
}

namespace {

using orvane::bench::RawPeer;

using orvane::json;
using orvane::mcp::detail::StdioTransport;
using Clock = std::chrono::steady_clock;

int sequential_calls = 20000;  // --calls N
constexpr int warmup_calls = 1000;
constexpr int in_flight = 64;
constexpr int in_flight_rounds = 300;
constexpr auto phase_time_limit = std::chrono::seconds(10);

json make_request(int id) {
  return json{{"jsonrpc", "2.0"},
              {"id", id},
              {"method", "echo"},
              {"params", {{"text", "the quick brown fox jumps over"}}}};
}

double micros_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

struct Stats {
  double median_us = 0;
  double p99_us = 0;
  double calls_per_second = 0;
};

// Samples of the calls after the warm-up, and when the first of them began.
struct Samples {
  std::vector<double> us;
  Clock::time_point measured_start;

  void record(int index, Clock::time_point start) {
    if (index < warmup_calls) return;
    if (index == warmup_calls) measured_start = start;
    us.push_back(micros_since(start));
  }
  double wall_seconds() const {
    return std::chrono::duration<double>(Clock::now() - measured_start).count();
  }
};

Stats summarise(std::vector<double> samples_us, double wall_seconds) {
  Stats stats;
  if (samples_us.empty()) return stats;
  std::sort(samples_us.begin(), samples_us.end());
  stats.median_us = samples_us[samples_us.size() / 2];
  stats.p99_us = samples_us[std::min(samples_us.size() - 1, samples_us.size() * 99 / 100)];
  stats.calls_per_second = static_cast<double>(samples_us.size()) / wall_seconds;
  return stats;
}

void print(const char* label, const Stats& stats) {
  std::printf("%-34s median %8.1f us   p99 %8.1f us   %9.0f calls/s\n", label, stats.median_us,
              stats.p99_us, stats.calls_per_second);
}

double cpu_us(const rusage& usage) {
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 + usage.ru_utime.tv_usec +
         usage.ru_stime.tv_usec;
}

// What this process spends while it is alive: CPU time and context switches
// of all its threads (not the peer's), system calls of the threads that
// exist when it is made (the kernel's syscall-entry tracepoint, one counter
// per thread; unavailable, and printed "n/a", when tracing is not permitted), exceptions raised.
class Meter {
 public:
  Meter() {
    std::ifstream id_file("/sys/kernel/tracing/events/raw_syscalls/sys_enter/id");
    long id = -1;
    if (id_file >> id) {
      for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        perf_event_attr attr{};
        attr.type = PERF_TYPE_TRACEPOINT;
        attr.size = sizeof attr;
        attr.config = static_cast<unsigned long long>(id);
        const int tid = std::stoi(task.path().filename().string());
        const int fd = static_cast<int>(::syscall(SYS_perf_event_open, &attr, tid, -1, -1, 0));
        if (fd < 0) {
          close_counters();
          break;
        }
        counters_.push_back(fd);
      }
    }
    exceptions_ = exceptions_raised.load();
    ::getrusage(RUSAGE_SELF, &start_);
  }
  Meter(const Meter&) = delete;
  Meter& operator=(const Meter&) = delete;
  ~Meter() { close_counters(); }

  struct Totals {
    double cpu_us;
    long voluntary_switches;
    long long syscalls;
    long exceptions;
  };
  Totals totals() const {
    rusage now{};
    ::getrusage(RUSAGE_SELF, &now);
    long long syscalls = counters_.empty() ? -1 : 0;
    for (const int fd : counters_) {
      long long count = 0;
      if (::read(fd, &count, sizeof count) == sizeof count) syscalls += count;
    }
    return Totals{cpu_us(now) - cpu_us(start_), now.ru_nvcsw - start_.ru_nvcsw, syscalls,
                  exceptions_raised.load() - exceptions_};
  }
  void print_per_call(long calls) const {
    const Totals t = totals();
    const double n = calls > 0 ? static_cast<double>(calls) : 1.0;
    std::printf(
        "%-34s per call: CPU %6.2f us, %5s syscalls, %5.2f voluntary switches, "
        "%4.2f exceptions\n",
        "", t.cpu_us / n, syscall_text(t.syscalls, n).c_str(), t.voluntary_switches / n,
        t.exceptions / n);
  }
  // A count per `per` units with one decimal, or "n/a" when the counters are unavailable.
  static std::string syscall_text(long long syscalls, double per = 1.0) {
    if (syscalls < 0) return "n/a";
    char text[32];
    std::snprintf(text, sizeof text, per == 1.0 ? "%.0f" : "%.1f", syscalls / per);
    return text;
  }

 private:
  void close_counters() {
    for (const int fd : counters_) ::close(fd);
    counters_.clear();
  }
  std::vector<int> counters_;
  long exceptions_ = 0;
  rusage start_{};
};

// Blocking calls of `call` one after another on this thread, reported under `label`.
template <class Call>
Stats run_sequential(const char* label, Call call) {
  Samples samples;
  const auto phase_start = Clock::now();
  const Meter meter;
  int done = 0;
  for (int i = 0; i < warmup_calls + sequential_calls; ++i, ++done) {
    const auto start = Clock::now();
    call();
    samples.record(i, start);
    if (Clock::now() - phase_start > phase_time_limit) break;
  }
  const Stats stats = summarise(samples.us, samples.wall_seconds());
  print(label, stats);
  meter.print_per_call(done);
  return stats;
}

Stats run_raw(const char* program) {
  RawPeer peer(program);
  const json message = make_request(1);
  return run_sequential("(a) raw pipe ping-pong + json", [&] {
    std::string line = message.dump();
    line.push_back('\n');
    peer.write_line(line);
    const json reply = json::parse(peer.read_line());
    if (reply.at("id") != 1) std::abort();
  });
}

// (b) Sequential calls from a coroutine on a caller context.
asio::awaitable<void, asio::any_io_executor> sequential_awaited(StdioTransport& session,
                                                                Samples& samples, int& next_id,
                                                                int& done) {
  const auto phase_start = Clock::now();
  for (int i = 0; i < warmup_calls + sequential_calls; ++i, ++done) {
    const auto start = Clock::now();
    json message = make_request(next_id++);
    const json reply = co_await session.exchange(std::move(message), Clock::time_point::max(), {});
    if (!reply.contains("result")) std::abort();
    samples.record(i, start);
    if (Clock::now() - phase_start > phase_time_limit) break;
  }
}

Stats run_awaited(StdioTransport& session, int& next_id) {
  Samples samples;
  asio::io_context context;
  int done = 0;
  const Meter meter;
  asio::co_spawn(context, sequential_awaited(session, samples, next_id, done), asio::detached);
  context.run();
  const Stats stats = summarise(samples.us, samples.wall_seconds());
  print("(b) exchange, awaited", stats);
  meter.print_per_call(done);
  return stats;
}

Stats run_blocking(StdioTransport& session, int& next_id) {
  return run_sequential("(b) exchange, run_sync", [&] {
    const json reply = orvane::async::run_sync<json>(
        session.exchange(make_request(next_id++), Clock::time_point::max(), {}));
    if (!reply.contains("result")) std::abort();
  });
}

// (c) Many callers on one context, each with its own sequence of calls.
asio::awaitable<void, asio::any_io_executor> caller_loop(StdioTransport& session,
                                                         std::vector<double>& samples, int first_id,
                                                         Clock::time_point stop_at) {
  for (int round = 0; round < in_flight_rounds && Clock::now() < stop_at; ++round) {
    const auto start = Clock::now();
    json message = make_request(first_id + round);
    const json reply = co_await session.exchange(std::move(message), Clock::time_point::max(), {});
    if (!reply.contains("result")) std::abort();
    samples.push_back(micros_since(start));
  }
}

Stats run_in_flight(StdioTransport& session, int& next_id) {
  std::vector<std::vector<double>> per_caller(in_flight);
  asio::io_context context;
  const auto stop_at = Clock::now() + phase_time_limit;
  for (int c = 0; c < in_flight; ++c) {
    asio::co_spawn(context, caller_loop(session, per_caller[c], next_id, stop_at), asio::detached);
    next_id += in_flight_rounds;
  }
  const auto start = Clock::now();
  const Meter meter;
  context.run();
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> samples;
  for (auto& caller : per_caller) samples.insert(samples.end(), caller.begin(), caller.end());
  const long calls = static_cast<long>(samples.size());
  const Stats stats = summarise(std::move(samples), wall);
  print("(c) exchange, 64 in flight", stats);
  meter.print_per_call(calls);
  return stats;
}

// (d) Exchanges that nothing answers: what waiting costs while nothing happens.
asio::awaitable<void, asio::any_io_executor> parked_exchange(
    StdioTransport* session, int id, std::shared_ptr<orvane::graph::CancelToken> token,
    std::atomic<int>* ended) {
  json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", "silent"}, {"params", json::object()}};
  try {
    co_await session->exchange(std::move(message), Clock::now() + std::chrono::seconds(60),
                               std::move(token));
  } catch (const std::exception&) {
  }
  ++*ended;
}

void run_parked(const char* program) {
  constexpr int parked = 1000;
  auto session = StdioTransport::spawn(std::vector<std::string>{program});
  auto token = std::make_shared<orvane::graph::CancelToken>();
  std::atomic<int> ended{0};
  asio::io_context context;
  for (int i = 0; i < parked; ++i) {
    asio::co_spawn(context, parked_exchange(session.get(), i + 1, token, &ended), asio::detached);
  }
  std::thread caller([&] { context.run(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // all written and waiting
  Meter::Totals totals{};
  {
    const Meter meter;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    totals = meter.totals();
  }
  const auto cancelled_at = Clock::now();
  token->cancel();
  caller.join();
  std::printf(
      "(d) %d exchanges parked for 2 s: CPU %.2f ms, %ld voluntary switches, %s "
      "syscalls; one cancel ended %d of them in %.1f ms\n",
      parked, totals.cpu_us / 1000, totals.voluntary_switches,
      Meter::syscall_text(totals.syscalls).c_str(), ended.load(),
      micros_since(cancelled_at) / 1000);
  session->shutdown();
}

// (e) Sessions whose children exit on SIGTERM, each with one answered call.
void run_close_sessions(const char* program) {
  constexpr int count = 100;
  std::vector<std::shared_ptr<StdioTransport>> sessions;
  for (int i = 0; i < count; ++i) {
    sessions.push_back(StdioTransport::spawn(std::vector<std::string>{program}));
    orvane::async::run_sync<json>(
        sessions.back()->exchange(make_request(1), Clock::time_point::max(), {}));
  }
  const auto start = Clock::now();
  for (auto& session : sessions) session->shutdown();
  const double took_ms = micros_since(start) / 1000;
  std::printf("(e) closing %d sessions: %.1f ms in all, %.2f ms each\n", count, took_ms,
              took_ms / count);
}

asio::awaitable<json, asio::any_io_executor> empty_task() { co_return json(); }

asio::awaitable<void, asio::any_io_executor> hop_loop(orvane::mcp::detail::TransportWorker& worker,
                                                      bool bounded, Samples& samples) {
  namespace d = orvane::mcp::detail;
  const std::shared_ptr<orvane::graph::CancelToken> no_token;
  const auto phase_start = Clock::now();
  for (int i = 0; i < warmup_calls + sequential_calls; ++i) {
    const auto start = Clock::now();
    if (bounded) {
      d::Bounds bounds{Clock::now() + std::chrono::seconds(30), no_token, no_token};
      co_await d::race_bounds<json>(worker.submit(empty_task()), std::move(bounds),
                                    d::bounds_failure);
    } else {
      co_await worker.submit(empty_task());
    }
    samples.record(i, start);
    if (Clock::now() - phase_start > phase_time_limit) break;
  }
}

Stats run_hop(bool bounded, const char* label) {
  orvane::mcp::detail::TransportWorker worker(orvane::mcp::detail::client_shut_down_exception);
  Samples samples;
  asio::io_context context;
  asio::co_spawn(context, hop_loop(worker, bounded, samples), asio::detached);
  const Meter meter;
  context.run();
  worker.shutdown([] {});
  const Stats stats = summarise(samples.us, samples.wall_seconds());
  print(label, stats);
  meter.print_per_call(warmup_calls + static_cast<long>(samples.us.size()));
  return stats;
}

// (g) tools/call echo through the protocol session over stdio against the SDK's
// server: blocking calls one after another, then coroutines keeping 64 calls
// outstanding on one io_context; the same with the SDK's own client.
orvane::bench::CallRates sdk_stdio_client(int sequential, int concurrent) {
  const std::string node = orvane::test::node_program();
  return orvane::bench::sdk_client_rates(
      node + " " + ORVANE_SDK_CLIENT_BENCH +
      " --tool echo --arguments '{\"text\":\"hello\"}' --sequential " + std::to_string(sequential) +
      " --concurrent " + std::to_string(concurrent) + " --warmup 50 --max-seconds 5 --stdio -- " +
      node + " " + orvane::test::sdk_test_server_script() + " --stdio");
}

void against_sdk_server() {
  constexpr int rounds = 3;
  orvane::bench::CallCounts counts;
  counts.warmup = 50;
  counts.sequential = 3000;
  counts.concurrent = 6000;
  counts.in_flight = in_flight;
  counts.time_cap = std::chrono::seconds(5);
  const auto [ours, sdk] = orvane::bench::median_rates(
      rounds,
      [&] {
        return orvane::bench::echo_call_rates(
            std::make_shared<orvane::mcp::detail::ProtocolSession>(
                StdioTransport::spawn(orvane::test::sdk_server_stdio_argv())),
            counts);
      },
      [&] { return sdk_stdio_client(counts.sequential, counts.concurrent); });
  std::printf("(g) SDK stdio server, tools/call echo, medians of %d rounds (calls/s):\n", rounds);
  std::printf("    sequential: SDK client %.0f, this client %.0f (ratio %.2f)\n", sdk.sequential,
              ours.sequential, ours.sequential / sdk.sequential);
  std::printf("    %d in flight: SDK client %.0f, this client %.0f (ratio %.2f)\n", in_flight,
              sdk.concurrent, ours.concurrent, ours.concurrent / sdk.concurrent);
}

// (h) The SDK v2 server in its default mode over stdio: one process per run.
void against_sdk_v2_server() {
  if (const std::string missing = orvane::bench::sdk_v2_server_missing(); !missing.empty()) {
    std::printf("(h) SDK v2 stdio server: SKIPPED (%s)\n", missing.c_str());
    return;
  }
  const std::string client_missing = orvane::bench::sdk_v2_client_missing();
  constexpr int rounds = 3;
  orvane::bench::CallCounts counts;
  counts.warmup = 50;
  counts.sequential = 3000;
  counts.concurrent = 6000;
  counts.in_flight = in_flight;
  counts.time_cap = std::chrono::seconds(5);
  const std::vector<std::string> argv = {orvane::test::node_program(),
                                         orvane::bench::sdk_v2_server_script(), "stdio", "serve"};
  const auto ours = [&](orvane::mcp::ProtocolEra era) {
    orvane::mcp::StdioClientConfig config;
    config.argv = argv;
    config.protocol = era;
    return orvane::bench::echo_call_rates(std::make_shared<orvane::mcp::MCPClient>(config), counts);
  };
  using orvane::mcp::ProtocolEra;
  std::vector<std::function<orvane::bench::CallRates()>> runs = {
      [&] { return ours(ProtocolEra::Modern_2026_07_28); },
      [&] { return ours(ProtocolEra::Legacy_2025_11_25); }};
  if (client_missing.empty()) {
    const std::string target = "--stdio -- " + argv[0] + " " + argv[1] + " stdio serve";
    for (const char* sdk_era : {"2026-07-28", "legacy"}) {
      runs.push_back([&counts, target, sdk_era] {
        return orvane::bench::sdk_v2_client_rates(sdk_era, target, counts.sequential,
                                                  counts.concurrent);
      });
    }
  }
  const std::vector<orvane::bench::CallRates> rates = orvane::bench::median_rates(rounds, runs);
  std::printf(
      "(h) SDK v2 stdio server (default mode, both eras), tools/call echo, medians of %d rounds "
      "(calls/s):\n",
      rounds);
  for (const bool sequential : {true, false}) {
    const auto pick = [&](const orvane::bench::CallRates& r) {
      return sequential ? r.sequential : r.concurrent;
    };
    if (sequential) {
      std::printf("    sequential:");
    } else {
      std::printf("    %d in flight:", in_flight);
    }
    std::printf(
        " this client 2026-07-28 %.0f, this client 2025-11-25 %.0f (cost per call "
        "2026-07-28 / 2025-11-25 %.2f)",
        pick(rates[0]), pick(rates[1]), pick(rates[1]) / pick(rates[0]));
    if (rates.size() > 3) {
      std::printf(
          ", SDK v2 client 2026-07-28 %.0f (ratio %.2f), SDK v2 client 2025-11-25 %.0f (ratio "
          "%.2f)",
          pick(rates[2]), pick(rates[0]) / pick(rates[2]), pick(rates[3]),
          pick(rates[1]) / pick(rates[3]));
    }
    std::printf("\n");
  }
  std::printf(
      "    CPU of this process per call, sequential: 2026-07-28 %.1f us, 2025-11-25 %.1f "
      "us; %d in flight: 2026-07-28 %.1f us, 2025-11-25 %.1f us\n",
      rates[0].sequential_cpu_us, rates[1].sequential_cpu_us, in_flight, rates[0].concurrent_cpu_us,
      rates[1].concurrent_cpu_us);
  if (!client_missing.empty()) {
    std::printf("    SDK v2 client: SKIPPED (%s)\n", client_missing.c_str());
  }
}

asio::awaitable<json, asio::any_io_executor> send_initialized(StdioTransport& session) {
  json message = {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
  co_await session.send(std::move(message));
  co_return json();
}

}  // namespace

int main(int argc, char** argv) {
  // [--exchange-only | --awaited-only | --sdk-v2-only | --sdk-v2-profile ERA] [--calls N] [peer
  // program]: (a) to (c), or (b) awaited alone, for short profiling runs under strace or perf,
  // or (h) alone, or one era of (h) at 64 in flight.
  const char* program = ORVANE_STDIO_BENCH_SERVER;
  bool exchange_only = false;
  bool awaited_only = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--exchange-only") {
      exchange_only = true;
    } else if (arg == "--awaited-only") {
      awaited_only = true;
    } else if (arg == "--sdk-v2-only") {
      against_sdk_v2_server();
      return 0;
    } else if (arg == "--sdk-v2-profile" && i + 1 < argc) {
      // One client in one era (2026-07-28 or 2025-11-25) against the SDK v2 server, for perf.
      const std::string era = argv[++i];
      orvane::mcp::StdioClientConfig config;
      config.argv = {orvane::test::node_program(), orvane::bench::sdk_v2_server_script(), "stdio",
                     "serve"};
      config.protocol = era == "2026-07-28" ? orvane::mcp::ProtocolEra::Modern_2026_07_28
                                            : orvane::mcp::ProtocolEra::Legacy_2025_11_25;
      orvane::bench::CallCounts counts;
      counts.warmup = 50;
      counts.sequential = 0;
      counts.concurrent = 40000;
      counts.time_cap = std::chrono::seconds(8);
      const auto rates = orvane::bench::echo_call_rates(
          std::make_shared<orvane::mcp::MCPClient>(std::move(config)), counts);
      std::printf("%s: %.0f calls/s at %d in flight, %.1f us CPU per call\n", era.c_str(),
                  rates.concurrent, counts.in_flight, rates.concurrent_cpu_us);
      return 0;
    } else if (arg == "--calls" && i + 1 < argc) {
      sequential_calls = std::max(1, std::atoi(argv[++i]));
    } else {
      program = argv[i];
    }
  }
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  sched_getaffinity(0, sizeof cpus, &cpus);
  std::printf("stdio exchange benchmark, peer %s, %d CPU(s) allowed\n", program, CPU_COUNT(&cpus));
  std::printf("request: %zu bytes\n", make_request(1).dump().size() + 1);

  try {
    const Stats raw = awaited_only ? Stats{} : run_raw(program);

    orvane::mcp::StdioClientConfig config;
    config.argv = {program};
    auto session = StdioTransport::spawn(config);
    // End the startup window so that only the request timeout applies.
    orvane::async::run_sync<json>(send_initialized(*session));
    int next_id = 1;
    const Stats awaited = run_awaited(*session, next_id);
    if (awaited_only) {
      session->shutdown();
      return 0;
    }
    const Stats blocking = run_blocking(*session, next_id);
    const Stats parallel = run_in_flight(*session, next_id);
    std::printf(
        "ratio to (a), median latency: awaited %.2f, run_sync %.2f; calls/s at 64 in "
        "flight vs (a) sequential: %.2f\n",
        awaited.median_us / raw.median_us, blocking.median_us / raw.median_us,
        parallel.calls_per_second / raw.calls_per_second);
    session->shutdown();
    if (exchange_only) return 0;

    run_parked(program);
    run_close_sessions(program);
    run_hop(false, "(f) worker hop, empty task");
    run_hop(true, "(f) worker hop inside bounded race");
    against_sdk_server();
    against_sdk_v2_server();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
