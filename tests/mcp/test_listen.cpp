// The 2026-07-28 listen stream: its filter, acknowledgement, subscription ids on stdio, its
// ends and reopening, and the end of the session while it is open; against a scripted stdio
// server (listen_test_server.cpp) and an HTTP server of the test's own.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mcp/client.hpp"
#include "mcp/features/subscriptions.hpp"

namespace orvane::mcp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Checks the listen stream that carries change notifications, over stdio and over HTTP. On stdio a
// scripted server writes the messages it reads to a record file, which the tests read back while
// listener callbacks collect events in a shared Seen; over HTTP an in-process server counts how
// often the stream is opened. Streams open in the background, so the tests poll for what must
// happen and sleep for a fixed time before checking that something did not. The record's name
// holds the process id and a name given by the test, and an old file of that name is removed so
// that its messages are not counted.
fs::path record_path(const std::string& name) {
  fs::path path = fs::temp_directory_path() /
                  ("orvane_listen_" + std::to_string(::getpid()) + "_" + name + ".jsonl");
  fs::remove(path);
  return path;
}

// Every message of `method` the server read.
std::vector<json> read_messages(const fs::path& path, const std::string& method) {
  std::vector<json> found;
  // The file is read from the start on each call, so callers can poll it. If the server has not
  // created it yet, the loop finds no lines and the result is empty.
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // With exceptions turned off, a line that does not parse gives a discarded value, which is not
    // an object and is skipped. That covers a last line the server is still writing.
    json message = json::parse(line, nullptr, false);
    if (message.is_object() && message.value("method", "") == method) found.push_back(message);
  }
  return found;
}

// Polls `done` for at most `bound`.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds bound = 5000ms) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last check after the deadline, so a condition that came true during the final sleep still
  // counts, and a bound of zero still checks once.
  return done();
}

// What the listeners saw.
struct Seen {
  // Guards events, because the client's callbacks may add to it while the test thread reads.
  std::mutex mutex;
  std::vector<std::string> events;
  void add(std::string event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  }
  // Returns a copy made under the lock, so the caller can compare it while further events arrive.
  std::vector<std::string> all() {
    std::lock_guard lock(mutex);
    return events;
  }
};

StdioClientConfig listen_config(const std::string& mode, const fs::path& record,
                                const std::shared_ptr<Seen>& seen) {
  StdioClientConfig config;
  config.argv = {ORVANE_LISTEN_TEST_SERVER, "--listen=" + mode, "--record=" + record.string()};
  config.protocol = ProtocolEra::Modern_2026_07_28;
  // Setting this callback also decides what the client asks for: it puts toolsListChanged into the
  // filter. The callbacks hold the shared pointer by value, so Seen lives as long as any of them
  // does.
  config.handlers.on_tools_changed = [seen] { seen->add("tools"); };
  config.handlers.on_resource_updated = [seen](const std::string& uri) {
    seen->add("updated " + uri);
  };
  return config;
}

// Builds the arguments for the test server's "emit" tool, by which a test has the server send
// chosen notifications at a chosen moment.
json emit(std::vector<json> notifications) { return {{"notifications", std::move(notifications)}}; }

// The filter follows from which callbacks are set, plus the subscribed URIs. No callback gives an
// empty filter, the prompts callback asks for its own kind, and the general on_notification asks
// for all three list kinds. With no URIs, resourceSubscriptions is left out.
TEST(ListenFilter, AsksForWhatTheHandlersHear) {
  ClientHandlers none;
  EXPECT_EQ(detail::listen_filter(none, {}), json::object());
  ClientHandlers prompts;
  prompts.on_prompts_changed = [] {};
  EXPECT_EQ(detail::listen_filter(prompts, {"file:///a"}),
            json::parse(R"({"promptsListChanged":true,"resourceSubscriptions":["file:///a"]})"));
  ClientHandlers others;
  others.on_notification = [](const std::string&, const json&) {};
  EXPECT_EQ(detail::listen_filter(others, {}),
            json::parse(R"({"toolsListChanged":true,"promptsListChanged":true,
                            "resourcesListChanged":true})"));
}

TEST(ListenFilter, GrantsOnlyWhatWasAskedAndAcknowledged) {
  const json asked =
      json::parse(R"({"toolsListChanged":true,"resourceSubscriptions":["file:///a","file:///b"]})");
  struct Case {
    const char* what;
    json acknowledged;
    json granted;
  };
  const Case cases[] = {
      {"everything", asked, asked},
      {"a kind left out", json::parse(R"({"resourceSubscriptions":["file:///a","file:///b"]})"),
       json::parse(R"({"resourceSubscriptions":["file:///a","file:///b"]})")},
      {"more than asked", json::parse(R"({"toolsListChanged":true,"promptsListChanged":true,
                                          "resourceSubscriptions":["file:///a","file:///z"]})"),
       json::parse(R"({"toolsListChanged":true,"resourceSubscriptions":["file:///a"]})")},
      {"not an object", json("all"), json::object()},
      {"false is no grant", json::parse(R"({"toolsListChanged":false})"), json::object()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(detail::granted_filter(asked, c.acknowledged), c.granted);
  }
}

TEST(ListenStdio, DemultiplexesBySubscriptionIdAndRefiltersOnSubscribe) {
  const fs::path record = record_path("demux");
  auto seen = std::make_shared<Seen>();
  MCPClient client(listen_config("ack", record, seen));
  // The first operation is what opens the stream. The listen request may reach the record after
  // this call returns, hence the polling below.
  client.list_tools();
  // Opened with the handlers' filter; the stray notification of another subscription and the
  // one before the acknowledgement are dropped.
  ASSERT_TRUE(eventually([&] { return !read_messages(record, "subscriptions/listen").empty(); }));
  const json first = read_messages(record, "subscriptions/listen").front();
  EXPECT_EQ(first["params"]["notifications"], json::parse(R"({"toolsListChanged":true})"));
  EXPECT_EQ(first["params"]["_meta"]["io.modelcontextprotocol/protocolVersion"], "2026-07-28");

  client.subscribe_resource("file:///a");
  // Read without polling: subscribe_resource() is expected to return only after the stream with
  // the new filter has been requested.
  const std::vector<json> listens = read_messages(record, "subscriptions/listen");
  ASSERT_EQ(listens.size(), 2u);
  EXPECT_EQ(listens[1]["params"]["notifications"],
            json::parse(R"({"toolsListChanged":true,"resourceSubscriptions":["file:///a"]})"));
  // The new stream needs an id of its own, since notifications are matched to a stream by that id
  // and the old stream may still be ending.
  EXPECT_NE(listens[1]["id"], listens[0]["id"]);
  // The replaced stream was cancelled at the server (by a notice that may trail the new one).
  ASSERT_TRUE(
      eventually([&] { return read_messages(record, "notifications/cancelled").size() == 1; }));
  const std::vector<json> cancelled = read_messages(record, "notifications/cancelled");
  EXPECT_EQ(cancelled[0]["params"]["requestId"], listens[0]["id"]);

  // The two foreign notifications are sent first. If they were let through, they would come before
  // the genuine ones in the list and the comparison below would fail.
  client.call_tool_result(
      "emit",
      emit({{{"method", "notifications/tools/list_changed"}, {"on", "foreign"}},
            {{"method", "notifications/resources/updated"},
             {"params", {{"uri", "file:///a"}}},
             {"on", "foreign"}},
            {{"method", "notifications/resources/updated"}, {"params", {{"uri", "file:///a"}}}},
            {{"method", "notifications/tools/list_changed"}}}));
  ASSERT_TRUE(eventually([&] { return seen->all().size() >= 2; }));
  // Leaves time for an event too many to arrive; without the pause, the comparison could pass
  // before it came in.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(seen->all(), (std::vector<std::string>{"updated file:///a", "tools"}));

  // Nothing left to hear of the resource; the tools are still listened for.
  client.unsubscribe_resource("file:///a");
  const std::vector<json> after = read_messages(record, "subscriptions/listen");
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[2]["params"]["notifications"], json::parse(R"({"toolsListChanged":true})"));
  const auto started = std::chrono::steady_clock::now();
  client.shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST(ListenStdio, ADeclinedSubscriptionFailsAndIsNotAskedAgain) {
  const fs::path record = record_path("decline");
  auto seen = std::make_shared<Seen>();
  MCPClient client(listen_config("decline", record, seen));
  try {
    client.subscribe_resource("file:///secret");
    FAIL() << "expected the subscription to be declined";
  } catch (const MCPTransportError& e) {
    EXPECT_EQ(e.failure(), MCPFailure::Protocol);
    EXPECT_NE(std::string(e.what()).find("declined the subscription to file:///secret"),
              std::string::npos)
        << e.what();
  }
  // Declined as well; the second request no longer names the first URI.
  EXPECT_THROW(client.subscribe_resource("file:///other"), MCPTransportError);
  const std::vector<json> listens = read_messages(record, "subscriptions/listen");
  ASSERT_FALSE(listens.empty());
  // The list holds only the second URI: a declined one must not stay in the client's set, or each
  // later listen would ask for it again.
  EXPECT_EQ(listens.back()["params"]["notifications"]["resourceSubscriptions"],
            json::array({"file:///other"}));
}

// The two modes differ only in how the server ends the stream. After a graceful end the second
// list_tools() opens a new one, which makes two listen requests; after a refusal it must not ask
// again, so the count stays at one.
TEST(ListenStdio, AGracefulEndIsReopenedByTheNextOperationARefusalIsNot) {
  struct Case {
    const char* mode;
    std::size_t listens_after_two_calls;
  };
  for (const Case& c : {Case{"graceful", 2}, Case{"refuse", 1}}) {
    SCOPED_TRACE(c.mode);
    const fs::path record = record_path(std::string("end_") + c.mode);
    auto seen = std::make_shared<Seen>();
    MCPClient client(listen_config(c.mode, record, seen));
    client.list_tools();
    ASSERT_TRUE(eventually([&] { return !read_messages(record, "subscriptions/listen").empty(); }));
    // Let the stream's end come in before the next operation.
    std::this_thread::sleep_for(200ms);
    client.list_tools();
    // Gives a second listen time to be recorded, which matters for the refuse mode, where the test
    // is that none comes.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(read_messages(record, "subscriptions/listen").size(), c.listens_after_two_calls);
  }
}

TEST(ListenStdio, TheStreamOutlivesTheRequestTimeoutAndKeepsTheSession) {
  const fs::path record = record_path("long");
  auto seen = std::make_shared<Seen>();
  StdioClientConfig config = listen_config("ack", record, seen);
  // The sleep below lasts 900 ms, three times this limit. The stream has to survive it, because a
  // listen request stays open by design and the request timeout must not apply to it.
  config.request_timeout = 300ms;
  MCPClient client(config);
  client.list_tools();
  std::this_thread::sleep_for(900ms);
  client.call_tool_result("emit", emit({{{"method", "notifications/tools/list_changed"}}}));
  EXPECT_TRUE(eventually([&] { return seen->all().size() == 1; }));
  // One listen in all shows that the event came over the original stream and not over one reopened
  // after a timeout.
  EXPECT_EQ(read_messages(record, "subscriptions/listen").size(), 1u);
}

TEST(ListenStdio, AClientDroppedWithItsStreamOpenEndsPromptly) {
  const fs::path record = record_path("dropped");
  auto seen = std::make_shared<Seen>();
  // The clock starts before the client is built, so the 3 seconds cover starting the server, the
  // first call and the destructor with the stream still open.
  const auto started = std::chrono::steady_clock::now();
  {
    MCPClient client(listen_config("ack", record, seen));
    client.list_tools();
    ASSERT_TRUE(eventually([&] { return !read_messages(record, "subscriptions/listen").empty(); }));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

TEST(ListenStdio, NoListenWithoutChangeListeners) {
  const fs::path record = record_path("quiet");
  // Built by hand, because listen_config() sets callbacks for changes. A log callback alone asks
  // for none of them, so there is nothing to listen for.
  StdioClientConfig config;
  config.argv = {ORVANE_LISTEN_TEST_SERVER, "--record=" + record.string()};
  config.protocol = ProtocolEra::Modern_2026_07_28;
  config.handlers.on_log = [](const LogMessage&) {};
  MCPClient client(config);
  client.list_tools();
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(read_messages(record, "subscriptions/listen").empty());
}

// An HTTP server whose listen streams are scripted: each sends its acknowledgement and one
// tools/list_changed, then the first breaks off and the later ones stay open until stopped.
class ListenHttpServer {
 public:
  // `refusal`: the HTTP status that answers every listen instead, when not 0.
  explicit ListenHttpServer(int refusal = 0) {
    // One handler serves every POST and chooses by method: discovery, listen, and for anything
    // else a result with an empty tool list, which is enough for list_tools().
    server_.Post("/mcp", [this, refusal](const httplib::Request& request,
                                         httplib::Response& response) {
      const json message = json::parse(request.body);
      const std::string method = message.value("method", "");
      const json id = message.value("id", json());
      if (method == "server/discover") {
        response.set_content(json{{"jsonrpc", "2.0"},
                                  {"id", id},
                                  {"result",
                                   {{"resultType", "complete"},
                                    {"supportedVersions", {"2026-07-28"}},
                                    {"capabilities", {{"tools", {{"listChanged", true}}}}}}}}
                                 .dump(),
                             "application/json");
        return;
      }
      if (method == "subscriptions/listen") {
        // Counts openings from 1, before a refusal is decided, so refused requests are counted
        // too. The number is copied into the provider, which uses it to tell the first stream from
        // the later ones.
        const int opening = ++listens_;
        if (refusal != 0) {
          response.status = refusal;
          return;
        }
        // The library calls the provider again and again until it returns false. The first call
        // writes both events and sets sent; later calls either break the stream off or keep it
        // open.
        response.set_chunked_content_provider(
            "text/event-stream",
            [this, id, opening, sent = 0](std::size_t, httplib::DataSink& sink) mutable {
              if (sent == 0) {
                // The subscription id is the id of the listen request itself, so each reopened
                // stream labels its events with its own id.
                const json meta = {{"io.modelcontextprotocol/subscriptionId", id}};
                const json ack = {
                    {"jsonrpc", "2.0"},
                    {"method", "notifications/subscriptions/acknowledged"},
                    {"params", {{"_meta", meta}, {"notifications", {{"toolsListChanged", true}}}}}};
                const json changed = {{"jsonrpc", "2.0"},
                                      {"method", "notifications/tools/list_changed"},
                                      {"params", {{"_meta", meta}}}};
                const std::string events =
                    "data: " + ack.dump() + "\n\n" + "data: " + changed.dump() + "\n\n";
                sink.write(events.data(), events.size());
                ++sent;
                return true;
              }
              if (opening == 1) return false;  // broken off: no answer
              // Open until the client goes or the test ends, with a keep-alive now and then.
              for (int i = 0; i < 100 && !stopping_; ++i) std::this_thread::sleep_for(10ms);
              if (stopping_) return false;
              // Returns the result of the write, so the provider ends once the client has closed
              // the connection.
              return sink.write(":\n", 2);
            });
        return;
      }
      response.set_content(json{{"jsonrpc", "2.0"},
                                {"id", id},
                                {"result", {{"resultType", "complete"}, {"tools", json::array()}}}}
                               .dump(),
                           "application/json");
    });
    // The system picks a free port, so tests running side by side do not collide. The port is
    // known before the server thread starts, which lets url() be used right after construction.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Waits up to about 5 seconds for the server to run, so that the first request, or a
    // destructor that follows at once, does not come before it is up.
    for (int i = 0; i < 5000 && !server_.is_running(); ++i) std::this_thread::sleep_for(1ms);
  }
  ~ListenHttpServer() {
    // Must be set before the join: an open stream keeps a worker inside the provider, and the
    // listening thread does not finish until its workers do.
    stopping_ = true;
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }
  int listens() const { return listens_.load(); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  // Atomic, like the flag below, because the server's threads and the test thread both use it.
  std::atomic<int> listens_{0};
  std::atomic<bool> stopping_{false};
};

TEST(ListenHttp, ABrokenStreamIsReopenedAfterABackoffAndOutlivesTheRequestTimeout) {
  ListenHttpServer server;
  // Declared before the client, so it is destroyed after it and the callback's reference stays
  // valid while the client shuts down.
  std::atomic<int> changed{0};
  MCPClientConfig config;
  config.protocol = ProtocolEra::Modern_2026_07_28;
  config.timeout_ms = 300;
  config.handlers.on_tools_changed = [&changed] { ++changed; };
  MCPClient client(server.url(), config);
  client.list_tools();
  // The first stream broke off after its notification: the second comes after the backoff.
  ASSERT_TRUE(eventually([&] { return server.listens() == 2 && changed.load() == 2; }));
  // Past the request timeout the second stream is still the open one.
  std::this_thread::sleep_for(std::chrono::milliseconds(3 * config.timeout_ms));
  // Nothing but a reopening raises this count, so 2 after 900 ms means that the 300 ms request
  // timeout did not end the second stream.
  EXPECT_EQ(server.listens(), 2);
  const auto started = std::chrono::steady_clock::now();
  client.shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST(ListenHttp, AClientDroppedWithItsStreamOpenEndsPromptly) {
  ListenHttpServer server;
  MCPClientConfig config;
  config.protocol = ProtocolEra::Modern_2026_07_28;
  config.handlers.on_tools_changed = [] {};
  const auto started = std::chrono::steady_clock::now();
  {
    MCPClient client(server.url(), config);
    client.list_tools();
    // Waits for the second opening because the server breaks off the first; only the second is
    // still open when the client is destroyed.
    ASSERT_TRUE(eventually([&] { return server.listens() == 2; }));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
}

TEST(ListenHttp, AStatusThatRefusesTheStreamIsNotRetried) {
  // Every listen request is answered with status 405, while discovery and list_tools() still work,
  // so only the stream is refused.
  ListenHttpServer server(405);
  std::atomic<int> changed{0};
  MCPClientConfig config;
  config.protocol = ProtocolEra::Modern_2026_07_28;
  config.handlers.on_tools_changed = [&changed] { ++changed; };
  MCPClient client(server.url(), config);
  client.list_tools();
  ASSERT_TRUE(eventually([&] { return server.listens() == 1; }));
  // Past the first backoff, and the next operation does not ask again either.
  std::this_thread::sleep_for(detail::Subscriptions::min_backoff * 2);
  client.list_tools();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server.listens(), 1);
}

}  // namespace
}  // namespace orvane::mcp
