// Calls per second of the streamable-HTTP session against a bare libcurl loop doing the same
// POSTs, both against nginx answering a canned JSON-RPC response on loopback (HTTP/1.1
// keep-alive); then threads, descriptors and memory per HTTP session; then tools/call against
// the SDK's own client on the SDK's server (Node servers from scripts/setup.sh).
// Run it pinned (taskset -c 0) and unpinned; ratios are only compared within one run.

#include <curl/curl.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "interfaces/run_sync.hpp"
#include "mcp/http/http_session.hpp"
#include "mcp/protocol_session.hpp"
#include "tests/support/node_servers.hpp"
#include "tests/support/proc_counts.hpp"
#include "tests/transport/server_fixture.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using orvane::json;
using orvane::mcp::MCPClientConfig;
using orvane::mcp::detail::HttpSession;

// Median over three rounds picks the sorted value at index 3 / 2 = 1, so one slow or fast round
// does not set the result.
constexpr int rounds = 3;
constexpr int sequential_calls = 20000;
constexpr int concurrent_calls = 40000;
// Both the nginx part and the SDK part use this as their concurrency, and the printed labels read
// it too.
constexpr int in_flight = 64;
// The loops test the cap between calls, so a call already under way is still waited for. The rates
// divide by the measured time and the finished count, which keeps a capped run comparable with a
// full one.
constexpr auto time_cap = std::chrono::seconds(5);  // per measurement, on top of the count

// This text is pasted between single quotes in an nginx return directive, so it must hold no
// single quote, and no dollar sign, which nginx would read as a variable.
const char* const canned =
    R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"hello"}]}})";

// The id stays 1 for every call because the canned answer carries id 1 as well.
json call_message() {
  return json{{"jsonrpc", "2.0"},
              {"id", 1},
              {"method", "tools/call"},
              {"params", {{"name", "echo"}, {"arguments", {{"message", "hello"}}}}}};
}

// libcurl may deliver one response in several pieces, so each piece is appended. Returning any
// number other than the bytes received would make libcurl abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// One slot of the bare loop. While a transfer runs, libcurl holds the address of the slot and of
// its response, so the slot must not move until the handle is cleaned up.
struct BareRequest {
  CURL* easy = nullptr;
  std::string response;
};

// The same request the session sends: POST, the two fixed headers, a compact body, and the
// answer parsed as JSON.
void prepare(BareRequest& r, const std::string& url, curl_slist* headers, const std::string& body) {
  r.easy = curl_easy_init();
  curl_easy_setopt(r.easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(r.easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(r.easy, CURLOPT_PROXY, "");
  // curl_easy_setopt is variadic and does no conversion, so numeric options must be passed as
  // exactly long.
  curl_easy_setopt(r.easy, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_1_1});
  curl_easy_setopt(r.easy, CURLOPT_HTTPHEADER, headers);
  // libcurl keeps this pointer without copying the bytes, so body must outlive the transfer.
  // Setting it also turns the request into a POST.
  curl_easy_setopt(r.easy, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(r.easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(r.easy, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(r.easy, CURLOPT_WRITEDATA, &r.response);
}

// The caller owns the list and may free it only after the last transfer using it has ended.
curl_slist* bare_headers() {
  curl_slist* list = nullptr;
  // A name with nothing after the colon tells libcurl to leave out that header.
  for (const char* line : {"Content-Type: application/json",
                           "Accept: application/json, text/event-stream", "User-Agent:", "Expect:"})
    list = curl_slist_append(list, line);
  return list;
}

// A multi loop keeping `concurrency` POSTs in flight, a fresh easy handle per request.
double bare_loop(const std::string& url, int concurrency, int total) {
  CURLM* multi = curl_multi_init();
  curl_slist* headers = bare_headers();
  // The body is serialised once, before the clock starts, and all requests share it.
  const std::string body = call_message().dump();
  // Sized once and never resized, so the slot addresses given to libcurl stay valid.
  std::vector<BareRequest> slots(concurrency);
  int started = 0, finished = 0, failed = 0;
  // Starts a request in a free slot. The previous easy handle must already be cleaned up, because
  // prepare overwrites the pointer.
  auto start = [&](BareRequest& r) {
    r.response.clear();
    prepare(r, url, headers, body);
    // Lets the completion branch get from a finished easy handle back to its slot.
    curl_easy_setopt(r.easy, CURLOPT_PRIVATE, &r);
    curl_multi_add_handle(multi, r.easy);
    ++started;
  };
  const auto begin = Clock::now();
  // With fewer requests than slots, the surplus slots stay idle.
  for (auto& r : slots)
    if (started < total) start(r);
  // For 64 slots and 40000 requests, 64 start at once, each completion starts one more until
  // started reaches 40000, and the last 64 then drain without replacement.
  while (finished < total && Clock::now() - begin < time_cap) {
    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    bool progressed = false;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      BareRequest* r = nullptr;
      // The slot and the result are read before the handle is removed, since removing it
      // invalidates message.
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &r);
      // A failed transfer short-circuits the test, so its partial body is never parsed.
      if (message->data.result != CURLE_OK || json::parse(r->response).is_null()) ++failed;
      // libcurl requires the handle to leave the multi handle before it is cleaned up. The
      // connection stays in the multi handle's pool, so the next fresh easy handle can reuse it.
      curl_multi_remove_handle(multi, r->easy);
      curl_easy_cleanup(r->easy);
      ++finished;
      progressed = true;
      if (started < total) start(*r);
    }
    // Waits only when nothing finished, because a request started above needs another perform
    // first. The 100 ms limit lets the loop look at the time cap again.
    if (!progressed) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  curl_multi_cleanup(multi);
  curl_slist_free_all(headers);
  if (failed) std::fprintf(stderr, "bare loop: %d failed\n", failed);
  return finished / seconds;
}

// `concurrency` coroutines on one io_context, each awaiting exchanges in turn.
double session_loop(HttpSession& session, int concurrency, int total) {
  asio::io_context context;
  std::atomic<int> started{0}, finished{0}, failed{0};
  const auto give_up = Clock::now() + time_cap;
  // The coroutines capture locals by reference, which holds because context.run() returns only
  // after all of them have ended.
  for (int i = 0; i < concurrency; ++i) {
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void, asio::any_io_executor> {
          // fetch_add returns the old value, so with a total of 20000 the tickets 0 to 19999 each
          // make a call. Each coroutine stops on a ticket past the end, which leaves started above
          // total.
          while (started.fetch_add(1) < total && Clock::now() < give_up) {
            try {
              json answer =
                  co_await session.exchange(call_message(), Clock::time_point::max(), nullptr);
              if (!answer.is_object()) ++failed;
            } catch (const std::exception& e) {
              // Only the first failure prints its message; later ones are just counted.
              if (failed.fetch_add(1) == 0) std::fprintf(stderr, "session: %s\n", e.what());
            }
            // Reached after a failure too, so failed calls are part of the rate and show up in the
            // separate failure line.
            ++finished;
          }
        },
        asio::detached);
  }
  // co_spawn only queued the coroutines; their first step runs inside context.run(), so the clock
  // starts before any call.
  const auto begin = Clock::now();
  context.run();
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  if (failed) std::fprintf(stderr, "session: %d failed\n", failed.load());
  return finished / seconds;
}

// Blocking calls from the caller's thread, as a synchronous user makes them.
double session_blocking(HttpSession& session, int total) {
  const auto begin = Clock::now();
  int done = 0;
  // The increment comes after the call returns, so done counts completed calls only.
  for (; done < total && Clock::now() - begin < time_cap; ++done) {
    orvane::async::run_sync<json>(
        session.exchange(call_message(), Clock::time_point::max(), nullptr));
  }
  return done / std::chrono::duration<double>(Clock::now() - begin).count();
}

// Takes a copy so that sorting leaves the caller's order alone. The list must not be empty; an
// even count gives the upper of the two middle values.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Opens `count` sessions, each with one answered call, and reports what each holds.
void per_session_cost(const std::string& url, int count) {
  {
    // This session is closed before the baseline is read, so one-time costs of the first call are
    // not charged to the sessions measured below.
    HttpSession warm(url, MCPClientConfig{});
    orvane::async::run_sync<json>(warm.exchange(call_message(), Clock::time_point::max(), nullptr));
  }
  const auto threads = orvane::test::thread_count();
  const auto fds = orvane::test::fd_count();
  const long rss = orvane::test::resident_kib();
  // Holding the sessions here keeps them all open while the counts are taken. A rise of 100
  // descriptors over 100 sessions prints as 1.00.
  std::vector<std::unique_ptr<HttpSession>> sessions;
  for (int i = 0; i < count; ++i) {
    sessions.push_back(std::make_unique<HttpSession>(url, MCPClientConfig{}));
    orvane::async::run_sync<json>(
        sessions.back()->exchange(call_message(), Clock::time_point::max(), nullptr));
  }
  std::printf(
      "per session (%d open, one call each): %.2f threads, %.2f descriptors, %.1f KiB resident\n",
      count, double(orvane::test::thread_count() - threads) / count,
      double(orvane::test::fd_count() - fds) / count,
      double(orvane::test::resident_kib() - rss) / count);
  // The sessions must be destroyed before the second reading, which shows what remains after
  // closing.
  sessions.clear();
  // Converted to long before subtracting, so a count below the baseline prints as a negative
  // number.
  std::printf("after closing them: %+ld threads, %+ld descriptors\n",
              long(orvane::test::thread_count()) - long(threads),
              long(orvane::test::fd_count()) - long(fds));
}

void against_nginx() {
  // Declared before nginx so that it is destroyed after it; the server runs out of this directory.
  vesk::transport::test::TempDir dir;
  const std::string location = "    location = /mcp { default_type application/json; return 200 '" +
                               std::string(canned) + "'; }\n";
  vesk::transport::test::Nginx nginx(dir.path(), dir.path(), nullptr, location);
  const std::string url = nginx.plain_url("/mcp");
  // One session serves all rounds, while each bare_loop call builds a new multi handle and
  // connects again.
  HttpSession session(url, MCPClientConfig{});

  std::vector<double> bare_seq, awaited_seq, blocking_seq, bare_par, session_par;
  // The variants take turns within a round, so a slow change in machine load touches all of them.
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

// tools/call echo through the protocol session, blocking calls one after another and then
// coroutines keeping `in_flight` calls outstanding on one io_context.
std::pair<double, double> our_client(const std::string& url, int sequential, int concurrent) {
  using orvane::mcp::detail::ProtocolSession;
  auto session =
      std::make_shared<ProtocolSession>(std::make_shared<HttpSession>(url, MCPClientConfig{}));
  const std::string echo = "echo";
  const json arguments = {{"text", "hello"}};
  // The session is initialised before its first tool call, and the 20 calls after it warm up both
  // sides outside the timed part.
  session->initialize("orvane-bench");
  for (int i = 0; i < 20; ++i) session->call_tool(echo, arguments);

  auto begin = Clock::now();
  int done = 0;
  for (; done < sequential && Clock::now() - begin < time_cap; ++done)
    session->call_tool(echo, arguments);
  const double seq = done / std::chrono::duration<double>(Clock::now() - begin).count();

  asio::io_context context;
  std::atomic<int> started{0}, finished{0};
  const auto give_up = Clock::now() + time_cap;
  for (int i = 0; i < in_flight; ++i) {
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void, asio::any_io_executor> {
          while (started.fetch_add(1) < concurrent && Clock::now() < give_up) {
            co_await session->call_tool_async(echo, arguments);
            ++finished;
          }
        },
        asio::detached);
  }
  // The clock is restarted here, so the sequential phase and the spawning are left out of the
  // concurrent rate.
  begin = Clock::now();
  context.run();
  const double par = finished / std::chrono::duration<double>(Clock::now() - begin).count();
  // Safe to place only after context.run() has returned, when no coroutine is using the session.
  session->shutdown();
  return {seq, par};
}

// The SDK's client in Node against the same server: {sequential, concurrent} calls/s.
std::pair<double, double> sdk_client(const std::string& url, int sequential, int concurrent) {
  // The shell's single quotes keep the double quotes of the JSON argument intact. The limit of 5
  // seconds is written out here and has to follow time_cap if that changes.
  const std::string command = orvane::test::node_program() + " " + ORVANE_SDK_CLIENT_BENCH +
                              " --tool echo --arguments '{\"text\":\"hello\"}' --sequential " +
                              std::to_string(sequential) + " --concurrent " +
                              std::to_string(concurrent) + " --max-seconds 5 " + url;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run the SDK client benchmark");
  // A phase that prints no rate keeps 0.
  std::pair<double, double> rates{0, 0};
  char line[512];
  while (std::fgets(line, sizeof line, pipe)) {
    const std::string text(line);
    const auto at = text.find("calls_per_s=");
    if (at == std::string::npos) continue;
    // The key is 12 characters long, so parsing starts right after its equals sign, and stod stops
    // at the first character that is not part of the number. A line without phase=sequential is
    // taken as the concurrent rate.
    const double rate = std::stod(text.substr(at + 12));
    (text.find("phase=sequential") != std::string::npos ? rates.first : rates.second) = rate;
  }
  ::pclose(pipe);
  return rates;
}

void against_sdk_server() {
  // Both clients talk to this one server process in every round, in alternation.
  orvane::test::NodeHttpServer server(orvane::test::NodeServerKind::SdkJson);
  std::vector<double> ours_seq, ours_par, sdk_seq, sdk_par;
  for (int round = 0; round < rounds; ++round) {
    const auto ours = our_client(server.url(), 3000, 6000);
    const auto sdk = sdk_client(server.url(), 3000, 6000);
    ours_seq.push_back(ours.first);
    ours_par.push_back(ours.second);
    sdk_seq.push_back(sdk.first);
    sdk_par.push_back(sdk.second);
  }
  std::printf("SDK server (JSON responses), tools/call echo, medians of %d rounds (calls/s):\n",
              rounds);
  // The ratio is this client over the SDK client, so 1.50 means half as many calls again per
  // second.
  std::printf("  sequential: SDK client %.0f, this client %.0f (ratio %.2f)\n", median(sdk_seq),
              median(ours_seq), median(ours_seq) / median(sdk_seq));
  std::printf("  %d in flight: SDK client %.0f, this client %.0f (ratio %.2f)\n", in_flight,
              median(sdk_par), median(ours_par), median(ours_par) / median(sdk_par));
}

}  // namespace

int main() {
  // Done before any session or server exists, since libcurl's global setup should precede other
  // use of the library.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  try {
    against_nginx();
    against_sdk_server();
  } catch (const std::exception& e) {
    // An exception in the first part also skips the second; figures already printed stay on
    // standard output.
    std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
