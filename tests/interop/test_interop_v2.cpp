// The client against the SDK v2 server (npm, tests/servers/node/sdk_v2_server.mjs), which
// speaks both protocol eras: in its default mode and modern-only, over stdio and HTTP, with
// every era setting, through the facade.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "mcp/client.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/node_servers.hpp"

namespace orvane::mcp {
namespace {

using test::node_program;
using test::node_servers_dir;

enum class V2Peer { StdioDefault, StdioModernOnly, HttpDefault, HttpModernOnly };

const char* to_string(V2Peer peer) {
  switch (peer) {
    case V2Peer::StdioDefault:
      return "StdioDefault";
    case V2Peer::StdioModernOnly:
      return "StdioModernOnly";
    case V2Peer::HttpDefault:
      return "HttpDefault";
    default:
      return "HttpModernOnly";
  }
}

bool is_http(V2Peer peer) { return peer == V2Peer::HttpDefault || peer == V2Peer::HttpModernOnly; }
bool modern_only(V2Peer peer) {
  return peer == V2Peer::StdioModernOnly || peer == V2Peer::HttpModernOnly;
}

std::vector<std::string> argv_of(V2Peer peer) {
  test::require_node_modules();
  const std::string script = node_servers_dir() + "/sdk_v2_server.mjs";
  switch (peer) {
    case V2Peer::StdioDefault:
      return {node_program(), script, "stdio", "serve"};
    case V2Peer::StdioModernOnly:
      return {node_program(), script, "stdio", "reject"};
    case V2Peer::HttpDefault:
      return {node_program(), script, "http", "stateless"};
    default:
      return {node_program(), script, "http", "reject"};
  }
}

// One HTTP server per peer for the whole program, started on first use.
const std::string& http_url(V2Peer peer) {
  static std::unique_ptr<test::ListeningServer> servers[4];
  auto& server = servers[static_cast<int>(peer)];
  if (!server) server = std::make_unique<test::ListeningServer>(argv_of(peer));
  return server->url();
}

MCPClient connect(V2Peer peer, ProtocolEra era) {
  if (is_http(peer)) {
    MCPClientConfig config;
    config.protocol = era;
    config.path_as_given = true;
    return MCPClient(http_url(peer), config);
  }
  StdioClientConfig config;
  config.argv = argv_of(peer);
  config.protocol = era;
  return MCPClient(config);
}

class SdkV2 : public testing::TestWithParam<std::tuple<V2Peer, ProtocolEra>> {};

TEST_P(SdkV2, EveryOperationInTheEraChosen) {
  const auto [peer, era] = GetParam();
  MCPClient client = connect(peer, era);
  const std::vector<ToolDefinition> tools = client.get_tool_definitions();
  ASSERT_EQ(tools.size(), 5u);

  const std::optional<ProtocolChoice> choice = client.protocol_choice();
  ASSERT_TRUE(choice.has_value());
  // A dual-era server keeps a 2025 client on 2025-11-25 unless it asks for more.
  const bool modern =
      modern_only(peer) || era == ProtocolEra::Auto || era == ProtocolEra::Modern_2026_07_28;
  EXPECT_EQ(choice->era, modern ? ProtocolEra::Modern_2026_07_28 : ProtocolEra::Legacy_2025_11_25)
      << choice->how;
  EXPECT_EQ(client.get_initialize_result().protocol_version, modern ? "2026-07-28" : "2025-11-25");

  const CallToolResult sum = client.call_tool_result("add", {{"a", 2}, {"b", 3}});
  EXPECT_EQ(sum.structured_content, json({{"sum", 5}}));
  const json echoed = client.call_tool("echo", {{"text", "hi"}});
  EXPECT_EQ(echoed["content"][0]["text"], "hi");

  const std::vector<Resource> resources = client.list_all_resources();
  ASSERT_EQ(resources.size(), 1u);
  const ReadResourceResult read = client.read_resource("test://greeting");
  ASSERT_EQ(read.contents.size(), 1u);
  EXPECT_EQ(read.contents[0].text, "hello");

  const std::vector<Prompt> prompts = client.list_all_prompts();
  ASSERT_EQ(prompts.size(), 1u);
  const GetPromptResult prompt = client.get_prompt("greet", {{"name", "x"}});
  ASSERT_EQ(prompt.messages.size(), 1u);
  client.shutdown();
}

// The tools that ask for input are answered by the same handlers in either era (as
// input_required results and retries in 2026-07-28, as server requests in 2025-11-25), and an
// argument the server wants in a header passes its check.
TEST_P(SdkV2, InputAndHeadersInTheEraChosen) {
  const auto [peer, era] = GetParam();
  ClientHandlers handlers;
  handlers.elicitation = [](const ElicitationRequest& request) {
    EXPECT_EQ(request.message, "Go on with deploy?");
    return ElicitationResult{ElicitationResult::Action::Accept, json{{"ok", true}}};
  };
  handlers.sampling = [](const SamplingRequest&) {
    SamplingResult result;
    result.content = {{"type", "text"}, {"text", "hi"}};
    result.model = "test-model";
    return result;
  };
  handlers.roots = [] { return std::vector<Root>{{"file:///r", std::nullopt}}; };
  MCPClient client = [&] {
    if (is_http(peer)) {
      MCPClientConfig config;
      config.protocol = era;
      config.path_as_given = true;
      config.handlers = handlers;
      return MCPClient(http_url(peer), config);
    }
    StdioClientConfig config;
    config.argv = argv_of(peer);
    config.protocol = era;
    config.handlers = handlers;
    return MCPClient(config);
  }();
  EXPECT_EQ(client.call_tool("regional", {{"region", "eu-west"}})["content"][0]["text"],
            "region eu-west");
  const bool modern = client.protocol_choice()->era == ProtocolEra::Modern_2026_07_28;
  // A 2025 client of the stateless HTTP mode has no stream the server could ask on.
  if (!modern && is_http(peer)) {
    client.shutdown();
    return;
  }
  const std::string confirmed =
      client.call_tool("confirm", {{"what", "deploy"}})["content"][0].value("text", "");
  EXPECT_EQ(confirmed.rfind("ok=true", 0), 0u) << confirmed;
  if (modern) {
    EXPECT_EQ(confirmed, "ok=true state=asked:deploy");
  }
  EXPECT_EQ(client.call_tool("consult", json::object())["content"][0]["text"],
            "model said hi; roots file:///r");
  client.shutdown();
}

// Pinned to 2025-11-25, a modern-only server is a clear failure, not a silent switch.
TEST_P(SdkV2, PinnedLegacyFailsClearlyOnAModernOnlyServer) {
  const auto [peer, era] = GetParam();
  if (!modern_only(peer) || era != ProtocolEra::Default) GTEST_SKIP() << "one case per peer";
  MCPClient client = connect(peer, ProtocolEra::Legacy_2025_11_25);
  try {
    client.list_tools();
    ADD_FAILURE() << "a modern-only server took 2025-11-25";
  } catch (const MCPError& e) {
    EXPECT_EQ(e.kind(), MCPErrorKind::UnsupportedProtocolVersion);
    EXPECT_EQ(e.supported_versions(), std::vector<std::string>{"2026-07-28"});
  }
  client.shutdown();
}

// Standard output and error of orvane-mcp run with `words`.
std::string run_cli(const std::vector<std::string>& words) {
  std::string command = "'" + std::string(ORVANE_CLI) + "'";
  for (const std::string& word : words) command += " '" + word + "'";
  command += " 2>&1";
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// Without --protocol the command line reaches both modes of the server over both transports,
// and says how it chose; ping and --log-level say what 2026-07-28 allows instead.
TEST(SdkV2Cli, WorksWithoutOptions) {
  for (const V2Peer peer : {V2Peer::StdioDefault, V2Peer::StdioModernOnly, V2Peer::HttpDefault,
                            V2Peer::HttpModernOnly}) {
    SCOPED_TRACE(to_string(peer));
    const auto words = [&](std::vector<std::string> command) {
      if (is_http(peer)) {
        command.insert(command.begin(), http_url(peer));
        return command;
      }
      command.emplace_back("--");
      for (const std::string& word : argv_of(peer)) command.push_back(word);
      return command;
    };
    const std::string info = run_cli(words({"info"}));
    EXPECT_NE(
        info.find(modern_only(peer) ? "protocol:     2026-07-28 (initialize refused (-32022), "
                                      "server/discover answered)"
                                    : "protocol:     2025-11-25 (initialize answered)"),
        std::string::npos)
        << info;
    EXPECT_EQ(run_cli(words({"call", "add", "a=2", "b=3"})), "5\n");
    const std::string ping = run_cli(words({"ping"}));
    EXPECT_NE(ping.find("pong"), std::string::npos) << ping;
    if (modern_only(peer)) {
      EXPECT_NE(ping.find("has no ping"), std::string::npos) << ping;
    }
  }
}

// The command line answers a server's question with --elicit in either era, and prints its
// info as JSON of one shape in both.
TEST(SdkV2Cli, ElicitAndJsonInfoInEitherEra) {
  for (const V2Peer peer :
       {V2Peer::StdioDefault, V2Peer::StdioModernOnly, V2Peer::HttpModernOnly}) {
    for (const char* protocol : {"2025-11-25", "2026-07-28"}) {
      SCOPED_TRACE(std::string(to_string(peer)) + " " + protocol);
      if (modern_only(peer) && std::string(protocol) == "2025-11-25") continue;
      const auto words = [&](std::vector<std::string> command) {
        command.insert(command.begin(), {"--protocol", protocol});
        if (is_http(peer)) {
          command.insert(command.begin(), http_url(peer));
          return command;
        }
        command.emplace_back("--");
        for (const std::string& word : argv_of(peer)) command.push_back(word);
        return command;
      };
      const std::string accepted =
          run_cli(words({"--elicit", "defaults", "call", "confirm", "what=x"}));
      EXPECT_EQ(accepted.rfind("ok=true", 0), 0u) << accepted;
      const std::string declined =
          run_cli(words({"--elicit", "decline", "call", "confirm", "what=x"}));
      EXPECT_EQ(declined.rfind("decline", 0), 0u) << declined;

      const json info = json::parse(run_cli(words({"--json", "info"})), nullptr, false);
      ASSERT_TRUE(info.is_object());
      EXPECT_EQ(info.value("protocolVersion", ""), protocol);
      EXPECT_EQ(info["serverInfo"].value("name", ""), "sdk-v2-test-server");
      EXPECT_TRUE(info["capabilities"].contains("tools"));
      // The discovery it stands for, as the server gave it.
      EXPECT_EQ(info.contains("discover"), std::string(protocol) == "2026-07-28");
    }
  }
}

std::string case_name(const testing::TestParamInfo<std::tuple<V2Peer, ProtocolEra>>& info) {
  std::string era = protocol_era_name(std::get<1>(info.param));
  for (char& c : era)
    if (c == '-') c = '_';
  return std::string(to_string(std::get<0>(info.param))) + "_" + era;
}

INSTANTIATE_TEST_SUITE_P(
    Peers, SdkV2,
    testing::Combine(testing::Values(V2Peer::StdioDefault, V2Peer::StdioModernOnly,
                                     V2Peer::HttpDefault, V2Peer::HttpModernOnly),
                     testing::Values(ProtocolEra::Default, ProtocolEra::Auto,
                                     ProtocolEra::Modern_2026_07_28)),
    case_name);

}  // namespace
}  // namespace orvane::mcp
