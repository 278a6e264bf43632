// Many sessions at once, through the public MCPClient API: 1,000 stdio sessions (children running
// the stdio benchmark's peer) and 1,000 HTTP sessions (nginx on loopback answering each request
// with its own id), each opened (constructed and initialized), called once and closed. Reports per
// session the threads, descriptors and resident memory this process gains, the peers' resident
// memory (stdio), and the time to open, call and close; then calls per second with 1 to 1,000
// sessions open and 64 calls in flight overall, spread over the open sessions; then whether
// threads, descriptors, child processes and resident memory returned to their level before the
// sessions. Every phase is bounded in count and time. Run it pinned (taskset -c 12) and unpinned.
//
// Then the same for 1,000 and 10,000 stdio sessions on one io_context that this thread runs
// (StdioClientConfig::executor): no session starts a thread, every call is awaited there. The
// soft descriptor limit is raised to the hard one first; a count the descriptors cannot hold is
// skipped with a line saying so.
//
// Then 1,000 and 10,000 HTTP sessions on one io_context (mode "http-executor",
// MCPClientConfig::executor) against the same nginx: no session starts a thread, every session's
// requests go through the one engine of that context and share its keep-alive connections; the
// handshakes are kept 64 in flight, so that they share them too.
//
// Memory is reported twice: resident (which the allocator may keep after closing, through
// fragmentation) and live heap bytes (mallinfo2 uordblks: what is allocated and not yet freed),
// whose growth after closing, per session, is what a closed session left behind.
//
// Optional arguments: "stdio", "http", "executor" or "http-executor" (or several, separated by
// commas) runs only those kinds; a second argument lowers the number of sessions.

#include <curl/curl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mcp/client.hpp"
#include "tests/support/proc_counts.hpp"
#include "tests/transport/server_fixture.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using orvane::json;
using orvane::mcp::MCPClient;

constexpr int default_sessions = 1000;
constexpr int in_flight = 64;
constexpr int calls_per_rate = 20000;
constexpr auto rate_cap = std::chrono::seconds(3);     // per measured rate, on top of the count
constexpr auto phase_cap = std::chrono::seconds(120);  // opening, calling or closing all sessions
const std::vector<int> open_counts = {1, 10, 100, 1000};

double milliseconds_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Child processes of this process and their resident memory, from /proc.
struct Children {
  int count = 0;
  long resident_kib = 0;
};

Children children() {
  Children found;
  const std::string self = std::to_string(::getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(entry.path() / "status");
    std::string key, value;
    bool mine = false;
    long resident = 0;
    while (status >> key >> value) {
      if (key == "PPid:") mine = value == self;
      if (key == "VmRSS:") resident = std::atol(value.c_str());
      status.ignore(1 << 10, '\n');
    }
    if (mine) {
      ++found.count;
      found.resident_kib += resident;
    }
  }
  return found;
}

struct Level {
  long threads;
  long descriptors;
  long resident_kib;
  int children;
  long live_heap_bytes;  // allocated and not freed, in every arena
};

Level level() {
  ::malloc_trim(0);  // freed memory that the allocator keeps is not held by a session
  return Level{static_cast<long>(orvane::test::thread_count()),
               static_cast<long>(orvane::test::fd_count()), orvane::test::resident_kib(),
               children().count, static_cast<long>(::mallinfo2().uordblks)};
}

double live_kib_per(const Level& from, const Level& to, int sessions) {
  return double(to.live_heap_bytes - from.live_heap_bytes) / 1024.0 / std::max(1, sessions);
}

// The "after closing" line's memory part: resident and live heap against the level before.
std::string memory_after(const Level& before, const Level& after, int sessions) {
  char text[160];
  std::snprintf(text, sizeof text,
                "resident %+ld KiB, live heap %+ld KiB (%+.0f bytes per session)",
                after.resident_kib - before.resident_kib,
                (after.live_heap_bytes - before.live_heap_bytes) / 1024,
                double(after.live_heap_bytes - before.live_heap_bytes) / std::max(1, sessions));
  return text;
}

// `in_flight` coroutines on one io_context, each calling echo on the next of the first `open`
// sessions in turn.
double call_rate(std::vector<MCPClient>& clients, int open) {
  asio::io_context context;
  int started = 0, finished = 0, failed = 0;
  const auto give_up = Clock::now() + rate_cap;
  auto caller = [&]() -> asio::awaitable<void, asio::any_io_executor> {
    while (started < calls_per_rate && Clock::now() < give_up) {
      MCPClient& client = clients[static_cast<std::size_t>(started++ % open)];
      try {
        json arguments = {{"text", "hello"}};
        co_await client.call_tool_async("echo", std::move(arguments));
      } catch (const std::exception& error) {
        if (failed++ == 0) std::fprintf(stderr, "call failed: %s\n", error.what());
      }
      ++finished;
    }
  };
  const auto begin = Clock::now();
  for (int i = 0; i < in_flight; ++i) asio::co_spawn(context, caller(), asio::detached);
  context.run();
  return finished / std::chrono::duration<double>(Clock::now() - begin).count();
}

// Opens, calls and closes `count` sessions made by `make`, and prints what they cost. Returns
// false when something did not return to its starting level.
template <typename Make>
bool run(const char* kind, int count, Make make) {
  {
    // One session first, so that what the first one starts for good (the shared HTTP engine,
    // lazily loaded libraries) is not counted.
    MCPClient warm = make();
    warm.initialize("orvane-bench");
    warm.call_tool("echo", json{{"text", "warm"}});
    warm.shutdown();
  }
  const Level before = level();
  const long peers_before = children().resident_kib;

  std::vector<MCPClient> clients;
  clients.reserve(static_cast<std::size_t>(count));
  auto start = Clock::now();
  while (static_cast<int>(clients.size()) < count && Clock::now() - start < phase_cap) {
    clients.push_back(make());
    clients.back().initialize("orvane-bench");
  }
  const double open_ms = milliseconds_since(start);
  const int opened = static_cast<int>(clients.size());
  start = Clock::now();
  for (MCPClient& client : clients) client.call_tool("echo", json{{"text", "hello"}});
  const double call_ms = milliseconds_since(start);
  const Level open_level = level();
  const long peers = children().resident_kib - peers_before;

  std::printf("%s sessions: %d opened, one call each\n", kind, opened);
  std::printf(
      "%s per session: threads %.2f, descriptors %.2f, resident %.1f KiB, live heap %.1f KiB, "
      "peer resident %.1f KiB, open %.3f ms, call %.3f ms",
      kind, double(open_level.threads - before.threads) / opened,
      double(open_level.descriptors - before.descriptors) / opened,
      double(open_level.resident_kib - before.resident_kib) / opened,
      live_kib_per(before, open_level, opened), double(peers) / opened, open_ms / opened,
      call_ms / opened);
  std::fflush(stdout);

  std::string rates;
  for (const int open : open_counts) {
    if (open > opened) break;
    char text[64];
    std::snprintf(text, sizeof text, "%s%d sessions %.0f", rates.empty() ? "" : ", ", open,
                  call_rate(clients, open));
    rates += text;
  }

  start = Clock::now();
  int closed = 0;
  for (MCPClient& client : clients) {
    if (Clock::now() - start > phase_cap) break;
    client.shutdown();
    ++closed;
  }
  const double close_ms = milliseconds_since(start);
  clients.clear();
  std::printf(", close %.3f ms\n", close_ms / std::max(1, closed));
  std::printf("%s calls/s with %d in flight: %s\n", kind, in_flight, rates.c_str());

  // Threads end and children are reaped as their sessions close; allow them a moment.
  Level after{};
  const bool settled = orvane::test::eventually(
      [&] {
        after = level();
        return after.threads <= before.threads && after.descriptors <= before.descriptors &&
               after.children <= before.children;
      },
      std::chrono::seconds(10));
  // The allocator and the thread library keep some of the peak for reuse (arenas, cached thread
  // stacks); memory held per session would keep all of it. A quarter of the growth, or 4 MiB,
  // may stay before resident memory counts as not returned.
  const long growth = std::max(0L, open_level.resident_kib - before.resident_kib);
  const bool memory_back = after.resident_kib - before.resident_kib <= std::max(4096L, growth / 4);
  const bool ok = settled && memory_back && closed == opened;
  std::printf("%s after closing: threads %+ld, descriptors %+ld, children %+d, %s: %s\n", kind,
              after.threads - before.threads, after.descriptors - before.descriptors,
              after.children - before.children, memory_after(before, after, opened).c_str(),
              ok ? "returned" : "NOT returned");
  return ok;
}

// Raises the soft descriptor limit to the hard one; returns the limit now in force.
long raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  return static_cast<long>(limit.rlim_cur);
}

// Runs `op` on `context` from this thread until it has finished, within phase_cap.
bool drive(asio::io_context& context, asio::awaitable<void, asio::any_io_executor> op) {
  bool done = false;
  asio::co_spawn(context, std::move(op), [&done](std::exception_ptr error) {
    done = true;
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "failed: %s\n", e.what());
      }
    }
  });
  const auto give_up = Clock::now() + phase_cap;
  context.restart();
  while (!done && Clock::now() < give_up) context.run_one_for(std::chrono::seconds(1));
  return done;
}

// `in_flight` coroutines on the sessions' own context, each calling echo on the next of the
// first `open` sessions in turn.
double call_rate_on(asio::io_context& context, std::vector<MCPClient>& clients, int open) {
  int started = 0, finished = 0, failed = 0, running = in_flight;
  const auto give_up = Clock::now() + rate_cap;
  auto caller = [&]() -> asio::awaitable<void, asio::any_io_executor> {
    while (started < calls_per_rate && Clock::now() < give_up) {
      MCPClient& client = clients[static_cast<std::size_t>(started++ % open)];
      try {
        json arguments = {{"text", "hello"}};
        co_await client.call_tool_async("echo", std::move(arguments));
      } catch (const std::exception& error) {
        if (failed++ == 0) std::fprintf(stderr, "call failed: %s\n", error.what());
      }
      ++finished;
    }
    --running;
  };
  const auto begin = Clock::now();
  for (int i = 0; i < in_flight; ++i) asio::co_spawn(context, caller(), asio::detached);
  context.restart();
  while (running > 0 && Clock::now() < give_up + rate_cap) context.run_one_for(rate_cap);
  return finished / std::chrono::duration<double>(Clock::now() - begin).count();
}

// Handshakes of `clients[*next]` onwards, one after another, until none is left.
asio::awaitable<void, asio::any_io_executor> handshakes_from(std::vector<MCPClient>* clients,
                                                             std::size_t* next, int* done) {
  while (*next < clients->size()) {
    MCPClient& client = (*clients)[(*next)++];
    co_await client.initialize_async("orvane-bench");
    ++*done;
  }
}

// How a kind of session is opened on one io_context.
struct OnExecutor {
  const char* kind;              // "stdio on one io_context"
  long descriptors_per_session;  // what `count` sessions need beside a fixed margin
  int handshakes_in_flight;      // 0: all at once
};

// `count` sessions made by `make(executor)` on one io_context run by this thread: opened,
// called once each, rates as the open sessions grow, closed; false when something did not
// return to its level.
template <typename Make>
bool run_on_executor(const OnExecutor& shape, int count, long descriptor_limit, Make make_on) {
  const char* const kind = shape.kind;
  const long needed = shape.descriptors_per_session * count + 256;
  if (needed > descriptor_limit) {
    std::printf("%s, %d sessions: SKIPPED, needs about %ld descriptors and the limit is %ld\n",
                kind, count, needed, descriptor_limit);
    return true;
  }
  asio::io_context context;
  auto make = [&] { return make_on(context.get_executor()); };
  {
    std::vector<MCPClient> warm;
    warm.push_back(make());
    drive(context, [&]() -> asio::awaitable<void, asio::any_io_executor> {
      co_await warm.back().initialize_async("orvane-bench");
      json arguments = {{"text", "warm"}};
      co_await warm.back().call_tool_async("echo", std::move(arguments));
    }());
    asio::post(context, [&] { warm.back().shutdown(); });
    drive(context, []() -> asio::awaitable<void, asio::any_io_executor> { co_return; }());
    warm.clear();
    context.restart();
    context.run_for(std::chrono::milliseconds(100));
  }
  const Level before = level();
  const long peers_before = children().resident_kib;

  std::vector<MCPClient> clients;
  clients.reserve(static_cast<std::size_t>(count));
  auto start = Clock::now();
  while (static_cast<int>(clients.size()) < count && Clock::now() - start < phase_cap) {
    clients.push_back(make());
  }
  // The handshakes in flight at once on the context, all or as many as the shape says.
  int handshakes = 0;
  std::size_t next = 0;
  const std::size_t width = shape.handshakes_in_flight > 0
                                ? static_cast<std::size_t>(shape.handshakes_in_flight)
                                : clients.size();
  for (std::size_t i = 0; i < std::min(width, clients.size()); ++i) {
    asio::co_spawn(context, handshakes_from(&clients, &next, &handshakes), asio::detached);
  }
  context.restart();
  while (handshakes < static_cast<int>(clients.size()) && Clock::now() - start < phase_cap)
    context.run_one_for(std::chrono::seconds(1));
  const double open_ms = milliseconds_since(start);
  const int opened = handshakes;
  start = Clock::now();
  drive(context, [&]() -> asio::awaitable<void, asio::any_io_executor> {
    for (MCPClient& client : clients) {
      json arguments = {{"text", "hello"}};
      co_await client.call_tool_async("echo", std::move(arguments));
    }
  }());
  const double call_ms = milliseconds_since(start);
  const Level open_level = level();
  const long peers = children().resident_kib - peers_before;

  std::printf("%s: %d opened, one call each\n", kind, opened);
  std::printf(
      "%s per session: threads %.2f, descriptors %.2f, resident %.1f KiB, live heap %.1f KiB, "
      "peer resident %.1f KiB, open %.3f ms, call %.3f ms",
      kind, double(open_level.threads - before.threads) / opened,
      double(open_level.descriptors - before.descriptors) / opened,
      double(open_level.resident_kib - before.resident_kib) / opened,
      live_kib_per(before, open_level, opened), double(peers) / opened, open_ms / opened,
      call_ms / opened);
  std::fflush(stdout);

  std::string rates;
  std::vector<int> counts = open_counts;
  counts.push_back(10000);
  for (const int open : counts) {
    if (open > opened) break;
    char text[64];
    std::snprintf(text, sizeof text, "%s%d sessions %.0f", rates.empty() ? "" : ", ", open,
                  call_rate_on(context, clients, open));
    rates += text;
  }

  // Closed from this thread, which runs the context: nothing waits for it.
  start = Clock::now();
  int closed = 0;
  asio::post(context, [&] {
    for (MCPClient& client : clients) {
      if (Clock::now() - start > phase_cap) break;
      client.shutdown();
      ++closed;
    }
  });
  drive(context, []() -> asio::awaitable<void, asio::any_io_executor> { co_return; }());
  const double close_ms = milliseconds_since(start);
  clients.clear();
  context.restart();
  context.run_for(std::chrono::seconds(2));  // the sessions' last steps there
  std::printf(", close %.3f ms\n", close_ms / std::max(1, closed));
  std::printf("%s calls/s with %d in flight: %s\n", kind, in_flight, rates.c_str());

  Level after{};
  const bool settled = orvane::test::eventually(
      [&] {
        context.restart();
        context.poll();
        after = level();
        return after.threads <= before.threads && after.descriptors <= before.descriptors &&
               after.children <= before.children;
      },
      std::chrono::seconds(10));
  const long growth = std::max(0L, open_level.resident_kib - before.resident_kib);
  const bool memory_back = after.resident_kib - before.resident_kib <= std::max(4096L, growth / 4);
  const bool ok = settled && memory_back && closed == opened;
  std::printf("%s after closing: threads %+ld, descriptors %+ld, children %+d, %s: %s\n", kind,
              after.threads - before.threads, after.descriptors - before.descriptors,
              after.children - before.children, memory_after(before, after, opened).c_str(),
              ok ? "returned" : "NOT returned");
  return ok;
}

// nginx answering MCP: the request body travels to a second location as a header, where the id
// and the method are read with regular expressions. Initialize gets a result naming the protocol
// version, notifications get 202, everything else an echo result.
std::string nginx_config(const std::filesystem::path& dir, std::uint16_t port) {
  const std::string d = dir.string();
  const std::string p = std::to_string(port);
  return "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + d +
         "/nginx.pid;\nerror_log " + d +
         "/error.log warn;\nevents { worker_connections 4096; }\nhttp {\n"
         "  access_log off;\n  keepalive_requests 1000000;\n  keepalive_timeout 60s;\n"
         "  client_body_temp_path " +
         d + "/body;\n  proxy_temp_path " + d + "/proxy;\n  fastcgi_temp_path " + d +
         "/fastcgi;\n  uwsgi_temp_path " + d + "/uwsgi;\n  scgi_temp_path " + d +
         "/scgi;\n"
         "  upstream answers { server 127.0.0.1:" +
         p +
         "; keepalive 128; }\n"
         "  server {\n    listen 127.0.0.1:" +
         p +
         ";\n"
         "    location = /mcp {\n"
         "      if ($request_method = GET) { return 405; }\n"
         "      proxy_pass http://answers/answer;\n"
         "      proxy_http_version 1.1;\n"
         "      proxy_set_header Connection \"\";\n"
         "      proxy_set_header X-Body $request_body;\n"
         "    }\n"
         "    location = /answer {\n"
         "      default_type application/json;\n"
         "      set $rpc_id \"\";\n"
         "      if ($http_x_body ~ '\"id\":([0-9]+)') { set $rpc_id $1; }\n"
         "      if ($rpc_id = \"\") { return 202; }\n"
         "      if ($http_x_body ~ '\"method\":\"initialize\"') {\n"
         "        return 200 '{\"jsonrpc\":\"2.0\",\"id\":$rpc_id,\"result\":{\"protocolVersion\":"
         "\"2025-11-25\",\"capabilities\":{\"tools\":{}},\"serverInfo\":{\"name\":\"nginx\","
         "\"version\":\"1\"}}}';\n"
         "      }\n"
         "      return 200 '{\"jsonrpc\":\"2.0\",\"id\":$rpc_id,\"result\":{\"content\":[{\"type\":"
         "\"text\",\"text\":\"hello\"}]}}';\n"
         "    }\n"
         "  }\n}\n";
}

// True when `kinds` (empty, or names separated by commas) includes `kind`.
bool wanted(const std::string& kinds, const std::string& kind) {
  if (kinds.empty()) return true;
  return ("," + kinds + ",").find("," + kind + ",") != std::string::npos;
}

// nginx on a free loopback port answering MCP as nginx_config says; stopped when it goes.
struct McpNginx {
  vesk::transport::test::TempDir dir;
  std::uint16_t port = vesk::transport::test::free_port();
  std::unique_ptr<vesk::transport::test::ServerProcess> process;
  McpNginx() {
    vesk::transport::test::write_file(dir.path() / "nginx.conf", nginx_config(dir.path(), port));
    process = std::make_unique<vesk::transport::test::ServerProcess>(
        std::vector<std::string>{vesk::transport::test::require_program("nginx"), "-e",
                                 (dir.path() / "error.log").string(), "-p", dir.path().string(),
                                 "-c", (dir.path() / "nginx.conf").string()},
        dir.path() / "nginx.out", std::vector<std::uint16_t>{port});
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/mcp"; }
};

}  // namespace

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  const int count =
      argc > 2 ? std::clamp(std::atoi(argv[2]), 1, default_sessions) : default_sessions;
  // On one io_context: 1,000 and 10,000, or only the lowered count.
  const int lowered = argc > 2 ? std::max(1, std::atoi(argv[2])) : 0;
  const std::vector<int> executor_counts =
      lowered > 0 ? std::vector<int>{std::min(lowered, 10000)} : std::vector<int>{1000, 10000};
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const long descriptor_limit = raise_descriptor_limit();
  bool ok = true;
  try {
    const std::vector<std::string> peer = {ORVANE_STDIO_BENCH_SERVER};
    if (wanted(only, "stdio")) {
      ok = run("stdio", count, [&] { return MCPClient(peer); }) && ok;
    }
    if (wanted(only, "executor")) {
      // Five descriptors per session (three pipes, two duplicates the streams own).
      const OnExecutor shape{"stdio on one io_context", 5, 0};
      for (const int sessions : executor_counts) {
        ok = run_on_executor(shape, sessions, descriptor_limit,
                             [&](asio::any_io_executor executor) {
                               orvane::mcp::StdioClientConfig config;
                               config.argv = peer;
                               config.executor = std::move(executor);
                               return MCPClient(std::move(config));
                             }) &&
             ok;
      }
    }
    std::unique_ptr<McpNginx> nginx;
    if (wanted(only, "http-executor") || wanted(only, "http")) nginx = std::make_unique<McpNginx>();
    if (wanted(only, "http-executor")) {
      // The sessions hold no descriptor of their own: the context's engine holds the
      // connections, about as many as requests are in flight.
      const OnExecutor shape{"http on one io_context", 0, in_flight};
      const std::string url = nginx->url();
      for (const int sessions : executor_counts) {
        ok = run_on_executor(shape, sessions, descriptor_limit,
                             [&](asio::any_io_executor executor) {
                               orvane::mcp::MCPClientConfig config;
                               config.executor = std::move(executor);
                               return MCPClient(url, config);
                             }) &&
             ok;
      }
    }
    if (wanted(only, "http")) {
      const std::string url = nginx->url();
      ok = run("http", count, [&] { return MCPClient(url); }) && ok;
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "benchmark failed: %s\n", error.what());
    return 1;
  }
  return ok ? 0 : 1;
}
