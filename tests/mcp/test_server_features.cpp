// Resources, prompts, completion and tasks (mcp/features/server_features.cpp) through
// the public client, against a loopback HTTP server that answers with exact
// bytes: the params each operation sends, what each result reads as, results
// that break the protocol, paging, bounded blobs, and task waits that end at
// the deadline, fail or are cancelled. The in-process fake server covers
// what would take too many round trips over HTTP.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "interfaces/cancel_token.hpp"
#include "interfaces/run_sync.hpp"
#include "mcp/features/completion.hpp"
#include "mcp/features/prompts.hpp"
#include "mcp/features/resources.hpp"
#include "mcp/features/tasks.hpp"
#include "mcp/features/tools.hpp"
#include "mcp/features/utilities.hpp"
#include "mcp/mcp_client.hpp"
#include "mcp/mcp_tool.hpp"
#include "operations_fixture.hpp"
#include "tests/mcp/http/hostile_server.hpp"
#include "tests/support/failure_of.hpp"
#include "tests/support/session_layout.hpp"

namespace orvane::mcp {
namespace {

using namespace std::chrono_literals;
using orvane::test::failure_of;
using orvane::test::HostileServer;
using Request = HostileServer::Request;
using Reply = HostileServer::Reply;
using Clock = std::chrono::steady_clock;

// Encodes bytes as padded standard base64, so tests can build blobs from known bytes and from
// chosen sizes. Three bytes make a 24-bit number, read off as four 6-bit indexes into the
// alphabet; a tail of one or two bytes is filled up with "=". "foo" gives "Zm9v", "fo" gives
// "Zm8=" and "f" gives "Zg==".
std::string base64(const std::string& bytes) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size because the size is unsigned: size - 2 would wrap for an input shorter
  // than two bytes. The loop leaves zero, one or two bytes for the branches below.
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts matter where char is signed: a byte such as 0xff would otherwise widen to a
    // negative number and set bits belonging to its neighbours.
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += alphabet[(v >> shift) & 63];
  }
  if (bytes.size() - i == 1) {
    // One byte left, eight bits spread over two characters. For "f" (0x66) v is 0x660000: v >> 18
    // is 25, "Z", and (v >> 12) & 63 is 32, "g". The top index needs no mask since v has at most
    // 24 bits.
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += {alphabet[v >> 18], alphabet[(v >> 12) & 63], '=', '='};
  } else if (bytes.size() - i == 2) {
    // Two bytes left, sixteen bits spread over three characters. "fo" gives 0x666f00 and the
    // indexes 25, 38 and 60, which are "Z", "m" and "8".
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += {alphabet[v >> 18], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], '='};
  }
  return out;
}

// A task object as the server sends it, with the fixed id T1 and a null ttl. The poll interval is
// raw json and not a number, so that a test can also pass a value the client must reject, such as
// 1e300.
json task_json(const std::string& status, json poll_interval = 20) {
  json task = {{"taskId", "T1"},
               {"status", status},
               {"createdAt", "2025-11-25T10:30:00Z"},
               {"lastUpdatedAt", "2025-11-25T10:40:00Z"},
               {"ttl", nullptr}};
  // A null argument leaves the member out altogether, which is how ResultsAsRead gets a task
  // without a poll interval.
  if (!poll_interval.is_null()) task["pollInterval"] = poll_interval;
  return task;
}

// The innermost pair of braces is the text block and the pair around it makes the array, so
// "content" holds one element.
json text_result(const std::string& text) {
  return {{"content", {{{"type", "text"}, {"text", text}}}}};
}

// A valid result for each method, for tests that look only at the request.
json canned_result(const std::string& method) {
  // "tools/call" is answered with a task here, not with content, because the cases that use this
  // table reach that method through call_tool_task alone.
  static const std::map<std::string, json> results = {
      {"resources/list", {{"resources", json::array()}}},
      {"resources/templates/list", {{"resourceTemplates", json::array()}}},
      {"resources/read", {{"contents", json::array()}}},
      {"resources/subscribe", json::object()},
      {"resources/unsubscribe", json::object()},
      {"prompts/list", {{"prompts", json::array()}}},
      {"prompts/get", {{"messages", json::array()}}},
      {"completion/complete", {{"completion", {{"values", json::array()}}}}},
      {"tools/call", {{"task", task_json("working")}}},
      {"tasks/get", task_json("working")},
      {"tasks/cancel", task_json("cancelled")},
      {"tasks/list", {{"tasks", json::array()}}},
  };
  // at() throws for a method that has no entry, so a new case in ParamsAsSent that uses another
  // method needs a line in the table above.
  return results.at(method);
}

// The server of these tests: "initialize" declares task-augmented tool
// calls (unless `tasks` is false), notifications get 202, and every other
// request is answered by `answer`: a result, or the whole reply.
struct Peer {
  using Answer = std::function<Reply(const Request&)>;

  // For tests that care about the result value alone: wraps it into a full reply to the request
  // and hands over to the other constructor. The callable is captured by copy because the server
  // goes on calling it after this constructor's parameter is gone.
  explicit Peer(std::function<json(const Request&)> result, bool tasks = true)
      : Peer(Answer(
                 [result](const Request& r) { return Reply{HostileServer::result(r, result(r))}; }),
             tasks) {}

  // Takes whole replies, which TaskPeer needs in order to send JSON-RPC errors. The handshake and
  // notifications are dealt with before `answer` is asked, so an `answer` never has to recognise
  // them.
  Peer(Answer answer, bool tasks)
      : server([answer, tasks](const Request& request) {
          if (request.method() == "initialize") {
            json capabilities = {{"resources", {{"subscribe", true}}}, {"prompts", json::object()}};
            // Without this entry the client refuses task calls itself, which
            // TaskCallsNeedTheServersTaskCapability relies on.
            if (tasks)
              capabilities["tasks"] = {{"requests", {{"tools", {{"call", json::object()}}}}}};
            const json value = {{"protocolVersion", "2025-11-25"},
                                {"capabilities", capabilities},
                                {"serverInfo", {{"name", "exact"}, {"version", "1"}}}};
            // The extra argument is a raw header line, so it has to bring its own CRLF.
            return Reply{HostileServer::result(request, value, "Mcp-Session-Id: s-1\r\n")};
          }
          if (request.is_notification()) return Reply{HostileServer::accepted()};
          return answer(request);
        }),
        client(server.url("/mcp"), orvane::test::in_session_layout(MCPClientConfig{})) {}

  // Requests after the handshake, in order.
  std::vector<Request> requests() const {
    // Leaves out the handshake and notifications, so counts and sequences in the tests cover
    // operations alone and do not depend on when the client happens to connect.
    std::vector<Request> out;
    for (const Request& r : server.requests()) {
      if (r.method() != "initialize" && !r.is_notification()) out.push_back(r);
    }
    return out;
  }
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const Request& r : requests()) out.push_back(r.method());
    return out;
  }

  // Order matters: the client's initialiser needs the server's URL, so the server must be declared
  // first. Members are destroyed in reverse, so the client also goes away while the server still
  // exists.
  HostileServer server;
  MCPClient client;
};

// A JSON-RPC error travels in an ordinary HTTP 200 reply, so the client meets it as an answer to
// its request and not as an HTTP failure. The id is copied from the request so that the two match
// up.
Reply error_reply(const Request& request, int code, const std::string& message) {
  const json answer = {{"jsonrpc", "2.0"},
                       {"id", request.message["id"]},
                       {"error", {{"code", code}, {"message", message}}}};
  return Reply{orvane::test::http_reply(200, "application/json", answer.dump())};
}

// Runs each operation once and compares the whole params object with the expected one, so a
// superfluous member fails the test just as a missing one does.
TEST(ServerFeatures, ParamsAsSent) {
  struct Case {
    const char* what;
    std::function<void(MCPClient&)> call;
    const char* method;
    json params;
  };
  // Several cases come in pairs that pin the difference between absent and empty. No cursor sends
  // no member, while an empty cursor is sent as "". A prompt without arguments has no "arguments"
  // member.
  const std::vector<Case> cases = {
      {"resources, no cursor", [](MCPClient& c) { c.list_resources(); }, "resources/list",
       json::object()},
      {"resources, empty cursor",
       [](MCPClient& c) { c.list_resources(std::string()); },
       "resources/list",
       {{"cursor", ""}}},
      {"templates",
       [](MCPClient& c) { c.list_resource_templates(std::string("A")); },
       "resources/templates/list",
       {{"cursor", "A"}}},
      {"read",
       [](MCPClient& c) { c.read_resource("file:///a b"); },
       "resources/read",
       {{"uri", "file:///a b"}}},
      {"subscribe",
       [](MCPClient& c) { c.subscribe_resource("demo://x"); },
       "resources/subscribe",
       {{"uri", "demo://x"}}},
      {"unsubscribe",
       [](MCPClient& c) { c.unsubscribe_resource("demo://x"); },
       "resources/unsubscribe",
       {{"uri", "demo://x"}}},
      {"prompts", [](MCPClient& c) { c.list_prompts(); }, "prompts/list", json::object()},
      {"prompt without arguments",
       [](MCPClient& c) { c.get_prompt("p"); },
       "prompts/get",
       {{"name", "p"}}},
      {"prompt with arguments",
       [](MCPClient& c) {
         // Compare with the case above: "arguments" appears in the request once there is something
         // to put in it.
         c.get_prompt("p", {{"city", "Oslo"}});
       },
       "prompts/get",
       {{"name", "p"}, {"arguments", {{"city", "Oslo"}}}}},
      {"complete a prompt argument",
       [](MCPClient& c) { c.complete(CompletionReference::prompt("p"), "city", "Os"); },
       "completion/complete",
       {{"ref", {{"type", "ref/prompt"}, {"name", "p"}}},
        {"argument", {{"name", "city"}, {"value", "Os"}}}}},
      {"complete a template variable, with context",
       [](MCPClient& c) {
         // The variable "a" is already resolved and goes into "context", while "b" is the one
         // being completed. Its empty value is still sent, since nothing typed yet is a valid
         // start for a completion.
         c.complete(CompletionReference::resource_template("demo://{a}/{b}"), "b", "",
                    {{"a", "1"}});
       },
       "completion/complete",
       {{"ref", {{"type", "ref/resource"}, {"uri", "demo://{a}/{b}"}}},
        {"argument", {{"name", "b"}, {"value", ""}}},
        {"context", {{"arguments", {{"a", "1"}}}}}}},
      {"task call with ttl",
       [](MCPClient& c) {
         // The ttl is placed inside "task". In the next case "task" is an empty object but still
         // present, because its presence is what turns a plain tools/call into a task-augmented
         // one.
         c.call_tool_task("t", json{{"x", 1}}, 5000);
       },
       "tools/call",
       {{"name", "t"}, {"arguments", {{"x", 1}}}, {"task", {{"ttl", 5000}}}}},
      {"task call without ttl",
       [](MCPClient& c) { c.call_tool_task("t", json::object()); },
       "tools/call",
       {{"name", "t"}, {"arguments", json::object()}, {"task", json::object()}}},
      {"get task", [](MCPClient& c) { c.get_task("T1"); }, "tasks/get", {{"taskId", "T1"}}},
      {"cancel task",
       [](MCPClient& c) { c.cancel_task("T1"); },
       "tasks/cancel",
       {{"taskId", "T1"}}},
      {"list tasks",
       [](MCPClient& c) { c.list_tasks(std::string("c2")); },
       "tasks/list",
       {{"cursor", "c2"}}},
  };
  // One peer serves all the cases, so the handshake happens once and the request log keeps growing
  // from case to case.
  Peer peer([](const Request& r) { return canned_result(r.method()); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The log is shared, so the count is taken before the call. Exactly one more afterwards shows
    // that the operation sent a single request, and makes back() the one to inspect.
    const std::size_t before = peer.requests().size();
    c.call(peer.client);
    const auto requests = peer.requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().method(), c.method);
    EXPECT_EQ(requests.back().message["params"], c.params);
  }
}

TEST(ServerFeatures, ResultsAsRead) {
  // The explicit length is needed because the data starts with a zero byte, where a plain C string
  // would end. Ten bytes are three full groups and one byte over, so the encoded blob also
  // exercises "==" padding.
  const std::string bytes("\x00\xff\x10 binary\n", 10);
  Peer peer([&](const Request& r) -> json {
    const std::string method = r.method();
    if (method == "resources/list") {
      return json::parse(R"({"resources": [{"uri": "demo://a", "name": "a", "title": "A",
          "mimeType": "text/plain", "size": 12, "annotations": {"priority": 1}}],
          "nextCursor": "n"})");
    }
    if (method == "resources/templates/list") {
      return json::parse(R"({"resourceTemplates": [{"uriTemplate": "demo://t/{id}", "name": "t",
          "mimeType": "application/octet-stream"}]})");
    }
    if (method == "resources/read") {
      return {{"contents",
               {{{"uri", "demo://a"}, {"mimeType", "text/plain"}, {"text", "hello"}},
                {{"uri", "demo://b"}, {"blob", base64(bytes)}}}}};
    }
    if (method == "prompts/list") {
      return json::parse(R"({"prompts": [{"name": "p", "description": "d",
          "arguments": [{"name": "city", "required": true}, {"name": "state"}]}]})");
    }
    if (method == "prompts/get") {
      return json::parse(R"({"description": "weather", "messages": [
          {"role": "user", "content": {"type": "text", "text": "hi"}},
          {"role": "assistant", "content": {"type": "resource",
              "resource": {"uri": "demo://e", "blob": "AAE="}}}]})");
    }
    if (method == "completion/complete") {
      return json::parse(R"({"completion": {"values": ["Oslo", "Osaka"], "total": 9,
          "hasMore": true}})");
    }
    // Reached by tasks/get, the one operation below without a branch of its own. The null leaves
    // out pollInterval, while ttl is present and null; both must read as no value.
    return task_json("completed", nullptr);
  });
  MCPClient& client = peer.client;

  const ListResourcesPage resources = client.list_resources();
  ASSERT_EQ(resources.resources.size(), 1u);
  EXPECT_EQ(resources.resources[0].uri, "demo://a");
  EXPECT_EQ(resources.resources[0].title, "A");
  EXPECT_EQ(resources.resources[0].mime_type, "text/plain");
  EXPECT_EQ(resources.resources[0].size, 12);
  EXPECT_EQ(resources.resources[0].annotations["priority"], 1);
  EXPECT_EQ(resources.next_cursor, "n");

  const auto templates = client.list_resource_templates();
  ASSERT_EQ(templates.resource_templates.size(), 1u);
  EXPECT_EQ(templates.resource_templates[0].uri_template, "demo://t/{id}");
  // A missing nextCursor reads as an empty optional, which marks the last page; an empty string
  // would be a real cursor.
  EXPECT_FALSE(templates.next_cursor);

  // Text and blob contents share the `text` field: for a blob it holds the decoded bytes and
  // is_blob is set. A missing mimeType reads as an empty string and not as an error.
  const ReadResourceResult read = client.read_resource("demo://a");
  ASSERT_EQ(read.contents.size(), 2u);
  EXPECT_FALSE(read.contents[0].is_blob);
  EXPECT_EQ(read.contents[0].text, "hello");
  EXPECT_EQ(read.contents[0].mime_type, "text/plain");
  EXPECT_TRUE(read.contents[1].is_blob);
  EXPECT_EQ(read.contents[1].text, bytes);
  EXPECT_EQ(read.contents[1].mime_type, "");

  // The server's page has no nextCursor, so gathering all prompts ends after one page. The second
  // argument has no "required" member and must read as false.
  const auto prompts = client.list_all_prompts();
  ASSERT_EQ(prompts.size(), 1u);
  ASSERT_EQ(prompts[0].arguments.size(), 2u);
  EXPECT_TRUE(prompts[0].arguments[0].required);
  EXPECT_FALSE(prompts[0].arguments[1].required);

  const GetPromptResult prompt = client.get_prompt("p", {{"city", "Oslo"}});
  EXPECT_EQ(prompt.description, "weather");
  ASSERT_EQ(prompt.messages.size(), 2u);
  EXPECT_EQ(prompt.messages[0].role, "user");
  EXPECT_EQ(prompt.messages[0].content.kind, ContentKind::Text);
  EXPECT_EQ(prompt.messages[0].content.text, "hi");
  EXPECT_EQ(prompt.messages[1].content.kind, ContentKind::EmbeddedResource);
  // The embedded blob is decoded like a resource's own: "AAE=" holds the two bytes 0x00 and 0x01,
  // hence the explicit length here too.
  EXPECT_EQ(prompt.messages[1].content.resource->text, std::string("\x00\x01", 2));

  const CompleteResult completion = client.complete(CompletionReference::prompt("p"), "city", "O");
  EXPECT_EQ(completion.values, (std::vector<std::string>{"Oslo", "Osaka"}));
  EXPECT_EQ(completion.total, 9);
  EXPECT_TRUE(completion.has_more);

  const Task task = client.get_task("T1");
  EXPECT_EQ(task.task_id, "T1");
  EXPECT_EQ(task.status, TaskStatus::Completed);
  EXPECT_FALSE(task.ttl_ms);
  EXPECT_FALSE(task.poll_interval_ms);
  EXPECT_EQ(task.created_at, "2025-11-25T10:30:00Z");
}

// A result that breaks the protocol fails that call only, as Protocol.
TEST(ServerFeatures, MalformedResultsAreProtocolErrors) {
  struct Case {
    const char* what;
    std::function<void(MCPClient&)> call;
    json result;
    const char* message;
  };
  const auto list = [](MCPClient& c) { c.list_resources(); };
  const auto read = [](MCPClient& c) { c.read_resource("demo://a"); };
  const auto prompt = [](MCPClient& c) { c.get_prompt("p"); };
  const auto complete = [](MCPClient& c) { c.complete(CompletionReference::prompt("p"), "a", ""); };
  const auto task = [](MCPClient& c) { c.get_task("T1"); };
  // Every result is wrong in one place and the expected message names that place. "abcde" has an
  // impossible length because one character beyond a group of four carries 6 bits, less than a
  // byte. The 101 values are one more than allowed, and 1e300 is a valid JSON number but out of
  // range, which is reported with the same text as a value that is no number.
  const std::vector<Case> cases = {
      {"resources not an array",
       list,
       {{"resources", json::object()}},
       "member \"resources\" must be an array"},
      {"resource without uri",
       list,
       {{"resources", {{{"name", "a"}}}}},
       "member \"uri\" must be a string"},
      {"cursor not a string",
       list,
       {{"resources", json::array()}, {"nextCursor", 3}},
       "member \"nextCursor\" must be a string"},
      {"contents neither text nor blob",
       read,
       {{"contents", {{{"uri", "demo://a"}}}}},
       "member \"text\" must be a string"},
      {"blob not base64",
       read,
       {{"contents", {{{"uri", "demo://a"}, {"blob", "a*=="}}}}},
       "invalid base64 character"},
      {"blob of impossible length",
       read,
       {{"contents", {{{"uri", "demo://a"}, {"blob", "abcde"}}}}},
       "invalid base64 length"},
      {"message without role",
       prompt,
       {{"messages", {{{"content", {{"type", "text"}, {"text", "x"}}}}}}},
       "member \"role\" must be a string"},
      {"image without mimeType",
       prompt,
       {{"messages", {{{"role", "user"}, {"content", {{"type", "image"}, {"data", "AA=="}}}}}}},
       "member \"mimeType\" must be a string"},
      {"101 completion values",
       complete,
       {{"completion", {{"values", std::vector<std::string>(101, "v")}}}},
       "more than 100 completion values"},
      {"unknown task status", task, task_json("paused"), "member \"status\" is not a task status"},
      {"poll interval out of range", task, task_json("working", 1e300),
       "member \"pollInterval\" must be a number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The same bad result would answer any operation, but the handshake never gets here. A peer
    // per case keeps one case's failure from affecting the next.
    Peer peer([&](const Request&) { return c.result; });
    try {
      c.call(peer.client);
      ADD_FAILURE() << "no exception";
    } catch (const MCPTransportError& e) {
      EXPECT_EQ(e.failure(), MCPFailure::Protocol);
      // The complete text is compared, including the prefix shared by all these failures. Other
      // exception types are not caught here, so they fail the test as well.
      EXPECT_EQ(e.what(), std::string("MCP invalid result: ") + c.message);
    }
  }
}

TEST(ServerFeatures, PagingFollowsCursorsAndStopsOnARepeat) {
  struct Case {
    const char* what;
    std::map<std::string, std::optional<std::string>> next;  // cursor sent -> nextCursor
    std::size_t requests;
    std::string failure;  // empty when every page is gathered
  };
  // In the first case the requests carry no cursor, then A, then B, and B's page has no
  // nextCursor: three requests. In the other two the second reply repeats the cursor just sent, so
  // following it would loop for ever; the listing must fail after two requests.
  const std::vector<Case> cases = {
      {"A, B, end", {{"<none>", "A"}, {"A", "B"}, {"B", std::nullopt}}, 3, ""},
      {"empty cursor twice",
       {{"<none>", ""}, {"", ""}},
       2,
       "returned the same nextCursor repeatedly"},
      {"same cursor back",
       {{"<none>", "A"}, {"A", "A"}},
       2,
       "returned the same nextCursor repeatedly"},
  };
  struct Listing {
    const char* method;
    const char* member;
    std::function<std::size_t(MCPClient&)> all;
  };
  const std::vector<Listing> listings = {
      {"resources/list", "resources", [](MCPClient& c) { return c.list_all_resources().size(); }},
      {"resources/templates/list", "resourceTemplates",
       [](MCPClient& c) { return c.list_all_resource_templates().size(); }},
      {"prompts/list", "prompts", [](MCPClient& c) { return c.list_all_prompts().size(); }},
  };
  // The three listings are held to the same paging rules, so each one goes through every script.
  for (const Listing& listing : listings) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(listing.method) + ": " + c.what);
      Peer peer([&](const Request& r) {
        const std::string cursor = r.message["params"].value("cursor", std::string("<none>"));
        // `member` is a C string, so the std::string makes this compare characters and not
        // pointers. Templates need "uriTemplate"; the other shape serves both resources and
        // prompts.
        json item = listing.member == std::string("resourceTemplates")
                        ? json{{"uriTemplate", "demo://" + cursor}, {"name", cursor}}
                        : json{{"uri", "demo://" + cursor}, {"name", cursor}};
        json page = {{listing.member, {item}}};
        // at() throws for a cursor that the script does not list, so a client that made up a
        // cursor would not get a page.
        if (auto next = c.next.at(cursor)) page["nextCursor"] = *next;
        return page;
      });
      // The count of 3 is one item from each of three pages. It is checked just where the listing
      // succeeds, because in the repeat cases the call throws before there is anything to compare.
      const std::string failure = failure_of([&] { EXPECT_EQ(listing.all(peer.client), 3u); });
      if (c.failure.empty()) {
        EXPECT_EQ(failure, "<no exception>");
      } else {
        EXPECT_EQ(failure, "MCP " + std::string(listing.method) + " " + c.failure);
      }
      // Shows that the listing stopped at the repeat itself and did not ask for one more page
      // first.
      EXPECT_EQ(peer.requests().size(), c.requests);
    }
  }
}

// Blobs are bounded all together, measured before decoding; over HTTP the
// body limit already stops one that large.
TEST(ServerFeatures, BlobsAreBounded) {
  const std::string limit_text = "MCP resources/read contents exceed the limit of 16777216 bytes";
  struct Case {
    const char* what;
    std::vector<std::size_t> sizes;  // decoded bytes of each blob
    bool fits;
  };
  // The third case has blobs that would each pass alone: 8388608 + 8388611 = 16777219 bytes, 3
  // over the limit of 16777216, so the sum has to be what counts.
  const std::vector<Case> cases = {
      {"one blob at the limit", {max_resource_bytes}, true},
      {"one blob a byte over", {max_resource_bytes + 1}, false},
      {"two blobs over together", {max_resource_bytes / 2, max_resource_bytes / 2 + 3}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The in-process server lets blobs of this size reach the check on contents, which the HTTP
    // body limit would prevent.
    auto fake = std::make_shared<detail::FakeServer>();
    detail::ProtocolSession session(fake);
    fake->set_answer([&](const json& request) {
      if (request["method"] == "initialize")
        return detail::reply(request, detail::initialize_answer("2025-11-25"));
      json contents = json::array();
      for (std::size_t size : c.sizes)
        contents.push_back({{"uri", "demo://b"}, {"blob", base64(std::string(size, 'x'))}});
      return detail::reply(request, {{"contents", std::move(contents)}});
    });
    const std::string failure = failure_of([&] {
      const ReadResourceResult read = detail::read_resource(session, "demo://b");
      // Runs for the blob that fits and confirms that it was decoded to its full size and not cut;
      // in the other cases read_resource has already thrown.
      EXPECT_EQ(read.contents[0].text.size(), c.sizes[0]);
    });
    EXPECT_EQ(failure, c.fits ? "<no exception>" : limit_text);
  }

  // Now over HTTP. The 16778240 characters would decode to 12583680 bytes, well under the blob
  // limit, so a failure that names 16777216 comes from the size of the body.
  Peer peer([](const Request&) {
    return json{{"contents",
                 {{{"uri", "demo://b"}, {"blob", std::string(max_resource_bytes + 1024, 'A')}}}}};
  });
  try {
    peer.client.read_resource("demo://b");
    ADD_FAILURE() << "no exception";
  } catch (const MCPTransportError& e) {
    // Looks for the number alone, so the wording of the transport's message can change without
    // breaking this test.
    EXPECT_NE(std::string(e.what()).find("16777216"), std::string::npos) << e.what();
  }
}

// Guards against a server that keeps handing out new cursors, which the check for a repeated
// cursor cannot catch. The pages are empty, so the limit has to count pages and not gathered
// items.
TEST(ServerFeatures, ListingStopsAfterTheLimitOfPages) {
  auto fake = std::make_shared<detail::FakeServer>();
  detail::ProtocolSession session(fake);
  std::atomic<int> served{0};
  fake->set_answer([&](const json& request) {
    if (request["method"] == "initialize")
      return detail::reply(request, detail::initialize_answer("2025-11-25"));
    // The running number doubles as the next cursor ("1", "2", "3" and so on), so no cursor ever
    // comes back twice.
    const int n = ++served;
    return detail::reply(request, {{"prompts", json::array()}, {"nextCursor", std::to_string(n)}});
  });
  EXPECT_EQ(failure_of([&] { detail::list_all_prompts(session); }),
            "MCP prompts/list exceeded the limit of 10000 pages");
  // Page 10000 is still fetched; the failure comes in place of a request for page 10001.
  EXPECT_EQ(served.load(), 10000);
}

// The task server: "tools/call" creates task T1; tasks/get walks through
// `statuses` (the last repeats); tasks/result answers `result`.
struct TaskPeer : Peer {
  // `result` gives the whole reply to tasks/result, so that it can be a tool result or a JSON-RPC
  // error. `poll_interval` goes into every task object sent, and `tasks` decides whether the
  // capability is declared.
  TaskPeer(std::vector<std::string> statuses, std::function<Reply(const Request&)> result,
           json poll_interval = 20, bool tasks = true)
      : Peer(Answer([this, statuses, result, poll_interval](const Request& r) {
               const std::string method = r.method();
               if (method == "tools/call")
                 return Reply{
                     // The new task starts as "working" whatever `statuses` says; those begin with
                     // the first poll.
                     HostileServer::result(r, {{"task", task_json("working", poll_interval)}})};
               if (method == "tasks/get") {
                 const std::size_t n = polls++;
                 // With {"working", "completed"}, poll 0 reads "working" and polls 1, 2 and later
                 // read "completed". `statuses` must not be empty, since size() - 1 would wrap and
                 // the index would fall outside the vector.
                 const std::string& status = statuses[std::min(n, statuses.size() - 1)];
                 return Reply{HostileServer::result(r, task_json(status, poll_interval))};
               }
               if (method == "tasks/result") return result(r);
               return error_reply(r, -32601, "no such method");
             }),
             tasks) {}
  // Counts the tasks/get requests answered, both to step through the statuses and to let a test
  // see that polling began. Atomic because the server's handler writes it while the test reads it.
  std::atomic<std::size_t> polls{0};
};

Reply tool_text(const Request& r) { return Reply{HostileServer::result(r, text_result("done"))}; }

TEST(ServerFeatures, TaskWaitsEndAsTheTaskDoes) {
  // `outcome` folds returned results and exceptions into one string, and `methods` is the exact
  // sequence of requests, so a superfluous poll or a needless tasks/result shows up too.
  struct Case {
    const char* what;
    std::vector<std::string> statuses;
    std::function<Reply(const Request&)> result;
    std::string outcome;  // the result's text, or the failure
    std::vector<std::string> methods;
  };
  // The first poll comes even though tools/call already reported "working", so three statuses give
  // three tasks/get requests. A failed task is still asked for its result, because that carries
  // the reason; a cancelled one is not and ends with an exception instead.
  const std::vector<Case> cases = {
      {"completes after polls",
       {"working", "working", "completed"},
       tool_text,
       "done",
       {"tools/call", "tasks/get", "tasks/get", "tasks/get", "tasks/result"}},
      {"needs input: straight to the result",
       {"input_required"},
       tool_text,
       "done",
       {"tools/call", "tasks/get", "tasks/result"}},
      {"fails with a tool error",
       {"failed"},
       [](const Request& r) {
         // A tool that reports its own failure still yields a result with is_error set. The next
         // case answers tasks/result with a JSON-RPC error, and that one is thrown.
         json result = text_result("it broke");
         result["isError"] = true;
         return Reply{HostileServer::result(r, result)};
       },
       "error: it broke",
       {"tools/call", "tasks/get", "tasks/result"}},
      {"fails with a JSON-RPC error",
       {"working", "failed"},
       [](const Request& r) { return error_reply(r, -32603, "task crashed"); },
       "MCP JSON-RPC error: task crashed",
       {"tools/call", "tasks/get", "tasks/get", "tasks/result"}},
      {"cancelled: no result asked for",
       {"cancelled"},
       tool_text,
       "MCP task was cancelled",
       {"tools/call", "tasks/get"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TaskPeer peer(c.statuses, c.result);
    std::string outcome;
    try {
      // The 20 s deadline is there to end a hanging wait; no case is meant to come near it.
      const CallToolResult result =
          peer.client.call_tool_as_task("slow", json::object(), {Clock::now() + 20s});
      outcome = (result.is_error ? "error: " : "") + render_tool_text(result);
    } catch (const std::exception& e) {
      outcome = e.what();
    }
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(peer.methods(), c.methods);
  }
}

// A task that never ends: the wait ends at the deadline or the token,
// whether it is polling or sleeping a long poll interval.
TEST(ServerFeatures, EndlessTaskEndsAtTheCallersBounds) {
  struct Case {
    const char* what;
    json poll_interval;
    bool cancel;
    MCPFailure failure;
  };
  // With an interval of 5 the bound arrives between many polls. With 60000 the client is in its
  // first sleep when the bound arrives after 300 ms, so the sleep itself has to be cut short.
  const std::vector<Case> cases = {
      {"deadline while polling", 5, false, MCPFailure::Timeout},
      {"deadline inside a long interval", 60'000, false, MCPFailure::Timeout},
      {"token inside a long interval", 60'000, true, MCPFailure::Cancelled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TaskPeer peer({"working"}, tool_text, c.poll_interval);
    auto token = std::make_shared<graph::CancelToken>();
    std::thread canceller;
    // Each case leaves one bound in play: with the token the deadline is 30 s away, and without it
    // the deadline moves to 300 ms and the token is never cancelled.
    auto deadline = Clock::now() + 30s;
    if (c.cancel) {
      canceller = std::thread([token] {
        std::this_thread::sleep_for(300ms);
        token->cancel();
      });
    } else {
      deadline = Clock::now() + 300ms;
    }
    const auto start = Clock::now();
    try {
      peer.client.call_tool_as_task("slow", json::object(), {deadline, token});
      ADD_FAILURE() << "no exception";
    } catch (const MCPTransportError& e) {
      EXPECT_EQ(e.failure(), c.failure) << e.what();
    }
    // A std::thread that is destroyed while joinable ends the whole process, so it must be joined
    // before the loop body ends. In the deadline cases no thread was started and joinable() is
    // false.
    if (canceller.joinable()) canceller.join();
    EXPECT_LT(Clock::now() - start, 10s);  // a bound on a broken test, not a speed check
    // At least one poll shows that the wait had reached the task itself and did not end earlier,
    // in the handshake or in tools/call. The loop below checks that an unfinished task is not
    // asked for its result.
    EXPECT_GE(peer.polls.load(), 1u);
    for (const std::string& method : peer.methods()) EXPECT_NE(method, "tasks/result");
  }
}

// A handshake that the server never answers ends at each operation's own
// deadline or token, not at the transport's far later limit.
TEST(ServerFeatures, ImplicitHandshakeKeepsTheCallersBounds) {
  using Op = std::function<void(detail::ProtocolSession&, CallOptions)>;
  // The operations are called on the session directly, as the in-process server needs, and each
  // gets its options as its last argument. None of them connects first, so the handshake starts
  // inside the call under test. A new operation that takes CallOptions belongs in this list.
  const std::vector<std::pair<const char*, Op>> operations = {
      {"tools/list", [](detail::ProtocolSession& s,
                        CallOptions o) { detail::list_tools(s, std::nullopt, std::move(o)); }},
      {"tools/list, every page",
       [](detail::ProtocolSession& s, CallOptions o) { detail::list_all_tools(s, std::move(o)); }},
      {"tools/call",
       [](detail::ProtocolSession& s, CallOptions o) {
         detail::call_tool(s, "t", json::object(), std::move(o));
       }},
      {"ping", [](detail::ProtocolSession& s, CallOptions o) { detail::ping(s, std::move(o)); }},
      {"logging/setLevel", [](detail::ProtocolSession& s,
                              CallOptions o) { detail::set_log_level(s, "info", std::move(o)); }},
      {"resources/list",
       [](detail::ProtocolSession& s, CallOptions o) {
         detail::list_resources(s, std::nullopt, std::move(o));
       }},
      {"resources/templates/list, every page",
       [](detail::ProtocolSession& s, CallOptions o) {
         detail::list_all_resource_templates(s, std::move(o));
       }},
      {"resources/read", [](detail::ProtocolSession& s,
                            CallOptions o) { detail::read_resource(s, "demo://a", std::move(o)); }},
      {"resources/subscribe",
       [](detail::ProtocolSession& s, CallOptions o) {
         detail::subscribe_resource(s, "demo://a", std::move(o));
       }},
      {"prompts/get", [](detail::ProtocolSession& s,
                         CallOptions o) { detail::get_prompt(s, "p", {}, std::move(o)); }},
      {"completion/complete",
       [](detail::ProtocolSession& s, CallOptions o) {
         detail::complete(s, CompletionReference::prompt("p"), "a", "", {}, std::move(o));
       }},
      {"tasks/get",
       [](detail::ProtocolSession& s, CallOptions o) { detail::get_task(s, "T1", std::move(o)); }},
      {"tasks/list", [](detail::ProtocolSession& s,
                        CallOptions o) { detail::list_tasks(s, std::nullopt, std::move(o)); }},
      {"tools/call as a task",
       [](detail::ProtocolSession& s, CallOptions o) {
         detail::call_tool_as_task(s, "t", json::object(), std::move(o));
       }},
  };
  for (const auto& [what, op] : operations) {
    for (const bool by_token : {false, true}) {
      SCOPED_TRACE(std::string(what) + (by_token ? ", token" : ", deadline"));
      auto fake = std::make_shared<detail::FakeServer>();
      // Leaves "initialize" unanswered, so the operation's own request is never reached and its
      // bounds must already apply to the handshake.
      fake->hold_initialize = true;
      detail::ProtocolSession session(fake);
      auto token = std::make_shared<graph::CancelToken>();
      // In the token run the deadline is the largest time point, so the token alone can end the
      // call. In the deadline run the token is passed too but nobody cancels it.
      const auto deadline = by_token ? Clock::time_point::max() : Clock::now() + 100ms;
      std::thread canceller;
      if (by_token) {
        canceller = std::thread([token] {
          std::this_thread::sleep_for(100ms);
          token->cancel();
        });
      }
      const auto start = Clock::now();
      try {
        CallOptions options;
        options.deadline = deadline;
        options.cancel = token;
        op(session, std::move(options));
        ADD_FAILURE() << "no exception";
      } catch (const MCPTransportError& e) {
        EXPECT_EQ(e.failure(), by_token ? MCPFailure::Cancelled : MCPFailure::Timeout) << e.what();
      } catch (const std::exception& e) {
        // Caught here, and not left to the test framework, so that the canceller is still joined
        // and the session shut down after an unexpected exception.
        ADD_FAILURE() << e.what();
      }
      // The bounds fall at 100 ms, so 2 s leaves room for a slow machine and still tells them
      // apart from a far later transport limit.
      EXPECT_LT(Clock::now() - start, 2s);
      if (canceller.joinable()) canceller.join();
      session.shutdown();
    }
  }
}

TEST(ServerFeatures, TaskCallsNeedTheServersTaskCapability) {
  // The last argument leaves the task capability out of the handshake. The server would still
  // answer a task call if one arrived, so the refusal has to come from the client.
  TaskPeer peer({"completed"}, tool_text, 20, false);
  for (const auto& call : std::vector<std::function<void()>>{
           [&] { peer.client.call_tool_as_task("slow", json::object()); },
           [&] { peer.client.call_tool_task("slow", json::object()); }}) {
    EXPECT_EQ(failure_of(call), "MCP server does not accept tools/call as a task");
  }
  // methods() leaves out the handshake, so an empty list means that no tools/call was sent at all.
  EXPECT_TRUE(peer.methods().empty());
}

// A server may answer a task-augmented call with the result itself; its
// structured content is still checked against the listed schema.
TEST(ServerFeatures, TaskCallAnsweredAtOnce) {
  Peer peer([](const Request& r) -> json {
    if (r.method() == "tools/list") {
      return json::parse(R"({"tools": [{"name": "sum", "inputSchema": {"type": "object"},
          "execution": {"taskSupport": "required"},
          "outputSchema": {"type": "object", "required": ["sum"]}}]})");
    }
    json result = text_result("3");
    // Echoes the arguments as structured content, so each call below decides through its arguments
    // whether its result meets the schema.
    result["structuredContent"] = r.message["params"]["arguments"];
    return result;
  });
  // Listing comes first because it is what gives the client the output schema that the calls are
  // then checked against.
  const auto tools = peer.client.get_tool_definitions();
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0].task_support, TaskSupport::Required);
  EXPECT_EQ(render_tool_text(peer.client.call_tool_as_task("sum", json{{"sum", 3}})), "3");
  // {"total": 3} lacks the required "sum", so the call must fail although the server answered
  // normally. The text of the failure is left open.
  EXPECT_NE(failure_of([&] {
              peer.client.call_tool_as_task("sum", json{{"total", 3}});
            }),
            "<no exception>");
}

// Both replies echo what the request contained, so the results show which values the coroutines
// held at the time they sent it.
TEST(ServerFeatures, CoroutineFormsOwnTheirArguments) {
  Peer peer([](const Request& r) -> json {
    if (r.method() == "prompts/get") {
      return {
          {"messages",
           {{{"role", "user"},
             {"content", {{"type", "text"}, {"text", r.message["params"]["arguments"]["a"]}}}}}}};
    }
    return {{"contents", {{{"uri", r.message["params"]["uri"]}, {"text", "t"}}}}};
  });
  asio::io_context context;
  std::optional<GetPromptResult> prompt;
  std::optional<ReadResourceResult> read;
  std::exception_ptr failure;
  {
    std::string uri = "demo://owned";
    std::map<std::string, std::string> arguments = {{"a", "kept"}};
    // A copy of the client, so that it can be destroyed below while the peer keeps its own.
    auto client = std::make_unique<MCPClient>(peer.client);
    detail::spawn(context, client->get_prompt_async("p", arguments), prompt, failure);
    detail::spawn(context, client->read_resource_async(uri), read, failure);
    client.reset();  // the coroutines hold the session
    // Overwritten as well as going out of scope, so that a coroutine which kept a reference would
    // send visibly wrong text and not the old value by luck.
    uri.assign(64, 'x');
    arguments.clear();
  }
  // Runs after the block has ended, when the caller's client, string and map are gone. Moving it
  // into the block would take away the point of the test.
  context.run();
  // Both coroutines report into the same exception pointer. This must be checked before the
  // optionals are dereferenced, since a failed coroutine leaves its result empty.
  ASSERT_FALSE(failure);
  EXPECT_EQ(prompt->messages.at(0).content.text, "kept");
  EXPECT_EQ(read->contents.at(0).uri, "demo://owned");
}

// Typed content blocks beside the raw content, which rendering still reads.
TEST(ContentBlocks, EveryTypeIsRead) {
  // The last three elements are an unknown type, a text block without its text and a bare number.
  // In a tool result they become Unknown blocks and do not fail the call, unlike prompts/get,
  // where an image without mimeType is a protocol error.
  const json content = json::parse(R"([
      {"type": "text", "text": "hi", "annotations": {"audience": ["user"]}},
      {"type": "image", "data": "AAE=", "mimeType": "image/png"},
      {"type": "audio", "data": "AAI=", "mimeType": "audio/wav"},
      {"type": "resource_link", "uri": "demo://l", "name": "l", "mimeType": "text/plain"},
      {"type": "resource", "resource": {"uri": "demo://e", "text": "embedded"}},
      {"type": "hologram", "data": 1},
      {"type": "text"},
      7])");
  const CallToolResult result = CallToolResult::from_json({{"content", content}});
  ASSERT_EQ(result.blocks.size(), 8u);
  const std::vector<ContentKind> kinds = {ContentKind::Text,
                                          ContentKind::Image,
                                          ContentKind::Audio,
                                          ContentKind::ResourceLink,
                                          ContentKind::EmbeddedResource,
                                          ContentKind::Unknown,
                                          ContentKind::Unknown,
                                          ContentKind::Unknown};
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    EXPECT_EQ(result.blocks[i].kind, kinds[i]) << i;
    // The raw element is kept for every block, so what could not be typed is still there for the
    // caller.
    EXPECT_EQ(result.blocks[i].raw, content[i]) << i;
  }
  EXPECT_EQ(result.blocks[0].text, "hi");
  EXPECT_EQ(result.blocks[0].annotations["audience"][0], "user");
  EXPECT_EQ(result.blocks[1].data, "AAE=");
  EXPECT_EQ(result.blocks[1].mime_type, "image/png");
  // Image and audio data stay in base64 when a result is read, so the caller decodes them and sets
  // the bound, here 16 bytes. "AAI=" holds 0x00 and 0x02.
  EXPECT_EQ(decode_base64(result.blocks[2].data, 16), std::string("\x00\x02", 2));
  EXPECT_EQ(result.blocks[3].link->uri, "demo://l");
  EXPECT_EQ(result.blocks[4].resource->text, "embedded");
  EXPECT_EQ(result.content, content);
  // Rendering reads the raw content as before: the text-less element adds an empty line.
  EXPECT_EQ(render_tool_text(result), "hi\n");
}

TEST(ContentBlocks, TaskSupportOfATool) {
  // Whatever is missing, unknown or not a string reads as Forbidden, so a tool has to state
  // support in a known word before it counts as taking tasks.
  const std::vector<std::pair<json, TaskSupport>> cases = {
      {json::object(), TaskSupport::Forbidden},
      {{{"taskSupport", "forbidden"}}, TaskSupport::Forbidden},
      {{{"taskSupport", "optional"}}, TaskSupport::Optional},
      {{{"taskSupport", "required"}}, TaskSupport::Required},
      {{{"taskSupport", "sometimes"}}, TaskSupport::Forbidden},
      {{{"taskSupport", 2}}, TaskSupport::Forbidden},
  };
  for (const auto& [execution, support] : cases) {
    const json tool = {{"name", "t"}, {"execution", execution}};
    EXPECT_EQ(ToolDefinition::from_json(tool).task_support, support) << execution.dump();
  }
}

TEST(ContentBlocks, Base64) {
  struct Case {
    const char* text;
    std::size_t max;
    std::string decoded;  // or the failure
  };
  // The limit is inclusive: "Zm9v" passes at 3 bytes and fails at 2. Missing padding is accepted
  // ("Zg", "Zm9vYg"), but not a surplus "=", a "=" before the end, a space, or the "-" and "_" of
  // the URL-safe alphabet.
  const std::vector<Case> cases = {
      {"", 0, ""},
      {"Zg==", 1, "f"},
      {"Zg", 1, "f"},
      {"Zm8=", 2, "fo"},
      {"Zm9v", 3, "foo"},
      {"Zm9vYg", 4, "foob"},
      {"Zm9v", 2, "base64 data decodes to more than 2 bytes"},
      {"Zm9v=", 3, "invalid base64 length"},
      {"Zg=a", 3, "invalid base64 character"},
      {"Zm 9", 3, "invalid base64 character"},
      {"Zm9v-_8=", 6, "invalid base64 character"},
  };
  for (const Case& c : cases) {
    // Throwing the decoded text lets one comparison cover both outcomes, as success and failure
    // each arrive as an exception message. The message is a C string, so the expected texts in
    // this table must not contain a zero byte.
    EXPECT_EQ(failure_of([&] { throw std::runtime_error(decode_base64(c.text, c.max)); }),
              c.decoded)
        << c.text;
  }
}

}  // namespace
}  // namespace orvane::mcp
