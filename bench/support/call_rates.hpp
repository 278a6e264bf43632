#pragma once

// tools/call rates of this client and of the SDK's client against the same server, shared by the
// stdio and HTTP benchmarks: blocking calls one after another, then coroutines keeping calls in
// flight on one io_context.
#include <sys/resource.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bench/support/stats.hpp"
#include "interfaces/json.hpp"
#include "mcp/session/protocol_session.hpp"

namespace orvane::bench {

struct CallRates {
  double sequential = 0;  // calls/s
  double concurrent = 0;  // calls/s with the chosen number in flight
  // CPU time of this process (all its threads) per call in each phase, in µs; 0 when the
  // client measured is another process.
  double sequential_cpu_us = 0;
  double concurrent_cpu_us = 0;
};

// CPU time of this process so far (user and system, all threads), in µs.
inline double process_cpu_us() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 + usage.ru_utime.tv_usec +
         usage.ru_stime.tv_usec;
}

// How many calls each phase makes at most; each phase also ends after `time_cap`.
struct CallCounts {
  int warmup = 0;  // blocking calls after the handshake, not measured
  int sequential = 0;
  int concurrent = 0;
  int in_flight = 64;
  std::chrono::steady_clock::duration time_cap = std::chrono::seconds(5);
};

namespace detail {

template <class Session>
asio::awaitable<void, asio::any_io_executor> echo_caller(
    Session* session, std::atomic<int>* started, std::atomic<int>* finished, int total,
    std::chrono::steady_clock::time_point give_up) {
  const json arguments = {{"text", "hello"}};
  while (started->fetch_add(1) < total && std::chrono::steady_clock::now() < give_up) {
    co_await session->call_tool_async("echo", arguments);
    ++*finished;
  }
}

}  // namespace detail

// tools/call echo {"text": "hello"} through `session` (a ProtocolSession or an MCPClient) after
// its handshake, which ends with its shutdown.
template <class Session>
CallRates echo_call_rates(const std::shared_ptr<Session>& session, const CallCounts& counts) {
  using Clock = std::chrono::steady_clock;
  const std::string echo = "echo";
  const json arguments = {{"text", "hello"}};
  session->initialize("orvane-bench");
  for (int i = 0; i < counts.warmup; ++i) session->call_tool(echo, arguments);

  CallRates rates;
  auto begin = Clock::now();
  double cpu = process_cpu_us();
  int done = 0;
  for (; done < counts.sequential && Clock::now() - begin < counts.time_cap; ++done)
    session->call_tool(echo, arguments);
  rates.sequential = done / std::chrono::duration<double>(Clock::now() - begin).count();
  rates.sequential_cpu_us = (process_cpu_us() - cpu) / std::max(1, done);

  asio::io_context context;
  std::atomic<int> started{0}, finished{0};
  const auto give_up = Clock::now() + counts.time_cap;
  for (int i = 0; i < counts.in_flight; ++i) {
    asio::co_spawn(
        context,
        detail::echo_caller(session.get(), &started, &finished, counts.concurrent, give_up),
        asio::detached);
  }
  begin = Clock::now();
  cpu = process_cpu_us();
  context.run();
  rates.concurrent = finished / std::chrono::duration<double>(Clock::now() - begin).count();
  rates.concurrent_cpu_us = (process_cpu_us() - cpu) / std::max(1, finished.load());
  session->shutdown();
  return rates;
}

// Runs the SDK's client benchmark (bench/node/sdk_client_bench.mjs) as the shell command
// `command` and reads the calls per second of its two phases.
inline CallRates sdk_client_rates(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run the SDK client benchmark");
  CallRates rates;
  char line[512];
  while (std::fgets(line, sizeof line, pipe)) {
    const std::string text(line);
    const auto at = text.find("calls_per_s=");
    if (at == std::string::npos) continue;
    const double rate = std::stod(text.substr(at + 12));
    (text.find("phase=sequential") != std::string::npos ? rates.sequential : rates.concurrent) =
        rate;
  }
  ::pclose(pipe);
  return rates;
}

// The medians of `rounds` runs of each of `runs`, taken in turn within every round, so that
// a busy moment of the machine touches them all alike.
inline std::vector<CallRates> median_rates(int rounds,
                                           const std::vector<std::function<CallRates()>>& runs) {
  std::vector<std::vector<double>> seq(runs.size()), par(runs.size()), seq_cpu(runs.size()),
      par_cpu(runs.size());
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t i = 0; i < runs.size(); ++i) {
      const CallRates rates = runs[i]();
      seq[i].push_back(rates.sequential);
      par[i].push_back(rates.concurrent);
      seq_cpu[i].push_back(rates.sequential_cpu_us);
      par_cpu[i].push_back(rates.concurrent_cpu_us);
    }
  }
  std::vector<CallRates> medians;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    medians.push_back({median(seq[i]), median(par[i]), median(seq_cpu[i]), median(par_cpu[i])});
  }
  return medians;
}

// The medians of `rounds` alternating runs of this client (`ours`) and of the SDK's (`sdk`).
template <class Ours, class Sdk>
std::pair<CallRates, CallRates> median_rates(int rounds, Ours ours, Sdk sdk) {
  std::vector<double> ours_seq, ours_par, sdk_seq, sdk_par;
  for (int round = 0; round < rounds; ++round) {
    const CallRates mine = ours();
    const CallRates theirs = sdk();
    ours_seq.push_back(mine.sequential);
    ours_par.push_back(mine.concurrent);
    sdk_seq.push_back(theirs.sequential);
    sdk_par.push_back(theirs.concurrent);
  }
  return {{median(ours_seq), median(ours_par)}, {median(sdk_seq), median(sdk_par)}};
}

}  // namespace orvane::bench
