// How a client chooses the protocol revision (against a scripted stdio server and an HTTP
// server of the test's own), and the 2026-07-28 envelope and headers byte for byte.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mcp/client.hpp"
#include "mcp/client_info.hpp"
#include "mcp/session/lifecycle_2026_07_28.hpp"

namespace orvane::mcp {
namespace {

namespace fs = std::filesystem;

// One line of the scripted server's record. The pid stays text because it is compared for equality
// and nothing else, and a version of "-" stands for a request that carried none.
struct Recorded {
  std::string pid;
  std::string method;
  std::string version;
};

// Splits on whitespace, so a field must not hold a space, and reading stops at the first
// incomplete triple. A file that cannot be opened gives an empty vector, which callers have to
// check before they use back().
std::vector<Recorded> read_record(const fs::path& path) {
  std::vector<Recorded> lines;
  std::ifstream in(path);
  Recorded line;
  while (in >> line.pid >> line.method >> line.version) lines.push_back(line);
  return lines;
}

// The pid in the name keeps test processes that run at once apart. A leftover file of the same
// name is removed first, so old lines cannot pass for this run's; removing a file that is not
// there is no error.
fs::path record_path(const std::string& name) {
  const fs::path path =
      fs::temp_directory_path() / ("orvane_era_" + std::to_string(getpid()) + "_" + name);
  fs::remove(path);
  return path;
}

// Each row starts its own scripted server, lets a first list_tools force the choice of revision,
// then checks the verdict from both sides: what the client reports and what the server recorded.
TEST(ProtocolEraStdio, VerdictTable) {
  struct Case {
    const char* what;
    ProtocolEra setting;
    // The scripted answers to the two opening requests, passed on as --initialize and --discover:
    // a result, an error code with an optional suffix, or a server that exits or stays silent.
    const char* initialize;
    const char* discover;
    // The era chosen and how, or the failure's text.
    std::optional<ProtocolEra> era;
    // Looked for as a substring, of the choice's explanation when an era is set and of the
    // exception's text when it is not. A row may therefore give just the telling part, such as
    // "initialize refused (-32022)".
    const char* how_or_error;
  };
  constexpr auto Legacy = ProtocolEra::Legacy_2025_11_25;
  constexpr auto Modern = ProtocolEra::Modern_2026_07_28;
  // Default sends initialize first and moves to server/discover on -32022, -32601 or -32020, while
  // -32602 is reported as the failure. Auto asks server/discover first and falls back to
  // initialize on -32601, -32602, an exit or silence. A -32022 that names no version still leads
  // default to 2026-07-28 but ends auto in an error, even though initialize would have answered.
  const Case cases[] = {
      {"default, 2025 server", ProtocolEra::Default, "result", "-32601", Legacy,
       "initialize answered"},
      {"default, -32022", ProtocolEra::Default, "-32022", "result", Modern,
       "initialize refused (-32022), server/discover answered"},
      {"default, -32022 naming none", ProtocolEra::Default, "-32022-none", "result", Modern,
       "initialize refused (-32022)"},
      {"default, Method not found", ProtocolEra::Default, "-32601", "result", Modern,
       "initialize refused (-32601)"},
      {"default, -32020", ProtocolEra::Default, "-32020", "result", Modern,
       "initialize refused (-32020)"},
      {"default, -32022 naming a foreign version", ProtocolEra::Default, "-32022-foreign", "result",
       std::nullopt, "supports none of this client's protocol versions"},
      {"default, -32602 is no modern refusal", ProtocolEra::Default, "-32602", "result",
       std::nullopt, "scripted refusal"},
      {"auto, discover answered", ProtocolEra::Auto, "exit", "result", Modern,
       "server/discover answered"},
      {"auto, -32022 naming none", ProtocolEra::Auto, "result", "-32022-none", std::nullopt,
       "supports none of this client's protocol versions"},
      {"auto, -32601", ProtocolEra::Auto, "result", "-32601", Legacy,
       "server/discover refused (-32601), initialize answered"},
      {"auto, -32602", ProtocolEra::Auto, "result", "-32602", Legacy,
       "server/discover refused (-32602), initialize answered"},
      {"auto, the probe's copy exits", ProtocolEra::Auto, "result", "exit", Legacy,
       "server/discover failed, initialize answered"},
      {"auto, silence", ProtocolEra::Auto, "result", "silent", Legacy,
       "server/discover unanswered, initialize answered"},
      {"pinned 2025-11-25 takes no refusal", Legacy, "-32022", "result", std::nullopt,
       "scripted refusal"},
      {"pinned 2026-07-28", Modern, "exit", "result", Modern, "pinned"},
      // A refusal that lists the version asked for is that version's server: asked once more.
      {"auto, -32022 listing 2026-07-28", ProtocolEra::Auto, "exit", "-32022-once", Modern,
       "server/discover refused (-32022, it supports 2026-07-28), server/discover answered"},
      {"pinned 2026-07-28, -32022 listing it", Modern, "exit", "-32022-once", Modern, "pinned"},
      {"pinned 2026-07-28, refused again", Modern, "exit", "-32022", std::nullopt,
       "scripted refusal"},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The row number gives each case its own record, so one server's lines never mix with those of
    // another row.
    const fs::path record = record_path(std::to_string(row++));
    StdioClientConfig config;
    config.argv = {ORVANE_ERA_TEST_SERVER, std::string("--initialize=") + c.initialize,
                   std::string("--discover=") + c.discover, "--record=" + record.string()};
    config.protocol = c.setting;
    config.startup_timeout = std::chrono::seconds(20);
    MCPClient client(config);
    std::string failure;
    try {
      // No explicit initialize comes before this call, so the listing itself has to settle the
      // era. An exception is kept as text because some rows expect one.
      client.list_tools();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    const std::optional<ProtocolChoice> choice = client.protocol_choice();
    // A row without an era must fail with the given text. There was no listing to look for, so the
    // checks on the record are skipped.
    if (!c.era) {
      EXPECT_NE(failure.find(c.how_or_error), std::string::npos) << failure;
      client.shutdown();
      continue;
    }
    EXPECT_EQ(failure, "");
    // Guards the dereferences below. A failed ASSERT leaves the whole test, so later rows do not
    // run after it.
    ASSERT_TRUE(choice.has_value());
    EXPECT_EQ(choice->era, *c.era);
    EXPECT_NE(choice->how.find(c.how_or_error), std::string::npos) << choice->how;
    // The initialize result is filled in under both eras. In the pinned 2026-07-28 row the server
    // is scripted to exit on initialize, so the version there cannot come from an answer to that
    // request.
    EXPECT_EQ(client.get_initialize_result().protocol_version,
              *c.era == Modern ? "2026-07-28" : "2025-11-25");
    // The client is shut down before the record is read, so that its exchange with the server is
    // over by then.
    client.shutdown();
    const std::vector<Recorded> lines = read_record(record);
    ASSERT_FALSE(lines.empty());
    // The listing went under the era chosen, to the server's own process.
    const Recorded& last = lines.back();
    EXPECT_EQ(last.method, "tools/list");
    EXPECT_EQ(last.version, *c.era == Modern ? "2026-07-28" : "-");
    // The process that got the listing is the real server; lines with another pid come from the
    // copy started for the probe. With auto and -32601, server/discover may stand under the copy's
    // pid but not under the pid that answered tools/list. Under 2026-07-28 the same process may
    // get both, so the check is for the 2025 era alone.
    for (const Recorded& line : lines) {
      // A 2025 server is never sent an unknown first request: auto probes a copy.
      if (line.pid == last.pid && *c.era == Legacy) {
        EXPECT_NE(line.method, "server/discover");
      }
    }
    fs::remove(record);
  }
}

// Calls stamp_message directly, without a server. Comparing text works because the JSON library
// keeps object keys sorted, so the expected bodies must list their keys in that order too.
TEST(ProtocolEraEnvelope, ExactBytes) {
  struct Case {
    const char* what;
    const char* request;
    const char* log_level;
    // The raw literal is closed and reopened around ORVANE_VERSION, so the expected text follows
    // the build's version instead of fixing one.
    const char* body;
    detail::MessageHeaders headers;
  };
  // Mcp-Name comes from params.name for tools/call and from params.uri for resources/read;
  // tools/list has neither and gets no such header. The uri with non-ASCII characters stays
  // readable in the body and is base64-encoded in the header. The row without params shows that
  // the object is created to hold _meta.
  const Case cases[] = {
      {"tools/call with a progress token and trace context passed through",
       R"({"id":7,"jsonrpc":"2.0","method":"tools/call","params":{"_meta":{"progressToken":7,"traceparent":"00-ab-cd-01"},"arguments":{},"name":"get_weather"}})",
       "",
       R"({"id":7,"jsonrpc":"2.0","method":"tools/call","params":{"_meta":{"io.modelcontextprotocol/clientCapabilities":{"elicitation":{}},"io.modelcontextprotocol/clientInfo":{"name":"tester","version":")" ORVANE_VERSION
       R"("},"io.modelcontextprotocol/protocolVersion":"2026-07-28","progressToken":7,"traceparent":"00-ab-cd-01"},"arguments":{},"name":"get_weather"}})",
       {{"MCP-Protocol-Version", "2026-07-28"},
        {"Mcp-Method", "tools/call"},
        {"Mcp-Name", "get_weather"}}},
      {"resources/read of a name outside the safe set, with a log level",
       R"({"id":8,"jsonrpc":"2.0","method":"resources/read","params":{"uri":"file:///Hello, 世界"}})",
       "debug",
       R"({"id":8,"jsonrpc":"2.0","method":"resources/read","params":{"_meta":{"io.modelcontextprotocol/clientCapabilities":{"elicitation":{}},"io.modelcontextprotocol/clientInfo":{"name":"tester","version":")" ORVANE_VERSION
       R"("},"io.modelcontextprotocol/logLevel":"debug","io.modelcontextprotocol/protocolVersion":"2026-07-28"},"uri":"file:///Hello, 世界"}})",
       {{"MCP-Protocol-Version", "2026-07-28"},
        {"Mcp-Method", "resources/read"},
        {"Mcp-Name", "=?base64?ZmlsZTovLy9IZWxsbywg5LiW55WM?="}}},
      {"a request without params",
       R"({"id":9,"jsonrpc":"2.0","method":"tools/list"})",
       "",
       R"({"id":9,"jsonrpc":"2.0","method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/clientCapabilities":{"elicitation":{}},"io.modelcontextprotocol/clientInfo":{"name":"tester","version":")" ORVANE_VERSION
       R"("},"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})",
       {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/list"}}},
  };
  const json capabilities = {{"elicitation", json::object()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Parsed afresh for each row because stamp_message changes the message in place and fills
    // headers as a second output.
    json message = json::parse(c.request);
    detail::MessageHeaders headers;
    detail::Lifecycle_2026_07_28::stamp_message(message, capabilities, "tester", c.log_level,
                                                headers);
    EXPECT_EQ(message.dump(), c.body);
    EXPECT_EQ(headers, c.headers);
  }
  // A plain value that already looks like the encoded form has to be encoded itself, or a receiver
  // would decode it into something else. Outer spaces are encoded because HTTP parsing strips them
  // from a header value.
  EXPECT_EQ(detail::header_safe_value("=?base64?literal?="), "=?base64?PT9iYXNlNjQ/bGl0ZXJhbD89?=");
  EXPECT_EQ(detail::header_safe_value(" padded "), "=?base64?IHBhZGRlZCA=?=");
  EXPECT_EQ(detail::header_safe_value("us-west1"), "us-west1");
}

// Over stdio the envelope goes as it is, byte for byte, with the caller's _meta kept.
TEST(ProtocolEraEnvelope, ExactBytesOverStdio) {
  const fs::path raw = record_path("raw");
  StdioClientConfig config;
  config.argv = {ORVANE_ERA_TEST_SERVER, "--discover=result", "--raw=" + raw.string()};
  config.protocol = ProtocolEra::Modern_2026_07_28;
  MCPClient client(config);
  // Pinned to 2026-07-28, this sends server/discover, which becomes the first raw line. The name
  // given here comes back as clientInfo.name in the call below.
  client.initialize("tester");
  CallOptions options;
  // The caller's own _meta key must survive next to the keys the client adds. The callback does
  // nothing; it is there to ask for progress, which shows up as a progressToken in the expected
  // line.
  options.meta = {{"traceparent", "00-ab-cd-01"}};
  options.on_progress = [](const Progress&) {};
  client.call_tool("get_weather", {{"city", "Oslo"}}, options);
  client.shutdown();
  std::ifstream in(raw);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  fs::remove(raw);
  // Exactly two messages, the discovery and the call: no initialize and no notification in
  // between.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"("method":"server/discover")"), std::string::npos) << lines[0];
  // The client picks the id, so it is read back from the line and put into the expected text
  // twice, as the request's id and as its progressToken.
  const std::string id = json::parse(lines[1])["id"].dump();
  EXPECT_EQ(
      lines[1],
      R"({"id":)" + id +
          R"(,"jsonrpc":"2.0","method":"tools/call","params":{"_meta":{"io.modelcontextprotocol/clientCapabilities":{},"io.modelcontextprotocol/clientInfo":{"name":"tester","version":")" ORVANE_VERSION
          R"("},"io.modelcontextprotocol/protocolVersion":"2026-07-28","progressToken":)" +
          id +
          R"(,"traceparent":"00-ab-cd-01"},"arguments":{"city":"Oslo"},"name":"get_weather"}})");
}

// An HTTP server whose answers to the probe and to "initialize" are scripted; everything it
// was sent is kept.
class ScriptedHttpServer {
 public:
  // httplib::Headers is a multimap that ignores case, so a header sent twice is kept twice and
  // count() can reveal it.
  struct Seen {
    std::string method;
    httplib::Headers headers;
    std::string body;
  };
  // `discover` and `initialize`: an HTTP status and body.
  ScriptedHttpServer(std::pair<int, std::string> discover, std::pair<int, std::string> initialize)
      : discover_(std::move(discover)), initialize_(std::move(initialize)) {
    // This handler runs on the HTTP library's threads while the test runs on its own, which is why
    // the record and the replaceable answers are guarded by mutex_.
    server_.Post("/mcp", [this](const httplib::Request& request, httplib::Response& response) {
      const json message = json::parse(request.body, nullptr, false);
      const std::string method = message.value("method", "");
      {
        // The inner block releases the lock before the branches below take it again; mutex_ is not
        // recursive, so holding it on would deadlock.
        std::lock_guard lock(mutex_);
        seen_.push_back({method, request.headers, request.body});
      }
      // A message without an id is a JSON-RPC notification and gets no answer body, just 202. It
      // has been recorded by this point.
      if (!message.contains("id")) {
        response.status = 202;
        return;
      }
      std::pair<int, std::string> answer;
      // dump() keeps the id's JSON form, so a string id would go back with its quotes.
      const std::string id = message["id"].dump();
      if (method == "server/discover") {
        // Read without the lock because discover_ is not changed after construction, unlike
        // initialize_.
        answer = discover_;
      } else if (method == "initialize") {
        std::lock_guard lock(mutex_);
        answer = initialize_;
      } else if (listing_) {
        std::lock_guard lock(mutex_);
        // The counter starts at 0 and counts requests of every method other than server/discover
        // and initialize. The callback runs with mutex_ held, so it must not call this object's
        // own locking methods.
        std::string body = listing_(listings_++);
        // A line that begins with a colon is a comment in an event stream, so the client gets a
        // stream that ends without a message. The body goes out as it is, with no id put in.
        if (body.rfind(": ", 0) == 0) {
          response.set_content(body, "text/event-stream");
          return;
        }
        int status = 200;
        // A leading status is cut off the body: "404 {...}" gives status 404, and erasing four
        // characters leaves the JSON.
        if (body.rfind("400 ", 0) == 0 || body.rfind("404 ", 0) == 0) {
          status = std::stoi(body.substr(0, 3));
          body.erase(0, 4);
        }
        answer = {status, body};
      } else {
        // Without a listing callback, the Mcp-Method header tells the eras apart: a request that
        // has it gets the resultType of 2026-07-28, one without it gets the 2025 form.
        const bool modern = request.has_header("Mcp-Method");
        answer = {200, std::string(R"({"jsonrpc":"2.0","id":ID,"result":{"tools":[])") +
                           (modern ? R"(,"resultType":"complete")" : "") + "}}"};
      }
      // Replaces the first "ID" and no later one. The search is case-sensitive, so the "id" key is
      // untouched: with id 3, "id":ID becomes "id":3. A body without the mark is sent unchanged.
      const auto at = answer.second.find("ID");
      if (at != std::string::npos) answer.second.replace(at, 2, id);
      response.status = answer.first;
      if (!answer.second.empty()) response.set_content(answer.second, "application/json");
    });
    // Binding comes before the thread starts, so port_ is known when url() is called. The
    // constructor then waits until the server is running, so a client can connect as soon as it
    // returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ScriptedHttpServer() {
    // stop() has to come before join(), since the thread does not leave listen_after_bind() until
    // the server is stopped.
    server_.stop();
    thread_.join();
  }
  // The body of the n-th answer to every other request (its id in place of "ID"); one that
  // begins ": " is an event stream without an answer.
  void answer_listings(std::function<std::string(int)> listing) {
    std::lock_guard lock(mutex_);
    listing_ = std::move(listing);
  }
  // Can be called while the server is running; the next initialize request gets the new answer.
  void answer_initialize(std::pair<int, std::string> initialize) {
    std::lock_guard lock(mutex_);
    initialize_ = std::move(initialize);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }
  // Returns a copy made under the lock, so a test can walk through it while the handler may still
  // be adding requests.
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::pair<int, std::string> discover_;
  std::pair<int, std::string> initialize_;
  httplib::Server server_;
  int port_ = 0;
  // The handler uses members declared after this one. That holds because the thread is started in
  // the constructor's body, when all members exist, and joined in the destructor's body, before
  // any is destroyed.
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Seen> seen_;
  std::function<std::string(int)> listing_;
  int listings_ = 0;
};

// These bodies are not valid JSON until the handler has replaced the bare ID with the request's
// id.
const std::string kInitialized =
    R"({"jsonrpc":"2.0","id":ID,"result":{"protocolVersion":"2025-11-25","capabilities":{"tools":{}},"serverInfo":{"name":"s","version":"1"}}})";
const std::string kDiscovered =
    R"({"jsonrpc":"2.0","id":ID,"result":{"resultType":"complete","supportedVersions":["2026-07-28"],"capabilities":{"tools":{}}}})";
// The supported list in the error's data tells the client which revision to turn to after its
// initialize was refused.
const std::string kUnsupported =
    R"({"jsonrpc":"2.0","id":ID,"error":{"code":-32022,"message":"Unsupported protocol version: 2025-11-25","data":{"supported":["2026-07-28"]}}})";

TEST(ProtocolEraHttp, VerdictTable) {
  struct Case {
    const char* what;
    ProtocolEra setting;
    std::pair<int, std::string> discover;
    std::pair<int, std::string> initialize;
    ProtocolEra era;
    // Compared as a whole here, so each row spells out the full chain of steps, unlike the stdio
    // table.
    const char* how;
  };
  // Over HTTP a refusal can be a bare status as well as a JSON-RPC error, and the explanation
  // names whichever it was. An initialize answered with 2026-07-28 is not taken as the final word:
  // server/discover still follows. A -32022 that lists just 2025-11-25 sends auto back to
  // initialize.
  const Case cases[] = {
      {"default, 2025 server",
       ProtocolEra::Default,
       {400, ""},
       {200, kInitialized},
       ProtocolEra::Legacy_2025_11_25,
       "initialize answered"},
      {"default, HTTP 400 with -32022",
       ProtocolEra::Default,
       {200, kDiscovered},
       {400, kUnsupported},
       ProtocolEra::Modern_2026_07_28,
       "initialize refused (-32022), server/discover answered"},
      {"default, initialize answered in 2026-07-28",
       ProtocolEra::Default,
       {200, kDiscovered},
       {200,
        R"({"jsonrpc":"2.0","id":ID,"result":{"protocolVersion":"2026-07-28","capabilities":{},"serverInfo":{"name":"s","version":"1"}}})"},
       ProtocolEra::Modern_2026_07_28,
       "initialize answered 2026-07-28, server/discover answered"},
      {"auto, HTTP 400 with an empty body",
       ProtocolEra::Auto,
       {400, ""},
       {200, kInitialized},
       ProtocolEra::Legacy_2025_11_25,
       "server/discover refused (HTTP 400), initialize answered"},
      {"auto, discover answered",
       ProtocolEra::Auto,
       {200, kDiscovered},
       {400, kUnsupported},
       ProtocolEra::Modern_2026_07_28,
       "server/discover answered"},
      {"auto, -32601",
       ProtocolEra::Auto,
       {200, R"({"jsonrpc":"2.0","id":ID,"error":{"code":-32601,"message":"no"}})"},
       {200, kInitialized},
       ProtocolEra::Legacy_2025_11_25,
       "server/discover refused (-32601), initialize answered"},
      {"auto, -32022 naming only 2025-11-25",
       ProtocolEra::Auto,
       {400,
        R"({"jsonrpc":"2.0","id":ID,"error":{"code":-32022,"message":"no","data":{"supported":["2025-11-25"]}}})"},
       {200, kInitialized},
       ProtocolEra::Legacy_2025_11_25,
       "server/discover refused (-32022, it supports 2025-11-25), initialize answered"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new server for each row gets its own port and an empty record. It is declared before the
    // client and so outlives it.
    ScriptedHttpServer server(c.discover, c.initialize);
    MCPClientConfig config;
    config.protocol = c.setting;
    MCPClient client(server.url(), config);
    client.list_tools();
    const std::optional<ProtocolChoice> choice = client.protocol_choice();
    ASSERT_TRUE(choice.has_value());
    EXPECT_EQ(choice->era, c.era);
    EXPECT_EQ(choice->how, c.how);
    client.shutdown();
    const std::vector<ScriptedHttpServer::Seen> seen = server.seen();
    ASSERT_FALSE(seen.empty());
    // The handler records POSTs to /mcp, so this is the listing only if the client posts nothing
    // after it, during shutdown included.
    const ScriptedHttpServer::Seen& listing = seen.back();
    EXPECT_EQ(listing.method, "tools/list");
    if (c.era == ProtocolEra::Modern_2026_07_28) {
      EXPECT_EQ(listing.headers.find("MCP-Protocol-Version")->second, "2026-07-28");
      EXPECT_EQ(listing.headers.find("Mcp-Method")->second, "tools/list");
      EXPECT_EQ(listing.headers.count("Mcp-Session-Id"), 0u);
      // find() would be content with a duplicate, so the count makes sure the version header is
      // sent once.
      EXPECT_EQ(listing.headers.count("MCP-Protocol-Version"), 1u);
      EXPECT_NE(listing.body.find(R"("io.modelcontextprotocol/protocolVersion":"2026-07-28")"),
                std::string::npos);
    } else {
      EXPECT_EQ(listing.headers.count("Mcp-Method"), 0u);
      // Searching for the shared key prefix rules out every envelope key at once in a 2025
      // listing.
      EXPECT_EQ(listing.body.find("io.modelcontextprotocol/"), std::string::npos);
    }
  }
}

TEST(ProtocolEraHttp, PingAndLogLevelUnderModern) {
  ScriptedHttpServer server({200, kDiscovered}, {400, kUnsupported});
  MCPClient client(server.url());
  try {
    // As the first call on the client, ping has to settle the era before it can be refused. The
    // loop below confirms that the refusal was local and nothing reached the server.
    client.ping();
    ADD_FAILURE() << "ping went out";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("MCP ping is not part of protocol 2026-07-28"),
              std::string::npos);
  }
  // Under 2026-07-28 the level is not sent as a request of its own. The client keeps it and puts
  // it into the _meta of later requests, as the last check shows on the listing.
  client.set_log_level("warning");
  client.list_tools();
  client.shutdown();
  for (const auto& seen : server.seen()) {
    EXPECT_NE(seen.method, "ping");
    EXPECT_NE(seen.method, "logging/setLevel");
  }
  EXPECT_NE(server.seen().back().body.find(R"("io.modelcontextprotocol/logLevel":"warning")"),
            std::string::npos);
}

TEST(ProtocolEraHttp, ResultTypeAndBrokenStreams) {
  const std::string complete =
      R"({"jsonrpc":"2.0","id":ID,"result":{"tools":[],"resultType":"complete"}})";
  struct Case {
    const char* what;
    // One body for each listing request, in order; in the rows that succeed, their number is also
    // the number of requests expected.
    std::vector<std::string> answers;
    const char* error;  // none: listed, after answers.size() requests
  };
  const Case cases[] = {
      {"a stream that ends unanswered goes again under a new id", {": none\n\n", complete}, ""},
      {"and only once", {": none\n\n", ": none\n\n"}, "MCP SSE response ended before"},
      {"no resultType is complete", {R"({"jsonrpc":"2.0","id":ID,"result":{"tools":[]}})"}, ""},
      {"input_required for a request that cannot take input",
       {R"({"jsonrpc":"2.0","id":ID,"result":{"resultType":"input_required","requestState":"s"}})"},
       "MCP input_required result answers tools/list, which cannot take input"},
      {"a JSON-RPC error in a 404 is the server's answer, not a wrong URL",
       {R"(404 {"jsonrpc":"2.0","id":ID,"error":{"code":-32601,"message":"no such method"}})"},
       "MCP JSON-RPC error: no such method (HTTP 404)"},
      {"an unknown resultType",
       {R"({"jsonrpc":"2.0","id":ID,"result":{"tools":[],"resultType":"later"}})"},
       "unknown resultType \"later\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedHttpServer server({200, kDiscovered}, {400, kUnsupported});
    // The index is held at the last answer, so a request too many gets that answer again instead
    // of reading past the end. With two answers, requests 0, 1 and 2 get answers 0, 1 and 1, and
    // the surplus is caught by the count of ids.
    server.answer_listings([answers = c.answers](int n) {
      return answers[std::min<std::size_t>(n, answers.size() - 1)];
    });
    MCPClientConfig config;
    config.protocol = ProtocolEra::Modern_2026_07_28;
    MCPClient client(server.url(), config);
    std::string failure;
    try {
      client.list_tools();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    client.shutdown();
    // Tests the first character, so a row with an error text takes this branch and an empty one
    // goes on to the checks for success.
    if (*c.error) {
      EXPECT_NE(failure.find(c.error), std::string::npos) << failure;
      continue;
    }
    EXPECT_EQ(failure, "");
    std::vector<json> ids;
    for (const auto& seen : server.seen()) {
      // Filters out the server/discover request that comes before the listing.
      if (seen.method == "tools/list") ids.push_back(json::parse(seen.body)["id"]);
    }
    ASSERT_EQ(ids.size(), c.answers.size());
    if (ids.size() > 1) {
      // A request sent again after a broken stream must carry a new id, not repeat the one that
      // went unanswered.
      EXPECT_NE(ids[0], ids[1]);
    }
  }
}

// A server that answered as one of the 2025 era and then refuses as one of 2026-07-28 is chosen
// for again: the call that found it out fails, the next one goes under the new verdict.
TEST(ProtocolEraHttp, AFailedVerdictIsChosenAgain) {
  ScriptedHttpServer server({200, kDiscovered}, {200, kInitialized});
  const std::string legacy_listing = R"({"jsonrpc":"2.0","id":ID,"result":{"tools":[]}})";
  const std::string modern_listing =
      R"({"jsonrpc":"2.0","id":ID,"result":{"tools":[],"resultType":"complete"}})";
  // The first listing is answered in the 2025 form, the second is refused with HTTP 400 and
  // -32022, and from the third on the answers are those of 2026-07-28.
  server.answer_listings([&](int n) {
    if (n == 0) return legacy_listing;
    if (n == 1) return "400 " + kUnsupported;
    return modern_listing;
  });
  MCPClient client(server.url());
  client.list_tools();
  EXPECT_EQ(client.protocol_choice()->era, ProtocolEra::Legacy_2025_11_25);
  // Changed before the refused listing, so that when the client chooses again its initialize is
  // refused too and the verdict can move to server/discover.
  server.answer_initialize({400, kUnsupported});
  // The call that meets the refusal is not repeated for the caller; it throws, and the listing
  // after it goes through the new choice.
  EXPECT_THROW(client.list_tools(), MCPError);
  client.list_tools();
  const std::optional<ProtocolChoice> choice = client.protocol_choice();
  ASSERT_TRUE(choice.has_value());
  EXPECT_EQ(choice->era, ProtocolEra::Modern_2026_07_28);
  // The explanation describes the second choice alone, with nothing left over from the first.
  EXPECT_EQ(choice->how, "initialize refused (-32022), server/discover answered");
  client.shutdown();
}

}  // namespace
}  // namespace orvane::mcp
