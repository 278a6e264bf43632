// "mcpServers" configurations (mcp/server_config.cpp): what each entry
// becomes, the entries refused with the server's name, and clients made from
// them, none left running when one fails.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "mcp/server_config.hpp"
#include "tests/support/failure_of.hpp"
#include "tests/support/node_servers.hpp"

namespace orvane::mcp {
namespace {

using orvane::test::failure_of;

// The parameter is one JSON object keyed by server name. nlohmann reads a braced list of
// string-first pairs as an object, so servers({{"s", 1}}) gives {"mcpServers": {"s": 1}}.
json servers(json entries) { return {{"mcpServers", std::move(entries)}}; }

// The first entry with the key wins, so an inherited value standing ahead of an override would be
// returned. The marker "<unset>" keeps a missing variable apart from one set to an empty string.
std::string value_of(const StdioClientConfig& config, const std::string& key) {
  for (const auto& [k, v] : config.environment) {
    if (k == key) return v;
  }
  return "<unset>";
}

// The variable is set in this process before parsing, so that the "env" member of "files" has an
// inherited value to replace. The names are written in alphabetical order, so indexes 0 to 2 hold
// for document order and for sorted keys alike.
TEST(ServerConfig, EntriesBecomeClientConfigurations) {
  ::setenv("ORVANE_CONFIG_TEST", "host", 1);
  const json value = json::parse(R"({"mcpServers": {
      "files": {"command": "npx", "args": ["-y", "srv"], "cwd": "/tmp", "type": "stdio",
                "env": {"ORVANE_CONFIG_TEST": "mine", "EXTRA": "1"}},
      "plain": {"command": "srv"},
      "remote": {"url": "http://127.0.0.1:9/mcp", "headers": {"Authorization": "Bearer x"},
                 "disabled": false}},
      "other": 1})");
  // The sibling member "other" is not an object and still causes no error: only the entries under
  // "mcpServers" count, which makes three.
  const std::vector<ServerConfig> configs = parse_server_configs(value);
  ASSERT_EQ(configs.size(), 3u);

  EXPECT_EQ(configs[0].name, "files");
  ASSERT_TRUE(configs[0].is_stdio());
  const auto& files = std::get<StdioClientConfig>(configs[0].transport);
  EXPECT_EQ(files.argv, (std::vector<std::string>{"npx", "-y", "srv"}));
  EXPECT_EQ(files.cwd, "/tmp");
  // An "env" member switches the mode to Replace, where the list is the child's whole environment.
  // That is why PATH must be found in it as well, and why this test needs PATH to be set.
  EXPECT_EQ(files.environment_mode, StdioEnvironmentMode::Replace);
  EXPECT_EQ(value_of(files, "ORVANE_CONFIG_TEST"), "mine");  // replaced, not repeated
  EXPECT_EQ(value_of(files, "EXTRA"), "1");
  EXPECT_EQ(value_of(files, "PATH"), std::getenv("PATH"));  // the rest inherited

  const auto& plain = std::get<StdioClientConfig>(configs[1].transport);
  EXPECT_EQ(plain.argv, (std::vector<std::string>{"srv"}));
  // Without "env" the mode stays Inherit.
  EXPECT_EQ(plain.environment_mode, StdioEnvironmentMode::Inherit);
  EXPECT_TRUE(plain.cwd.empty());

  ASSERT_FALSE(configs[2].is_stdio());
  const auto& remote = std::get<HttpServerConfig>(configs[2].transport);
  EXPECT_EQ(remote.url, "http://127.0.0.1:9/mcp");
  EXPECT_EQ(remote.config.headers,
            (std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer x"}}));
  ::unsetenv("ORVANE_CONFIG_TEST");
}

// Each message is compared in full, after the common prefix. The first three cases carry no server
// name because the document itself is refused before any entry is read.
TEST(ServerConfig, BadEntriesAreRefusedWithTheServersName) {
  struct Case {
    json value;
    std::string message;
  };
  const std::string prefix = "MCP server configuration ";
  // The name is made printable before it is quoted: the escape byte appears as the four characters
  // \x1b, and the name of 129 letters is cut to 128 and followed by "...". In {"b", 1} the
  // elements are not pairs, so nlohmann builds the mixed array ["b", 1], whose second element is
  // refused.
  const std::vector<Case> cases = {
      {json::array(), "needs an \"mcpServers\" object"},
      {json::object(), "needs an \"mcpServers\" object"},
      {{{"mcpServers", json::array()}}, "needs an \"mcpServers\" object"},
      {servers({{"s", 1}}), "\"s\": the entry must be an object"},
      {servers({{"s", json::object()}}), "\"s\": needs exactly one of \"command\" and \"url\""},
      {servers({{"s", {{"command", "a"}, {"url", "http://h/"}}}}),
       "\"s\": needs exactly one of \"command\" and \"url\""},
      {servers({{"s", {{"command", ""}}}}), "\"s\": \"command\" must be a non-empty string"},
      {servers({{"s", {{"command", 5}}}}), "\"s\": \"command\" must be a non-empty string"},
      {servers({{"s", {{"command", "a"}, {"args", "b"}}}}),
       "\"s\": \"args\" must be an array of strings"},
      {servers({{"s", {{"command", "a"}, {"args", {"b", 1}}}}}),
       "\"s\": \"args\" must be an array of strings"},
      {servers({{"s", {{"command", "a"}, {"env", {{"K", 1}}}}}}),
       "\"s\": \"env\" must be an object of strings"},
      {servers({{"s", {{"command", "a"}, {"env", {{"A=B", "1"}}}}}}),
       "\"s\": \"env\" has an invalid variable name or value"},
      {servers({{"s", {{"command", "a"}, {"cwd", 1}}}}),
       "\"s\": \"cwd\" must be a non-empty string"},
      {servers({{"s", {{"url", "http://h/"}, {"headers", {"a"}}}}}),
       "\"s\": \"headers\" must be an object of strings"},
      {servers({{"", {{"command", "a"}}}}),
       "\"\": the name must be 1 to 128 letters, digits, '_', '-' or '.'"},
      {servers({{"a b\x1b", {{"command", "a"}}}}),
       "\"a b\\x1b\": the name must be 1 to 128 letters, digits, '_', '-' or '.'"},
      {servers({{std::string(129, 'n'), {{"command", "a"}}}}),
       "\"" + std::string(128, 'n') +
           "...\": the name must be 1 to 128 letters, digits, '_', "
           "'-' or '.'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure_of([&] { parse_server_configs(c.value); }), prefix + c.message)
        << c.value.dump();
  }
}

// Children of this process that have not been reaped.
std::size_t child_count() {
  // Processes are found by walking /proc, so the count depends on Linux. The entry "self" also has
  // a stat line, but its parent is this process's own parent, so this process is not counted.
  std::size_t count = 0;
  DIR* proc = ::opendir("/proc");
  const std::string parent = std::to_string(::getpid());
  while (dirent* entry = ::readdir(proc)) {
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string line;
    // Entries that are no process have no such file, and a process may end between readdir and the
    // open; both are passed over.
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: the command may hold spaces, so read after ')'.
    const auto close = line.rfind(')');
    // "/proc/./stat" is the system-wide file, which has no command in parentheses and is dropped
    // here.
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    // The state is read only to get past it, so a zombie (Z) counts too: a child that was killed
    // but never waited for still shows. For "42 (a) b) S 7" the text read is " S 7", giving parent
    // 7.
    if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 &&
        std::to_string(ppid) == parent) {
      ++count;
    }
  }
  ::closedir(proc);
  return count;
}

TEST(ServerConfig, ClientsAreMadeAndNoneLeftRunningOnAFailure) {
  const std::vector<std::string> argv = test::sdk_server_stdio_argv();
  json command = {{"command", argv[0]}, {"args", {argv[1], argv[2]}}};

  auto clients = make_clients(servers({{"local", command}}));
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients[0].first, "local");
  EXPECT_EQ(clients[0].second.get_tool_definitions().size(), 5u);
  // This client is stopped before the count is taken. If its child went away later, it could lower
  // the second count and hide one left over from the failed call.
  clients[0].second.shutdown();

  const std::size_t before = child_count();
  // "aa" is started first, then "zz" fails.
  const std::string failure = failure_of([&] {
    // The "ftp" address is refused for its scheme, and the message still names the server, here
    // "zz".
    make_clients(servers({{"aa", command}, {"zz", {{"url", "ftp://h/mcp"}}}}));
  });
  EXPECT_EQ(failure, "MCP server configuration \"zz\": unsupported HTTP endpoint scheme");
  // The count is compared with the earlier one and not with zero, since the test process may have
  // other children.
  EXPECT_EQ(child_count(), before);
}

}  // namespace
}  // namespace orvane::mcp
