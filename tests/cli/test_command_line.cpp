// The command-line parser on its own: which forms it takes and what it makes of them, which it
// refuses and with what words (a refusal is a UsageError, exit status 2), and how the environment
// fills in the TLS and proxy settings of a URL server.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/command_line.hpp"

namespace orvane::cli {
namespace {

using Args = std::vector<std::string>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

struct Accepted {
  const char* what;
  Args args;
  std::function<void(const Options&)> check;
};

TEST(CommandLine, AcceptedForms) {
  const Accepted cases[] = {
      {"URL then command",
       {"http://127.0.0.1:9/mcp", "tools"},
       [](const Options& o) {
         EXPECT_EQ(o.url, "http://127.0.0.1:9/mcp");
         EXPECT_EQ(o.command, Command::Tools);
         EXPECT_EQ(o.name, "");
       }},
      {"info",
       {"http://h/mcp", "info"},
       [](const Options& o) { EXPECT_EQ(o.command, Command::Info); }},
      {"URL after the command's words",
       {"ping", "https://h/mcp"},
       [](const Options& o) {
         EXPECT_EQ(o.url, "https://h/mcp");
         EXPECT_EQ(o.command, Command::Ping);
       }},
      {"server command after --",
       {"-e", "A=1", "-C", "/tmp", "call", "echo", "{}", "--", "server", "--flag"},
       [](const Options& o) {
         EXPECT_EQ(o.server_command, (Args{"server", "--flag"}));
         EXPECT_EQ(o.environment, (Pairs{{"A", "1"}}));
         EXPECT_EQ(o.cwd, "/tmp");
         EXPECT_EQ(o.name, "echo");
         EXPECT_EQ(o.json_argument, "{}");
       }},
      {"KEY=VALUE words in order",
       {"http://h/mcp", "call", "add", "b=2", "a=x=y"},
       [](const Options& o) {
         EXPECT_EQ(o.key_values, (Pairs{{"b", "2"}, {"a", "x=y"}}));
         EXPECT_FALSE(o.json_argument);
       }},
      {"- is standard input",
       {"http://h/mcp", "call", "t", "-"},
       [](const Options& o) { EXPECT_EQ(o.json_argument, "-"); }},
      {"TLS options fill one record",
       {"--cacert", "ca.pem", "--capath=certs", "--cert", "c.pem", "--key", "k.pem", "-k",
        "https://h/mcp", "ping"},
       [](const Options& o) {
         EXPECT_EQ(o.tls.ca_file, "ca.pem");
         EXPECT_EQ(o.tls.ca_path, "certs");
         EXPECT_EQ(o.tls.client_cert, "c.pem");
         EXPECT_EQ(o.tls.client_key, "k.pem");
         EXPECT_EQ(o.tls.key_password, "");
         EXPECT_TRUE(o.tls.insecure_skip_verify);
       }},
      {"an empty --proxy is given, not absent",
       {"--proxy=", "--noproxy", "*", "http://h/mcp", "info"},
       [](const Options& o) {
         EXPECT_EQ(o.proxy, "");
         EXPECT_EQ(o.no_proxy, "*");
       }},
      {"headers, timeout, output flags",
       {"-H", "X-A: b c", "-t", "1500", "--json", "-q", "--log-level", "debug", "--elicit",
        "decline", "http://h/mcp", "info"},
       [](const Options& o) {
         EXPECT_EQ(o.headers, (Pairs{{"X-A", "b c"}}));
         EXPECT_EQ(o.timeout, std::chrono::milliseconds(1500));
         EXPECT_TRUE(o.json_output);
         EXPECT_TRUE(o.quiet);
         EXPECT_EQ(o.log_level, "debug");
         EXPECT_EQ(o.elicit, ElicitMode::Decline);
       }},
      {"--protocol pins or probes; without it the default",
       {"--protocol", "2026-07-28", "http://h/mcp", "info"},
       [](const Options& o) { EXPECT_EQ(o.protocol, mcp::ProtocolEra::Modern_2026_07_28); }},
      {"--protocol=auto",
       {"--protocol=auto", "tools", "--", "srv"},
       [](const Options& o) { EXPECT_EQ(o.protocol, mcp::ProtocolEra::Auto); }},
      {"--protocol 2025-11-25",
       {"--protocol", "2025-11-25", "http://h/mcp", "info"},
       [](const Options& o) { EXPECT_EQ(o.protocol, mcp::ProtocolEra::Legacy_2025_11_25); }},
      {"no --protocol",
       {"http://h/mcp", "info"},
       [](const Options& o) { EXPECT_EQ(o.protocol, mcp::ProtocolEra::Default); }},
      {"a huge timeout is a year",
       {"-t", "99999999999999999999", "http://h/mcp", "ping"},
       [](const Options& o) { EXPECT_EQ(o.timeout, std::chrono::days(365)); }},
      {"authorization options",
       {"--client-id", "me", "--scope", "a", "--scope", "b", "--dpop", "https://h/mcp", "info"},
       [](const Options& o) {
         EXPECT_EQ(o.auth.client_id, "me");
         EXPECT_EQ(o.auth.scopes, (Args{"a", "b"}));
         EXPECT_TRUE(o.auth.dpop);
       }},
      {"complete of a resource template",
       {"http://h/mcp", "complete", "resource", "file:///{p}", "p", "ab"},
       [](const Options& o) {
         EXPECT_TRUE(o.complete_resource);
         EXPECT_EQ(o.name, "file:///{p}");
         EXPECT_EQ(o.complete_argument, "p");
         EXPECT_EQ(o.complete_value, "ab");
       }},
      {"read with -o",
       {"-o", "out.bin", "http://h/mcp", "read", "file:///a"},
       [](const Options& o) {
         EXPECT_EQ(o.output_file, "out.bin");
         EXPECT_EQ(o.name, "file:///a");
       }},
      {"a server from a file",
       {"--config", "s.json", "--server", "one", "tools"},
       [](const Options& o) {
         EXPECT_EQ(o.config_file, "s.json");
         EXPECT_EQ(o.server_name, "one");
         EXPECT_TRUE(o.url.empty());
       }},
      {"help of one command",
       {"help", "call"},
       [](const Options& o) {
         EXPECT_TRUE(o.help);
         EXPECT_EQ(o.help_command, "call");
       }},
      {"--version needs no server", {"-V"}, [](const Options& o) { EXPECT_TRUE(o.version); }},
  };
  for (const Accepted& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      c.check(parse_command_line(c.args));
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

struct Rejected {
  Args args;
  std::string message;
};

TEST(CommandLine, RejectedFormsAreUsageErrors) {
  const Rejected cases[] = {
      {{}, "no server: give a URL or -- COMMAND"},
      {{"http://h/mcp", "tols"}, "unknown command 'tols' (did you mean 'tools'?)"},
      {{"tols"}, "unknown command 'tols' (did you mean 'tools'?)"},
      {{"--jsn", "http://h/mcp", "info"}, "unknown option '--jsn' (did you mean '--json'?)"},
      {{"--json=1", "http://h/mcp", "info"}, "option '--json' takes no value"},
      {{"http://h/mcp", "-t"}, "option '-t' needs a value"},
      {{"-t", "0", "http://h/mcp", "info"},
       "timeout must be a positive number of milliseconds: '0'"},
      {{"-t", "1s", "http://h/mcp", "info"},
       "timeout must be a positive number of milliseconds: '1s'"},
      {{"-H", "nocolon", "http://h/mcp", "info"}, "header must be 'NAME: VALUE': 'nocolon'"},
      {{"-e", "NOVALUE", "--", "s"}, "environment entry must be KEY=VALUE: 'NOVALUE'"},
      {{"--log-level", "loud", "http://h/mcp", "info"},
       "log level must be one of debug, info, notice, warning, error, critical, alert, "
       "emergency: 'loud'"},
      {{"--elicit", "yes", "http://h/mcp", "info"}, "--elicit must be defaults or decline: 'yes'"},
      {{"--protocol", "2025-06-18", "http://h/mcp", "info"},
       "protocol must be one of auto, 2025-11-25, 2026-07-28: '2025-06-18'"},
      {{"--progress", "-q", "http://h/mcp", "info"}, "--progress and --quiet contradict"},
      {{"http://h/mcp", "call"}, "call needs a tool name"},
      {{"http://h/mcp", "ping", "x"}, "too many arguments for ping"},
      {{"http://h/mcp", "call", "t", "{}", "a=1"},
       "call takes one JSON object (or @FILE, or - for standard input) or KEY=VALUE words, not "
       "both: '{}'"},
      {{"http://h/mcp", "call", "t", "a=1", "a=2"}, "argument 'a' is given twice"},
      {{"http://h/mcp", "complete", "tool", "n", "a", "v"},
       "complete needs prompt or resource, not 'tool'"},
      {{"-o", "f", "http://h/mcp", "tools"}, "--output applies to read only"},
      {{"-o", "", "http://h/mcp", "read", "u"}, "--output needs a file name"},
      {{"http://h/mcp"}, "no command given"},
      {{"http://h/mcp", "ping", "--", "s"}, "unknown command 'http://h/mcp'"},
      {{"ping", "--"}, "no server command after --"},
      {{"-H", "A: b", "ping", "--", "s"}, "--header applies to URL servers only"},
      {{"--cacert", "c", "ping", "--", "s"},
       "--cacert, --capath, --cert, --key, --insecure, --proxy and --noproxy apply to URL servers "
       "only"},
      {{"-k", "ping", "--", "s"},
       "--cacert, --capath, --cert, --key, --insecure, --proxy and --noproxy apply to URL servers "
       "only"},
      {{"--client-id", "c", "ping", "--", "s"}, "authorization options apply to URL servers only"},
      {{"-C", "/", "http://h/mcp", "info"}, "--env and --cwd apply to command servers only"},
      {{"logout", "--", "s"}, "logout applies to URL servers only"},
      {{"--server", "a", "http://h/mcp", "info"}, "--server needs --config FILE"},
      {{"--config", "f", "http://h/mcp", "tools"},
       "--config names the server: give no URL or -- COMMAND with it"},
      {{"servers"}, "servers lists the servers of a file: give --config FILE"},
      {{"call", "http://h/mcp", "t"},
       "no server: if 'http://h/mcp' is the server's URL, give it before the command or after "
       "the command's arguments (orvane-mcp URL COMMAND [ARGS])"},
      {{"http://h /mcp", "info"},
       "invalid URL 'http://h /mcp': only visible ASCII characters are allowed"},
      {{"http://h!/mcp", "info"},
       "invalid URL 'http://h!/mcp': 'h!' is not a host name or address"},
  };
  for (const Rejected& c : cases) {
    std::string shown;
    for (const std::string& arg : c.args) shown += "[" + arg + "]";
    SCOPED_TRACE(shown);
    try {
      parse_command_line(c.args);
      ADD_FAILURE() << "accepted";
    } catch (const UsageError& e) {
      EXPECT_EQ(e.what(), c.message);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "not a usage error: " << e.what();
    }
  }
}

struct Environment {
  const char* what;
  Args args;
  std::map<std::string, std::string> variables;
  std::string ca_file, ca_path, proxy, no_proxy;
  std::string ca_file_variable, ca_path_variable, proxy_variable;
};

TEST(CommandLine, ResolveConnectionReadsTheEnvironmentAsCurlDoes) {
  const Environment cases[] = {
      {"https: trust and proxy from the environment",
       {"https://h/mcp", "info"},
       {{"SSL_CERT_FILE", "/env/ca.pem"},
        {"SSL_CERT_DIR", "/env/certs"},
        {"HTTPS_PROXY", "upper:1"},
        {"https_proxy", "lower:2"},
        {"NO_PROXY", "example.org"}},
       "/env/ca.pem",
       "/env/certs",
       "http://lower:2",
       "example.org",
       "SSL_CERT_FILE",
       "SSL_CERT_DIR",
       "https_proxy"},
      {"http: no trust variables, the http proxy",
       {"http://h/mcp", "info"},
       {{"SSL_CERT_FILE", "/env/ca.pem"},
        {"https_proxy", "https://s:3"},
        {"HTTP_PROXY", "socks5://p:4"}},
       "",
       "",
       "socks5://p:4",
       "",
       "",
       "",
       "HTTP_PROXY"},
      {"an empty variable counts as unset",
       {"https://h/mcp", "info"},
       {{"https_proxy", ""}, {"HTTPS_PROXY", "p:5"}, {"no_proxy", ""}, {"NO_PROXY", "*"}},
       "",
       "",
       "http://p:5",
       "*",
       "",
       "",
       "HTTPS_PROXY"},
      {"options win, an empty --proxy included",
       {"--cacert", "/opt/ca.pem", "--proxy", "", "--noproxy", "", "https://h/mcp", "info"},
       {{"SSL_CERT_DIR", "/env/certs"}, {"https_proxy", "p:6"}, {"no_proxy", "a"}},
       "/opt/ca.pem",
       "",
       "",
       "",
       "",
       "",
       ""},
      {"--insecure reads no trust variables",
       {"-k", "https://h/mcp", "info"},
       {{"SSL_CERT_FILE", "/env/ca.pem"}, {"SSL_CERT_DIR", "/env/certs"}},
       "",
       "",
       "",
       "",
       "",
       "",
       ""},
  };
  for (const Environment& c : cases) {
    SCOPED_TRACE(c.what);
    const Options options = parse_command_line(c.args);
    const UrlServerSettings settings =
        resolve_connection(options, [&c](const char* name) -> std::optional<std::string> {
          const auto found = c.variables.find(name);
          if (found == c.variables.end()) return std::nullopt;
          return found->second;
        });
    EXPECT_EQ(settings.tls.ca_file, c.ca_file);
    EXPECT_EQ(settings.tls.ca_path, c.ca_path);
    EXPECT_EQ(settings.tls.insecure_skip_verify, options.tls.insecure_skip_verify);
    EXPECT_EQ(settings.proxy, c.proxy);
    EXPECT_EQ(settings.no_proxy, c.no_proxy);
    EXPECT_EQ(settings.ca_file_variable, c.ca_file_variable);
    EXPECT_EQ(settings.ca_path_variable, c.ca_path_variable);
    EXPECT_EQ(settings.proxy_variable, c.proxy_variable);
  }
}

}  // namespace
}  // namespace orvane::cli
