// Awaited stdio calls on the caller's executor against the raw pipe, in one run, against the same
// peer program:
//   raw pipe: a ~100-byte JSON line written and its answer read on this thread, serialised and
//             parsed with orvane::json; sequential, then 64 lines written before their 64
//             answers are read;
//   executor: StdioTransport::exchange awaited on an io_context that this thread runs, the
//             session on that same context (StdioClientConfig::executor); sequential, then 64
//             coroutines with a call each in flight.
// Prints the median and calls per second of each, and the session's time per call over the raw
// pipe's (the aim is at most 1.3). Every phase is bounded in count and time. Run it pinned
// (taskset -c 0) and unpinned, and compare ratios within one placement.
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
#include <memory>
#include <string>
#include <vector>

#include "bench/support/raw_peer.hpp"
#include "interfaces/json.hpp"
#include "mcp/stdio/stdio_transport.hpp"

extern char** environ;

namespace {

using orvane::bench::RawPeer;

using orvane::json;
using orvane::mcp::detail::StdioTransport;
using Clock = std::chrono::steady_clock;

constexpr int warmup_calls = 1000;
constexpr int measured_calls = 20000;
constexpr int in_flight = 64;
constexpr auto phase_time_limit = std::chrono::seconds(10);

json make_request(int id) {
  return json{{"jsonrpc", "2.0"},
              {"id", id},
              {"method", "echo"},
              {"params", {{"text", "the quick brown fox jumps over"}}}};
}

struct Result {
  double median_us = 0;
  double calls_per_second = 0;
};

Result summarise(std::vector<double> samples_us, int calls, Clock::time_point start) {
  Result result;
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!samples_us.empty()) {
    std::sort(samples_us.begin(), samples_us.end());
    result.median_us = samples_us[samples_us.size() / 2];
  }
  result.calls_per_second = seconds > 0 ? calls / seconds : 0;
  return result;
}

double micros_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// `batch` lines written, then their `batch` answers read, as one step timed per call.
Result raw_pipe(const char* program, int batch) {
  RawPeer peer(program);
  std::vector<double> samples;
  samples.reserve(measured_calls / batch + 1);
  Clock::time_point measured_start = Clock::now();
  const auto phase_start = Clock::now();
  int calls = 0;
  for (int done = 0; done < warmup_calls + measured_calls; done += batch) {
    if (done >= warmup_calls && calls == 0) measured_start = Clock::now();
    const auto start = Clock::now();
    std::string lines;
    for (int i = 0; i < batch; ++i) {
      lines += make_request(done + i).dump();
      lines.push_back('\n');
    }
    peer.write_line(lines);
    for (int i = 0; i < batch; ++i) {
      const json reply = json::parse(peer.read_line());
      if (!reply.contains("result")) std::abort();
    }
    if (done >= warmup_calls) {
      samples.push_back(micros_since(start) / batch);
      calls += batch;
    }
    if (Clock::now() - phase_start > phase_time_limit) break;
  }
  Result result = summarise(std::move(samples), calls, measured_start);
  if (batch > 1) result.median_us = 1e6 / std::max(1.0, result.calls_per_second);
  return result;
}

struct Shared {
  int next_id = 1;
  int started = 0;
  int measured = 0;
  Clock::time_point measured_start;
  std::vector<double> samples;
  Clock::time_point phase_start = Clock::now();
};

asio::awaitable<void, asio::any_io_executor> caller(std::shared_ptr<StdioTransport> session,
                                                    std::shared_ptr<Shared> shared) {
  while (shared->started < warmup_calls + measured_calls &&
         Clock::now() - shared->phase_start < phase_time_limit) {
    const bool measured = shared->started++ >= warmup_calls;
    if (measured && shared->measured == 0) shared->measured_start = Clock::now();
    const auto start = Clock::now();
    json message = make_request(shared->next_id++);
    const json reply =
        co_await session->exchange(std::move(message), Clock::time_point::max(), nullptr);
    if (!reply.contains("result")) std::abort();
    if (measured) {
      shared->samples.push_back(micros_since(start));
      ++shared->measured;
    }
  }
}

// Calls awaited on the session's own context, `callers` coroutines at a time.
Result on_executor(const char* program, int callers) {
  asio::io_context context;
  orvane::mcp::StdioClientConfig config;
  config.argv = {program};
  config.policy = orvane::mcp::StdioSessionPolicy::plain();  // nothing armed between calls
  config.executor = context.get_executor();
  auto session = StdioTransport::spawn(std::move(config));
  auto shared = std::make_shared<Shared>();
  shared->samples.reserve(measured_calls);
  for (int i = 0; i < callers; ++i)
    asio::co_spawn(context, caller(session, shared), asio::detached);
  context.run();
  Result result = summarise(std::move(shared->samples), shared->measured, shared->measured_start);
  if (callers > 1) result.median_us = 1e6 / std::max(1.0, result.calls_per_second);
  session->shutdown();
  context.restart();
  context.run();
  return result;
}

void print(const char* label, const Result& result) {
  std::printf("%-40s %8.2f us per call   %9.0f calls/s\n", label, result.median_us,
              result.calls_per_second);
}

}  // namespace

int main() {
  const char* program = ORVANE_STDIO_BENCH_SERVER;
  const Result raw = raw_pipe(program, 1);
  const Result mine = on_executor(program, 1);
  const Result raw_batch = raw_pipe(program, in_flight);
  const Result mine_batch = on_executor(program, in_flight);
  print("raw pipe, sequential (median)", raw);
  print("executor, awaited sequential (median)", mine);
  std::printf("%-40s %8.2f x (aim <= 1.3)\n", "  ratio", mine.median_us / raw.median_us);
  print("raw pipe, 64 per write (mean)", raw_batch);
  print("executor, 64 in flight (mean)", mine_batch);
  std::printf("%-40s %8.2f x (aim <= 1.3)\n", "  ratio",
              raw_batch.calls_per_second / std::max(1.0, mine_batch.calls_per_second));
  return 0;
}
