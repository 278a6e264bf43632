// The bundled example server's HTTP mode, request by request, against the
// streamable-HTTP rules it follows: JSON responses, a session from initialize,
// 202 for notifications, 404 and 405 off the one endpoint.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "tests/support/child_process.hpp"
#include "tests/support/http_post.hpp"

namespace orvane::test {
namespace {

using nlohmann::json;

// Used by the fixture to open its session and by the first test to open another. The literals join
// into one JSON text, so the comma that ends the first one is needed.
const std::string initialize_body =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
    R"("capabilities":{},"clientInfo":{"name":"orvane","version":"0.1.0"}}})";

// Whether every member that `expected` names is in `actual` with the same value.
bool has_members(const json& actual, const json& expected) {
  // Scalars must be equal, arrays must match in length and order, and objects may hold extra
  // members. The rule applies again at each level, so an array element that is an object may also
  // carry more than was asked for.
  if (!expected.is_object()) {
    if (!expected.is_array()) return actual == expected;
    if (!actual.is_array() || actual.size() != expected.size()) return false;
    for (std::size_t i = 0; i < expected.size(); ++i)
      if (!has_members(actual[i], expected[i])) return false;
    return true;
  }
  // This makes an expected {} match any object, but not null or a scalar.
  if (!actual.is_object()) return false;
  // contains() has to come first, because operator[] on a const object requires the key to exist.
  for (const auto& [key, value] : expected.items())
    if (!actual.contains(key) || !has_members(actual[key], value)) return false;
  return true;
}

// GoogleTest builds a new fixture for each test, so each one gets its own server process and
// session. Port 0 lets the system pick a free port, and the tests take the real one from
// server_.url().
class ExampleServerHttp : public ::testing::Test {
 protected:
  ExampleServerHttp()
      : server_({ORVANE_EXAMPLE_SERVER, "--http", "127.0.0.1:0"}),
        session_(mcp_post(server_.url(), initialize_body).header("Mcp-Session-Id")) {}

  // Must stay declared before session_: members are initialised in declaration order, and session_
  // is obtained by posting to this server.
  ListeningServer server_;
  std::string session_;
};

TEST_F(ExampleServerHttp, InitializeOpensASessionWithAJsonResponse) {
  EXPECT_EQ(server_.url().rfind("http://127.0.0.1:", 0), 0u) << server_.url();
  const HttpReply reply = mcp_post(server_.url(), initialize_body);
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Type"), "application/json");
  EXPECT_EQ(json::parse(reply.body)["result"]["protocolVersion"], "2025-11-25");
  EXPECT_FALSE(reply.header("Mcp-Session-Id").empty());
  // The fixture has already opened a session on the same server, so this second initialize must
  // yield a different id.
  EXPECT_NE(reply.header("Mcp-Session-Id"), session_);
}

TEST_F(ExampleServerHttp, AnswersEachKindOfPost) {
  struct Case {
    const char* what;
    std::string body;
    bool with_session;
    long status;
    json expected;  // members of the response body; null for an empty body
  };
  // A list of key and value pairs becomes a JSON object, and the extra braces around the echo
  // row's content make it an array of one object, so exactly one content item is accepted. An
  // unknown method is answered with status 200 and the error in the body, while a missing session
  // or an unreadable body gives 400.
  const std::vector<Case> cases = {
      {"notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", true, 202,
       nullptr},
      {"tool call with structured content",
       R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"add","arguments":{"a":2,"b":3}}})",
       true,
       200,
       {{"id", 7}, {"result", {{"structuredContent", {{"sum", 5}}}}}}},
      {"echo",
       R"({"jsonrpc":"2.0","id":"x","method":"tools/call","params":{"name":"echo","arguments":{"text":"hi"}}})",
       true,
       200,
       {{"id", "x"}, {"result", {{"content", {{{"type", "text"}, {"text", "hi"}}}}}}}},
      {"unknown method",
       R"({"jsonrpc":"2.0","id":8,"method":"nope"})",
       true,
       200,
       {{"id", 8}, {"error", {{"code", -32601}}}}},
      {"request without a session",
       R"({"jsonrpc":"2.0","id":9,"method":"tools/list"})",
       false,
       400,
       {{"error", {{"code", -32000}}}}},
      {"body that is not JSON", R"({"jsonrpc":)", true, 400, {{"error", {{"code", -32700}}}}},
      {"JSON that is not an object", "[1]", true, 400, {{"error", {{"code", -32600}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const HttpReply reply = mcp_post(server_.url(), c.body, c.with_session ? session_ : "");
    EXPECT_EQ(reply.status, c.status);
    // The notification row ends here, since parsing its empty body would throw.
    if (c.expected.is_null()) {
      EXPECT_TRUE(reply.body.empty()) << reply.body;
      continue;
    }
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    const json body = json::parse(reply.body);
    EXPECT_TRUE(has_members(body, c.expected)) << reply.body;
  }
}

// The text and structured sum are compared as written: 5 and 5.0 are equal
// JSON values, but not the same answer.
TEST_F(ExampleServerHttp, AddKeepsIntegersIntegers) {
  // The rows cover both number kinds. A missing "b" counts as zero, so 4 gives "4". 2.5 + 0.5
  // stays "3.0", not "3". 9223372036854775807 + 1 does not fit a signed 64-bit integer, so the sum
  // is expected as a floating-point value and not as a wrapped negative one.
  const struct {
    const char* arguments;
    const char* sum;
  } cases[] = {
      {R"({"a":2,"b":3})", "5"},
      {R"({"a":-7,"b":2})", "-5"},
      {R"({"a":4})", "4"},
      {R"({"a":2.5,"b":0.5})", "3.0"},
      {R"({"a":2,"b":0.5})", "2.5"},
      {R"({"a":9223372036854775807,"b":1})", "9.223372036854776e+18"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    // The arguments are spliced in as text, so the server receives each number spelled just as in
    // the table.
    const std::string body =
        R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"add","arguments":)" +
        std::string(c.arguments) + "}}";
    const HttpReply reply = mcp_post(server_.url(), body, session_);
    ASSERT_EQ(reply.status, 200);
    const json result = json::parse(reply.body)["result"];
    EXPECT_EQ(result["content"][0]["text"], c.sum);
    // Comparing the dumped object keeps 5 and 5.0 apart, and also fails if there is any member
    // besides "sum".
    EXPECT_EQ(result["structuredContent"].dump(), std::string(R"({"sum":)") + c.sum + "}");
  }
}

TEST_F(ExampleServerHttp, RejectsUnknownSessionsOtherPathsAndMethods) {
  const std::string tools_list = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";
  // An unknown session id gives 404, unlike the missing one in the table above, which gives 400.
  EXPECT_EQ(mcp_post(server_.url(), tools_list, "not-a-session").status, 404);
  // Cuts the four-character endpoint path off the end, leaving scheme, host and port. An endpoint
  // path of another length would need another number here.
  const std::string base = server_.url().substr(0, server_.url().size() - 4);
  // The session is valid in the requests from here on, so only the path, and below only the
  // method, can be the cause of the refusal.
  EXPECT_EQ(mcp_post(base + "/other", tools_list, session_).status, 404);
  EXPECT_EQ(mcp_post(base + "/", tools_list, session_).status, 404);
  for (const char* method : {"GET", "DELETE"}) {
    const HttpReply reply = http_request(method, server_.url(), {"Mcp-Session-Id: " + session_});
    EXPECT_EQ(reply.status, 405) << method;
    EXPECT_EQ(reply.header("Allow"), "POST");
  }
}

TEST(ExampleServerHttpLifetime, ExitsWithStatusZeroOnSigterm) {
  ChildProcess child({ORVANE_EXAMPLE_SERVER, "--http", "127.0.0.1:0"});
  // Waiting for this line means the signal is sent to a server that is already listening, not to
  // one still starting.
  ASSERT_EQ(child.read_line(std::chrono::seconds(15)).rfind("listening http://127.0.0.1:", 0), 0u);
  const pid_t pid = child.pid();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  const auto status = child.wait_for_exit(std::chrono::seconds(5));
  // An empty status means the child did not exit within the five seconds; the check below
  // dereferences it, so the test has to stop here.
  ASSERT_TRUE(status.has_value());
  // A process killed by the signal itself fails WIFEXITED, so the server has to handle SIGTERM and
  // exit normally. WEXITSTATUS has meaning only after that first test.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

}  // namespace
}  // namespace orvane::test
