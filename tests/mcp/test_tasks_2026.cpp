// Tasks under the 2026-07-28 revision, as its extension, against a scripted stdio server:
// server-directed task calls polled with "tasks/get", input given with "tasks/update",
// "tasks/cancel" acknowledged, and the methods that revision dropped never sent.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mcp/client.hpp"
#include "mcp/session/lifecycle_2026_07_28.hpp"

namespace orvane::mcp {
namespace {

namespace fs = std::filesystem;

// A client of the task server, pinned to 2026-07-28, with everything the server read kept.
class Tasks2026 : public ::testing::Test {
 protected:
  void SetUp() override {
    raw_ = fs::temp_directory_path() /
           ("orvane_tasks2026_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove(raw_);
  }
  void TearDown() override { fs::remove(raw_); }

  std::unique_ptr<MCPClient> client(std::vector<std::string> extra = {},
                                    ClientHandlers handlers = {}, StdioSessionPolicy policy = {}) {
    StdioClientConfig config;
    config.policy = policy;
    config.argv = {ORVANE_TASKS_2026_TEST_SERVER, "--raw=" + raw_.string()};
    for (std::string& arg : extra) config.argv.push_back(std::move(arg));
    config.protocol = ProtocolEra::Modern_2026_07_28;
    config.handlers = std::move(handlers);
    return std::make_unique<MCPClient>(config);
  }

  // The requests the server read, parsed, in order.
  std::vector<json> sent() const {
    std::vector<json> lines;
    std::ifstream in(raw_);
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
  }
  std::vector<std::string> methods() const {
    std::vector<std::string> names;
    for (const json& line : sent()) names.push_back(line.value("method", ""));
    return names;
  }
  std::size_t count(const std::string& method) const {
    const std::vector<std::string> names = methods();
    return static_cast<std::size_t>(std::count(names.begin(), names.end(), method));
  }
  static bool declares_extension(const json& request) {
    const json::json_pointer path(
        "/params/_meta/io.modelcontextprotocol~1clientCapabilities/extensions/"
        "io.modelcontextprotocol~1tasks");
    return request.contains(path);
  }

  fs::path raw_;
};

std::string first_text(const CallToolResult& result) {
  return result.content.empty() ? "" : result.content.front().value("text", "");
}

TEST_F(Tasks2026, ATaskToolIsCalledAsATaskAndPolledUntilItsInlinedResult) {
  auto c = client();
  const CallToolResult result = c->call_tool_result("slow", json::object());
  EXPECT_EQ(first_text(result), "done after 3 polls");
  // A tool of no task support goes as a plain call, with no extension declared: the server
  // cannot answer it with a task.
  EXPECT_EQ(first_text(c->call_tool_result("quick", json::object())), "hello from quick");
  c->shutdown();

  EXPECT_EQ(count("tasks/get"), 3u);
  EXPECT_EQ(count("tasks/result"), 0u);
  for (const json& request : sent()) {
    const std::string method = request.value("method", "");
    if (method == "tasks/get") {
      EXPECT_TRUE(declares_extension(request)) << request;
    }
    if (method != "tools/call") continue;
    // The server alone decides; no task member goes in this revision.
    EXPECT_FALSE(request["params"].contains("task")) << request;
    EXPECT_EQ(declares_extension(request), request["params"]["name"] == "slow") << request;
  }
}

TEST_F(Tasks2026, InputOfATaskIsAnsweredThroughTheHandlersWithOneUpdate) {
  ClientHandlers handlers;
  int asked = 0;
  handlers.elicitation = [&asked](const ElicitationRequest&) {
    ++asked;
    ElicitationResult answer;
    answer.action = ElicitationResult::Action::Accept;
    answer.content = {{"name", "Ada"}};
    return answer;
  };
  auto c = client({}, handlers);
  EXPECT_EQ(first_text(c->call_tool_as_task("ask", json::object())), "hello Ada");
  c->shutdown();
  EXPECT_EQ(asked, 1);
  ASSERT_EQ(count("tasks/update"), 1u);
  for (const json& request : sent()) {
    if (request.value("method", "") != "tasks/update") continue;
    EXPECT_EQ(request["params"]["taskId"], "T-ask");
    EXPECT_EQ(request["params"]["inputResponses"],
              (json{{"who", {{"action", "accept"}, {"content", {{"name", "Ada"}}}}}}));
    EXPECT_TRUE(declares_extension(request));
  }
}

TEST_F(Tasks2026, InputWithoutAHandlerFailsTheWait) {
  auto c = client();
  EXPECT_THROW(c->call_tool_as_task("ask", json::object()), MCPTransportError);
  c->shutdown();
  EXPECT_EQ(count("tasks/update"), 0u);
}

TEST_F(Tasks2026, AFailedTaskThrowsItsInlinedError) {
  auto c = client();
  try {
    c->call_tool("fail", json::object());
    FAIL() << "no failure";
  } catch (const MCPError& error) {
    EXPECT_EQ(error.code(), -32603);
    EXPECT_EQ(error.data(), (json{{"step", 2}}));
    EXPECT_NE(std::string(error.what()).find("boom"), std::string::npos);
  }
}

TEST_F(Tasks2026, CreatedTaskGetAndCancel) {
  auto c = client();
  const CreateTaskResult created = c->call_tool_task("slow", json::object(), 5000);
  EXPECT_EQ(created.task.task_id, "T-slow");
  EXPECT_EQ(created.task.status, TaskStatus::Working);
  EXPECT_EQ(created.task.ttl_ms, 60000);
  EXPECT_EQ(created.task.poll_interval_ms, 10);
  EXPECT_EQ(c->get_task("T-slow").status, TaskStatus::Working);
  // The cancel is only acknowledged; the state returned is the next poll's.
  EXPECT_EQ(c->cancel_task("T-slow").status, TaskStatus::Cancelled);
  try {
    c->get_task_result("T-slow");
    FAIL() << "no failure";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "MCP task was cancelled");
  }
  EXPECT_THROW(c->get_task("nope"), MCPError);  // unknown: -32602
  c->shutdown();
  const std::vector<std::string> names = methods();
  const std::vector<std::string> expected = {"server/discover", "tools/call", "tasks/get",
                                             "tasks/cancel",    "tasks/get",  "tasks/get",
                                             "tasks/get"};
  EXPECT_EQ(names, expected);
  // The TTL is the server's to choose in this revision.
  EXPECT_FALSE(sent()[1]["params"].contains("task"));
}

// A call given up cancels its task, with the envelope the revision wants on every request.
TEST_F(Tasks2026, AGivenUpCallCancelsItsTask) {
  // By default a request given up ends a stdio session, and the deadline may fall on a poll in
  // flight: the session stays, so that the cancel is seen whenever the deadline falls.
  StdioSessionPolicy policy;
  policy.failure_ends_session = false;
  auto c = client({}, {}, policy);
  CallOptions options;
  options.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  try {
    c->call_tool("stuck", json::object(), options);
    FAIL() << "no failure";
  } catch (const MCPTransportError& error) {
    EXPECT_EQ(error.failure(), MCPFailure::Timeout);
  }
  EXPECT_EQ(c->get_task("T-stuck").status, TaskStatus::Cancelled);
  c->shutdown();
  for (const json& request : sent()) {
    if (request.value("method", "") != "tasks/cancel") continue;
    EXPECT_EQ(request["params"]["taskId"], "T-stuck");
    EXPECT_EQ(request["params"]["_meta"]["io.modelcontextprotocol/protocolVersion"], "2026-07-28");
    EXPECT_TRUE(declares_extension(request));
  }
  EXPECT_EQ(count("tasks/cancel"), 1u);
}

// A task the server forgot once its TTL passed is said to be gone; before that an unknown task
// is the server's error as it came.
TEST_F(Tasks2026, ATaskPastItsTtlIsGone) {
  auto c = client();
  try {
    c->call_tool("brief", json::object());
    FAIL() << "no failure";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(),
                 "MCP task T-brief is gone: the server kept it for its ttlMs (30) only");
  }
  try {
    c->get_task_result("never-made");
    FAIL() << "no failure";
  } catch (const MCPError& error) {
    EXPECT_EQ(error.code(), -32602);
  }
}

TEST_F(Tasks2026, MethodsTheRevisionDroppedAreRefusedWithoutSending) {
  auto c = client();
  try {
    c->list_tasks();
    FAIL() << "no failure";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what())
                  .find("MCP tasks/list is not part of protocol revision "
                        "2026-07-28"),
              std::string::npos)
        << error.what();
  }
  c->shutdown();
  EXPECT_EQ(count("tasks/list"), 0u);
}

TEST_F(Tasks2026, AServerWithoutTheExtensionTakesNoTasks) {
  auto c = client({"--no-extension"});
  try {
    c->call_tool_task("slow", json::object());
    FAIL() << "no failure";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "MCP server does not accept tools/call as a task");
  }
  // A plain call then, which the server refuses for want of the extension.
  try {
    c->call_tool("slow", json::object());
    FAIL() << "no failure";
  } catch (const MCPError& error) {
    EXPECT_EQ(error.kind(), MCPErrorKind::MissingClientCapability);
  }
  c->shutdown();
  EXPECT_EQ(count("tasks/get"), 0u);
}

// The extension a request declares joins the handlers' capabilities, and the task requests
// name their task in Mcp-Name.
TEST(Tasks2026Envelope, DeclaredExtensionAndTaskName) {
  const json capabilities = {{"elicitation", json::object()}};
  for (const char* method : {"tasks/get", "tasks/update", "tasks/cancel"}) {
    json message = {
        {"method", method},
        {"params",
         {{"taskId", "T 1"},
          {"_meta",
           {{"io.modelcontextprotocol/clientCapabilities",
             {{"extensions", {{"io.modelcontextprotocol/tasks", json::object()}}}}}}}}}};
    detail::MessageHeaders headers;
    detail::Lifecycle_2026_07_28::stamp_message(message, capabilities, "tester", "", headers);
    EXPECT_EQ(message["params"]["_meta"]["io.modelcontextprotocol/clientCapabilities"],
              (json{{"elicitation", json::object()},
                    {"extensions", {{"io.modelcontextprotocol/tasks", json::object()}}}}));
    const auto name = std::find_if(headers.begin(), headers.end(),
                                   [](const auto& h) { return h.first == "Mcp-Name"; });
    ASSERT_NE(name, headers.end()) << method;
    EXPECT_EQ(name->second, "T 1");
  }
}

}  // namespace
}  // namespace orvane::mcp
