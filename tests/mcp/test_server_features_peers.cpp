// Resources, prompts, completion and tasks against real servers from npm,
// over stdio and streamable HTTP: server-everything (static and templated
// resources, prompts with completable arguments, subscriptions, a tool that
// must run as a task) and the SDK test server with --features.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mcp/mcp_client.hpp"
#include "mcp/mcp_tool.hpp"
#include "tests/support/failure_of.hpp"
#include "tests/support/node_servers.hpp"

namespace orvane::mcp {
namespace {

using namespace std::chrono_literals;
using orvane::test::failure_of;
using orvane::test::NodeHttpServer;
using orvane::test::NodeServerKind;
using Clock = std::chrono::steady_clock;

struct Completion {
  CompletionReference ref;
  std::string argument;
  std::string value;
  std::map<std::string, std::string> context;
  std::vector<std::string> values;
};

// What a server offers and answers.
struct Facts {
  std::size_t min_resources;
  std::string text_uri;  // read: text contents starting with text_start
  std::string text_start;
  std::string blob_uri;  // read: binary contents starting with blob_start
  std::string blob_start;
  std::string uri_template;  // one of the listed templates
  std::string prompt;
  std::map<std::string, std::string> prompt_arguments;
  std::string prompt_text;
  std::vector<Completion> completions;
  std::string task_tool;
  json task_arguments;
  std::string task_text;  // the tool's text result starts with it
};

const Facts& everything_facts() {
  static const Facts facts{
      7,
      "demo://resource/dynamic/text/2",
      "Resource 2: This is a plaintext resource",
      "demo://resource/dynamic/blob/3",
      "Resource 3: This is a base64 blob",
      "demo://resource/dynamic/text/{resourceId}",
      "args-prompt",
      {{"city", "Paris"}},
      "What's weather in Paris?",
      {{CompletionReference::prompt("completable-prompt"), "department", "E", {}, {"Engineering"}},
       {CompletionReference::prompt("completable-prompt"),
        "name",
        "",
        {{"department", "Sales"}},
        {"David", "Eve", "Frank"}},
       {CompletionReference::resource_template("demo://resource/dynamic/text/{resourceId}"),
        "resourceId",
        "7",
        {},
        {"7"}}},
      "simulate-research-query",
      {{"topic", "orvane"}},
      "# Research Report: orvane",
  };
  return facts;
}

const Facts& sdk_facts() {
  static const Facts facts{
      2,
      "test://echo/hi%20there",
      "hi there",
      "test://bytes",
      std::string("\x00\x01\x02\xff", 4),
      "test://echo/{text}",
      "greet",
      {{"name", "Bob"}},
      "Hello, Bob!",
      {{CompletionReference::prompt("greet"), "name", "B", {}, {"Bianca", "Bob"}},
       {CompletionReference::prompt("greet"), "name", "Z", {}, {}}},
      "slow_sum",
      {{"a", 2}, {"b", 3}},
      "5",
  };
  return facts;
}

enum class PeerKind { EverythingStdio, EverythingHttp, SdkStdio, SdkHttp };

const char* to_string(PeerKind kind) {
  switch (kind) {
    case PeerKind::EverythingStdio:
      return "EverythingStdio";
    case PeerKind::EverythingHttp:
      return "EverythingHttp";
    case PeerKind::SdkStdio:
      return "SdkStdio";
    case PeerKind::SdkHttp:
      return "SdkHttp";
  }
  return "?";
}

bool is_everything(PeerKind kind) {
  return kind == PeerKind::EverythingStdio || kind == PeerKind::EverythingHttp;
}

// A client of a freshly started server of `kind`.
struct Connection {
  explicit Connection(PeerKind kind, ClientHandlers handlers = {}) {
    switch (kind) {
      case PeerKind::EverythingStdio:
        client.emplace(stdio(test::everything_stdio_argv(), std::move(handlers)));
        break;
      case PeerKind::SdkStdio:
        client.emplace(stdio(test::sdk_server_stdio_argv({"--features"}), std::move(handlers)));
        break;
      case PeerKind::EverythingHttp:
        server = std::make_unique<NodeHttpServer>(NodeServerKind::Everything);
        client.emplace(server->url(), http(std::move(handlers)));
        break;
      case PeerKind::SdkHttp:
        server = std::make_unique<NodeHttpServer>(NodeServerKind::SdkJson,
                                                  std::vector<std::string>{"--features"});
        client.emplace(server->url(), http(std::move(handlers)));
        break;
    }
  }
  ~Connection() { client->shutdown(); }

  static StdioClientConfig stdio(std::vector<std::string> argv, ClientHandlers handlers) {
    StdioClientConfig config;
    config.argv = std::move(argv);
    config.max_stderr_bytes = 1024 * 1024;  // server-everything logs its start
    config.handlers = std::move(handlers);
    return config;
  }

  static MCPClientConfig http(ClientHandlers handlers) {
    MCPClientConfig config;
    config.handlers = std::move(handlers);
    return config;
  }

  std::unique_ptr<NodeHttpServer> server;
  std::optional<MCPClient> client;
};

class Peers : public ::testing::TestWithParam<PeerKind> {
 protected:
  const Facts& facts() const {
    return is_everything(GetParam()) ? everything_facts() : sdk_facts();
  }
  Connection connection{GetParam()};
  MCPClient& client = *connection.client;
  // Every call of a case is bounded, as a caller with a deadline bounds it.
  CallOptions deadline() const {
    CallOptions options;
    options.deadline = Clock::now() + 30s;
    return options;
  }
};

TEST_P(Peers, Resources) {
  const std::vector<Resource> resources = client.list_all_resources({deadline()});
  EXPECT_GE(resources.size(), facts().min_resources);
  for (const Resource& resource : resources) {
    SCOPED_TRACE(resource.uri);
    const ReadResourceResult read = client.read_resource(resource.uri, {deadline()});
    ASSERT_FALSE(read.contents.empty());
    EXPECT_EQ(read.contents[0].uri, resource.uri);
    EXPECT_EQ(read.contents[0].mime_type, resource.mime_type);
  }

  const ListResourcesPage page = client.list_resources();
  EXPECT_FALSE(page.resources.empty());

  std::vector<std::string> templates;
  for (const ResourceTemplate& t : client.list_all_resource_templates({deadline()}))
    templates.push_back(t.uri_template);
  EXPECT_NE(std::find(templates.begin(), templates.end(), facts().uri_template), templates.end());

  const ReadResourceResult text = client.read_resource(facts().text_uri, deadline());
  ASSERT_EQ(text.contents.size(), 1u);
  EXPECT_FALSE(text.contents[0].is_blob);
  EXPECT_EQ(text.contents[0].text.rfind(facts().text_start, 0), 0u) << text.contents[0].text;

  const ReadResourceResult blob = client.read_resource(facts().blob_uri, deadline());
  ASSERT_EQ(blob.contents.size(), 1u);
  EXPECT_TRUE(blob.contents[0].is_blob);
  EXPECT_EQ(blob.contents[0].text.rfind(facts().blob_start, 0), 0u) << blob.contents[0].text;

  client.subscribe_resource(facts().text_uri, deadline());
  client.unsubscribe_resource(facts().text_uri, deadline());
}

TEST_P(Peers, PromptsAndCompletion) {
  const std::vector<Prompt> prompts = client.list_all_prompts({deadline()});
  const auto prompt = std::find_if(prompts.begin(), prompts.end(),
                                   [&](const Prompt& p) { return p.name == facts().prompt; });
  ASSERT_NE(prompt, prompts.end());
  ASSERT_FALSE(prompt->arguments.empty());
  EXPECT_TRUE(prompt->arguments[0].required);

  const GetPromptResult got =
      client.get_prompt(facts().prompt, facts().prompt_arguments, deadline());
  ASSERT_EQ(got.messages.size(), 1u);
  EXPECT_EQ(got.messages[0].role, "user");
  EXPECT_EQ(got.messages[0].content.kind, ContentKind::Text);
  EXPECT_EQ(got.messages[0].content.text, facts().prompt_text);

  for (const Completion& c : facts().completions) {
    SCOPED_TRACE(c.argument + "=" + c.value);
    EXPECT_EQ(client.complete(c.ref, c.argument, c.value, c.context, {deadline()}).values,
              c.values);
  }
  // A prompt the server does not have is its error, not ours.
  EXPECT_THROW(client.get_prompt("no-such-prompt", {}, {deadline()}), MCPError);
}

TEST_P(Peers, ToolThatMustRunAsATask) {
  // Called the plain way, before any listing: the client learns from the listing that the tool
  // must run as a task and waits for the task's result.
  const CallToolResult plain = client.call_tool_result(facts().task_tool, facts().task_arguments);
  EXPECT_FALSE(plain.is_error);
  ASSERT_FALSE(plain.blocks.empty());
  EXPECT_EQ(plain.blocks[0].text.rfind(facts().task_text, 0), 0u) << render_tool_text(plain);

  const std::vector<ToolDefinition> tools = client.get_tool_definitions();
  const auto tool = std::find_if(tools.begin(), tools.end(), [&](const ToolDefinition& t) {
    return t.name == facts().task_tool;
  });
  ASSERT_NE(tool, tools.end());
  EXPECT_EQ(tool->task_support, TaskSupport::Required);
  // Deadline and token bound the wait for a task too.
  CallOptions late;
  late.deadline = Clock::now() + 100ms;
  try {
    client.call_tool_result(facts().task_tool, facts().task_arguments, late);
    ADD_FAILURE() << "the task outlived its deadline";
  } catch (const MCPTransportError& e) {
    EXPECT_EQ(e.failure(), MCPFailure::Timeout) << e.what();
  }
  // The task of the call given up is cancelled at the server.
  const auto cancelled_one = [&] {
    for (const Task& task : client.list_tasks(std::nullopt, deadline()).tasks) {
      if (task.status == TaskStatus::Cancelled) return true;
    }
    return false;
  };
  const auto give_up = Clock::now() + 10s;
  while (!cancelled_one() && Clock::now() < give_up) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(cancelled_one());

  const CallToolResult result =
      client.call_tool_as_task(facts().task_tool, facts().task_arguments, deadline());
  EXPECT_FALSE(result.is_error);
  ASSERT_FALSE(result.blocks.empty());
  EXPECT_EQ(result.blocks[0].text.rfind(facts().task_text, 0), 0u) << render_tool_text(result);

  // A task created and left, then listed, cancelled and waited for.
  const CreateTaskResult created =
      client.call_tool_task(facts().task_tool, facts().task_arguments, 60'000, deadline());
  EXPECT_EQ(created.task.status, TaskStatus::Working);
  EXPECT_EQ(client.get_task(created.task.task_id, deadline()).task_id, created.task.task_id);
  bool listed = false;
  for (const Task& task : client.list_tasks(std::nullopt, deadline()).tasks)
    listed = listed || task.task_id == created.task.task_id;
  EXPECT_TRUE(listed);
  const Task cancelled = client.cancel_task(created.task.task_id, deadline());
  EXPECT_EQ(cancelled.status, TaskStatus::Cancelled);
  EXPECT_EQ(failure_of([&] { client.get_task_result(created.task.task_id, deadline()); }),
            "MCP task was cancelled");
  // Once over, it cannot be cancelled again.
  EXPECT_THROW(client.cancel_task(created.task.task_id, deadline()), MCPError);
}

// A subscribed resource's changes reach its listener, over stdio and over the GET stream.
TEST(SdkTestServer, SubscribedResourceUpdatesReachTheListener) {
  for (const PeerKind kind : {PeerKind::SdkStdio, PeerKind::SdkHttp}) {
    SCOPED_TRACE(to_string(kind));
    auto updates = std::make_shared<std::promise<std::string>>();
    auto once = std::make_shared<std::once_flag>();
    ClientHandlers handlers;
    handlers.on_resource_updated = [updates, once](const std::string& uri) {
      std::call_once(*once, [&] { updates->set_value(uri); });
    };
    Connection connection(kind, std::move(handlers));
    std::future<std::string> updated = updates->get_future();
    connection.client->subscribe_resource(sdk_facts().text_uri, {Clock::now() + 30s});
    ASSERT_EQ(updated.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(updated.get(), sdk_facts().text_uri);
    connection.client->unsubscribe_resource(sdk_facts().text_uri, {Clock::now() + 30s});
  }
}

// The SDK test server's task that fails: the tool's error comes back as its result.
TEST(SdkTestServer, FailedTaskGivesTheToolsError) {
  Connection connection(PeerKind::SdkStdio);
  const CallToolResult result =
      connection.client->call_tool_as_task("slow_fail", json::object(), {Clock::now() + 30s});
  EXPECT_TRUE(result.is_error);
  EXPECT_EQ(render_tool_text(result), "slow_fail failed on purpose");
}

INSTANTIATE_TEST_SUITE_P(Npm, Peers,
                         ::testing::Values(PeerKind::EverythingStdio, PeerKind::EverythingHttp,
                                           PeerKind::SdkStdio, PeerKind::SdkHttp),
                         [](const auto& info) { return std::string(to_string(info.param)); });

}  // namespace
}  // namespace orvane::mcp
