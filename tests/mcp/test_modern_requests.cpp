// Requests under 2026-07-28 against an HTTP server of the test's own: input_required answered
// through the handlers and retried (the retry byte for byte, the bound on rounds, a handler
// missing, a handler that outlasts the deadline, two calls at once), the "Mcp-Param-*" headers
// of annotated tool arguments, tools with invalid annotations left out, and the retries of a
// header mismatch and of a version refused although listed.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mcp/client.hpp"

namespace orvane::mcp {
namespace {

using namespace std::chrono_literals;

// Answers "server/discover" as a 2026-07-28 server with tools, "tools/list" with `listing`,
// every other request through the script (an HTTP status and a body with "ID" for the request's
// id); keeps what it was sent.
class ModernServer {
 public:
  struct Seen {
    json message;
    httplib::Headers headers;
    std::string body;
  };
  using Script = std::function<std::pair<int, std::string>(const json& message, int nth)>;

  explicit ModernServer(Script script,
                        std::string listing = R"({"resultType":"complete","tools":[]})")
      : script_(std::move(script)), listing_(std::move(listing)) {
    server_.Post("/mcp", [this](const httplib::Request& request, httplib::Response& response) {
      const json message = json::parse(request.body, nullptr, false);
      int nth = 0;
      {
        std::lock_guard lock(mutex_);
        seen_.push_back({message, request.headers, request.body});
        nth = ++counts_[message.value("method", "")];
      }
      if (!message.contains("id")) {
        response.status = 202;
        return;
      }
      std::pair<int, std::string> answer;
      if (message.value("method", "") == "server/discover" && !discover_refusals_) {
        answer = {200, kDiscovered};
      } else if (message.value("method", "") == "server/discover") {
        --discover_refusals_;
        answer = {400, kRefused};
      } else if (message.value("method", "") == "tools/list" && !listing_.empty()) {
        answer = {200, R"({"jsonrpc":"2.0","id":ID,"result":)" + listing_ + "}"};
      } else {
        answer = script_(message, nth);
      }
      const auto at = answer.second.find("ID");
      if (at != std::string::npos) answer.second.replace(at, 2, message["id"].dump());
      response.status = answer.first;
      response.set_content(answer.second, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~ModernServer() {
    server_.stop();
    thread_.join();
  }
  void refuse_discover(int times) { discover_refusals_ = times; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }
  std::vector<Seen> seen(const std::string& method) {
    std::lock_guard lock(mutex_);
    std::vector<Seen> of;
    for (const Seen& one : seen_)
      if (one.message.value("method", "") == method) of.push_back(one);
    return of;
  }
  std::vector<std::string> methods() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> of;
    for (const Seen& one : seen_) of.push_back(one.message.value("method", ""));
    return of;
  }

  static constexpr const char* kDiscovered =
      R"({"jsonrpc":"2.0","id":ID,"result":{"resultType":"complete","supportedVersions":["2026-07-28"],"capabilities":{"tools":{}}}})";
  static constexpr const char* kRefused =
      R"({"jsonrpc":"2.0","id":ID,"error":{"code":-32022,"message":"Unsupported protocol version","data":{"supported":["2026-07-28"],"requested":"2026-07-28"}}})";

 private:
  Script script_;
  std::string listing_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Seen> seen_;
  std::map<std::string, int> counts_;
  std::atomic<int> discover_refusals_{0};
};

std::pair<int, std::string> result_of(const std::string& result) {
  return {200, R"({"jsonrpc":"2.0","id":ID,"result":)" + result + "}"};
}

const std::string kDone = R"({"resultType":"complete","content":[{"type":"text","text":"done"}]})";

const std::string kListing =
    R"({"resultType":"complete","tools":[)"
    R"({"name":"regional","inputSchema":{"type":"object","properties":{"region":{"type":"string","x-mcp-header":"Region"},"count":{"type":"integer","x-mcp-header":"Count"},"flag":{"type":"boolean","x-mcp-header":"Flag"},"note":{"type":"string"}}}},)"
    R"({"name":"bad","inputSchema":{"type":"object","properties":{"n":{"type":"number","x-mcp-header":"N"}}}},)"
    R"({"name":"plain","inputSchema":{"type":"object"}}]})";

MCPClientConfig modern_config(ClientHandlers handlers = {}) {
  MCPClientConfig config;
  config.protocol = ProtocolEra::Modern_2026_07_28;
  config.path_as_given = true;
  config.handlers = std::move(handlers);
  return config;
}

std::string header(const httplib::Headers& headers, const std::string& name) {
  const auto it = headers.find(name);
  return it == headers.end() ? std::string("(none)") : it->second;
}

// The retry carries the same params, the answers under their keys and the state as received,
// under a new id and the same headers; the handlers run on a thread of their own.
TEST(InputRequired, RetryIsTheRequestWithTheAnswersAndTheState) {
  const std::string state = "s\\u00e9 \\\"quoted\\\" \\n";  // JSON text of the state
  ModernServer server([&](const json&, int nth) {
    if (nth > 1) return result_of(kDone);
    return result_of(
        R"({"resultType":"input_required","requestState":")" + state +
        R"(","inputRequests":{"b-roots":{"method":"roots/list"},"a-form":{"method":"elicitation/create","params":{"message":"Sure?","requestedSchema":{"type":"object","properties":{"ok":{"type":"boolean"}}}}}}})");
  });
  std::atomic<std::thread::id> handler_thread;
  ClientHandlers handlers;
  handlers.elicitation = [&](const ElicitationRequest& request) {
    handler_thread = std::this_thread::get_id();
    EXPECT_EQ(request.message, "Sure?");
    return ElicitationResult{ElicitationResult::Action::Accept, json{{"ok", true}}};
  };
  handlers.roots = [] { return std::vector<Root>{{"file:///work", std::nullopt}}; };
  MCPClient client(server.url(), modern_config(handlers));
  EXPECT_EQ(client.call_tool("t", json{{"a", 1}})["content"][0]["text"], "done");
  EXPECT_NE(handler_thread.load(), std::this_thread::get_id());
  client.shutdown();

  const auto calls = server.seen("tools/call");
  ASSERT_EQ(calls.size(), 2u);
  json expected = calls[0].message;
  expected["id"] = calls[1].message["id"];
  expected["params"]["inputResponses"] = {
      {"a-form", {{"action", "accept"}, {"content", {{"ok", true}}}}},
      {"b-roots", {{"roots", {{{"uri", "file:///work"}}}}}}};
  expected["params"]["requestState"] = json::parse("\"" + state + "\"");
  EXPECT_NE(calls[1].message["id"], calls[0].message["id"]);
  EXPECT_EQ(calls[1].body, expected.dump());
  EXPECT_EQ(expected["params"]["requestState"], "s\xc3\xa9 \"quoted\" \n");
  for (const auto& call : calls) {
    EXPECT_EQ(header(call.headers, "Mcp-Method"), "tools/call");
    EXPECT_EQ(header(call.headers, "Mcp-Name"), "t");
  }
}

// What ends a call that asks for input: too many rounds, a request for a handler the client has
// not, and a handler that outlasts the call's deadline; the other requests never carry input.
TEST(InputRequired, BoundsAndMissingHandlers) {
  const std::string state_only = R"({"resultType":"input_required","requestState":"again"})";
  const std::string sampling =
      R"({"resultType":"input_required","inputRequests":{"s":{"method":"sampling/createMessage","params":{"messages":[],"maxTokens":5}}}})";
  const std::string form =
      R"({"resultType":"input_required","inputRequests":{"f":{"method":"elicitation/create","params":{"message":"m","requestedSchema":{"type":"object","properties":{}}}}}})";
  struct Case {
    const char* what;
    std::string answer;
    std::chrono::milliseconds deadline;
    const char* error;
    std::size_t calls;
  } cases[] = {
      {"at most ten rounds", state_only, 10s, "asked for input more than 10 times", 11},
      {"a handler not set", sampling, 10s, "which this client did not declare", 1},
      {"a handler that outlasts the deadline", form, 300ms, "MCP RPC deadline elapsed", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ModernServer server([&](const json&, int) { return result_of(c.answer); });
    ClientHandlers handlers;
    handlers.elicitation = [](const ElicitationRequest&) {
      std::this_thread::sleep_for(1500ms);
      return ElicitationResult{};
    };
    MCPClient client(server.url(), modern_config(handlers));
    CallOptions options;
    options.deadline = std::chrono::steady_clock::now() + c.deadline;
    const auto start = std::chrono::steady_clock::now();
    std::string failure;
    try {
      client.call_tool("t", json::object(), options);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1200ms);
    EXPECT_NE(failure.find(c.error), std::string::npos) << failure;
    EXPECT_EQ(server.seen("tools/call").size(), c.calls);
    client.shutdown();
  }
}

// A shutdown while calls wait for their handlers ends them all: the running handler is waited
// for, the queued ones are dropped.
TEST(InputRequired, ShutdownEndsCallsWaitingForHandlers) {
  ModernServer server([](const json&, int) {
    return result_of(
        R"({"resultType":"input_required","inputRequests":{"f":{"method":"elicitation/create","params":{"message":"m","requestedSchema":{"type":"object","properties":{}}}}}})");
  });
  std::atomic<int> asked{0};
  ClientHandlers handlers;
  handlers.elicitation = [&](const ElicitationRequest&) {
    ++asked;
    std::this_thread::sleep_for(400ms);
    return ElicitationResult{};
  };
  MCPClient client(server.url(), modern_config(handlers));
  client.initialize("tester");
  std::atomic<int> ended{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 2; ++i) {
    callers.emplace_back([&] {
      try {
        client.call_tool("t", json::object());
      } catch (const std::exception&) {
        ++ended;
      }
    });
  }
  while (asked.load() == 0) std::this_thread::sleep_for(5ms);
  const auto start = std::chrono::steady_clock::now();
  client.shutdown();
  for (auto& caller : callers) caller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(ended.load(), 2);
  EXPECT_EQ(asked.load(), 1);
}

// Two calls asking for input at once each get their own rounds: a state never crosses over.
TEST(InputRequired, ConcurrentCallsKeepTheirOwnRounds) {
  ModernServer server([](const json& message, int) {
    const std::string name = message["params"].value("name", "");
    const auto state = message["params"].find("requestState");
    if (state == message["params"].end()) {
      return result_of(R"({"resultType":"input_required","requestState":")" + name +
                       R"(-1","inputRequests":{"q":{"method":"roots/list"}}})");
    }
    const std::string text = *state == name + "-1" ? "own" : "crossed";
    return result_of(R"({"resultType":"complete","content":[{"type":"text","text":")" + text +
                     R"("}]})");
  });
  ClientHandlers handlers;
  handlers.roots = [] {
    std::this_thread::sleep_for(20ms);
    return std::vector<Root>{};
  };
  MCPClient client(server.url(), modern_config(handlers));
  client.initialize("tester");
  std::vector<std::string> texts(8);
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    callers.emplace_back([&, i] {
      texts[i] =
          client.call_tool("tool" + std::to_string(i % 2), json::object())["content"][0].value(
              "text", "");
    });
  }
  for (auto& caller : callers) caller.join();
  for (const std::string& text : texts) EXPECT_EQ(text, "own");
  EXPECT_EQ(server.seen("tools/call").size(), 16u);
  client.shutdown();
}

// A call of an annotated tool lists the tools first and carries each annotated argument that
// is present and not null; a tool with an invalid annotation is left out, and said so once.
// A read that took a round of input is never served again from the cache, however long its
// result says it stays fresh; a read answered at once is.
TEST(InputRequired, AResultAfterInputIsNotCached) {
  ModernServer server([](const json& message, int nth) {
    const std::string read =
        R"({"resultType":"complete","ttlMs":60000,"contents":[{"uri":"mem://x","text":"x"}]})";
    if (message["params"]["uri"] == "mem://plain") return result_of(read);
    if (message["params"].contains("requestState")) return result_of(read);
    (void)nth;
    return result_of(R"({"resultType":"input_required","requestState":"r"})");
  });
  MCPClient client(server.url(), modern_config());
  for (int i = 0; i < 2; ++i) {
    client.read_resource("mem://asks");
    client.read_resource("mem://plain");
  }
  client.shutdown();
  int asks = 0;
  int plain = 0;
  for (const auto& read : server.seen("resources/read"))
    ++(read.message["params"]["uri"] == "mem://plain" ? plain : asks);
  EXPECT_EQ(asks, 4);  // two rounds for each read
  EXPECT_EQ(plain, 1);
}

TEST(ParamHeaders, StampedFromTheListingAndInvalidToolsLeftOut) {
  ModernServer server([](const json&, int) { return result_of(kDone); }, kListing);
  std::mutex mutex;
  std::vector<std::string> notices;
  ClientHandlers handlers;
  handlers.on_log = [&](const LogMessage& log) {
    std::lock_guard lock(mutex);
    notices.push_back(log.level + ": " + log.data.get<std::string>());
  };
  MCPClient client(server.url(), modern_config(handlers));
  client.call_tool("regional",
                   json{{"region", "eu-west"}, {"count", 3}, {"flag", nullptr}, {"note", "n"}});
  client.call_tool("regional", json{{"region", "Zürich "}, {"flag", false}});
  client.call_tool("plain", json::object());
  std::vector<std::string> names;
  for (const ToolDefinition& tool : client.get_tool_definitions()) names.push_back(tool.name);
  EXPECT_EQ(names, (std::vector<std::string>{"regional", "plain"}));
  client.shutdown();

  EXPECT_EQ(server.methods(),
            (std::vector<std::string>{"server/discover", "tools/list", "tools/call", "tools/call",
                                      "tools/call", "tools/list"}));
  const auto calls = server.seen("tools/call");
  ASSERT_EQ(calls.size(), 3u);
  const auto params = [](const httplib::Headers& headers) {
    std::vector<std::string> of;
    for (const auto& [name, value] : headers)
      if (name.rfind("Mcp-Param-", 0) == 0) of.push_back(name + ": " + value);
    return of;
  };
  EXPECT_EQ(params(calls[0].headers),
            (std::vector<std::string>{"Mcp-Param-Count: 3", "Mcp-Param-Region: eu-west"}));
  EXPECT_EQ(params(calls[1].headers),
            (std::vector<std::string>{"Mcp-Param-Flag: false",
                                      "Mcp-Param-Region: =?base64?WsO8cmljaCA=?="}));
  EXPECT_TRUE(params(calls[2].headers).empty());
  for (int i = 0; i < 50 && notices.empty(); ++i) std::this_thread::sleep_for(10ms);
  std::lock_guard lock(mutex);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].rfind("warning: MCP tool \"bad\" left out of the tool list", 0), 0u)
      << notices[0];
}

// A header mismatch lists the tools again and sends the call once more; a second one stands.
TEST(ParamHeaders, MismatchListsAgainAndRetriesOnce) {
  const std::pair<int, std::string> mismatch = {
      400,
      R"({"jsonrpc":"2.0","id":ID,"error":{"code":-32020,"message":"Header mismatch","data":{"header":"Mcp-Param-Region"}}})"};
  for (const int mismatches : {1, 2}) {
    SCOPED_TRACE(mismatches);
    ModernServer server(
        [&](const json&, int nth) { return nth <= mismatches ? mismatch : result_of(kDone); },
        kListing);
    MCPClient client(server.url(), modern_config());
    std::string failure;
    try {
      client.call_tool("regional", json{{"region", "eu"}});
    } catch (const MCPError& e) {
      failure = e.what();
      EXPECT_EQ(e.kind(), MCPErrorKind::HeaderMismatch);
    }
    client.shutdown();
    EXPECT_EQ(server.methods(),
              (std::vector<std::string>{"server/discover", "tools/list", "tools/call", "tools/list",
                                        "tools/call"}));
    EXPECT_EQ(failure.empty(), mismatches == 1) << failure;
  }
}

// Pinned to 2026-07-28, a refusal (-32022) that lists 2026-07-28 is asked once more, for the
// discovery and for a request; a second refusal stands.
TEST(UnsupportedVersion, RefusedAlthoughListedIsAskedOnceMore) {
  const std::pair<int, std::string> refused = {400, ModernServer::kRefused};
  for (const int refusals : {1, 2}) {
    SCOPED_TRACE(refusals);
    ModernServer server(
        [&](const json&, int nth) {
          return nth <= refusals ? refused : result_of(R"({"resultType":"complete","tools":[]})");
        },
        "");
    server.refuse_discover(refusals);
    MCPClient client(server.url(), modern_config());
    std::string failure;
    try {
      client.initialize("tester");
    } catch (const MCPError& e) {
      failure = e.what();
    }
    EXPECT_EQ(failure.empty(), refusals == 1) << failure;
    if (refusals == 1) {
      EXPECT_NO_THROW(client.list_tools());
      const auto listings = server.seen("tools/list");
      ASSERT_EQ(listings.size(), 2u);
      EXPECT_NE(listings[0].message["id"], listings[1].message["id"]);
      EXPECT_EQ(listings[0].message["params"], listings[1].message["params"]);
    }
    EXPECT_EQ(server.seen("server/discover").size(), 2u);
    client.shutdown();
  }
}

}  // namespace
}  // namespace orvane::mcp
