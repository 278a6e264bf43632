// Round-trip cost of the stdio transport against the same peer program:
//   (a) raw baseline: a ~100-byte JSON line ping-ponged over a pipe pair,
//       serialised and parsed with orvane::json on this side;
//   (b) sequential StdioSession::exchange, awaited from a caller context and
//       blocking through run_sync;
//   (c) 64 exchanges in flight from one caller context;
//   (d) for attribution, the caller-to-worker hop alone: an empty task
//       submitted to a TransportWorker, bare and inside the bounded race.
// Run it pinned (taskset -c 0) and unpinned: a cross-CPU wake-up costs tens
// of microseconds on these machines, so compare ratios within one placement.
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "interfaces/json.hpp"
#include "interfaces/run_sync.hpp"
#include "mcp/stdio/stdio_session.hpp"
#include "runtime/bounded_wait.hpp"
#include "mcp/transport_errors.hpp"
#include "runtime/transport_worker.hpp"

// Times several ways of sending one small echo request and prints median, 99th percentile and
// throughput for each. The raw and sequential phases and the worker hop pass every call through a
// Samples, which drops the warm-up, while the in-flight phase gathers one vector per caller and
// merges them; both end in summarise and then print. The phases run one after another, and the
// exchange phases share one session and one running id counter, so their order decides which ids
// each uses. A failed system call on the raw pipes or an unexpected reply aborts the program
// rather than skewing the figures.
extern char** environ;

namespace {

using orvane::json;
using orvane::mcp::detail::StdioSession;
using Clock = std::chrono::steady_clock;

// A full sequential phase makes 21000 calls: 1000 warm-up calls that are not sampled, then 20000
// that are.
constexpr int sequential_calls = 20000;
constexpr int warmup_calls = 1000;
constexpr int in_flight = 64;
constexpr int in_flight_rounds = 300;
// Counted from the start of a phase, warm-up included. The sequential loops test it after a call,
// so a phase can overrun by the length of one call.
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

  // Expects the loop index, rising from 0. Indexes 0 to 999 are dropped; index 1000 sets
  // measured_start to that call's own start, so the wall time covers the same calls as the
  // samples.
  void record(int index, Clock::time_point start) {
    if (index < warmup_calls) return;
    if (index == warmup_calls) measured_start = start;
    us.push_back(micros_since(start));
  }
  double wall_seconds() const {
    return std::chrono::duration<double>(Clock::now() - measured_start).count();
  }
};

// Takes the samples by value because it sorts them. With 20000 samples the median is element 10000
// and p99 element 19800. An empty set, as when the time limit falls within the warm-up, gives all
// zeros, and wall_seconds is then not used.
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

// (a) The peer started by hand on a pipe pair.
struct RawPeer {
  pid_t pid = -1;
  int to_child = -1;
  int from_child = -1;
  // Bytes already read from the peer but not yet returned by read_line.
  std::string buffer;

  explicit RawPeer(const char* program) {
    // The peer reads from in[0] and writes to out[1]; this side keeps the opposite ends, in[1] and
    // out[0].
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // File actions run in the order added, so the copies on descriptors 0 and 1 exist before the
    // originals are closed. The peer must not keep in[1]: holding the write end of its own input,
    // it would never see end of file, and the destructor would wait forever.
    for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&actions, fd);
    char* argv[] = {const_cast<char*>(program), nullptr};
    if (::posix_spawn(&pid, program, &actions, nullptr, argv, environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_child = in[1];
    from_child = out[0];
  }

  // Closing the pipe gives the peer end of file on its input, which is its signal to exit. The
  // wait has to come after that, and it reaps the process.
  ~RawPeer() {
    ::close(to_child);
    ::close(from_child);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }

  // A pipe may accept only part of the data, so the loop continues from the first unwritten byte.
  // The line must already end in a newline.
  void write_line(const std::string& line) {
    std::size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = ::write(to_child, line.data() + done, line.size() - done);
      if (n <= 0) std::abort();
      done += static_cast<std::size_t>(n);
    }
  }

  // Reads until the buffer holds a newline, then returns the text before it. With "ab\ncd"
  // buffered it returns "ab" and keeps "cd" for the next call. End of file counts as a failure,
  // since a reply is still owed.
  std::string read_line() {
    std::size_t end;
    while ((end = buffer.find('\n')) == std::string::npos) {
      char chunk[4096];
      const ssize_t n = ::read(from_child, chunk, sizeof chunk);
      if (n <= 0) std::abort();
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    std::string line = buffer.substr(0, end);
    buffer.erase(0, end + 1);
    return line;
  }
};

Stats run_raw(const char* program) {
  RawPeer peer(program);
  // One id serves every call because only one request is ever outstanding. Serialising stays
  // inside the timed part, as it does for the exchange phases.
  const json message = make_request(1);
  Samples samples;
  const auto phase_start = Clock::now();
  for (int i = 0; i < warmup_calls + sequential_calls; ++i) {
    const auto start = Clock::now();
    std::string line = message.dump();
    line.push_back('\n');
    peer.write_line(line);
    const json reply = json::parse(peer.read_line());
    if (reply.at("id") != 1) std::abort();
    samples.record(i, start);
    if (Clock::now() - phase_start > phase_time_limit) break;
  }
  return summarise(samples.us, samples.wall_seconds());
}

// (b) Sequential calls from a coroutine on a caller context.
asio::awaitable<void, asio::any_io_executor> sequential_awaited(StdioSession& session,
                                                                Samples& samples, int& next_id) {
  const auto phase_start = Clock::now();
  for (int i = 0; i < warmup_calls + sequential_calls; ++i) {
    const auto start = Clock::now();
    // The counter belongs to main and carries on through the later phases, so no id is used twice
    // on the session.
    json message = make_request(next_id++);
    const json reply = co_await session.exchange(std::move(message), Clock::time_point::max(), {});
    if (!reply.contains("result")) std::abort();
    samples.record(i, start);
    if (Clock::now() - phase_start > phase_time_limit) break;
  }
}

Stats run_awaited(StdioSession& session, int& next_id) {
  Samples samples;
  asio::io_context context;
  asio::co_spawn(context, sequential_awaited(session, samples, next_id), asio::detached);
  // Returns once the coroutine has finished, so the references it holds to samples and next_id
  // stay valid throughout.
  context.run();
  return summarise(samples.us, samples.wall_seconds());
}

Stats run_blocking(StdioSession& session, int& next_id) {
  Samples samples;
  const auto phase_start = Clock::now();
  for (int i = 0; i < warmup_calls + sequential_calls; ++i) {
    const auto start = Clock::now();
    const json reply = orvane::async::run_sync<json>(
        session.exchange(make_request(next_id++), Clock::time_point::max(), {}));
    if (!reply.contains("result")) std::abort();
    samples.record(i, start);
    if (Clock::now() - phase_start > phase_time_limit) break;
  }
  return summarise(samples.us, samples.wall_seconds());
}

// (c) Many callers on one context, each with its own sequence of calls.
asio::awaitable<void, asio::any_io_executor> caller_loop(StdioSession& session,
                                                         std::vector<double>& samples, int first_id,
                                                         Clock::time_point stop_at) {
  // At most 64 callers times 300 rounds, or 19200 calls. There is no warm-up here, so each call is
  // sampled.
  for (int round = 0; round < in_flight_rounds && Clock::now() < stop_at; ++round) {
    const auto start = Clock::now();
    json message = make_request(first_id + round);
    const json reply = co_await session.exchange(std::move(message), Clock::time_point::max(), {});
    if (!reply.contains("result")) std::abort();
    samples.push_back(micros_since(start));
  }
}

Stats run_in_flight(StdioSession& session, int& next_id) {
  // Sized before any coroutine starts: each caller holds a reference to its own element, which
  // growing the vector would invalidate.
  std::vector<std::vector<double>> per_caller(in_flight);
  asio::io_context context;
  const auto stop_at = Clock::now() + phase_time_limit;
  for (int c = 0; c < in_flight; ++c) {
    asio::co_spawn(context, caller_loop(session, per_caller[c], next_id, stop_at), asio::detached);
    // Reserves a whole block of ids per caller, even if it stops early. Starting from 42001, the
    // first caller uses 42001 to 42300 and the second starts at 42301, so calls in flight together
    // never share an id.
    next_id += in_flight_rounds;
  }
  const auto start = Clock::now();
  context.run();
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> samples;
  for (auto& caller : per_caller) samples.insert(samples.end(), caller.begin(), caller.end());
  // Throughput comes from the wall time of the whole run, since the calls overlap and their
  // latencies add up to more than that.
  return summarise(std::move(samples), wall);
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
      // The deadline is computed anew for each call, so the cost of setting up the bound is part
      // of the sample.
      auto outcome = co_await d::race_bounds<json>(
          d::capture_result<json>(worker.submit(empty_task())),
          d::bounds_waiter(Clock::now() + std::chrono::seconds(30), no_token, no_token));
      if (outcome.index() != 0) std::abort();
    } else {
      co_await worker.submit(empty_task());
    }
    samples.record(i, start);
    if (Clock::now() - phase_start > phase_time_limit) break;
  }
}

Stats run_hop(bool bounded) {
  orvane::mcp::detail::TransportWorker worker(orvane::mcp::detail::client_shut_down_exception);
  Samples samples;
  asio::io_context context;
  asio::co_spawn(context, hop_loop(worker, bounded, samples), asio::detached);
  context.run();
  // Runs only after the context has drained, when no hop is still waiting on the worker.
  worker.shutdown([] {});
  return summarise(samples.us, samples.wall_seconds());
}

// The message has no id, so no reply is awaited. The null json returned only gives run_sync a
// value of the type it is asked for.
asio::awaitable<json, asio::any_io_executor> send_initialized(StdioSession& session) {
  json message = {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
  co_await session.notify(std::move(message));
  co_return json();
}

}  // namespace

int main(int argc, char** argv) {
  const char* program = argc > 1 ? argv[1] : ORVANE_STDIO_BENCH_SERVER;
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  sched_getaffinity(0, sizeof cpus, &cpus);
  std::printf("stdio exchange benchmark, peer %s, %d CPU(s) allowed\n", program, CPU_COUNT(&cpus));
  // The extra byte is the newline that ends each message.
  std::printf("request: %zu bytes\n", make_request(1).dump().size() + 1);

  // The raw peer is closed and reaped before this returns, so it does not compete with the
  // session's peer for the CPU.
  const Stats raw = run_raw(program);
  print("(a) raw pipe ping-pong + json", raw);

  orvane::mcp::StdioClientConfig config;
  config.argv = {program};
  auto session = StdioSession::spawn(config);
  // End the startup window so that only the request timeout applies.
  orvane::async::run_sync<json>(send_initialized(*session));
  int next_id = 1;
  const Stats awaited = run_awaited(*session, next_id);
  print("(b) exchange, awaited", awaited);
  const Stats blocking = run_blocking(*session, next_id);
  print("(b) exchange, run_sync", blocking);
  const Stats parallel = run_in_flight(*session, next_id);
  print("(c) exchange, 64 in flight", parallel);
  std::printf("ratio (b)/(a) median: awaited %.2f, run_sync %.2f\n",
              awaited.median_us / raw.median_us, blocking.median_us / raw.median_us);
  // Ends the session first, so that the hop phases are timed without it.
  session->shutdown();
  print("(d) worker hop, empty task", run_hop(false));
  print("(d) worker hop inside bounded race", run_hop(true));
  return 0;
}
