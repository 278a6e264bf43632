// The built orvane-mcp program against the in-tree stdio servers: standard
// output, standard error and exit status for a table of command lines.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/cli/cli_run.hpp"
#include "tests/support/tls_servers.hpp"

// Runs the command-line program as a child process and compares what it prints and how it exits
// with what the tests state. Many tests are tables: a row gives the arguments, the input and the
// expected result, and a loop hands it to run and then to check or to comparisons of its own.
// Servers are reached over stdio, as the words after "--", or over HTTP through HttpExampleServer
// and HostileHttpServer, which take a free port and publish a URL once they listen. What happened
// inside a server, or to its process, is read back from logs and pid files under path().
extern char** environ;

namespace {

using namespace orvane::test::cli_run;

// The exit status is part of what the rows pin down: 0 for success, 1 when the tool itself reports
// an error, 2 when the command line or a local input is refused, 3 when the server cannot be
// reached, fails or sends an invalid result, and 6 when the server does not know the tool or
// method.
TEST_F(CliTest, CommandTable) {
  // The stream is a temporary, destroyed at the end of the statement, so the file is flushed and
  // closed before a command reads it. A named stream would still hold the text in its buffer while
  // the table runs.
  std::ofstream(path("args.json")) << R"({"text": "from a file"})";
  const std::string at_file = "@" + path("args.json").string();
  // A row that ends in true gives the whole of standard output, while the others give a fragment,
  // such as "\"initialize\": 1". Port 1 on the loopback address serves as an endpoint that refuses
  // connections, which ends with 3. A row that names this URL and expects 2 therefore also shows
  // that the command line was rejected before a connection was tried.
  const Case cases[] = {
      {"help", {"--help"}, "", 0, "usage: orvane-mcp [OPTIONS] URL COMMAND"},
      {"version", {"--version"}, "", 0, "orvane-mcp 0.1.0\n", "", true},
      {"help of one command",
       {"call", "--help"},
       "",
       0,
       "usage: orvane-mcp [OPTIONS] URL call NAME [ARGS]\n"
       "       orvane-mcp [OPTIONS] call NAME [ARGS] -- SERVER_COMMAND [SERVER_ARGS...]\n"
       "       orvane-mcp [OPTIONS] --config FILE [--server NAME] call NAME [ARGS]\n\n"
       "  call NAME [ARGS]      calls a tool; ARGS is a JSON object (default {}),\n"},
      {"help as a command", {"help", "ping"}, "", 0, "usage: orvane-mcp [OPTIONS] URL ping\n"},
      {"help alone", {"help"}, "", 0, "usage: orvane-mcp [OPTIONS] URL COMMAND [ARGS]\n"},
      {"the help of a command of URL servers only",
       {"logout", "--help"},
       "",
       0,
       "usage: orvane-mcp [OPTIONS] URL logout\n"
       "       orvane-mcp [OPTIONS] --config FILE [--server NAME] logout\n\n"
       "  logout                forgets the OAuth tokens kept for the URL server\n"},
      {"the help of a command of server files only",
       {"servers", "--help"},
       "",
       0,
       "usage: orvane-mcp [OPTIONS] --config FILE servers\n\n"
       "  servers               the servers of --config FILE: name, and command line\n"},
      {"help of a command with two forms",
       {"--help", "complete", "--", kExample},
       "",
       0,
       "\n  complete prompt NAME ARGUMENT VALUE [CONTEXT]\n"
       "  complete resource URI-TEMPLATE VARIABLE VALUE [CONTEXT]\n"
       "                        the server's completions of VALUE, one a line;\n"},
      {"a mistyped command",
       {"tool", "--", kExample},
       "",
       2,
       "",
       "orvane-mcp: unknown command 'tool' (did you mean 'tools'?)\n"},
      {"a mistyped command before a URL",
       {"promtps", "http://127.0.0.1:1/mcp"},
       "",
       2,
       "",
       "orvane-mcp: unknown command 'promtps' (did you mean 'prompts'?)\n"},
      {"a mistyped option",
       {"--jsn", "tools", "--", kExample},
       "",
       2,
       "",
       "orvane-mcp: unknown option '--jsn' (did you mean '--json'?)\n"},
      {"a mistyped authorization option",
       {"--client-idd", "x", "tools", "http://127.0.0.1:1/mcp"},
       "",
       2,
       "",
       "orvane-mcp: unknown option '--client-idd' (did you mean '--client-id'?)\n"},
      {"nothing near",
       {"--frobnicate", "tools", "--", kExample},
       "",
       2,
       "",
       "orvane-mcp: unknown option '--frobnicate'\nTry"},
      {"info",
       {"info", "--", kExample},
       "",
       0,
       "server:       example-server 1.0.0\nprotocol:     2025-11-25 (initialize answered)\n"
       "capabilities: tools\n",
       "",
       true},
      {"info as JSON",
       {"--json", "info", "--", kExample},
       "",
       0,
       "\"protocolVersion\": \"2025-11-25\""},
      {"tools over three pages",
       {"tools", "--", kOps},
       "",
       0,
       "sum     test tool sum\nplain   test tool plain\nfail    test tool fail\n"
       "broken  test tool broken\n",
       "",
       true},
      {"tools as JSON", {"tools", "--json", "--", kExample}, "", 0, "\"outputSchema\": {"},
      {"parameters of every type, required first",
       {"tools", "--", kQuirky},
       "",
       0,
       "typed    <i:integer> <s:string> [a:array] [b:boolean] [m:integer|null] [n:number] "
       "[o:object] [u] [z:null]  Echoes its arguments\nhang\n"},
      {"one tool",
       {"tools", "add", "--", kExample},
       "",
       0,
       "add\nAdds two numbers\n\nParameters: <a:number> <b:number>\n\nInput schema:\n{\n"
       "  \"properties\": {\n    \"a\": {\n      \"type\": \"number\"\n    },\n"
       "    \"b\": {\n      \"type\": \"number\"\n    }\n  },\n  \"required\": [\n    \"a\",\n"
       "    \"b\"\n  ],\n  \"type\": \"object\"\n}\n\nOutput schema:\n{\n  \"properties\": {\n"
       "    \"sum\": {\n      \"type\": \"number\"\n    }\n  },\n  \"required\": [\n    \"sum\"\n"
       "  ],\n  \"type\": \"object\"\n}\n",
       "",
       true},
      {"one tool without an output schema, its whole description",
       {"tools", "typed", "--", kQuirky},
       "",
       0,
       "typed\nEchoes its arguments\nsecond line\n\nParameters: <i:integer>"},
      {"one tool as JSON",
       {"--json", "tools", "echo", "--", kExample},
       "",
       0,
       "{\n  \"description\": \"Returns its text\",\n"},
      {"a tool the server does not list",
       {"tools", "nope", "--", kExample},
       "",
       6,
       "",
       "orvane-mcp: the server lists no tool named 'nope'\n"},
      {"call, text content",
       {"call", "add", R"({"a": 2, "b": 3})", "--", kExample},
       "",
       0,
       "5\n",
       "",
       true},
      {"call, arguments from a file",
       {"call", "echo", at_file, "--", kExample},
       "",
       0,
       "from a file\n",
       "",
       true},
      {"call, arguments from standard input",
       {"call", "echo", "-", "--", kExample},
       R"({"text": "from stdin"})",
       0,
       "from stdin\n",
       "",
       true},
      {"call as JSON",
       {"--json", "call", "sum", R"({"a":1,"b":2})", "--", kOps},
       "",
       0,
       "\"structuredContent\": {\n    \"sum\": 3\n  }"},
      {"tool reports an error",
       {"call", "fail", "--", kOps},
       "",
       1,
       "boom\n",
       "orvane-mcp: tool 'fail' reported an error"},
      {"output schema violated",
       {"call", "broken", R"({"a":1})", "--", kOps},
       "",
       3,
       "",
       "orvane-mcp: MCP structuredContent at $ /sum has the wrong JSON type"},
      {"unknown tool",
       {"call", "nope", "--", kOps},
       "",
       6,
       "",
       "the server lists no tool named 'nope'"},
      {"rpc after the handshake", {"rpc", "test/stats", "--", kOps}, "", 0, "\"initialize\": 1"},
      {"rpc with params",
       {"rpc", "test/echo", "[1,2]", "--", kOps},
       "",
       0,
       "{\n  \"params\": [\n    1,\n    2\n  ]\n}\n",
       "",
       true},
      {"rpc answered with an error",
       {"rpc", "no/such", "--", kOps},
       "",
       6,
       "",
       "orvane-mcp: MCP JSON-RPC error: method not found"},
      {"bad JSON arguments",
       {"call", "add", "{x", "--", kExample},
       "",
       2,
       "",
       "orvane-mcp: invalid JSON argument: [json.exception.parse_error.101]"},
      {"arguments not an object",
       {"call", "add", "[1]", "--", kExample},
       "",
       2,
       "",
       "tool arguments must be a JSON object"},
      {"unreadable argument file",
       {"call", "add", "@/nonexistent/args.json", "--", kExample},
       "",
       2,
       "",
       "cannot read '/nonexistent/args.json'"},
      {"URL without a host",
       {"http://:8080/mcp", "info"},
       "",
       2,
       "",
       "orvane-mcp: invalid URL 'http://:8080/mcp': HTTP endpoint host is empty\n"},
      {"URL with spaces",
       {"not a url", "info"},
       "",
       2,
       "",
       "orvane-mcp: invalid URL 'not a url': only visible ASCII characters are allowed\n"},
      {"URL with a control character, shown escaped",
       {"http://127.0.0.1:1/\x1b[2J", "info"},
       "",
       2,
       "",
       "orvane-mcp: invalid URL 'http://127.0.0.1:1/\\x1b[2J': only visible ASCII"},
      {"URL whose host is no name",
       {"http://bad!host/mcp", "info"},
       "",
       2,
       "",
       "invalid URL 'http://bad!host/mcp': 'bad!host' is not a host name or address"},
      {"URL whose host is no IPv6 address",
       {"http://[::g]:80/mcp", "info"},
       "",
       2,
       "",
       "'::g' is not a host name or address"},
      {"URL with a host name in brackets",
       {"http://[localhost]/mcp", "info"},
       "",
       2,
       "",
       "'localhost' is not a host name or address"},
      {"IPv6 address with brackets in the path too",
       {"http://[::1]:1/a[b]", "info"},
       "",
       3,
       "",
       "orvane-mcp: MCP HTTP request failed: "},
      {"header with CR/LF, shown escaped",
       {"-H", "X-A: 1\r\nX-B: 2", "http://127.0.0.1:1/mcp", "info"},
       "",
       2,
       "",
       "orvane-mcp: header value holds a control character: 'X-A: 1\\x0d\\x0aX-B: 2'\n"},
      {"header name that is no token",
       {"-H", "X A: 1", "http://127.0.0.1:1/mcp", "info"},
       "",
       2,
       "",
       "orvane-mcp: invalid header name in 'X A: 1'\n"},
      {"working directory that does not exist",
       {"-C", "/nonexistent/dir", "info", "--", kExample},
       "",
       2,
       "",
       "orvane-mcp: cannot enter directory '/nonexistent/dir': No such file or directory\n"},
      {"working directory that is a file",
       {"-C", kExample, "info", "--", kExample},
       "",
       2,
       "",
       "': Not a directory\n"},
      {"timeout beyond the clock's range means no practical limit",
       {"--timeout", "9223372036000", "info", "--", kExample},
       "",
       0,
       "server:       example-server 1.0.0\n"},
      {"timeout beyond 64 bits",
       {"--timeout", "123456789012345678901234567890", "call", "add", R"({"a": 2, "b": 3})", "--",
        kExample},
       "",
       0,
       "5\n",
       "",
       true},
      {"negative timeout", {"--timeout", "-5", "info", "--", kOps}, "", 2, "", "positive number"},
      {"refused connection",
       {"http://127.0.0.1:1/mcp", "info"},
       "",
       3,
       "",
       "orvane-mcp: MCP HTTP request failed: "},
      {"unknown option", {"--bogus", "info", "--", kOps}, "", 2, "", "unknown option '--bogus'"},
      {"unknown command", {"list", "--", kOps}, "", 2, "", "unknown command 'list'"},
      {"no server", {"info"}, "", 2, "", "no server: give a URL or -- COMMAND"},
      {"no command", {"--", kOps}, "", 2, "", "no command given"},
      {"header for a stdio server",
       {"-H", "X-A: 1", "info", "--", kOps},
       "",
       2,
       "",
       "--header applies to URL servers only"},
      {"bad timeout",
       {"--timeout", "soon", "info", "--", kOps},
       "",
       2,
       "",
       "timeout must be a positive number of milliseconds"},
      {"server command does not exist",
       {"info", "--", "/nonexistent/mcp-server"},
       "",
       3,
       "",
       "orvane-mcp: MCP stdio cannot start '/nonexistent/mcp-server': No such file or "
       "directory\n"},
      {"server exits at once",
       {"info", "--", "/bin/sh", "-c", "echo cannot start >&2; exit 1"},
       "",
       3,
       "",
       "orvane-mcp: MCP stdio server exited with status 1 before answering; its standard error "
       "ends: cannot start\n"},
      {"long server log, shown from a line start to its end",
       {"info", "--", "/bin/sh", "-c", "seq 1 3000 >&2; exit 1"},
       "",
       3,
       "",
       "before answering; its standard error ends: 2921 | 2922 | "},
      {"environment and working directory reach the server",
       {"-e", "GREETING=hello", "-C", "/tmp", "info", "--", "/bin/sh", "-c",
        "echo \"$GREETING from $(pwd)\" >&2; exit 1"},
       "",
       3,
       "",
       "hello from /tmp\n"},
  };
  // Rows run one after another, each with a program process of its own. For the long server log,
  // the expected tail starts at 2921 of 3000 lines: the 80 lines left, with five bytes each
  // counting the newline, make 400 bytes, and the first number shown is whole rather than cut in
  // the middle.
  for (const Case& c : cases) check(c, run(c.args, c.input));
}

// The example server in its HTTP mode, stopped by its pid.
class HttpExampleServer {
 public:
  // The arguments are taken by value because the spawn call needs writable strings that live until
  // it returns. Port 0 in the default lets the kernel choose a free port, so tests that run side
  // by side do not collide; the line the server prints tells which port it got.
  explicit HttpExampleServer(std::vector<std::string> args = {kExample, "--http", "127.0.0.1:0"}) {
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the child in the order in which they are added. The write end has to
    // become descriptor 1 before the two original descriptors are closed, because after the close
    // there would be nothing left to duplicate.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    // These are pointers into the strings of args, closed by the null pointer that ends an
    // argument vector. args must not change between here and the spawn, or the pointers could
    // dangle.
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // posix_spawn does no PATH search, so the first argument has to be a path to the program. The
    // child gets the test's own environment through environ. The parent closes its copy of the
    // write end afterwards: while that stayed open, the read loop would see no end of file after a
    // child that died without printing, and would wait forever.
    const int spawned =
        ::posix_spawn(&pid_, args.front().c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // A failed posix_spawn leaves pid_ without a defined value, so it is set back to -1. The
    // destructor's test for a positive pid then skips the signal, which matters because kill with
    // a pid of -1 addresses every process the user may signal.
    if (spawned != 0) pid_ = -1;
    // The one line it prints once it accepts connections; EOF if it died.
    std::string line;
    // The line is read byte by byte up to its newline, since the server stays alive and the pipe
    // would not reach its end. The constructor thus blocks until the server has printed its line
    // or has exited, which is what makes url() usable right after construction.
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    const std::string prefix = "listening ";
    if (line.rfind(prefix, 0) == 0) url_ = line.substr(prefix.size());
  }
  // Waits after the signal, so that the server is gone and reaped, not merely told to stop, when
  // the destructor returns. The wait has no time limit and relies on a server that ends on
  // SIGTERM.
  ~HttpExampleServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Empty when the server did not start. Tests assert on this before they build a command line
  // from it, so that a missing server is reported as such and not as a series of odd mismatches.
  const std::string& url() const { return url_; }

 private:
  // Positive if a child was started and has to be stopped and reaped, otherwise -1.
  pid_t pid_ = -1;
  std::string url_;
};

// One server process answers the whole table, so a row must not rely on a fresh server. The URL is
// accepted before the command, right after it and after its arguments; between a command and its
// arguments it is not taken as the server, and the run ends with 2.
TEST_F(CliTest, CommandsOverHttp) {
  HttpExampleServer server;
  ASSERT_NE(server.url(), "") << "the example server did not start";
  const std::string url = server.url();
  // The timeout of 9223372036000 ms is 9223372036000000000 ns. That still fits a signed 64-bit
  // count, whose maximum is 9223372036854775807, with about 0.85 s to spare, but adding it to a
  // clock reading can overflow and put the deadline in the past. The row expects the call to
  // succeed all the same.
  const Case cases[] = {
      {"info", {url, "info"}, "", 0, "server:       example-server 1.0.0\n"},
      {"tools with a header and a timeout",
       {"-H", "X-Trace: 1", "--timeout", "5000", url, "tools"},
       "",
       0,
       "add   <a:number> <b:number>  Adds two numbers\necho  [text:string]          Returns its "
       "text\n",
       "",
       true},
      {"call", {url, "call", "add", R"({"a": 1, "b": 2})"}, "", 0, "3\n", "", true},
      {"the URL after the command", {"ping", url}, "", 0, "pong "},
      {"the URL after the command's arguments",
       {"call", "add", R"({"a": 1, "b": 2})", url},
       "",
       0,
       "3\n",
       "",
       true},
      {"the URL in the place of an argument",
       {"call", url, "add"},
       "",
       2,
       "",
       "orvane-mcp: no server: if '" + url +
           "' is the server's URL, give it before the command or after the command's arguments"},
      {"timeout beyond the clock's range",
       {"--timeout", "9223372036000", url, "call", "add", R"({"a": 1, "b": 2})"},
       "",
       0,
       "3\n",
       "",
       true},
      {"bad header", {"-H", "no colon", url, "info"}, "", 2, "", "header must be 'NAME: VALUE'"},
      {"environment for an HTTP server",
       {"-e", "A=1", url, "info"},
       "",
       2,
       "",
       "--env and --cwd apply to command servers only"},
  };
  for (const Case& c : cases) check(c, run(c.args, c.input));
}

// HTTPS behind nginx with a private authority, client certificates and a
// forward proxy: the options, the environment read as curl reads it, and
// what standard error tells a person.
TEST_F(CliTest, TlsAndProxies) {
  // The example server speaks plain HTTP, and the nginx front takes the TLS connections and passes
  // them on to server.url(). Locals are destroyed in reverse order of declaration, so the front
  // goes while its directory and the server behind it still exist; keep that order when adding to
  // the set-up.
  HttpExampleServer server;
  ASSERT_NE(server.url(), "") << "the example server did not start";
  vesk::transport::test::TempDir dir;
  const orvane::test::TestAuthority authority(dir.path());
  const orvane::test::Pem client = authority.issue_client("client");
  fs::create_directories(dir.path() / "nginx");
  const orvane::test::TlsFront front(dir.path() / "nginx", authority, server.url());
  // Each case gets a proxy of its own: a request that the previous case's process sent just
  // before it exited (the session's DELETE) may reach its proxy after this case has started.
  const std::string proxy_url = "@PROXY_URL@";
  const std::string proxy_host_port = "@PROXY_HOST_PORT@";
  // Holds the proxies until the test ends, not just for one turn of the loop. Ports of earlier
  // proxies thus stay taken, and a late request from an earlier row cannot land on a new proxy
  // that was given the same port.
  std::vector<std::unique_ptr<orvane::test::ForwardProxy>> proxies;
  using orvane::test::Front;
  const std::string ca = authority.cert().string();
  const std::string https = front.url(Front::Trusted);
  // A path in the test's directory at which no file is created. A row that sets it and still
  // expects success shows that the setting was overridden or not consulted.
  const std::string missing = (dir.path() / "missing.pem").string();
  const std::string info = "server:       example-server 1.0.0\n";
  const std::string warning =
      "orvane-mcp: warning: --insecure: the server's certificate is not checked";
  const std::string hint = "trust it with --cacert FILE (or --capath DIR)";
  const std::string url_only =
      "--cacert, --capath, --cert, --key, --insecure, --proxy and --noproxy apply to URL servers "
      "only";

  enum class Route { Direct, Tunnel, Forward };
  // A row type of its own, because these cases need environment entries, several separate
  // fragments of standard error, a text that must be absent and the route, none of which the other
  // tables state.
  struct TlsCase {
    const char* what;
    // KEY=VALUE entries for the program's environment. They may hold the proxy tokens, just as
    // args may.
    std::vector<std::string> environment;
    std::vector<std::string> args;
    int status;
    std::string out;               // standard output must contain this
    // An empty list is a check as well: standard error must then be empty, so that an unexpected
    // warning makes the row fail.
    std::vector<std::string> err;  // standard error must hold all of these
    Route route = Route::Direct;   // how the requests reached the server
    std::string err_lacks = "";    // and must not hold this
  };
  // Settings that cannot be used, such as an unreadable CA file, a key without a certificate or a
  // proxy of an unknown scheme, end with 2, while a certificate check that fails on the connection
  // ends with 3. Several rows point a variable at the missing file or at port 1; they can succeed
  // only if the option or variable with precedence wins.
  const TlsCase cases[] = {
      {"--cacert", {}, {"--cacert", ca, https, "info"}, 0, info, {}},
      {"--capath", {}, {"--capath", authority.folder().string(), https, "info"}, 0, info, {}},
      {"system store only",
       {},
       {https, "info"},
       3,
       "",
       {"TLS certificate check failed for 127.0.0.1: certificate issued by an unknown authority",
        "orvane-mcp: if a private authority issued the server's certificate, " + hint}},
      {"SSL_CERT_FILE", {"SSL_CERT_FILE=" + ca}, {https, "info"}, 0, info, {}},
      {"SSL_CERT_DIR",
       {"SSL_CERT_DIR=" + authority.folder().string()},
       {https, "info"},
       0,
       info,
       {}},
      {"--cacert beats SSL_CERT_FILE",
       {"SSL_CERT_FILE=" + missing},
       {"--cacert", ca, https, "info"},
       0,
       info,
       {}},
      {"SSL_CERT_FILE unreadable",
       {"SSL_CERT_FILE=" + missing},
       {https, "info"},
       2,
       "",
       {"orvane-mcp: MCP TLS CA file cannot be read: " + missing + ": No such file or directory\n",
        "orvane-mcp: the CA file came from the environment variable SSL_CERT_FILE\n"}},
      {"SSL_CERT_FILE not for an http:// URL",
       {"SSL_CERT_FILE=" + missing},
       {server.url(), "info"},
       0,
       info,
       {}},
      {"--cacert missing",
       {},
       {"--cacert", missing, https, "info"},
       2,
       "",
       {"MCP TLS CA file cannot be read: " + missing},
       Route::Direct,
       "environment variable"},
      {"-k", {}, {"-k", https, "info"}, 0, info, {warning}},
      {"--insecure ignores SSL_CERT_FILE",
       {"SSL_CERT_FILE=" + missing},
       {"--insecure", front.url(Front::OtherName), "info"},
       0,
       info,
       {warning}},
      {"another host's certificate",
       {},
       {"--cacert", ca, front.url(Front::OtherName), "info"},
       3,
       "",
       {"TLS certificate check failed for 127.0.0.1: certificate does not match the host name"},
       Route::Direct,
       "--cacert"},
      {"wrong authority given",
       {},
       {"--cacert", client.cert.string(), https, "info"},
       3,
       "",
       {"unknown authority",
        "orvane-mcp: check that --cacert or --capath holds the authority that issued the "
        "server's certificate"}},
      {"client certificate",
       {},
       {"--cacert", ca, "--cert", client.cert.string(), "--key", client.key.string(),
        front.url(Front::ClientCertificate), "info"},
       0,
       info,
       {}},
      {"no client certificate",
       {},
       {"--cacert", ca, front.url(Front::ClientCertificate), "info"},
       3,
       "",
       {"400"}},
      {"--key without --cert",
       {},
       {"--cacert", ca, "--key", client.key.string(), https, "info"},
       2,
       "",
       {"MCP TLS client key given without a client certificate"}},
      {"--cacert with a command server",
       {},
       {"--cacert", ca, "info", "--", kExample},
       2,
       "",
       {url_only}},
      {"-k with a command server", {}, {"-k", "info", "--", kExample}, 2, "", {url_only}},
      {"--proxy",
       {},
       {"--proxy", proxy_url, "--cacert", ca, https, "info"},
       0,
       info,
       {},
       Route::Tunnel},
      {"--proxy HOST:PORT",
       {},
       {"--proxy", proxy_host_port, "--cacert", ca, https, "info"},
       0,
       info,
       {},
       Route::Tunnel},
      {"HTTPS_PROXY",
       {"HTTPS_PROXY=" + proxy_url},
       {"--cacert", ca, https, "info"},
       0,
       info,
       {},
       Route::Tunnel},
      {"https_proxy without a scheme",
       {"https_proxy=" + proxy_host_port},
       {"--cacert", ca, https, "info"},
       0,
       info,
       {},
       Route::Tunnel},
      {"https_proxy wins over HTTPS_PROXY",
       {"https_proxy=" + proxy_url, "HTTPS_PROXY=http://127.0.0.1:1"},
       {"--cacert", ca, https, "info"},
       0,
       info,
       {},
       Route::Tunnel},
      {"--proxy '' turns the environment's off",
       {"HTTPS_PROXY=" + proxy_url},
       {"--proxy", "", "--cacert", ca, https, "info"},
       0,
       info,
       {}},
      {"--proxy beats HTTPS_PROXY",
       {"HTTPS_PROXY=http://127.0.0.1:1"},
       {"--proxy", proxy_url, "--cacert", ca, https, "info"},
       0,
       info,
       {},
       Route::Tunnel},
      {"NO_PROXY",
       {"HTTPS_PROXY=" + proxy_url, "NO_PROXY=127.0.0.1"},
       {"--cacert", ca, https, "info"},
       0,
       info,
       {}},
      {"no_proxy list",
       {"HTTPS_PROXY=" + proxy_url, "no_proxy=example.invalid,127.0.0.1"},
       {"--cacert", ca, https, "info"},
       0,
       info,
       {}},
      {"--noproxy",
       {},
       {"--proxy", proxy_url, "--noproxy", "*", "--cacert", ca, https, "info"},
       0,
       info,
       {}},
      {"--noproxy beats NO_PROXY",
       {"HTTPS_PROXY=" + proxy_url, "NO_PROXY=127.0.0.1"},
       {"--noproxy", "localhost", "--cacert", ca, https, "info"},
       0,
       info,
       {},
       Route::Tunnel},
      {"--noproxy '' beats NO_PROXY",
       {"HTTPS_PROXY=" + proxy_url, "NO_PROXY=127.0.0.1"},
       {"--noproxy", "", "--cacert", ca, https, "info"},
       0,
       info,
       {},
       Route::Tunnel},
      {"HTTP_PROXY for an http:// URL",
       {"HTTP_PROXY=" + proxy_url},
       {server.url(), "info"},
       0,
       info,
       {},
       Route::Forward},
      {"http_proxy not for an https:// URL",
       {"http_proxy=" + proxy_url},
       {"--cacert", ca, https, "info"},
       0,
       info,
       {}},
      {"HTTPS_PROXY not for an http:// URL",
       {"HTTPS_PROXY=" + proxy_url},
       {server.url(), "info"},
       0,
       info,
       {}},
      {"HTTPS_PROXY of an unknown scheme",
       {"HTTPS_PROXY=ftp://127.0.0.1:21"},
       {https, "info"},
       2,
       "",
       {"orvane-mcp: MCP proxy URL must be",
        "orvane-mcp: the proxy came from the environment variable HTTPS_PROXY\n"}},
  };
  for (const TlsCase& c : cases) {
    SCOPED_TRACE(c.what);
    // emplace_back returns a reference to the new pointer, and the proxy behind it stays at the
    // same address when the vector grows. A fresh proxy starts with no recorded requests, so the
    // counts below belong to this row.
    const auto& proxy = *proxies.emplace_back(std::make_unique<orvane::test::ForwardProxy>());
    // Takes the text by value and edits that copy, so the table row keeps its tokens. Text without
    // a token comes back unchanged.
    const auto bind_proxy = [&proxy](std::string text) {
      for (const auto& [name, value] :
           {std::pair{std::string("@PROXY_URL@"), proxy.url()},
            std::pair{std::string("@PROXY_HOST_PORT@"), proxy.host_port()}}) {
        for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at)) {
          text.replace(at, name.size(), value);
          at += value.size();
        }
      }
      return text;
    };
    // run_words takes the complete command with the program as its first word, unlike run, which
    // is given the program's arguments alone. It is used here because the row's environment has to
    // be passed along.
    std::vector<std::string> words{kCli};
    for (const std::string& arg : c.args) words.push_back(bind_proxy(arg));
    std::vector<std::string> environment;
    for (const std::string& entry : c.environment) environment.push_back(bind_proxy(entry));
    const Outcome result = run_words(words, "", environment);
    EXPECT_EQ(result.status, c.status) << "stdout: " << result.out << "\nstderr: " << result.err;
    // find of an empty string succeeds at 0, so a row with an empty out would pass this check
    // whatever was printed. The failing rows leave out empty, which is why the next check demands
    // that a failing command prints nothing at all on standard output.
    EXPECT_NE(result.out.find(c.out), std::string::npos) << result.out;
    if (c.status != 0) {
      EXPECT_EQ(result.out, "");
    }
    if (c.err.empty()) {
      EXPECT_EQ(result.err, "");
    }
    for (const std::string& part : c.err) {
      EXPECT_NE(result.err.find(part), std::string::npos) << result.err;
    }
    // Guards against a misleading hint. The row for a missing --cacert file, for instance, must
    // not say that the path came from an environment variable.
    if (!c.err_lacks.empty()) {
      EXPECT_EQ(result.err.find(c.err_lacks), std::string::npos);
    }
    // Read after the program has exited. The proxy's record shows the route that was taken, which
    // the program's output alone would not: an ignored proxy setting still yields a correct
    // "info".
    const auto seen = proxy.requests();
    if (c.route == Route::Direct) {
      EXPECT_EQ(seen.size(), 0u);
      continue;
    }
    // Without a recorded request the loop below would have nothing to compare and would pass, so
    // an unused proxy has to fail here.
    ASSERT_GT(seen.size(), 0u);
    // A tunnel to the front, or the server's URL in absolute form.
    const std::string target =
        c.route == Route::Tunnel ? "CONNECT 127.0.0.1:" + std::to_string(front.port(Front::Trusted))
                                 : " " + server.url() + " ";
    // Only the request line is searched, that is, the text before the first CRLF; a match in a
    // header or a body would prove nothing about the route. The spaces around the server's URL in
    // the Forward case make it the whole target, as in "POST URL HTTP/1.1". The rows that expect a
    // tunnel use the Trusted front, whose port the target names.
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_NE(seen[i].substr(0, seen[i].find("\r\n")).find(target), std::string::npos) << seen[i];
    }
  }
  // The warning is the whole of standard error, once.
  const Outcome warned = run({"-k", https, "info"});
  EXPECT_EQ(warned.err, warning +
                            ", so anyone on the network path can read and change this "
                            "session\n");
}

// would take over a terminal, then closes the connection.
class HostileHttpServer {
 public:
  // Binds to port 0 on the loopback address, since the zeroed address holds no port, and asks the
  // kernel afterwards which port it chose. If a step fails, port_ stays 0 and the thread is not
  // started, so commands sent to url() cannot connect.
  HostileHttpServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Passed to bind as the length of the address and to getsockname as an in-out value, which
    // must hold the buffer's size before the call.
    socklen_t size = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      return;
    }
    // The kernel reports the port in network byte order. It has to be converted before url()
    // prints it as a decimal number.
    port_ = ntohs(address.sin_port);
    // Started last, once the listening socket and the port are set, because serve() uses the
    // object's members from its first step. The thread keeps a pointer to this object, so the
    // object must stay where it was built.
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: the flag is set, the thread is joined, and only then is the socket closed.
  // Closed earlier, its descriptor number could be reused while serve() still polls it. An idle
  // thread notices the flag within about 50 ms; one that is reading a request may take up to its 2
  // s limit.
  ~HostileHttpServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  // Gives a well-formed URL even when the constructor failed, then with port 0.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }

 private:
  // Bounded: ends when the test is done with it, polling every 50 ms.
  void serve() {
    while (!stop_) {
      pollfd ready{listener_, POLLIN, 0};
      // A timeout (0) and an error (-1) both lead back to the loop condition, where stop_ is
      // looked at again. Blocking in accept instead would leave the destructor waiting in join
      // until a client happened to connect.
      if (::poll(&ready, 1, 50) <= 0) continue;
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      // One connection is handled at a time, from request to close. The request is read to its end
      // before the reply is sent.
      read_request(connection);
      // The \xff byte cannot occur in UTF-8, so the reply tests the escaping of invalid text
      // besides control sequences. The hex escape ends at the space that follows it; a hex digit
      // in that place would be taken into the escape.
      const std::string body = "denied " + kHostileText + " \xff end";
      // The length is that of the body in bytes, not in characters, so the invalid byte and the
      // control bytes count one each.
      const std::string reply =
          "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain\r\n"
          "Content-Length: " +
          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      // MSG_NOSIGNAL turns a write to a client that has gone into an error return instead of a
      // SIGPIPE, which would kill the whole test program. The result is left unused because the
      // client's own output is what the test judges.
      [[maybe_unused]] const ssize_t n =
          ::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(connection);
    }
  }

  // The head and a Content-Length body, so that the reply never races the
  // client's upload; gives up after 2 s.
  static void read_request(int connection) {
    // Collects the request over as many reads as it takes, and looks at the whole text again after
    // each one, as the end of the head may be split across two reads.
    std::string request;
    char chunk[4096];
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < deadline) {
      // The request is complete once the head, its four-byte terminator and the announced body are
      // in. With the terminator at 120 and a Content-Length of 50, that is at 120 + 4 + 50 = 174
      // bytes.
      const auto head_end = request.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const auto field = request.find("Content-Length: ");
        // The 16 is the length of "Content-Length: ", and stoul stops at the CR behind the digits.
        // The field is found in this exact spelling; without it the body counts as empty and the
        // request ends with its head.
        const std::size_t length =
            field == std::string::npos ? 0 : std::stoul(request.substr(field + 16));
        if (request.size() >= head_end + 4 + length) return;
      }
      pollfd ready{connection, POLLIN, 0};
      // Nothing arrived within 50 ms, so the loop condition checks the deadline again. A plain
      // recv would block past the 2 s on a client that sends nothing.
      if (::poll(&ready, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(connection, chunk, sizeof chunk, 0);
      // Zero means that the client has closed its side and a negative value that reading failed.
      // More bytes cannot be expected in either case.
      if (n <= 0) return;
      request.append(chunk, static_cast<std::size_t>(n));
    }
  }

  int listener_ = -1;
  // Stays 0 unless the whole set-up in the constructor succeeded.
  int port_ = 0;
  // Written by the thread that destroys the object and read by serve() on its own thread, hence
  // atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Server text shown to a person never reaches the terminal raw, on either
// stream; each case also names where the escaped text must appear.
TEST_F(CliTest, ServerTextIsEscaped) {
  HostileHttpServer http;
  // The form a person sees: a backslash, an x and two hex digits in place of the ESC byte. The row
  // that calls this tool passes the raw byte as the name, because the server must be asked for the
  // name that it really has.
  const std::string escaped_name = "bad\\x1b[8mname";
  const Case cases[] = {
      {"server name, version, capability and instructions",
       {"info", "--", kHostile},
       "",
       0,
       "server:       evil" + kHostileShown +
           " 1\\x0d2\nprotocol:     2025-11-25 (initialize answered)\n" +
           "capabilities: logging, tools, x" + kHostileShown + "\ninstructions: read " +
           kHostileShown + "\n",
       "",
       true},
      {"tool names and descriptions",
       {"tools", "--", kHostile},
       "",
       0,
       "show            shows " + kHostileShown + "\n" + escaped_name + "\ncrash\nnoisy\n",
       "",
       true},
      {"text content",
       {"call", "show", "--", kHostile},
       "",
       0,
       "says " + kHostileShown + "\n",
       "",
       true},
      {"JSON-RPC error message",
       {"call", "bad\x1b[8mname", "--", kHostile},
       "",
       3,
       "",
       "orvane-mcp: MCP JSON-RPC error: failed " + kHostileShown},
      {"the server's standard error, invalid UTF-8 included",
       {"call", "crash", "--", kHostile},
       "",
       3,
       "",
       "orvane-mcp: the server's standard error:\nlog " + kHostileShown + " \\xff\\xfe end\n"},
      {"raw JSON-RPC result in human mode",
       {"rpc", "x/text", "--", kHostile},
       "",
       0,
       "\"text\": \"" + kHostileInJson + "\"\n"},
      {"HTTP error body", {http.url(), "info"}, "", 3, "", kHostileShown + R"( \xff end)"},
      {"resource URIs, titles and descriptions (first line)",
       {"resources", "--", kHostile},
       "",
       0,
       "title " + kHostileShown + "  about " + kHostileShown + "\n" +
           "hostile://binary        binary\nhostile://mixed\\x1b[2J  mixed\n"},
      {"resource templates",
       {"templates", "--", kHostile},
       "",
       0,
       "hostile://{id}" + kHostileShown + "  by id  finds " + kHostileShown + "\n",
       "",
       true},
      {"resource text",
       {"read", "hostile://text", "--", kHostile},
       "",
       0,
       "says " + kHostileShown + "\n",
       "",
       true},
      {"prompt names, arguments and descriptions",
       {"prompts", "--", kHostile},
       "",
       0,
       "greet  <who> [mood" + kHostileShown + "]  greets " + kHostileShown + "\n",
       "",
       true},
      {"prompt messages, text and other content",
       {"prompt", "greet", R"({"who": "\u001b[31mbob"})", "--", kHostile},
       "",
       0,
       "user: hello \\x1b[31mbob" + kHostileShown + "\nassistant: [image image/png, 3 bytes]\n"},
  };
  for (const Case& c : cases) {
    // The outcome is kept because it is examined twice. check compares it with the row, where some
    // rows state just a fragment, and the two calls below scan the whole of both streams, so a raw
    // control byte outside the fragment is found too.
    const Outcome outcome = run(c.args, c.input);
    check(c, outcome);
    SCOPED_TRACE(c.what);
    expect_terminal_safe(outcome.out, "standard output");
    expect_terminal_safe(outcome.err, "standard error");
  }
}

// --json prints exactly what the server sent, still without raw controls.
TEST_F(CliTest, JsonOutputIsExact) {
  using nlohmann::json;
  const Outcome info = run({"--json", "info", "--", kHostile});
  ASSERT_EQ(info.status, 0) << info.err;
  expect_terminal_safe(info.out, "standard output");
  const json server = json::parse(info.out);
  EXPECT_EQ(server["serverInfo"]["name"], "evil" + kHostileText);
  // The carriage return survives here as a character of the string, whereas the human form of the
  // same version shows it as \x0d.
  EXPECT_EQ(server["serverInfo"]["version"], "1\r2");
  EXPECT_TRUE(server["capabilities"].contains("x" + kHostileText));

  const Outcome tools = run({"--json", "tools", "--", kHostile});
  ASSERT_EQ(tools.status, 0) << tools.err;
  expect_terminal_safe(tools.out, "standard output");
  // The hostile name belongs to the second tool that the server lists, hence index 1.
  EXPECT_EQ(json::parse(tools.out)[1]["name"], "bad\x1b[8mname");

  const Outcome call = run({"--json", "call", "show", "--", kHostile});
  ASSERT_EQ(call.status, 0) << call.err;
  expect_terminal_safe(call.out, "standard output");
  EXPECT_EQ(json::parse(call.out)["content"][0]["text"], "says " + kHostileText);

  // The listings, a prompt and completions, each checked at one hostile text.
  const struct {
    std::vector<std::string> args;
    // A JSON Pointer to the one string compared in the output. "/0/arguments/1/name", for example,
    // is the name of the second argument of the first prompt.
    json::json_pointer where;
    std::string expected;
  } cases[] = {
      {{"resources"}, json::json_pointer("/0/title"), "title " + kHostileText},
      {{"templates"}, json::json_pointer("/0/uriTemplate"), "hostile://{id}" + kHostileText},
      {{"prompts"}, json::json_pointer("/0/arguments/1/name"), "mood" + kHostileText},
      {{"prompt", "greet", R"({"who": "x"})"},
       json::json_pointer("/messages/0/content/text"),
       "hello x" + kHostileText},
      {{"complete", "resource", "hostile://{id}", "id", ""},
       json::json_pointer("/completion/values/1"),
       "two\nlines"},
      {{"read", "hostile://text"}, json::json_pointer("/contents/0/text"), "says " + kHostileText},
  };
  for (const auto& c : cases) {
    // The words that the rows share are added here: --json in front, and behind the row's own
    // arguments the separator and the hostile server.
    std::vector<std::string> args{"--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"--", kHostile});
    const Outcome outcome = run(args);
    SCOPED_TRACE(c.args.front());
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    expect_terminal_safe(outcome.out, "standard output");
    // at() throws if the pointer leads nowhere, so a member that is missing fails the test instead
    // of being compared as null.
    EXPECT_EQ(json::parse(outcome.out).at(c.where), c.expected);
  }
}

// Arguments from a file or standard input are read up to one frame (16 MiB)
// and no further; an endless source is refused, never read until memory
// runs out. A deeply nested argument is refused before it is sent.
TEST_F(CliTest, ArgumentInputIsBounded) {
  // Spaces around a JSON value are legal, so they add to the size without changing what is parsed.
  // In the row that must pass, two spaces give way to "{}", which makes exactly 16 * 1024 * 1024 =
  // 16777216 bytes.
  const std::string frame(16 * 1024 * 1024, ' ');
  // A million opening and a million closing brackets come to 2000000 bytes, far below the 16 MiB
  // limit. The size rule therefore cannot be what refuses this file; its nesting has to be.
  std::ofstream(path("deep.json")) << std::string(1000000, '[') << std::string(1000000, ']');
  const Case cases[] = {
      {"standard input one byte over",
       {"call", "echo", "-", "--", kExample},
       frame + "{}",
       2,
       "",
       "orvane-mcp: arguments from standard input exceed 16 MiB\n"},
      {"standard input up to the limit",
       {"rpc", "x/text", "-", "--", kHostile},
       frame.substr(2) + "{}",
       0,
       "\"text\""},
      {"nesting deeper than a message may",
       {"rpc", "x/text", "@" + path("deep.json").string(), "--", kHostile},
       "",
       2,
       "",
       "orvane-mcp: invalid JSON argument: "},
  };
  for (const Case& c : cases) check(c, run(c.args, c.input));

  // An endless file, under a memory limit so that a reader without a bound
  // fails fast (std::bad_alloc) instead of taking the machine's memory.
  const Outcome endless = run_limited({"call", "echo", "@/dev/zero", "--", kExample}, 1024 * 1024);
  EXPECT_EQ(endless.status, 2) << endless.err;
  // Standard error is compared in full: the refusal names the source and the limit, and no trace
  // of a failed allocation may come with it.
  EXPECT_EQ(endless.err,
            "orvane-mcp: arguments from '/dev/zero' exceed 16 MiB\nTry 'orvane-mcp --help'.\n");
}

// Signal 0 delivers nothing and just checks whether the process can be addressed. An error other
// than ESRCH, such as EPERM, means that it exists. A process that has ended but was not yet reaped
// still counts as existing, so the tests that expect false also demand that the program reaped its
// server.
bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// The server's process id, written by its shell wrapper before it execs.
pid_t server_pid(const fs::path& file) { return static_cast<pid_t>(std::stol(read_file(file))); }

TEST_F(CliTest, ServersEndWithTheProgram) {
  // In sh -c the word after the script becomes $0 and the next one $1, so the script writes its
  // process id to this file and then execs the server. exec keeps the process id, which is why the
  // number in the file is the server's own.
  const std::string pid_file = path("pid").string();
  const Outcome ok =
      run({"tools", "--", "/bin/sh", "-c", "echo $$ > \"$0\"; exec \"$1\"", pid_file, kOps});
  EXPECT_EQ(ok.status, 0) << ok.err;
  // Checked right after the program has returned, with no grace period: the server has to be gone
  // by the time the program exits, not some time later.
  EXPECT_FALSE(process_exists(server_pid(pid_file)));

  // A server that never answers is bounded by the timeout and then ended.
  const Outcome hung = run({"--timeout", "300", "info", "--", "/bin/sh", "-c",
                            "echo $$ > \"$0\"; exec sleep 30", pid_file});
  EXPECT_EQ(hung.status, 4);
  EXPECT_EQ(hung.err, "orvane-mcp: MCP RPC deadline elapsed\n");
  // The server would sleep for 30 s, so a run shorter than 5 s shows that the program ended it
  // after the 300 ms timeout instead of waiting for it.
  EXPECT_LT(hung.took, 5s);
  EXPECT_FALSE(process_exists(server_pid(pid_file)));
}

// Output closed early (`| head`) ends the command as its normal end does: a
// server that outlives its input and ignores SIGTERM is still ended, and the
// status is SIGPIPE's.
TEST_F(CliTest, ClosedOutputEndsTheServerToo) {
  // The echoed text of 256 KiB is larger than a Linux pipe's usual 64 KiB buffer. The program is
  // therefore still writing when head has taken its one byte and left, and meets the closed pipe
  // for certain.
  std::ofstream(path("long.json")) << nlohmann::json{{"text", std::string(256 * 1024, 'x')}};
  const std::string pid_file = path("pid").string();
  // bash is needed for PIPESTATUS, whose first entry is the program's status; the pipeline's own
  // status would be head's. The "-" fills $0 of the outer script, so that "$@" is the whole
  // command. The inner shell ignores TERM and goes on to sleep after the example server has
  // returned, so neither the end of its input nor SIGTERM stops it.
  const Outcome outcome =
      run_words({"/bin/bash", "-c", "\"$@\" | head -c 1 >/dev/null; exit ${PIPESTATUS[0]}", "-",
                 kCli, "call", "echo", "@" + path("long.json").string(), "--", "/bin/sh", "-c",
                 "trap '' TERM; echo $$ > \"$0\"; \"$1\"; sleep 30", pid_file, kExample},
                "");
  // A shell reports a process killed by a signal as 128 plus the signal's number, here 128 + 13 =
  // 141.
  EXPECT_EQ(outcome.status, 128 + SIGPIPE) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  const pid_t server = server_pid(pid_file);
  EXPECT_FALSE(process_exists(server));
  // Cleans up after a failed check. The negative argument addresses the process group that the
  // shell leads, so that its sleep does not linger for 30 s either.
  if (process_exists(server)) ::kill(-server, SIGKILL);
}

// Tool results as a person reads them: every kind of content, the error text
// of a tool with an output schema, and the example server's answer to an
// argument of the wrong type.
TEST_F(CliTest, ToolResultsAsShown) {
  // The rows with status 1 use both streams: the tool's own text goes to standard output, and the
  // program's note that the tool failed goes to standard error. In the last row 1e308 + 1e308
  // exceeds the largest double, about 1.8e308, and the infinity it would give has no form in JSON.
  const Case cases[] = {
      {"every kind of content",
       {"call", "media", "--", kQuirky},
       "",
       0,
       "here:\n[image image/png, 4 bytes]\n[audio audio/wav, 3 bytes]\n"
       "[resource link file:///tmp/a.txt, name a\\x1b[2J.txt, text/plain]\n"
       "[resource link file:///tmp/d, name d, 12 bytes]\n[resource link file:///tmp/e, name e]\n"
       "[resource file:///b.txt, text/plain]\nembedded\\x1b[31m text\n"
       "[resource file:///c.bin, 5 bytes]\n",
       "",
       true},
      {"the error of a tool with an output schema",
       {"call", "guarded", "--", kQuirky},
       "",
       1,
       "Access denied - path outside allowed directories\n",
       "orvane-mcp: tool 'guarded' reported an error\n",
       true},
      {"an argument of the wrong type",
       {"call", "add", R"({"a": "x", "b": 1})", "--", kExample},
       "",
       1,
       "add needs numbers a and b; a is \"x\"\n",
       "orvane-mcp: tool 'add' reported an error\n",
       true},
      {"a sum beyond what JSON can hold",
       {"call", "add", R"({"a": 1e308, "b": 1e308})", "--", kExample},
       "",
       1,
       "the sum is too large for a number\n",
       "orvane-mcp: tool 'add' reported an error\n",
       true},
  };
  for (const Case& c : cases) check(c, run(c.args, c.input));
}

// The example server answers every line that may be a request, malformed
// ones with the JSON-RPC error for them, so that no client is left waiting.
TEST_F(CliTest, ExampleServerAnswersEveryLine) {
  // Nested past what a value can be copied at without overflowing the stack.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  // Nine lines go in and seven answers are expected. The notification and the line with a "result"
  // are not requests and get none. The number 1e999 fits no double, so its line fails as a whole
  // with -32700, as does the deeply nested one; both are answered with a null id even though the
  // latter holds "id": 5. The closing ping shows that the server still works after all of them.
  const std::string input =
      "nonsense\n"
      "[1, 2]\n"
      R"({"jsonrpc": "2.0", "id": 1e999, "method": "ping"})"
      "\n"
      R"({"jsonrpc": "2.0", "id": 2, "method": 5})"
      "\n"
      R"({"jsonrpc": "2.0", "id": [3], "method": "ping"})"
      "\n"
      R"({"jsonrpc": "2.0", "method": "notifications/initialized"})"
      "\n"
      R"({"jsonrpc": "2.0", "id": 4, "result": {}})"
      "\n"
      R"({"jsonrpc": "2.0", "id": 5, "method": "tools/call", "params": {"name": "echo", )"
      R"("arguments": {"text": )" +
      deep + "}}}\n" +
      R"({"jsonrpc": "2.0", "id": "five", "method": "ping"})"
      "\n";
  const Outcome outcome = run_words({kExample}, input);
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  // Answers come in the order of the lines. An id is repeated where the line was parsed and its id
  // has a permitted type: 2 is returned with the error for a numeric method, while the array [3]
  // is answered with null.
  EXPECT_EQ(outcome.out,
            R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"
            "\n"
            R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})"
            "\n"
            R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"
            "\n"
            R"({"error":{"code":-32600,"message":"Invalid Request"},"id":2,"jsonrpc":"2.0"})"
            "\n"
            R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})"
            "\n"
            R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"
            "\n"
            R"({"id":"five","jsonrpc":"2.0","result":{}})"
            "\n");
}

// KEY=VALUE arguments of call, typed by the tool's input schema, and of prompt.
TEST_F(CliTest, KeyValueArguments) {
  // The first row traces the typing. "s=a=b" is split at its first equals sign and gives "a=b"; m
  // takes integer or null, so 3 becomes a number; u is declared without a type and w is not in the
  // tool's listing, so both stay strings, and u=7 gives "7". Prompt arguments have no such types,
  // hence "n":"1" in the last row.
  const Case cases[] = {
      {"every type",
       {"call", "typed", "i=2", "n=1.5", "b=true", "z=null", R"(o={"k":1})", "a=[1]", "s=a=b",
        "u=7", "w=x", "m=3", "--", kQuirky},
       "",
       0,
       R"({"a":[1],"b":true,"i":2,"m":3,"n":1.5,"o":{"k":1},"s":"a=b","u":"7","w":"x","z":null})"
       "\n",
       "",
       true},
      {"the types of alternatives (an optional value)",
       {"call", "typed", "m=null", "--", kQuirky},
       "",
       0,
       R"({"m":null})"
       "\n",
       "",
       true},
      {"a value that fits no alternative",
       {"call", "typed", "m=x", "--", kQuirky},
       "",
       2,
       "",
       "orvane-mcp: argument 'm' must be one of the types integer or null (as JSON), not 'x'\n"},
      {"a value that does not fit",
       {"call", "typed", "i=1.5", "--", kQuirky},
       "",
       2,
       "",
       "orvane-mcp: argument 'i' must be of type integer (as JSON), not '1.5'\n"},
      {"not an object",
       {"call", "typed", "o=[1]", "--", kQuirky},
       "",
       2,
       "",
       "orvane-mcp: argument 'o' must be of type object (as JSON), not '[1]'\n"},
      {"JSON and KEY=VALUE together",
       {"call", "typed", "{}", "i=1", "--", kQuirky},
       "",
       2,
       "",
       "orvane-mcp: call takes one JSON object (or @FILE, or - for standard input) or KEY=VALUE "
       "words, not both: '{}'\n"},
      {"a key twice",
       {"call", "typed", "i=1", "i=2", "--", kQuirky},
       "",
       2,
       "",
       "orvane-mcp: argument 'i' is given twice\n"},
      {"the example's add", {"call", "add", "a=2", "b=3", "--", kExample}, "", 0, "5\n", "", true},
      {"prompt arguments",
       {"prompt", "echo", "who=Ada", "n=1", "--", kQuirky},
       "",
       0,
       R"(user: {"n":"1","who":"Ada"})"
       "\n",
       "",
       true},
  };
  for (const Case& c : cases) check(c, run(c.args, c.input));
}

// With --json a failure is one JSON object on standard error, and the exit
// status tells the kinds apart.
TEST_F(CliTest, FailuresAScriptCanRead) {
  HttpExampleServer http({kQuirky, "--http"});
  ASSERT_NE(http.url(), "") << "the test server did not start";
  // Cuts the four characters of the "/mcp" path off the end, so that another path can be put
  // behind the host and port.
  const std::string base = http.url().substr(0, http.url().size() - 4);
  HttpExampleServer example;
  ASSERT_NE(example.url(), "") << "the example server did not start";
  const struct {
    const char* what;
    std::vector<std::string> args;
    int status;
    // The braces make a JSON object because each inner pair starts with a string. The null entries
    // are deliberate parts of the comparison: code and status must be present in the output and
    // null where they do not apply.
    nlohmann::json error;  // the object's "error" member, "message" left out
  } cases[] = {
      {"usage", {"--bogus"}, 2, {{"kind", "usage"}, {"code", nullptr}, {"status", nullptr}}},
      {"tool error",
       {"call", "fail", "--", kOps},
       1,
       {{"kind", "tool"}, {"code", nullptr}, {"status", nullptr}}},
      {"no such tool",
       {"call", "nope", "--", kOps},
       6,
       {{"kind", "not_found"}, {"code", nullptr}, {"status", nullptr}}},
      {"no such method",
       {"rpc", "no/such", "--", kOps},
       6,
       {{"kind", "not_found"}, {"code", -32601}, {"status", nullptr}}},
      {"timeout",
       {"--timeout", "300", "call", "hang", "--", kQuirky},
       4,
       {{"kind", "timeout"}, {"code", nullptr}, {"status", nullptr}}},
      {"authorization refused",
       {"--timeout", "5000", base + "/locked", "info"},
       5,
       {{"kind", "authorization"}, {"code", nullptr}, {"status", 401}}},
      {"an HTTP status",
       {example.url() + "/x", "info"},
       3,
       {{"kind", "http"}, {"code", nullptr}, {"status", 404}}},
      {"no connection",
       {"http://127.0.0.1:1/mcp", "info"},
       3,
       {{"kind", "connection"}, {"code", nullptr}, {"status", nullptr}}},
  };
  // These rows add two statuses that the first table does not show: 4 for a timeout and 5 for a
  // refused authorization. Two kinds may share a status, as "http" and "connection" do with 3, and
  // a script then tells them apart by the "kind" member.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args{"--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome outcome = run(args);
    EXPECT_EQ(outcome.status, c.status) << outcome.err;
    // Together with the count of newlines on the next line, this makes standard error a single
    // line that ends in a closing brace, which a script can read as one record.
    ASSERT_TRUE(outcome.err.ends_with("}\n")) << outcome.err;
    EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
    // With exceptions turned off, malformed text gives a discarded value instead of a throw. The
    // assertion below then fails and prints the text itself.
    const nlohmann::json told = nlohmann::json::parse(outcome.err, nullptr, false);
    ASSERT_TRUE(told.is_object()) << outcome.err;
    // A copy that can be changed. The message is checked for being a string and then removed, so
    // that the rest can be compared exactly; an additional member would make the row fail.
    nlohmann::json error = told["error"];
    EXPECT_TRUE(error["message"].is_string()) << outcome.err;
    error.erase("message");
    EXPECT_EQ(error, c.error) << outcome.err;
  }
}

// --elicit defaults answers only with defaults that fit the form's schema.
TEST_F(CliTest, FormDefaultsAreChecked) {
  // The status is 0 although the form was declined: declining is a valid answer to the server, and
  // the tool call goes on to return it as its result. The reason is given on standard error, where
  // it does not mix with the result.
  const Outcome outcome = run({"--elicit", "defaults", "call", "form", "--", kQuirky});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, R"({"action":"decline"})"
                         "\n");
  EXPECT_EQ(outcome.err,
            "orvane-mcp: declined the server's question: the default of 'e' does not fit (not "
            "one of the choices)\n");
}

// --timeout bounds a tool run as a task, which is then cancelled at the server.
TEST_F(CliTest, TimeoutBoundsATask) {
  // The words after the server's program, --log and the path, belong to the server. Its log is how
  // the test learns what the server received.
  const std::string log = path("log").string();
  const Outcome outcome = run({"--timeout", "1000", "call", "stuck", "--", kQuirky, "--log", log});
  EXPECT_EQ(outcome.status, 4);
  EXPECT_EQ(outcome.err, "orvane-mcp: MCP RPC deadline elapsed\n");
  EXPECT_LT(outcome.took, 4s);
  // The program returns 4 either way once the deadline passes. Just the server's log can show that
  // it was told to cancel the task instead of being left running it.
  EXPECT_NE(read_file(log).find(R"("method":"tasks/cancel")"), std::string::npos) << read_file(log);
}

// Waits up to 10 s for `file` to hold `text`.
bool wait_for_text(const fs::path& file, const std::string& text) {
  // The steady clock keeps a change of the system time from shortening or stretching the wait.
  const auto started = std::chrono::steady_clock::now();
  // The file is read before the time is checked, so text that is already there returns at once.
  // After that it is read again every 10 ms.
  while (read_file(file).find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() - started > 10s) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A signal during a call ends the command as its normal end does: the server
// is told of the cancelled call, one started for it is terminated, an HTTP
// session is ended after the notice; the exit status is 128 + the signal's number.
TEST_F(CliTest, SignalsEndTheCommand) {
  // This server is shared by the whole table and outlives the program runs, so its process is not
  // expected to end. The stdio rows start a server of their own, which is.
  HttpExampleServer http({kQuirky, "--http", "--log", path("http.log").string()});
  ASSERT_NE(http.url(), "") << "the test server did not start";
  const struct {
    const char* what;
    int signal;
    bool over_http;
    int status;
    std::string err;
  } cases[] = {
      {"SIGINT", SIGINT, false, 130, "orvane-mcp: stopped by SIGINT\n"},
      {"SIGTERM", SIGTERM, false, 143, "orvane-mcp: stopped by SIGTERM\n"},
      {"SIGHUP", SIGHUP, false, 129, "orvane-mcp: stopped by SIGHUP\n"},
      {"SIGINT over HTTP", SIGINT, true, 130, "orvane-mcp: stopped by SIGINT\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path log = c.over_http ? path("http.log") : path("stdio.log");
    // Emptied before each run, because the waits below look for text that an earlier case has also
    // caused and would otherwise be satisfied by it at once.
    std::ofstream(log, std::ios::trunc).close();
    std::vector<std::string> words{kCli, "call", "hang"};
    if (c.over_http) {
      words.push_back(http.url());
    } else {
      words.insert(words.end(), {"--", kQuirky, "--log", log.string()});
    }
    // The callback gets the program's process id while the program runs. It holds the signal back
    // until the server has logged the call, so that the signal arrives during the call and not
    // during start-up or the handshake.
    const Outcome outcome = run_words(words, "", {}, [&](pid_t pid) {
      EXPECT_TRUE(wait_for_text(log, R"("name":"hang")")) << read_file(log);
      ::kill(pid, c.signal);
    });
    // The expected statuses follow from the signal numbers: 128 + 2 = 130 for SIGINT, 128 + 15 =
    // 143 for SIGTERM and 128 + 1 = 129 for SIGHUP.
    EXPECT_EQ(outcome.status, c.status) << outcome.err;
    EXPECT_EQ(outcome.err, c.err);
    EXPECT_LT(outcome.took, 5s);
    // Waits instead of reading the log once, as the server may write its line a moment after the
    // program has exited.
    EXPECT_TRUE(wait_for_text(log, R"("method":"notifications/cancelled")")) << read_file(log);
    if (c.over_http) {
      EXPECT_TRUE(wait_for_text(log, "DELETE")) << read_file(log);
      const std::string text = read_file(log);
      // Compares positions in the log. A session that was ended first would leave the cancellation
      // without a session to belong to.
      EXPECT_LT(text.find(R"("method":"notifications/cancelled")"), text.find("DELETE")) << text;
    } else {
      // Ended and reaped before the program exits (its log starts with "pid N").
      const std::string text = read_file(log);
      // An assertion, because the lines after it skip these four characters and parse the number
      // behind them, which would throw on a log of another form.
      ASSERT_TRUE(text.starts_with("pid ")) << text;
      EXPECT_FALSE(process_exists(static_cast<pid_t>(std::stol(text.substr(4)))));
    }
  }

  // A handshake the server never answers takes no token: the session is ended for it.
  const std::string pid_file = path("pid").string();
  // The server is a sleep that reads nothing, so the program is still waiting for the answer to
  // initialize when SIGINT comes. There is no call to cancel at this point.
  const Outcome silent =
      run_words({kCli, "info", "--", "/bin/sh", "-c", "echo $$ > \"$0\"; exec sleep 30", pid_file},
                "", {}, [&](pid_t pid) {
                  // Waits for the newline that echo writes after the number, so the pid in the
                  // file is complete before the signal goes out and before server_pid reads it.
                  EXPECT_TRUE(wait_for_text(pid_file, "\n"));
                  ::kill(pid, SIGINT);
                });
  EXPECT_EQ(silent.status, 130) << silent.err;
  EXPECT_EQ(silent.err, "orvane-mcp: stopped by SIGINT\n");
  EXPECT_LT(silent.took, 5s);
  EXPECT_FALSE(process_exists(server_pid(pid_file)));
}

// A URL is used exactly as given, on the command line and in a server file;
// the library's rule of completing "/mcp" is not applied.
TEST_F(CliTest, UrlsAreUsedAsGiven) {
  const fs::path log = path("http.log");
  HttpExampleServer http({kQuirky, "--http", "--log", log.string()});
  ASSERT_NE(http.url(), "") << "the test server did not start";
  const std::string base = http.url().substr(0, http.url().size() - 4);  // without "/mcp"
  const std::string file = path("servers.json").string();
  // The server file uses the same path as the first row, so both ways of naming a server can be
  // held to the same request line.
  std::ofstream(file) << nlohmann::json{{"mcpServers", {{"api", {{"url", base + "/api/x"}}}}}};
  const struct {
    std::vector<std::string> args;
    // The line expected in the server's log. The newline closes the path: "POST /\n" would not be
    // found in a log that says "POST /mcp". The query of "/q?key=1" is not part of the line.
    std::string requested;
  } cases[] = {
      {{base + "/api/x", "info"}, "POST /api/x\n"},
      {{base + "/mcp/", "info"}, "POST /mcp/\n"},
      {{base, "info"}, "POST /\n"},
      {{base + "/q?key=1", "info"}, "POST /q\n"},
      {{"--config", file, "info"}, "POST /api/x\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    // Clears the requests of the previous row, two of which ask for the same path.
    std::ofstream(log, std::ios::trunc).close();
    const Outcome outcome = run(c.args);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_NE(read_file(log).find(c.requested), std::string::npos) << read_file(log);
  }
  // A path the server does not serve: the hint says what was asked for.
  HttpExampleServer example;
  ASSERT_NE(example.url(), "") << "the example server did not start";
  // The example server answers at "/mcp", and this puts another path behind the same host and
  // port. The program has to pass the 404 on with the URL it was given and not retry with a
  // completed path.
  const std::string other = example.url().substr(0, example.url().size() - 4) + "/other";
  const Outcome missing = run({other, "info"});
  EXPECT_EQ(missing.status, 3);
  EXPECT_NE(missing.err.find("MCP error (HTTP 404) for " + other + ": "), std::string::npos)
      << missing.err;
  EXPECT_NE(missing.err.find("requests go to its path exactly as given"), std::string::npos)
      << missing.err;
}

// The bash completion script: commands, options and their values, and tool
// names asked of the server on the line; it knows every option --help names.
TEST_F(CliTest, BashCompletion) {
  HttpExampleServer http;
  ASSERT_NE(http.url(), "") << "the example server did not start";
  // Completes LINE at its "|" as bash would, printing the candidates.
  const std::string driver = path("complete.sh").string();
  // The driver sets what bash would set. The text before "|" gives COMP_POINT and the words, with
  // an empty word added after a trailing space: "cli to|" gives two words and COMP_CWORD 1, "cli
  // call |" gives three and COMP_CWORD 2. Words behind the cursor reach the script through
  // COMP_LINE alone, which is how it can find a server named there. An empty COMPREPLY prints one
  // newline.
  std::ofstream(driver) << "source \"$1\"\n"
                        << "line=$2; point=${line%%|*}; COMP_POINT=${#point}; "
                           "COMP_LINE=${line/|/}\n"
                        << "read -ra COMP_WORDS <<<\"$point\"; [[ $point == *\" \" ]] && "
                           "COMP_WORDS+=(\"\")\n"
                        << "COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
                        << "_orvane_mcp\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n";
  const std::string cli = kCli;
  const std::string dir = path("server").string();
  fs::create_directory(dir);
  // Two empty files whose names start with different letters, so that a one-letter prefix selects
  // one of them.
  std::ofstream(dir + "/server.py").close();
  std::ofstream(dir + "/run").close();
  const std::string file = path("servers.json").string();
  std::ofstream(file)
      << R"({"mcpServers": {"alpha": {"command": "a"}, "beta": {"url": "http://b"}}})";
  // A stand-in for orvane-mcp that tells how it was asked for the tool names.
  const std::string stand_in = path("stand-in").string();
  const std::string asked = path("asked").string();
  // The script records the value of BROWSER and its arguments, then prints one tool name for the
  // completion to offer.
  std::ofstream(stand_in) << "#!/bin/sh\necho \"BROWSER=[$BROWSER] $*\" > " << asked
                          << "\necho tool\n";
  // The completion runs this file as a program, which needs the execute permission that a newly
  // written file lacks.
  fs::permissions(stand_in, fs::perms::owner_all);
  const struct {
    std::string line;
    // The exact output, one candidate a line. A lone newline means that nothing is offered.
    std::string candidates;
  } cases[] = {
      {cli + " to|", "tools\n"},
      {cli + " --js|", "--json\n"},
      {cli + " --client-s|", "--client-secret\n"},
      {cli + " --elicit d|", "defaults\ndecline\n"},
      {cli + " --log-level e|", "error\nemergency\n"},
      {cli + " complete |", "prompt\nresource\n"},
      {cli + " call | -- " + kExample, "add\necho\n"},
      {cli + " -q call e| -- " + kExample, "echo\n"},
      {cli + " tools | " + http.url(), "add\necho\n"},
      {cli + " " + http.url() + " call a|", "add\n"},
      {cli + " call add | -- " + kExample, "\n"},
      {cli + " call |", "\n"},  // no server to ask
      // After "--": the server's program, then its arguments, as files.
      {cli + " info -- " + dir + "/r|", dir + "/run\n"},
      {cli + " info -- python3 " + dir + "/s|", dir + "/server.py\n"},
      {cli + " --config " + file + " --server |", "alpha\nbeta\n"},
      {cli + " help ca|", "call\n"},
      {stand_in + " --client-id abc --dpop --scope s http://h/mcp call |", "tool\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The driver gets the completion script as $1, which it sources, and the marked line as $2.
    const Outcome outcome = run_words({"/bin/bash", driver, kCompletion, c.line}, "");
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, c.candidates);
  }
  // The server's authorization options go with the question; no browser opens for it.
  EXPECT_EQ(read_file(asked),
            "BROWSER=[] --timeout 5000 -q tools --client-id abc --dpop --scope s http://h/mcp\n");

  // Newlines become spaces so that a word at the start or end of a line in the script also has a
  // space on both sides, which the searches below rely on.
  std::string script = read_file(kCompletion);
  std::replace(script.begin(), script.end(), '\n', ' ');
  const Outcome help = run({"--help"});
  for (std::size_t at = help.out.find("--"); at != std::string::npos;
       at = help.out.find("--", at + 2)) {
    // The name runs up to the first character that is neither a lower-case letter nor a hyphen, so
    // "--server NAME" yields "--server". The separator in "-- SERVER_COMMAND" yields just "--",
    // which the size test below skips, and a third hyphen marks a run of dashes rather than an
    // option.
    const std::size_t end = help.out.find_first_not_of("abcdefghijklmnopqrstuvwxyz-", at + 2);
    const std::string option = help.out.substr(at, end - at);
    if (option.size() <= 2 || help.out[at + 2] == '-') continue;
    // The spaces on both sides keep an option from being found inside a longer one, as "--client"
    // would be in "--client-id".
    EXPECT_NE(script.find(" " + option + " "), std::string::npos) << option;
  }
  for (const char* command : {"info", "tools", "call", "rpc", "ping", "logout", "servers",
                              "resources", "templates", "read", "prompts", "prompt", "complete"}) {
    EXPECT_NE(script.find(std::string(" ") + command + " "), std::string::npos) << command;
  }
}

// Repeats the byte values 0 to 255 in order, times times over. all_bytes(4096) has 4096 * 256 =
// 1048576 bytes and includes NUL, CR, LF and bytes that are not valid UTF-8, which a text
// conversion on the way would change.
std::string all_bytes(std::size_t times) {
  std::string bytes;
  for (std::size_t i = 0; i < times * 256; ++i) bytes += static_cast<char>(i % 256);
  return bytes;
}

// Binary contents reach a file byte for byte and never the terminal; a file
// is written only once the contents are there.
TEST_F(CliTest, BinaryResources) {
  using nlohmann::json;
  const std::string out = path("out.bin").string();
  const Outcome binary = run({"read", "hostile://binary", "-o", out, "--", kHostile});
  EXPECT_EQ(binary.status, 0) << binary.err;
  // Joins both streams to check at once that a successful write to a file is silent.
  EXPECT_EQ(binary.out + binary.err, "");
  // Compared inside EXPECT_TRUE, because EXPECT_EQ would print two strings of a megabyte each when
  // they differ.
  EXPECT_TRUE(read_file(out) == all_bytes(4096)) << "the file differs from the resource's bytes";

  // Several parts go to the file one after the other, text and binary alike.
  const Outcome mixed = run({"read", "hostile://mixed", "--output=" + out, "--", kHostile});
  EXPECT_EQ(mixed.status, 0) << mixed.err;
  // The length 3 is needed: built from the literal alone, the string would end at its leading NUL
  // and be empty. The file was written by the read before, so this also shows that old contents
  // are replaced.
  EXPECT_EQ(read_file(out), "part one\n" + std::string("\0\1\2", 3) + "part " + kHostileText);

  // One resource is wholly binary and the other has a single binary part among text. Both are
  // refused without -o, and the text parts of the second are not printed either, since standard
  // output must stay empty.
  for (const char* uri : {"hostile://binary", "hostile://mixed"}) {
    SCOPED_TRACE(uri);
    const Outcome refused = run({"read", uri, "--", kHostile});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err.find("-o FILE"), std::string::npos) << refused.err;
    expect_terminal_safe(refused.err, "standard error");
  }
  const Outcome shown = run({"read", "hostile://binary", "--", kHostile});
  EXPECT_NE(shown.err.find("(1048576 bytes in 1 part, application/octet-stream)"),
            std::string::npos)
      << shown.err;

  const Outcome as_json = run({"--json", "read", "hostile://mixed", "--", kHostile});
  ASSERT_EQ(as_json.status, 0) << as_json.err;
  expect_terminal_safe(as_json.out, "standard output");
  const json contents = json::parse(as_json.out)["contents"];
  ASSERT_EQ(contents.size(), 3U);
  EXPECT_EQ(contents[0]["text"], "part one\n");
  // Base64 of the bytes 0, 1 and 2: their 24 bits split into the groups 0, 0, 4 and 2, which are
  // written A, A, E and C.
  EXPECT_EQ(contents[1]["blob"], "AAEC");
  EXPECT_EQ(contents[2]["text"], "part " + kHostileText);

  // A file that cannot be written, and one that must not be touched when
  // the read fails.
  const Outcome unwritable =
      run({"read", "hostile://binary", "-o", "/nonexistent/dir/out", "--", kHostile});
  EXPECT_EQ(unwritable.status, 2);
  EXPECT_NE(unwritable.err.find("cannot write '/nonexistent/dir/out': No such file or directory"),
            std::string::npos)
      << unwritable.err;
  // The file has contents before the command runs. Opening it for writing ahead of the read would
  // empty it even though the read then fails.
  std::ofstream(path("kept")) << "kept";
  const Outcome failed = run({"read", "x", "-o", path("kept").string(), "--", kOps});
  EXPECT_EQ(failed.status, 6) << failed.err;  // the server knows no resources/read
  EXPECT_EQ(read_file(path("kept")), "kept");
}

// Completion values one a line, escaped, with a note when there are more.
TEST_F(CliTest, CompletionsAreEscaped) {
  const Outcome outcome = run({"complete", "prompt", "greet", "who", "o", "--", kHostile});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  // The second value holds a newline. Shown as \x0a it stays on its line, so the number of lines
  // still equals the number of values.
  EXPECT_EQ(outcome.out, "one " + kHostileShown + "\ntwo\\x0alines\n");
  // The note goes to standard error, so a script that reads the values does not take it for one of
  // them.
  EXPECT_EQ(outcome.err, "orvane-mcp: the server has more values (5 in all)\n");
  expect_terminal_safe(outcome.out, "standard output");
}

// A server taken from a file in the "mcpServers" form, and the file's list.
TEST_F(CliTest, ServerFiles) {
  using nlohmann::json;
  // The inner double braces matter: one pair within a list makes an object, while {"command",
  // kExample} alone would be an array of two strings. The shell entry is listed before the remote
  // one here, but dump() writes the keys sorted, which is the order the listing must show.
  const json servers = {
      {"example", {{"command", kExample}}},
      {"shell",
       {{"command", "/bin/sh"},
        {"args", {"-c", "echo \"$GREETING in $(pwd)\" >&2; exit 1", "\x1b[2J"}},
        {"env", {{"GREETING", "from the file"}}},
        {"cwd", "/tmp"}}},
      {"remote", {{"url", "http://127.0.0.1:1/mcp"}, {"headers", {{"X-Key", "secret"}}}}},
  };
  const std::string file = path("servers.json").string();
  std::ofstream(file) << json{{"mcpServers", servers}}.dump();
  const std::string one = path("one.json").string();
  std::ofstream(one) << json{{"mcpServers", {{"only", {{"command", kExample}}}}}}.dump();
  const std::string not_json = path("bad.json").string();
  // Cut off in the middle of the object, so the parser fails at the end of the text.
  std::ofstream(not_json) << "{\"mcpServers\": ";
  const std::string no_servers = path("none.json").string();
  std::ofstream(no_servers) << R"({"servers": {}})";
  const std::string bad_entry = path("entry.json").string();
  std::ofstream(bad_entry) << R"({"mcpServers": {"x": {"command": "a", "url": "b"}}})";
  const std::string crlf = path("crlf.json").string();
  // In a raw string the \r\n are the JSON escapes themselves. The file holds no line break at that
  // place; the two control characters appear when the program parses it, and that is where they
  // must be caught.
  std::ofstream(crlf) << R"({"mcpServers": {"web": {"url": "http://127.0.0.1:1/mcp",)"
                      << R"( "headers": {"X-A": "1\r\nX-B: 2"}}}})";

  // The file's settings are told apart from the command line's by the shell entry, whose script
  // prints GREETING and its directory to standard error and exits with 1. The program then reports
  // a server that ended early, status 3, with that text in the message.
  const Case cases[] = {
      {"servers",
       {"--config", file, "servers"},
       "",
       0,
       "example  " + kExample + "\nremote   http://127.0.0.1:1/mcp\n" +
           "shell    /bin/sh -c 'echo \"$GREETING in $(pwd)\" >&2; exit 1' \\x1b[2J\n",
       "",
       true},
      {"a server by name",
       {"--config", file, "--server", "example", "info"},
       "",
       0,
       "server:       example-server 1.0.0\n"},
      {"the only server",
       {"--config=" + one, "call", "add", R"({"a": 1, "b": 2})"},
       "",
       0,
       "3\n",
       "",
       true},
      {"environment and working directory from the file",
       {"--config", file, "--server", "shell", "info"},
       "",
       3,
       "",
       "from the file in /tmp\n"},
      {"the command line wins over the file",
       {"--config", file, "--server", "shell", "-e", "GREETING=hello", "-C", "/", "info"},
       "",
       3,
       "",
       "hello in /\n"},
      {"a URL server",
       {"--config", file, "--server", "remote", "info"},
       "",
       3,
       "",
       "orvane-mcp: MCP HTTP request failed: "},
      {"command options for a URL server",
       {"--config", file, "--server", "remote", "-e", "A=1", "info"},
       "",
       2,
       "",
       "--env and --cwd apply to command servers only"},
      {"several servers and no name",
       {"--config", file, "info"},
       "",
       2,
       "",
       "names several servers ('example', 'remote', 'shell'): choose one with --server NAME"},
      {"no such server",
       {"--config", file, "--server", "nope", "info"},
       "",
       2,
       "",
       "has no server 'nope' (it has 'example', 'remote', 'shell')"},
      {"a file that is not JSON",
       {"--config", not_json, "servers"},
       "",
       2,
       "",
       "orvane-mcp: invalid server configuration '" + not_json + "': "},
      {"no mcpServers object",
       {"--config", no_servers, "info"},
       "",
       2,
       "",
       "': MCP server configuration needs an \"mcpServers\" object"},
      {"a bad entry",
       {"--config", bad_entry, "servers"},
       "",
       2,
       "",
       "MCP server configuration \"x\": needs exactly one of \"command\" and \"url\""},
      {"a header with a line break",
       {"--config", crlf, "info"},
       "",
       2,
       "",
       "orvane-mcp: the configuration '" + crlf +
           "': server 'web': header value holds a control character in header 'X-A'\n"},
      {"a missing file",
       {"--config", "/nonexistent/mcp.json", "info"},
       "",
       2,
       "",
       "cannot read '/nonexistent/mcp.json': No such file or directory"},
      {"an endless file",
       {"--config", "/dev/zero", "servers"},
       "",
       2,
       "",
       "server configuration '/dev/zero' exceeds 16 MiB"},
      {"a URL as well",
       {"--config", file, "http://127.0.0.1:1/mcp", "info"},
       "",
       2,
       "",
       "--config names the server: give no URL or -- COMMAND with it"},
      {"a command as well",
       {"--config", file, "info", "--", kExample},
       "",
       2,
       "",
       "--config names the server: give no URL or -- COMMAND with it"},
      {"--server alone",
       {"--server", "x", "info", "--", kExample},
       "",
       2,
       "",
       "--server needs --config FILE"},
      {"servers without a file",
       {"servers", "--", kExample},
       "",
       2,
       "",
       "servers lists the servers of a file: give --config FILE"},
  };
  for (const Case& c : cases) {
    const Outcome outcome = run(c.args, c.input);
    check(c, outcome);
    SCOPED_TRACE(c.what);
    expect_terminal_safe(outcome.out, "standard output");
  }

  const Outcome listed = run({"--json", "--config", file, "servers"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  const json list = json::parse(listed.out);
  // Compared as parsed values, so layout and the order of members do not matter, while the order
  // of the servers does. The ESC argument has to come back as the character itself, not in the
  // \x1b form of the human listing. kExample is pasted into the JSON text and so must need no
  // escaping.
  EXPECT_EQ(list, json::parse(R"([{"name": "example", "command": [")" + kExample +
                              R"("]}, {"name": "remote", "url": "http://127.0.0.1:1/mcp"},
                              {"name": "shell", "command": ["/bin/sh", "-c",
                              "echo \"$GREETING in $(pwd)\" >&2; exit 1", "\u001b[2J"]}])"));
  // Header values in such a file may be credentials, so the raw text is searched too: the value
  // given for the remote server must not turn up anywhere in the listing.
  EXPECT_EQ(listed.out.find("secret"), std::string::npos) << "headers are not listed";
}

}  // namespace
