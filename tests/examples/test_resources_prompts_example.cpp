// The resources-and-prompts example against server-everything over streamable
// HTTP: it lists and reads resources, gets a prompt and answers the server's
// form during a tool call, keeping the defaults and filling the required field.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/child_process.hpp"
#include "tests/support/node_servers.hpp"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;

TEST(ResourcesPromptsExample, RunsAgainstServerEverythingOverHttp) {
  NodeHttpServer server(NodeServerKind::Everything);
  ChildProcess example(
      {ORVANE_RESOURCES_PROMPTS_EXAMPLE, server.url(), "trigger-elicitation-request"});

  // Lines the example must print, in this order (other lines may come between).
  const char* const expected[] = {
      "connected to mcp-servers/everything",
      "7 resources",
      "read demo://resource/static/document/architecture.md: # Everything Server",
      "4 prompts",
      "  args-prompt <city> [state]",
      "prompt simple-prompt:",
      "  user: This is a simple prompt without arguments.",
      "the server asks: Please provide inputs for the following fields:",
      "  integer, default 42",
      "  name (required), answered \"orvane example\"",
      "trigger-elicitation-request -> ",
      "- Name: orvane example",
      "- Favorite Integer: 42",
  };
  for (const std::string_view want : expected) {
    std::string line;
    do line = example.read_line(30s);
    while (line.rfind(want, 0) != 0);
  }
  const std::optional<int> status = example.wait_for_exit(30s);
  ASSERT_TRUE(status.has_value()) << "the example did not exit";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << example.stderr_text();
}

}  // namespace
}  // namespace orvane::test
