// Soak: many stdio MCP sessions, then many HTTP requests through the engine,
// a share of both hostile. Prints descriptors, threads, child processes and
// memory at the start, after every tenth of each phase and at the end, and
// exits non-zero when something did not return to its starting level or an
// exchange ended other than its kind must.
//
//   soak [--sessions N] [--requests N] [--lanes N] [--in-flight N]
//        [--time-limit S] [--rss-tolerance-kib K] [--heap-tolerance-kib K]
//
// Checkpoints are taken with nothing of the libraries alive: every client is
// shut down and destroyed, and each tenth of the HTTP phase runs on an engine
// and a loopback server of its own that are destroyed before counting.
// Descriptors, threads and children must then equal the start exactly.
// Memory is read after malloc_trim(): resident memory (VmRSS) and the heap in
// use (allocated and not yet freed). The first tenth of a phase is its
// warm-up (lazy initialisation of the libraries, caches of the allocator and
// of thread stacks); the phase's last checkpoint must stay within the
// tolerances of that warm-up level. One malloc arena serves every thread:
// with one arena per thread, the loopback server's thousands of short-lived
// threads leave arenas whose resident pages would grow VmRSS by megabytes
// while the heap in use stays flat.
#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mcp/client.hpp"
#include "tests/transport/wire_server.hpp"
#include "transport/transport.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace tr = vesk::transport;

// ---- process counts ---------------------------------------------------------

std::size_t count_entries(const char* dir) {
  std::size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

// Children of this process, zombies included.
std::size_t child_count() {
  const std::string self = std::to_string(::getpid());
  std::size_t n = 0;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return 0;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string text;
    std::getline(stat, text);
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 &&
        std::to_string(ppid) == self)
      ++n;
  }
  ::closedir(d);
  return n;
}

long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = 0;
  while (status >> key)
    if (key == "VmRSS:" && status >> value) return value;
  return 0;
}

long heap_kib() {
  const struct mallinfo2 info = ::mallinfo2();
  return static_cast<long>((info.uordblks + info.hblkhd) / 1024);
}

struct Counts {
  std::size_t fds = 0;
  std::size_t threads = 0;
  std::size_t children = 0;
  long rss_kib = 0;
  long heap_kib = 0;  // allocated and not freed, whatever the allocator keeps resident
};

Counts measure() {
  // Freed memory kept by the allocator is not a leak; hand it back first.
  ::malloc_trim(0);
  // Descriptors counted while the directory itself is open: one more than in use, always.
  return {count_entries("/proc/self/fd"), count_entries("/proc/self/task"), child_count(),
          resident_kib(), heap_kib()};
}

// ---- outcome tally ----------------------------------------------------------

// Per kind of exchange: how many ended as that kind must, and the first
// few that did not.
class Tally {
 public:
  void expected(const std::string& kind) {
    std::lock_guard lock(mutex_);
    ++rows_[kind].expected;
  }
  void unexpected(const std::string& kind, const std::string& what) {
    std::lock_guard lock(mutex_);
    Row& row = rows_[kind];
    if (row.unexpected++ < 3) row.examples.push_back(what);
  }
  // Prints every kind; false when something ended unexpectedly.
  bool report(const char* phase) const {
    std::lock_guard lock(mutex_);
    bool clean = true;
    for (const auto& [kind, row] : rows_) {
      std::printf("  %-6s %-16s %8zu as expected, %zu not\n", phase, kind.c_str(), row.expected,
                  row.unexpected);
      for (const std::string& example : row.examples)
        std::printf("           e.g. %s\n", example.c_str());
      clean = clean && row.unexpected == 0;
    }
    return clean;
  }

 private:
  struct Row {
    std::size_t expected = 0;
    std::size_t unexpected = 0;
    std::vector<std::string> examples;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Row> rows_;
};

// ---- the table --------------------------------------------------------------

struct Settings {
  std::size_t sessions = 10'000;
  std::size_t requests = 100'000;
  unsigned lanes = 4;
  std::size_t in_flight = 32;
  double time_limit_s = 1800;
  long rss_tolerance_kib = 1024;
  long heap_tolerance_kib = 256;
};

class Report {
 public:
  explicit Report(const Settings& settings) : settings_(settings), start_time_(Clock::now()) {
    std::printf("%-6s %8s %5s %7s %8s %9s %9s %8s\n", "phase", "done", "fds", "threads", "children",
                "rss_kib", "heap_kib", "seconds");
    start_ = row("start", 0);
  }

  // One checkpoint; fds, threads and children must be back at the start.
  Counts row(const char* phase, std::size_t done) {
    const Counts c = measure();
    const double seconds = std::chrono::duration<double>(Clock::now() - start_time_).count();
    std::printf("%-6s %8zu %5zu %7zu %8zu %9ld %9ld %8.1f\n", phase, done, c.fds, c.threads,
                c.children, c.rss_kib, c.heap_kib, seconds);
    std::fflush(stdout);
    if (seen_start_ &&
        (c.fds != start_.fds || c.threads != start_.threads || c.children != start_.children)) {
      std::printf("  ^ not back at the start: %zu descriptors, %zu threads, %zu children\n",
                  start_.fds, start_.threads, start_.children);
      failed_ = true;
    }
    seen_start_ = true;
    return c;
  }

  // The phase's last memory levels against its warm-up levels.
  void check_memory(const char* phase, const Counts& warm, const Counts& last) {
    const long rss = last.rss_kib - warm.rss_kib;
    const long heap = last.heap_kib - warm.heap_kib;
    std::printf(
        "  %-6s after warm-up: resident %ld KiB, heap %ld KiB; at the end %+ld and %+ld "
        "(tolerances %ld and %ld)\n",
        phase, warm.rss_kib, warm.heap_kib, rss, heap, settings_.rss_tolerance_kib,
        settings_.heap_tolerance_kib);
    if (rss > settings_.rss_tolerance_kib || heap > settings_.heap_tolerance_kib) failed_ = true;
  }

  bool out_of_time() const {
    return std::chrono::duration<double>(Clock::now() - start_time_).count() >
           settings_.time_limit_s;
  }
  void fail() { failed_ = true; }
  bool failed() const { return failed_; }

 private:
  const Settings& settings_;
  Clock::time_point start_time_;
  Counts start_;
  bool seen_start_ = false;
  bool failed_ = false;
};

// Runs `total` units in ten slices through `slice(first, last)`, which
// returns how many it ran, printing a checkpoint after each; stops early when
// out of time. Returns how many ran.
template <typename Slice>
std::size_t run_phase(const char* phase, std::size_t total, Report& report, Slice slice) {
  Counts warm;
  Counts last;
  std::size_t done = 0;
  for (int tenth = 1; tenth <= 10 && done < total; ++tenth) {
    const std::size_t next = total * tenth / 10;
    if (next > done) done += slice(done, next);
    last = report.row(phase, done);
    if (tenth == 1) warm = last;
    if (report.out_of_time()) {
      std::printf("  %s: time limit reached after %zu of %zu\n", phase, done, total);
      break;
    }
  }
  if (done > 0) report.check_memory(phase, warm, last);
  return done;
}

// ---- stdio sessions ---------------------------------------------------------

struct SessionKind {
  const char* name;
  const char* option;  // for the soak server; nullptr: none
  bool succeeds;
};

// One in five sessions misbehaves, each way equally often.
constexpr std::array<SessionKind, 20> session_kinds = [] {
  std::array<SessionKind, 20> kinds{};
  kinds.fill({"good", nullptr, true});
  kinds[0] = {"exits-early", "--exit-early", false};
  kinds[1] = {"ignores-sigterm", "--ignore-sigterm", true};
  // Standard error is a log: only its end is kept, and its volume never fails a call.
  kinds[2] = {"floods-stderr", "--stderr-flood=262144", true};
  kinds[3] = {"answers-garbage", "--garbage", false};
  return kinds;
}();

void run_session(std::size_t index, Tally& tally) {
  const SessionKind& kind = session_kinds[index % session_kinds.size()];
  orvane::mcp::StdioClientConfig config;
  config.argv = {ORVANE_SOAK_SERVER};
  if (kind.option != nullptr) config.argv.emplace_back(kind.option);
  config.startup_timeout = std::chrono::seconds(10);
  config.request_timeout = std::chrono::seconds(10);
  const orvane::json arguments = {{"session", index}};
  try {
    orvane::mcp::MCPClient client(config);
    try {
      const auto result = client.call_tool_result("echo", arguments);
      const bool echoed =
          result.content.size() == 1 && result.content[0].value("text", "") == arguments.dump();
      if (kind.succeeds && echoed)
        tally.expected(kind.name);
      else
        tally.unexpected(kind.name, echoed ? "succeeded" : "wrong answer: " + result.raw.dump());
    } catch (const orvane::mcp::MCPTransportError& e) {
      if (kind.succeeds)
        tally.unexpected(kind.name, e.what());
      else
        tally.expected(kind.name);
    }
    client.shutdown();
  } catch (const std::exception& e) {
    tally.unexpected(kind.name, std::string("launch or shutdown: ") + e.what());
  }
}

std::size_t stdio_slice(std::size_t first, std::size_t last, unsigned lanes, Tally& tally,
                        const Report& report) {
  std::atomic<std::size_t> next{first};
  std::atomic<std::size_t> ran{0};
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < lanes; ++i)
    threads.emplace_back([&] {
      for (std::size_t n; !report.out_of_time() && (n = next++) < last; ++ran)
        run_session(n, tally);
    });
  for (auto& t : threads) t.join();
  return ran;
}

// ---- HTTP requests ----------------------------------------------------------

// Heads the engine must refuse.
const std::array<std::string, 4> bad_heads = {
    "HTTP/1.1 200 OK\r\nContent-Length: 5, 6\r\n\r\nhello",
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\nhello",
    "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(70 * 1024, 'p') + "\r\nContent-Length: 0\r\n\r\n",
    "HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\nhello",
};

enum class Ask { Ok, Slow, Reset, BadHead };

Ask ask_of(const std::string& request) {
  const auto path = request.substr(4, request.find(' ', 4) - 4);  // after "GET "
  if (path.starts_with("/slow")) return Ask::Slow;
  if (path.starts_with("/reset")) return Ask::Reset;
  if (path.starts_with("/bad")) return Ask::BadHead;
  return Ask::Ok;
}

// Keep-alive answers; a slow request is never answered (the client gives up
// and closes), a reset one is dropped with RST, a bad head ends the connection.
void serve(tr::test::WireServer::Connection& c) {
  for (std::string request; !(request = c.read_request()).empty();) {
    switch (ask_of(request)) {
      case Ask::Ok:
        if (!c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")) return;
        break;
      case Ask::Slow:
        c.wait_for_close(std::chrono::seconds(10));
        return;
      case Ask::Reset:
        c.reset_on_close();
        return;
      case Ask::BadHead: {
        const std::size_t which = std::strtoul(request.c_str() + 8, nullptr, 10);  // "GET /bad"
        c.send(bad_heads[which % bad_heads.size()]);
        return;
      }
    }
  }
}

struct RequestKind {
  const char* name;
  const char* path;
  tr::Status status;
};

// One in five requests fails on purpose, each way equally often.
constexpr std::array<RequestKind, 20> request_kinds = [] {
  std::array<RequestKind, 20> kinds{};
  kinds.fill({"ok", "/ok", tr::Status::Ok});
  kinds[0] = {"times-out", "/slow", tr::Status::TimedOut};
  kinds[1] = {"cancelled", "/slow", tr::Status::Cancelled};
  kinds[2] = {"reset", "/reset", tr::Status::Failed};
  kinds[3] = {"bad-head", "/bad", tr::Status::Failed};
  return kinds;
}();

const char* status_name(tr::Status s) {
  switch (s) {
    case tr::Status::Ok:
      return "Ok";
    case tr::Status::Cancelled:
      return "Cancelled";
    case tr::Status::TimedOut:
      return "TimedOut";
    case tr::Status::Failed:
      return "Failed";
  }
  return "?";
}

std::string describe(const tr::Outcome& o) {
  return std::string(status_name(o.status)) + " failure " +
         std::to_string(static_cast<int>(o.failure)) + " curl " + std::to_string(o.curl_code) +
         " stage " + std::to_string(static_cast<int>(o.stage)) + " status " +
         std::to_string(o.http_status) + (o.reused_connection ? " reused" : " new") +
         (o.head_received ? " head" : "") + ": " + o.message;
}

// Keeps up to `limit` requests in flight on a fresh engine and server.
class HttpSlice {
 public:
  HttpSlice(std::size_t limit, Tally& tally) : limit_(limit), tally_(tally) {}

  std::size_t run(std::size_t first, std::size_t last, const Report& report) {
    tr::test::WireServer server(serve);
    std::size_t i = first;
    {
      tr::Transport engine(tr::TransportOptions{});
      for (; i < last && !report.out_of_time(); ++i) {
        wait_below(limit_);
        start(engine, server, i);
      }
      wait_below(1);
    }
    return i - first;
  }

 private:
  void start(tr::Transport& engine, const tr::test::WireServer& server, std::size_t index) {
    const RequestKind& kind = request_kinds[index % request_kinds.size()];
    tr::HttpRequest request;
    request.url = server.url(std::string(kind.path) + std::to_string(index / 20));
    const auto now = Clock::now();
    request.deadline = now + (kind.status == tr::Status::TimedOut ? std::chrono::milliseconds(20)
                                                                  : std::chrono::seconds(10));
    auto body = std::make_shared<std::string>();
    tr::Callbacks callbacks;
    callbacks.on_data = [body](std::string_view chunk) {
      body->append(chunk);
      return true;
    };
    callbacks.on_complete = [this, &kind, body](const tr::Outcome& outcome) {
      const bool as_expected =
          outcome.status == kind.status &&
          (kind.status != tr::Status::Ok || (outcome.http_status == 200 && *body == "ok"));
      if (as_expected)
        tally_.expected(kind.name);
      else
        tally_.unexpected(kind.name, describe(outcome));
      std::lock_guard lock(mutex_);
      --in_flight_;
      changed_.notify_all();
    };
    {
      std::lock_guard lock(mutex_);
      ++in_flight_;
    }
    tr::Operation operation = engine.start(std::move(request), std::move(callbacks));
    if (kind.status == tr::Status::Cancelled)
      to_cancel_.push_back({std::move(operation), now + std::chrono::milliseconds(2)});
    else
      operation.detach();
  }

  // Waits until fewer than `bound` requests are in flight, cancelling those
  // whose moment has come.
  void wait_below(std::size_t bound) {
    std::unique_lock lock(mutex_);
    while (in_flight_ >= bound) {
      lock.unlock();
      const auto now = Clock::now();
      while (!to_cancel_.empty() && to_cancel_.front().at <= now) {
        to_cancel_.front().operation.cancel();
        to_cancel_.pop_front();
      }
      lock.lock();
      changed_.wait_for(lock, std::chrono::milliseconds(1));
    }
  }

  struct PendingCancel {
    tr::Operation operation;
    Clock::time_point at;
  };

  std::size_t limit_;
  Tally& tally_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t in_flight_ = 0;
  std::deque<PendingCancel> to_cancel_;
};

// ---- command line -----------------------------------------------------------

Settings parse(int argc, char** argv) {
  Settings s;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const char* value = argv[i + 1];
    if (key == "--sessions")
      s.sessions = std::stoul(value);
    else if (key == "--requests")
      s.requests = std::stoul(value);
    else if (key == "--lanes")
      s.lanes = static_cast<unsigned>(std::max(1ul, std::stoul(value)));
    else if (key == "--in-flight")
      s.in_flight = std::max(1ul, std::stoul(value));
    else if (key == "--time-limit")
      s.time_limit_s = std::stod(value);
    else if (key == "--rss-tolerance-kib")
      s.rss_tolerance_kib = std::stol(value);
    else if (key == "--heap-tolerance-kib")
      s.heap_tolerance_kib = std::stol(value);
    else {
      std::fprintf(stderr, "unknown option %s\n", key.c_str());
      std::exit(2);
    }
  }
  if (argc % 2 == 0) {
    std::fprintf(stderr, "option %s lacks its value\n", argv[argc - 1]);
    std::exit(2);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const Settings settings = parse(argc, argv);
  ::mallopt(M_ARENA_MAX, 1);
  std::printf("soak: %zu stdio sessions (%u at a time), %zu HTTP requests (%zu in flight)\n",
              settings.sessions, settings.lanes, settings.requests, settings.in_flight);
  Report report(settings);

  Tally sessions;
  const std::size_t sessions_done =
      run_phase("stdio", settings.sessions, report, [&](std::size_t first, std::size_t last) {
        return stdio_slice(first, last, settings.lanes, sessions, report);
      });

  Tally requests;
  std::size_t requests_done = 0;
  if (!report.out_of_time())
    requests_done =
        run_phase("http", settings.requests, report, [&](std::size_t first, std::size_t last) {
          return HttpSlice(settings.in_flight, requests).run(first, last, report);
        });

  report.row("end", sessions_done + requests_done);
  std::printf("outcomes:\n");
  if (!sessions.report("stdio")) report.fail();
  if (!requests.report("http")) report.fail();
  const bool complete = sessions_done == settings.sessions && requests_done == settings.requests;
  if (!complete) std::printf("incomplete: stopped at the time limit\n");
  std::printf("%s\n", report.failed() ? "FAILED" : complete ? "passed" : "passed so far");
  return report.failed() ? 1 : complete ? 0 : 3;
}
