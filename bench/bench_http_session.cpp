// Calls per second of the streamable-HTTP session against a bare libcurl loop doing the same
// POSTs, both against nginx answering a canned JSON-RPC response on loopback (HTTP/1.1
// keep-alive); then threads, descriptors and memory per HTTP session; then tools/call against
// the SDK's own client on the SDK's server (Node servers from scripts/setup.sh); then tools/call
// against the SDK v2 server in its default mode, which answers both eras: this client in the
// 2026-07-28 era and in the 2025-11-25 era beside the SDK v2 client in each era.
// Mode "executor": only the awaited session on the caller's executor (MCPClientConfig::executor:
// the session on the io_context that this thread runs, its requests through that context's
// engine, so no call crosses a thread) beside the bare libcurl loop, against the same nginx.
// Run it pinned (taskset -c 12) and unpinned; ratios are only compared within one run.

#include <curl/curl.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bare_curl_loop.hpp"
#include "bench/support/call_rates.hpp"
#include "bench/support/sdk_v2_peers.hpp"
#include "interfaces/run_sync.hpp"
#include "mcp/http/http_transport.hpp"
#include "mcp/mcp_client.hpp"
#include "mcp/session/protocol_session.hpp"
#include "tests/support/node_servers.hpp"
#include "tests/support/proc_counts.hpp"
#include "tests/transport/server_fixture.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using orvane::json;
using orvane::bench::median;
using orvane::mcp::MCPClientConfig;
using orvane::mcp::detail::HttpTransport;

constexpr int rounds = 3;
constexpr int sequential_calls = 20000;
constexpr int concurrent_calls = 40000;
constexpr int in_flight = 64;
constexpr auto time_cap = std::chrono::seconds(5);  // per measurement, on top of the count

const char* const canned =
    R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"hello"}]}})";

json call_message() {
  return json{{"jsonrpc", "2.0"},
              {"id", 1},
              {"method", "tools/call"},
              {"params", {{"name", "echo"}, {"arguments", {{"message", "hello"}}}}}};
}

// The same request the session sends: POST, the two fixed headers, a compact body, and the
// answer parsed as JSON.
double bare_loop(const std::string& url, int concurrency, int total) {
  const std::string body = call_message().dump();
  orvane::bench::BareRequest request;
  request.url = url;
  request.headers = {"Content-Type: application/json",
                     "Accept: application/json, text/event-stream", "User-Agent:", "Expect:"};
  request.body = &body;
  request.check = [](const std::string& answer) { return !json::parse(answer).is_null(); };
  return orvane::bench::bare_curl_loop(request, concurrency, total, time_cap);
}

// `concurrency` coroutines on `context`, each awaiting exchanges in turn; runs the context
// until they have finished.
double session_loop_on(asio::io_context& context, HttpTransport& session, int concurrency,
                       int total) {
  std::atomic<int> started{0}, finished{0}, failed{0}, running{concurrency};
  const auto give_up = Clock::now() + time_cap;
  for (int i = 0; i < concurrency; ++i) {
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void, asio::any_io_executor> {
          while (started.fetch_add(1) < total && Clock::now() < give_up) {
            try {
              json answer =
                  co_await session.exchange(call_message(), Clock::time_point::max(), nullptr);
              if (!answer.is_object()) ++failed;
            } catch (const std::exception& e) {
              if (failed.fetch_add(1) == 0) std::fprintf(stderr, "session: %s\n", e.what());
            }
            ++finished;
          }
          --running;
        },
        asio::detached);
  }
  const auto begin = Clock::now();
  context.restart();
  // Until the callers end, not until run() returns: a session on this context may keep work
  // there between calls.
  while (running > 0 && Clock::now() < give_up + time_cap) context.run_one_for(time_cap);
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  if (failed) std::fprintf(stderr, "session: %d failed\n", failed.load());
  return finished / seconds;
}

double session_loop(HttpTransport& session, int concurrency, int total) {
  asio::io_context context;
  return session_loop_on(context, session, concurrency, total);
}

// Blocking calls from the caller's thread, as a synchronous user makes them.
double session_blocking(HttpTransport& session, int total) {
  const auto begin = Clock::now();
  int done = 0;
  for (; done < total && Clock::now() - begin < time_cap; ++done) {
    orvane::async::run_sync<json>(
        session.exchange(call_message(), Clock::time_point::max(), nullptr));
  }
  return done / std::chrono::duration<double>(Clock::now() - begin).count();
}

// Opens `count` sessions, each with one answered call, and reports what each holds.
void per_session_cost(const std::string& url, int count) {
  {
    HttpTransport warm(url, MCPClientConfig{});
    orvane::async::run_sync<json>(warm.exchange(call_message(), Clock::time_point::max(), nullptr));
  }
  const auto threads = orvane::test::thread_count();
  const auto fds = orvane::test::fd_count();
  const long rss = orvane::test::resident_kib();
  std::vector<std::unique_ptr<HttpTransport>> sessions;
  for (int i = 0; i < count; ++i) {
    sessions.push_back(std::make_unique<HttpTransport>(url, MCPClientConfig{}));
    orvane::async::run_sync<json>(
        sessions.back()->exchange(call_message(), Clock::time_point::max(), nullptr));
  }
  std::printf(
      "per session (%d open, one call each): %.2f threads, %.2f descriptors, %.1f KiB resident\n",
      count, double(orvane::test::thread_count() - threads) / count,
      double(orvane::test::fd_count() - fds) / count,
      double(orvane::test::resident_kib() - rss) / count);
  sessions.clear();
  std::printf("after closing them: %+ld threads, %+ld descriptors\n",
              long(orvane::test::thread_count()) - long(threads),
              long(orvane::test::fd_count()) - long(fds));
}

// nginx answering every POST to /mcp with the canned answer.
std::string canned_location() {
  return "    location = /mcp { default_type application/json; return 200 '" + std::string(canned) +
         "'; }\n";
}

void against_nginx() {
  vesk::transport::test::TempDir dir;
  vesk::transport::test::Nginx nginx(dir.path(), dir.path(), nullptr, canned_location());
  const std::string url = nginx.plain_url("/mcp");
  HttpTransport session(url, MCPClientConfig{});

  std::vector<double> bare_seq, awaited_seq, blocking_seq, bare_par, session_par;
  for (int round = 0; round < rounds; ++round) {
    bare_seq.push_back(bare_loop(url, 1, sequential_calls));
    awaited_seq.push_back(session_loop(session, 1, sequential_calls));
    blocking_seq.push_back(session_blocking(session, sequential_calls));
    bare_par.push_back(bare_loop(url, in_flight, concurrent_calls));
    session_par.push_back(session_loop(session, in_flight, concurrent_calls));
  }
  std::printf("nginx canned answer, medians of %d rounds (calls/s):\n", rounds);
  std::printf(
      "  sequential: bare libcurl %.0f, session awaited %.0f (ratio %.2f), "
      "session blocking %.0f (ratio %.2f)\n",
      median(bare_seq), median(awaited_seq), median(awaited_seq) / median(bare_seq),
      median(blocking_seq), median(blocking_seq) / median(bare_seq));
  std::printf("  %d in flight: bare libcurl %.0f, session %.0f (ratio %.2f)\n", in_flight,
              median(bare_par), median(session_par), median(session_par) / median(bare_par));
  per_session_cost(url, 100);
}

// The SDK's client in Node against the same server.
orvane::bench::CallRates sdk_client(const std::string& url, int sequential, int concurrent) {
  return orvane::bench::sdk_client_rates(
      orvane::test::node_program() + " " + ORVANE_SDK_CLIENT_BENCH +
      " --tool echo --arguments '{\"text\":\"hello\"}' --sequential " + std::to_string(sequential) +
      " --concurrent " + std::to_string(concurrent) + " --max-seconds 5 " + url);
}

void against_sdk_server() {
  orvane::test::NodeHttpServer server(orvane::test::NodeServerKind::SdkJson);
  orvane::bench::CallCounts counts;
  counts.warmup = 20;
  counts.sequential = 3000;
  counts.concurrent = 6000;
  counts.in_flight = in_flight;
  counts.time_cap = time_cap;
  const auto [ours, sdk] = orvane::bench::median_rates(
      rounds,
      [&] {
        return orvane::bench::echo_call_rates(
            std::make_shared<orvane::mcp::detail::ProtocolSession>(
                std::make_shared<HttpTransport>(server.url(), MCPClientConfig{})),
            counts);
      },
      [&] { return sdk_client(server.url(), counts.sequential, counts.concurrent); });
  std::printf("SDK server (JSON responses), tools/call echo, medians of %d rounds (calls/s):\n",
              rounds);
  std::printf("  sequential: SDK client %.0f, this client %.0f (ratio %.2f)\n", sdk.sequential,
              ours.sequential, ours.sequential / sdk.sequential);
  std::printf("  %d in flight: SDK client %.0f, this client %.0f (ratio %.2f)\n", in_flight,
              sdk.concurrent, ours.concurrent, ours.concurrent / sdk.concurrent);
}

// This client over HTTP speaking `era` (a pinned one) to `url`.
std::shared_ptr<orvane::mcp::MCPClient> era_client(const std::string& url,
                                                   orvane::mcp::ProtocolEra era) {
  MCPClientConfig config;
  config.protocol = era;
  config.path_as_given = true;
  return std::make_shared<orvane::mcp::MCPClient>(url, config);
}

// The SDK v2 server in its default mode answers 2025-11-25 and 2026-07-28 requests alike: the
// two eras of this client against each other, and against the SDK v2 client.
void against_sdk_v2_server() {
  if (const std::string missing = orvane::bench::sdk_v2_server_missing(); !missing.empty()) {
    std::printf("SDK v2 server: SKIPPED (%s)\n", missing.c_str());
    return;
  }
  const std::string client_missing = orvane::bench::sdk_v2_client_missing();
  orvane::test::ListeningServer server(
      {orvane::test::node_program(), orvane::bench::sdk_v2_server_script(), "http", "stateless"});
  const std::string url = server.url();
  orvane::bench::CallCounts counts;
  counts.warmup = 50;
  counts.sequential = 3000;
  counts.concurrent = 6000;
  counts.in_flight = in_flight;
  counts.time_cap = time_cap;
  using orvane::mcp::ProtocolEra;
  std::vector<std::function<orvane::bench::CallRates()>> runs = {
      [&] {
        return orvane::bench::echo_call_rates(era_client(url, ProtocolEra::Modern_2026_07_28),
                                              counts);
      },
      [&] {
        return orvane::bench::echo_call_rates(era_client(url, ProtocolEra::Legacy_2025_11_25),
                                              counts);
      }};
  if (client_missing.empty()) {
    for (const char* sdk_era : {"2026-07-28", "legacy"}) {
      runs.push_back([&, sdk_era] {
        return orvane::bench::sdk_v2_client_rates(sdk_era, url, counts.sequential,
                                                  counts.concurrent);
      });
    }
  }
  const std::vector<orvane::bench::CallRates> rates = orvane::bench::median_rates(rounds, runs);
  const auto& modern = rates[0];
  const auto& legacy = rates[1];
  std::printf(
      "SDK v2 server (default mode, both eras), tools/call echo, medians of %d rounds "
      "(calls/s):\n",
      rounds);
  for (const bool sequential : {true, false}) {
    const double ours_modern = sequential ? modern.sequential : modern.concurrent;
    const double ours_legacy = sequential ? legacy.sequential : legacy.concurrent;
    if (sequential) {
      std::printf("  sequential:");
    } else {
      std::printf("  %d in flight:", in_flight);
    }
    std::printf(
        " this client 2026-07-28 %.0f, this client 2025-11-25 %.0f (cost per call "
        "2026-07-28 / 2025-11-25 %.2f)",
        ours_modern, ours_legacy, ours_legacy / ours_modern);
    if (rates.size() > 3) {
      const double sdk = sequential ? rates[2].sequential : rates[2].concurrent;
      const double sdk_legacy = sequential ? rates[3].sequential : rates[3].concurrent;
      std::printf(
          ", SDK v2 client 2026-07-28 %.0f (ratio %.2f), SDK v2 client 2025-11-25 %.0f "
          "(ratio %.2f)",
          sdk, ours_modern / sdk, sdk_legacy, ours_legacy / sdk_legacy);
    }
    std::printf("\n");
  }
  std::printf(
      "  CPU of this process per call, sequential: 2026-07-28 %.1f us, 2025-11-25 %.1f us; "
      "%d in flight: 2026-07-28 %.1f us, 2025-11-25 %.1f us\n",
      modern.sequential_cpu_us, legacy.sequential_cpu_us, in_flight, modern.concurrent_cpu_us,
      legacy.concurrent_cpu_us);
  if (!client_missing.empty())
    std::printf("  SDK v2 client: SKIPPED (%s)\n", client_missing.c_str());
}

// Awaited calls with the session on the io_context that this thread runs, beside the bare loop,
// in turn within each round.
void executor_against_nginx() {
  vesk::transport::test::TempDir dir;
  vesk::transport::test::Nginx nginx(dir.path(), dir.path(), nullptr, canned_location());
  const std::string url = nginx.plain_url("/mcp");
  asio::io_context context;
  MCPClientConfig config;
  config.executor = context.get_executor();
  const std::shared_ptr<HttpTransport> session = HttpTransport::open(url, config);
  session_loop_on(context, *session, 1, 200);  // the engine's connection, warm

  std::vector<double> bare_seq, executor_seq, bare_par, executor_par;
  for (int round = 0; round < rounds; ++round) {
    bare_seq.push_back(bare_loop(url, 1, sequential_calls));
    executor_seq.push_back(session_loop_on(context, *session, 1, sequential_calls));
    bare_par.push_back(bare_loop(url, in_flight, concurrent_calls));
    executor_par.push_back(session_loop_on(context, *session, in_flight, concurrent_calls));
  }
  std::printf(
      "nginx canned answer, session on the caller's executor, medians of %d rounds "
      "(calls/s):\n",
      rounds);
  std::printf(
      "  sequential: bare libcurl %.0f, session on the caller's executor %.0f (ratio %.2f)\n",
      median(bare_seq), median(executor_seq), median(executor_seq) / median(bare_seq));
  std::printf(
      "  %d in flight: bare libcurl %.0f, session on the caller's executor %.0f (ratio "
      "%.2f)\n",
      in_flight, median(bare_par), median(executor_par), median(executor_par) / median(bare_par));
  // Closed on the context: from there it waits for nothing.
  asio::post(context, [session] { session->shutdown(); });
  context.restart();
  context.run_for(std::chrono::milliseconds(200));
}

// `profile N [blocking]`: only N sequential session calls against nginx, for perf and strace.
void profile_only(int calls, bool blocking) {
  vesk::transport::test::TempDir dir;
  vesk::transport::test::Nginx nginx(dir.path(), dir.path(), nullptr, canned_location());
  HttpTransport session(nginx.plain_url("/mcp"), MCPClientConfig{});
  if (blocking) {
    std::printf("session blocking: %.0f calls/s\n", session_blocking(session, calls));
  } else {
    std::printf("session awaited: %.0f calls/s\n", session_loop(session, 1, calls));
  }
}

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  try {
    if (argc >= 3 && std::string(argv[1]) == "profile") {
      profile_only(std::stoi(argv[2]), argc > 3 && std::string(argv[3]) == "blocking");
      return 0;
    }
    if (argc >= 2 && std::string(argv[1]) == "executor") {
      executor_against_nginx();
      return 0;
    }
    // `v2`: only the SDK v2 server's rows.
    if (argc >= 2 && std::string(argv[1]) == "v2") {
      against_sdk_v2_server();
      return 0;
    }
    against_nginx();
    against_sdk_server();
    against_sdk_v2_server();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
