#include "cli/command_line.hpp"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string_view>

#include "cli/terminal_text.hpp"
#include "interfaces/async_http.hpp"
#include "mcp/session/json_limits.hpp"

namespace orvane::cli {

const char* const usage_text = R"(usage: orvane-mcp [OPTIONS] URL COMMAND [ARGS]
       orvane-mcp [OPTIONS] COMMAND [ARGS] URL
       orvane-mcp [OPTIONS] COMMAND [ARGS] -- SERVER_COMMAND [SERVER_ARGS...]
       orvane-mcp [OPTIONS] --config FILE [--server NAME] COMMAND [ARGS]

Talks to one MCP server: over streamable HTTP at URL (the endpoint's whole
URL, used exactly as given), to SERVER_COMMAND started as a child process and
spoken to over its standard input and output, or to a server named in FILE.

Commands:
  info                  server name, version, protocol and capabilities
  tools [NAME]          every tool with its parameters (<required>,
                        [optional], each NAME:TYPE) and description
                        (--json: definitions); with NAME the tool's whole
                        description and its input and output schemas
  call NAME [ARGS]      calls a tool; ARGS is a JSON object (default {}),
                        @FILE to read it from a file, - for standard input
                        (at most 16 MiB), or KEY=VALUE words, each value
                        typed by the tool's input schema (integer, number,
                        boolean, null; JSON for objects and arrays; text
                        otherwise): call get-sum a=2 b=3
  rpc METHOD [PARAMS]   raw JSON-RPC call after the handshake (PARAMS as ARGS)
  ping                  asks the server for a sign of life; prints the round
                        trip time
  resources             every resource: URI, name and description
  templates             every resource template: URI template, name and
                        description
  read URI              the resource's text on standard output; binary
                        contents only to a file (-o FILE) or as base64 with
                        --json, else refused (exit status 2)
  prompts               every prompt with its arguments (<required>,
                        [optional]) and description
  prompt NAME [ARGS]    the prompt's messages as ROLE: TEXT; ARGS is a JSON
                        object of strings, given as for call, or KEY=VALUE
                        words
  complete prompt NAME ARGUMENT VALUE [CONTEXT]
  complete resource URI-TEMPLATE VARIABLE VALUE [CONTEXT]
                        the server's completions of VALUE, one a line;
                        CONTEXT is a JSON object of the arguments already
                        chosen (strings)
  servers               the servers of --config FILE: name, and command line
                        or URL
  logout                forgets the OAuth tokens kept for the URL server

Options:
  -H, --header 'NAME: VALUE'  extra HTTP request header (repeatable)
  -t, --timeout MS            upper bound of the whole command in
                              milliseconds (beyond a year: no practical
                              limit)
  -e, --env KEY=VALUE         set a variable in the server's environment
                              (repeatable; the rest is inherited)
  -C, --cwd DIR               working directory of the server
      --json                  print results as JSON
      --progress              show call's progress bar on standard error even
                              when it is not a terminal
  -q, --quiet                 no progress bar
      --log-level LEVEL       ask the server for its log messages from LEVEL
                              up (debug info notice warning error critical
                              alert emergency) and show them on standard error
      --protocol auto|2025-11-25|2026-07-28
                              the protocol revision to speak: pinned, or
                              auto (server/discover first); without it,
                              initialize first and 2026-07-28 when the
                              server refuses it as that revision does
      --elicit defaults|decline
                              answer the server's questions without asking:
                              accept the form's defaults (declined if a
                              required field has none or a default does
                              not fit its field), or decline
  -o, --output FILE           read: write the contents to FILE (created or
                              truncated once they have arrived), every part
                              one after the other, text and binary alike
      --config FILE           take the server from FILE, a JSON file with an
                              "mcpServers" object as editors keep (at most
                              16 MiB); -H, -e and -C add to its entry
      --server NAME           the server of --config FILE to use (may be
                              left out when FILE names only one)
  -h, --help                  this text; with a command, that command's
                              help (orvane-mcp call --help, or orvane-mcp
                              help call)
  -V, --version               the program's version

TLS and proxy options (URL servers only; with -- COMMAND they are a usage
error):
      --cacert FILE           trust the authorities in this PEM file instead
                              of the system's
      --capath DIR            trust the authorities in this hashed folder
                              (openssl rehash) instead of the system's
      --cert FILE             client certificate (PEM) for servers that ask
                              for one; the key may be in the same file
      --key FILE              the client certificate's key (PEM, unencrypted)
  -k, --insecure              do not check the server's certificate (for
                              development servers; warns every time)
      --proxy URL             proxy for the request (http://, https://,
                              socks4://, socks4a://, socks5://, socks5h://;
                              HOST:PORT means http://); '' turns off a
                              proxy set by the environment
      --noproxy LIST          comma-separated hosts or domains reached
                              directly despite a proxy; * for all

Without those options the environment is read as curl reads it:
https_proxy or HTTPS_PROXY for https:// URLs, http_proxy or HTTP_PROXY for
http:// URLs, no_proxy or NO_PROXY, and for https:// URLs SSL_CERT_FILE and
SSL_CERT_DIR for the authorities to trust (unless --cacert, --capath or -k
is given).
Options beat the environment.

When the server asks for input and standard input and standard error are a
terminal, each field of its form is asked for on the terminal: Enter takes
the default shown in brackets, booleans are y or n, choices are given by
value (several separated by commas), and end of input (Ctrl-D) or an empty
required field declines. Without a terminal the question is declined.

A call shows its progress on standard error when that is a terminal and the
server reports any: a bar with the percentage when the total is known, a
spinner with the server's message otherwise. It is erased before the result
is printed:

  orvane-mcp call trigger-long-running-operation '{"duration": 3, "steps": 5}' \
      -- node server-everything/dist/index.js stdio
  [############--------]  60%  3/5

Text from the server is shown with control characters escaped (\xNN,
\uNNNN); --json output is exact JSON, with such characters as JSON escapes.

--timeout bounds the whole command: the handshake, every request, and a
tool run as a task, which is cancelled at the server when time runs out.
SIGINT (Ctrl-C), SIGTERM and SIGHUP end the command as its normal end
does: the calls in flight are cancelled at the server, a server started
with -- COMMAND is terminated, an HTTP session is ended.

Exit status: 0 success, 1 the tool reported an error, 2 usage error (also a
resource with binary contents read without -o or --json, and an output
file that cannot be written), 3 connection, protocol or server error,
4 timeout, 5 authorization refused (HTTP 401 or 403), 6 no such tool,
prompt, resource or method; 128 + the signal's number when a signal ended
the command (130 SIGINT, 143 SIGTERM, 129 SIGHUP; 141, SIGPIPE's, when
standard output was closed before everything was written).

With --json a failure is one JSON object on standard error:
  {"error": {"kind": KIND, "message": TEXT, "code": N, "status": N}}
KIND is usage, tool, not_found, timeout, authorization, http, connection,
closed, protocol, server, cancelled, signal or failure; "code" is the
JSON-RPC error code and "status" the HTTP status, null when there is none.
)";

namespace {

struct OptionSpec {
  const char* short_name;
  const char* long_name;
  bool takes_value;
};

constexpr OptionSpec kOptions[] = {
    {"-H", "--header", true},      {"-t", "--timeout", true},      {"-e", "--env", true},
    {"-C", "--cwd", true},         {nullptr, "--json", false},     {"-h", "--help", false},
    {"-V", "--version", false},    {nullptr, "--cacert", true},    {nullptr, "--capath", true},
    {nullptr, "--cert", true},     {nullptr, "--key", true},       {"-k", "--insecure", false},
    {nullptr, "--proxy", true},    {nullptr, "--noproxy", true},   {nullptr, "--progress", false},
    {"-q", "--quiet", false},      {nullptr, "--log-level", true}, {nullptr, "--elicit", true},
    {"-o", "--output", true},      {nullptr, "--config", true},    {nullptr, "--server", true},
    {nullptr, "--protocol", true},
};

constexpr std::string_view kLogLevels[] = {"debug", "info",     "notice", "warning",
                                           "error", "critical", "alert",  "emergency"};

// " (did you mean 'x'?)" when a known word is near `word`.
std::string suggestion(const std::string& word, const std::vector<std::string>& candidates) {
  const std::string near = nearest(word, candidates);
  return near.empty() ? std::string() : " (did you mean " + quoted_value(near) + "?)";
}

const OptionSpec* find_option(const std::string& name) {
  for (const OptionSpec& spec : kOptions) {
    if ((spec.short_name && name == spec.short_name) || name == spec.long_name) return &spec;
  }
  return nullptr;
}

std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The characters of an HTTP token, the form of a header name.
bool is_token_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// Control characters other than tab would end the header line or corrupt it.
bool is_header_value_char(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return c == '\t' || (byte >= 0x20 && byte != 0x7F);
}

std::pair<std::string, std::string> parse_header(const std::string& text) {
  const auto colon = text.find(':');
  std::string name = colon == std::string::npos ? std::string() : trim(text.substr(0, colon));
  if (name.empty()) throw UsageError("header must be 'NAME: VALUE': " + quoted_value(text));
  std::string value = trim(text.substr(colon + 1));
  if (const char* problem = header_problem(name, value)) {
    const bool in_name = !std::all_of(name.begin(), name.end(), is_token_char);
    throw UsageError(std::string(problem) + (in_name ? " in " : ": ") + quoted_value(text));
  }
  return {std::move(name), std::move(value)};
}

}  // namespace

const char* header_problem(const std::string& name, const std::string& value) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), is_token_char)) {
    return "invalid header name";
  }
  if (!std::all_of(value.begin(), value.end(), is_header_value_char)) {
    return "header value holds a control character";
  }
  return nullptr;
}

namespace {

std::pair<std::string, std::string> parse_environment_entry(const std::string& text) {
  const auto equals = text.find('=');
  if (equals == std::string::npos || equals == 0) {
    throw UsageError("environment entry must be KEY=VALUE: " + quoted_value(text));
  }
  return {text.substr(0, equals), text.substr(equals + 1)};
}

// Longer than any run of this program, and far enough from the clock's range
// that adding it to the current time cannot overflow.
constexpr std::chrono::milliseconds kLongestTimeout = std::chrono::days(365);

// A larger value, however many digits it has, means "no practical limit".
std::chrono::milliseconds parse_timeout(const std::string& text) {
  const bool digits = !text.empty() && std::all_of(text.begin(), text.end(),
                                                   [](char c) { return c >= '0' && c <= '9'; });
  const bool zero = text.find_first_not_of('0') == std::string::npos;
  if (!digits || zero) {
    throw UsageError("timeout must be a positive number of milliseconds: " + quoted_value(text));
  }
  unsigned long long value = 0;
  const auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  const auto longest = static_cast<unsigned long long>(kLongestTimeout.count());
  if (error == std::errc::result_out_of_range || value > longest) return kLongestTimeout;
  return std::chrono::milliseconds(value);
}

void apply_option(Options& options, const OptionSpec& spec, const std::string& value) {
  const std::string name = spec.long_name;
  if (name == "--header") options.headers.push_back(parse_header(value));
  if (name == "--timeout") options.timeout = parse_timeout(value);
  if (name == "--env") options.environment.push_back(parse_environment_entry(value));
  if (name == "--cwd") options.cwd = value;
  if (name == "--json") options.json_output = true;
  if (name == "--help") options.help = true;
  if (name == "--version") options.version = true;
  if (name == "--cacert") options.tls.ca_file = value;
  if (name == "--capath") options.tls.ca_path = value;
  if (name == "--cert") options.tls.client_cert = value;
  if (name == "--key") options.tls.client_key = value;
  if (name == "--insecure") options.tls.insecure_skip_verify = true;
  if (name == "--proxy") options.proxy = value;
  if (name == "--noproxy") options.no_proxy = value;
  if (name == "--progress") options.progress = true;
  if (name == "--quiet") options.quiet = true;
  if (name == "--output") {
    if (value.empty()) throw UsageError("--output needs a file name");
    options.output_file = value;
  }
  if (name == "--config") {
    if (value.empty()) throw UsageError("--config needs a file name");
    options.config_file = value;
  }
  if (name == "--server") options.server_name = value;
  if (name == "--protocol") {
    if (value == "auto") {
      options.protocol = orvane::mcp::ProtocolEra::Auto;
    } else if (value == "2025-11-25") {
      options.protocol = orvane::mcp::ProtocolEra::Legacy_2025_11_25;
    } else if (value == "2026-07-28") {
      options.protocol = orvane::mcp::ProtocolEra::Modern_2026_07_28;
    } else {
      throw UsageError("protocol must be one of auto, 2025-11-25, 2026-07-28: " +
                       quoted_value(value));
    }
  }
  if (name == "--log-level") {
    if (!log_level_rank(value)) {
      throw UsageError(
          "log level must be one of debug, info, notice, warning, error, critical, "
          "alert, emergency: " +
          quoted_value(value));
    }
    options.log_level = value;
  }
  if (name == "--elicit") {
    if (value == "defaults") {
      options.elicit = ElicitMode::Defaults;
    } else if (value == "decline") {
      options.elicit = ElicitMode::Decline;
    } else {
      throw UsageError("--elicit must be defaults or decline: " + quoted_value(value));
    }
  }
}

// Each command with the number of words it takes after its name.
struct CommandSpec {
  const char* word;
  Command command;
  std::size_t least;
  std::size_t most;
  const char* needs;  // what is missing below `least`
};

// call and prompt take any number of KEY=VALUE words.
constexpr std::size_t kAnyNumber = static_cast<std::size_t>(-1);

constexpr CommandSpec kCommands[] = {
    {"info", Command::Info, 0, 0, ""},
    {"tools", Command::Tools, 0, 1, ""},
    {"call", Command::Call, 1, kAnyNumber, "a tool name"},
    {"rpc", Command::Rpc, 1, 2, "a method"},
    {"ping", Command::Ping, 0, 0, ""},
    {"logout", Command::Logout, 0, 0, ""},
    {"servers", Command::Servers, 0, 0, ""},
    {"resources", Command::Resources, 0, 0, ""},
    {"templates", Command::Templates, 0, 0, ""},
    {"read", Command::Read, 1, 1, "a resource URI"},
    {"prompts", Command::Prompts, 0, 0, ""},
    {"prompt", Command::Prompt, 1, kAnyNumber, "a prompt name"},
    {"complete", Command::Complete, 4, 5,
     "prompt NAME ARGUMENT VALUE or resource URI-TEMPLATE VARIABLE VALUE"},
};

// "KEY=VALUE", as opposed to JSON text, "@FILE" or "-".
bool is_key_value(const std::string& word) {
  const auto equals = word.find('=');
  return equals != std::string::npos && equals > 0 && word.front() != '{' && word.front() != '@' &&
         word.front() != '-' && word.front() != ' ';
}

const CommandSpec* command_named(const std::string& name) {
  for (const CommandSpec& spec : kCommands) {
    if (name == spec.word) return &spec;
  }
  return nullptr;
}

void parse_command(Options& options, std::vector<std::string> words) {
  if (words.empty()) throw UsageError("no command given");
  const CommandSpec* spec = command_named(words.front());
  if (!spec) {
    throw UsageError("unknown command " + quoted_value(words.front()) +
                     suggestion(words.front(), command_words()));
  }
  options.command = spec->command;
  const std::size_t given = words.size() - 1;
  if (given < spec->least) throw UsageError(words.front() + " needs " + spec->needs);
  if (given > spec->most) throw UsageError("too many arguments for " + words.front());
  if (!options.output_file.empty() && spec->command != Command::Read) {
    throw UsageError("--output applies to read only");
  }
  if (spec->command == Command::Complete) {
    if (words[1] != "prompt" && words[1] != "resource") {
      throw UsageError("complete needs prompt or resource, not " + quoted_value(words[1]));
    }
    options.complete_resource = words[1] == "resource";
    options.name = words[2];
    options.complete_argument = words[3];
    options.complete_value = words[4];
    if (words.size() == 6) options.json_argument = words[5];
    return;
  }
  if (given >= 1) options.name = words[1];
  if (spec->most != kAnyNumber) {
    if (given == 2) options.json_argument = words[2];
    return;
  }
  // One JSON argument (text, @FILE or -), or KEY=VALUE words.
  if (given == 2 && !is_key_value(words[2])) {
    options.json_argument = words[2];
    return;
  }
  for (std::size_t i = 2; i < words.size(); ++i) {
    if (!is_key_value(words[i])) {
      throw UsageError(words.front() +
                       " takes one JSON object (or @FILE, or - for standard input) or KEY=VALUE "
                       "words, not both: " +
                       quoted_value(words[i]));
    }
    const auto equals = words[i].find('=');
    std::string key = words[i].substr(0, equals);
    const bool repeated = std::any_of(options.key_values.begin(), options.key_values.end(),
                                      [&key](const auto& entry) { return entry.first == key; });
    if (repeated) throw UsageError("argument " + quoted_value(key) + " is given twice");
    options.key_values.emplace_back(std::move(key), words[i].substr(equals + 1));
  }
}

// A word meant as a server's URL rather than a command's argument.
bool looks_like_url(const std::string& word) {
  const auto scheme_end = word.find("://");
  if (scheme_end == std::string::npos) return false;
  std::string scheme = word.substr(0, scheme_end);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "http" || scheme == "https";
}

bool is_host_name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' ||
         c == '~';
}

// An IPv6 address, optionally with a zone ("fe80::1%eth0").
bool is_ipv6_host(const std::string& host) {
  const std::string address = host.substr(0, host.find('%'));
  in6_addr parsed{};
  return ::inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
}

// The endpoint rules, and what the HTTP engine would refuse only when the
// first request is made: spaces, control characters and a host that is
// neither a name nor an address.
void check_url(const std::string& url) {
  const auto refuse = [&url](const std::string& why) {
    throw UsageError("invalid URL " + quoted_value(url) + ": " + why);
  };
  for (const char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F) refuse("only visible ASCII characters are allowed");
  }
  async::AsyncEndpoint endpoint;
  try {
    endpoint = async::split_async_endpoint(url);
  } catch (const std::invalid_argument& error) {
    refuse(error.what());
  }
  // Brackets, as the endpoint rules read them, open the authority.
  const auto scheme_end = url.find("://");
  const bool bracketed =
      url.compare(scheme_end == std::string::npos ? 0 : scheme_end + 3, 1, "[") == 0;
  const std::string& host = endpoint.host;
  if (bracketed ? !is_ipv6_host(host) : !std::all_of(host.begin(), host.end(), is_host_name_char)) {
    refuse(quoted_value(host) + " is not a host name or address");
  }
}

void check_target(const Options& options) {
  const bool stdio = !options.server_command.empty();
  if (stdio && !options.url.empty()) throw UsageError("give a URL or -- COMMAND, not both");
  if (!stdio && options.url.empty()) throw UsageError("no server: give a URL or -- COMMAND");
  if (stdio && !options.headers.empty()) throw UsageError("--header applies to URL servers only");
  const mcp::TlsConfig& tls = options.tls;
  const bool connection_options = !tls.ca_file.empty() || !tls.ca_path.empty() ||
                                  !tls.client_cert.empty() || !tls.client_key.empty() ||
                                  tls.insecure_skip_verify || options.proxy || options.no_proxy;
  if (stdio && connection_options) {
    throw UsageError(
        "--cacert, --capath, --cert, --key, --insecure, --proxy and --noproxy apply to URL "
        "servers only");
  }
  if (stdio && options.auth.any()) {
    throw UsageError("authorization options apply to URL servers only");
  }
  if (!stdio && (!options.environment.empty() || !options.cwd.empty())) {
    throw UsageError("--env and --cwd apply to command servers only");
  }
  if (!stdio) check_url(options.url);
}

}  // namespace

std::optional<int> log_level_rank(std::string_view level) {
  for (std::size_t i = 0; i < std::size(kLogLevels); ++i) {
    if (kLogLevels[i] == level) return static_cast<int>(i);
  }
  return std::nullopt;
}

Options parse_command_line(const std::vector<std::string>& args) {
  Options options;
  std::vector<std::string> words;
  std::size_t i = 0;
  for (; i < args.size() && args[i] != "--"; ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') {  // "-" alone is a word: standard input
      words.push_back(arg);
      continue;
    }
    const auto equals = arg.find('=');
    const bool inline_value = arg.rfind("--", 0) == 0 && equals != std::string::npos;
    const std::string name = inline_value ? arg.substr(0, equals) : arg;
    const OptionSpec* spec = find_option(name);
    const AuthOptionSpec* auth_spec = spec ? nullptr : find_auth_option(name);
    if (!spec && !auth_spec) {
      throw UsageError("unknown option " + quoted_value(name) + suggestion(name, option_names()));
    }
    const bool takes_value = spec ? spec->takes_value : auth_spec->takes_value;
    std::string value;
    if (inline_value) {
      if (!takes_value) throw UsageError("option " + quoted_value(name) + " takes no value");
      value = arg.substr(equals + 1);
    } else if (takes_value) {
      if (++i == args.size() || args[i] == "--") {
        throw UsageError("option " + quoted_value(name) + " needs a value");
      }
      value = args[i];
    }
    if (spec) {
      apply_option(options, *spec, value);
    } else {
      apply_auth_option(options.auth, *auth_spec, value);
    }
  }
  // "help [COMMAND]" as other programs take it.
  if (!words.empty() && words.front() == "help" && words.size() <= 2) {
    options.help = true;
    words.erase(words.begin());
  }
  if (options.help) {
    const auto command = std::find_if(words.begin(), words.end(), [](const std::string& word) {
      return command_named(word) != nullptr;
    });
    if (command != words.end()) options.help_command = *command;
  }
  if (options.help || options.version) return options;

  if (i < args.size()) {
    options.server_command.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
    if (options.server_command.empty()) throw UsageError("no server command after --");
  } else if (!words.empty() && !command_named(words.front())) {
    // A word near a command, with no command after it, is a typo rather than
    // a URL without its scheme ("tool" is no host to connect to).
    const bool command_follows = std::any_of(words.begin() + 1, words.end(),
                                             [](const std::string& w) { return command_named(w); });
    if (!command_follows && words.front().find("://") == std::string::npos &&
        !nearest(words.front(), command_words()).empty()) {
      throw UsageError("unknown command " + quoted_value(words.front()) +
                       suggestion(words.front(), command_words()));
    }
    options.url = words.front();
    words.erase(words.begin());
  } else if (const CommandSpec* spec = words.empty() ? nullptr : command_named(words.front());
             spec && words.size() - 1 > spec->least && looks_like_url(words.back())) {
    // After the command's own words, as "ping URL" reads.
    options.url = words.back();
    words.pop_back();
  }
  if (options.progress && options.quiet) throw UsageError("--progress and --quiet contradict");
  if (!options.config_file.empty()) {
    if (!options.url.empty() || !options.server_command.empty()) {
      throw UsageError("--config names the server: give no URL or -- COMMAND with it");
    }
    parse_command(options, std::move(words));
    return options;
  }
  if (!options.server_name.empty()) throw UsageError("--server needs --config FILE");
  if (options.url.empty() && options.server_command.empty()) {
    const auto misplaced = std::find_if(words.begin(), words.end(), looks_like_url);
    if (misplaced != words.end()) {
      throw UsageError("no server: if " + quoted_value(*misplaced) +
                       " is the server's URL, give it before the command or after the "
                       "command's arguments (orvane-mcp URL COMMAND [ARGS])");
    }
  }
  if (!words.empty() && words.front() == "servers") {
    throw UsageError("servers lists the servers of a file: give --config FILE");
  }
  check_server_options(options);
  parse_command(options, std::move(words));
  if (options.command == Command::Logout && options.url.empty()) {
    throw UsageError("logout applies to URL servers only");
  }
  return options;
}

void check_server_options(const Options& options) {
  check_target(options);
  if (options.command == Command::Logout && options.url.empty()) {
    throw UsageError("logout applies to URL servers only");
  }
}

namespace {

// The first of `names` set to a non-empty value; `found` names it.
std::optional<std::string> first_set(const EnvironmentLookup& environment,
                                     std::initializer_list<const char*> names, std::string& found) {
  for (const char* name : names) {
    std::optional<std::string> value = environment(name);
    if (value && !value->empty()) {
      found = name;
      return value;
    }
  }
  return std::nullopt;
}

bool starts_with_ignoring_case(const std::string& text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         });
}

}  // namespace

UrlServerSettings resolve_connection(const Options& options, const EnvironmentLookup& environment) {
  UrlServerSettings settings;
  settings.tls = options.tls;
  mcp::TlsConfig& tls = settings.tls;
  // A stale trust variable must not stop plain-HTTP use.
  const bool secure = starts_with_ignoring_case(options.url, "https://");
  if (secure && tls.ca_file.empty() && tls.ca_path.empty() && !tls.insecure_skip_verify) {
    tls.ca_file = first_set(environment, {"SSL_CERT_FILE"}, settings.ca_file_variable).value_or("");
    tls.ca_path = first_set(environment, {"SSL_CERT_DIR"}, settings.ca_path_variable).value_or("");
  }

  if (options.proxy) {
    settings.proxy = *options.proxy;
  } else if (secure) {
    settings.proxy = first_set(environment, {"https_proxy", "HTTPS_PROXY"}, settings.proxy_variable)
                         .value_or("");
  } else {
    settings.proxy =
        first_set(environment, {"http_proxy", "HTTP_PROXY"}, settings.proxy_variable).value_or("");
  }
  if (!settings.proxy.empty() && settings.proxy.find("://") == std::string::npos) {
    settings.proxy = "http://" + settings.proxy;
  }
  std::string unused;
  settings.no_proxy = options.no_proxy
                          ? *options.no_proxy
                          : first_set(environment, {"no_proxy", "NO_PROXY"}, unused).value_or("");
  return settings;
}

namespace {

// Reads all of `file`, refusing more than max_argument_bytes: a file or a
// stream may be endless (/dev/zero, a pipe from a runaway program).
// `too_large` is the error's text.
std::string read_bounded(std::FILE* file, const std::string& source, const std::string& too_large) {
  std::string text;
  char chunk[64 * 1024];
  while (const std::size_t n = std::fread(chunk, 1, sizeof chunk, file)) {
    if (n > max_argument_bytes - text.size()) {
      throw UsageError(too_large + " " + std::to_string(max_argument_bytes / (1024 * 1024)) +
                       " MiB");
    }
    text.append(chunk, n);
  }
  if (std::ferror(file)) throw UsageError("cannot read " + source + ": " + std::strerror(errno));
  return text;
}

std::string file_text(const std::string& path, const std::string& too_large) {
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                             std::fclose);
  if (!file) throw UsageError("cannot read " + quoted_value(path) + ": " + std::strerror(errno));
  return read_bounded(file.get(), quoted_value(path), too_large);
}

std::string argument_text(const std::string& argument) {
  if (argument == "-") {
    return read_bounded(stdin, "standard input", "arguments from standard input exceed");
  }
  if (argument.rfind('@', 0) != 0) return argument;
  const std::string path = argument.substr(1);
  return file_text(path, "arguments from " + quoted_value(path) + " exceed");
}

}  // namespace

json read_json_argument(const std::string& argument) {
  const std::string text = argument_text(argument);
  try {
    // Depth-bounded: the value is copied and serialised, both recursively.
    return mcp::detail::parse_json_bounded(text);
  } catch (const json::exception& e) {
    throw UsageError(std::string("invalid JSON argument: ") + e.what());
  }
}

json read_json_file(const std::string& path, const std::string& what) {
  const std::string text = file_text(path, what + " " + quoted_value(path) + " exceeds");
  try {
    return mcp::detail::parse_json_bounded(text);
  } catch (const json::exception& e) {
    throw UsageError("invalid " + what + " " + quoted_value(path) + ": " + e.what());
  }
}

std::map<std::string, std::string> read_string_map(const std::string& argument,
                                                   const std::string& what) {
  const json value = read_json_argument(argument);
  const auto refuse = [&what] { throw UsageError(what + " must be a JSON object of strings"); };
  if (!value.is_object()) refuse();
  std::map<std::string, std::string> map;
  for (const auto& [key, item] : value.items()) {
    if (!item.is_string()) refuse();
    map.emplace(key, item.get<std::string>());
  }
  return map;
}

namespace {

// `text` as a value of JSON Schema type `type`; nothing when it does not fit.
std::optional<json> value_of_type(const std::string& text, const std::string& type) {
  if (type == "string") return json(text);
  if (type == "boolean") {
    if (text == "true") return json(true);
    if (text == "false") return json(false);
    return std::nullopt;
  }
  if (type == "null") return text == "null" ? std::optional<json>(json(nullptr)) : std::nullopt;
  json value;
  try {
    value = mcp::detail::parse_json_bounded(text);
  } catch (const json::exception&) {
    return std::nullopt;
  }
  const bool fits =
      (type == "integer" && value.is_number_integer()) || (type == "number" && value.is_number()) ||
      (type == "object" && value.is_object()) || (type == "array" && value.is_array());
  return fits ? std::optional<json>(std::move(value)) : std::nullopt;
}

// The types a property allows, a string last; empty when it names none.
std::vector<std::string> property_types(const json& schema, const std::string& key) {
  if (!schema.is_object()) return {};
  const auto properties = schema.find("properties");
  if (properties == schema.end() || !properties->is_object()) return {};
  const auto property = properties->find(key);
  if (property == properties->end()) return {};
  std::vector<std::string> types = schema_types(*property);
  const auto string = std::find(types.begin(), types.end(), "string");
  if (string != types.end()) std::rotate(string, string + 1, types.end());
  return types;
}

std::string type_list(const std::vector<std::string>& types) {
  std::string text;
  for (std::size_t i = 0; i < types.size(); ++i) {
    text += (i == 0 ? "" : i + 1 == types.size() ? " or " : ", ") + types[i];
  }
  return text;
}

}  // namespace

std::vector<std::string> schema_types(const json& property) {
  std::vector<std::string> types;
  if (!property.is_object()) return types;
  const auto add = [&types](const json& type) {
    for (const json& name : type.is_array() ? type : json::array({type})) {
      if (name.is_string() &&
          std::find(types.begin(), types.end(), name.get<std::string>()) == types.end()) {
        types.push_back(name.get<std::string>());
      }
    }
  };
  if (const auto type = property.find("type"); type != property.end()) {
    add(*type);
    return types;
  }
  for (const char* key : {"anyOf", "oneOf"}) {
    const auto alternatives = property.find(key);
    if (alternatives == property.end() || !alternatives->is_array()) continue;
    for (const json& alternative : *alternatives) {
      if (!alternative.is_object()) continue;
      if (const auto type = alternative.find("type"); type != alternative.end()) add(*type);
    }
  }
  return types;
}

json typed_arguments(const std::vector<std::pair<std::string, std::string>>& key_values,
                     const json& input_schema) {
  json arguments = json::object();
  for (const auto& [key, text] : key_values) {
    const std::vector<std::string> types = property_types(input_schema, key);
    if (types.empty()) {
      arguments[key] = text;
      continue;
    }
    std::optional<json> value;
    for (const std::string& type : types) {
      if ((value = value_of_type(text, type))) break;
    }
    if (!value) {
      throw UsageError("argument " + quoted_value(key) + " must be " +
                       (types.size() == 1 ? "of type " : "one of the types ") + type_list(types) +
                       " (as JSON), not " + quoted_value(text));
    }
    arguments[key] = std::move(*value);
  }
  return arguments;
}

std::vector<std::string> command_words() {
  std::vector<std::string> words;
  for (const CommandSpec& spec : kCommands) words.emplace_back(spec.word);
  return words;
}

std::vector<std::string> option_names() {
  std::vector<std::string> names;
  for (const OptionSpec& spec : kOptions) names.emplace_back(spec.long_name);
  // The authorization options are known by their help text's lines.
  const std::string_view text = auth_usage_text;
  for (std::size_t at = text.find("--"); at != std::string_view::npos; at = text.find("--", at)) {
    const std::size_t end = text.find_first_of(" \n", at);
    const std::string name(text.substr(at, end - at));
    at = end;
    if (find_auth_option(name) && std::find(names.begin(), names.end(), name) == names.end()) {
      names.push_back(name);
    }
  }
  return names;
}

namespace {

std::size_t edit_distance(const std::string& a, const std::string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

std::string nearest(const std::string& word, const std::vector<std::string>& candidates) {
  // Words of this program are short; anything longer is no typo of one.
  if (word.size() > 64) return {};
  const std::size_t allowed = word.size() <= 4 ? 1 : 2;
  std::string best;
  std::size_t best_distance = allowed + 1;
  for (const std::string& candidate : candidates) {
    const std::size_t distance = edit_distance(word, candidate);
    if (distance < best_distance) {
      best = candidate;
      best_distance = distance;
    }
  }
  return best;
}

std::string command_help(const std::string& word) {
  if (!command_named(word)) return {};
  // The command's entry in the Commands part of usage_text: its lines, and the
  // lines under them indented past the entry's first column.
  const std::string_view text = usage_text;
  const std::size_t start = text.find("\nCommands:\n");
  const std::size_t end = text.find("\n\n", start + 1);
  std::string entry;
  std::vector<std::string> synopses;
  bool inside = false;
  for (std::size_t at = start + 11; at < end;) {
    const std::size_t stop = std::min(text.find('\n', at), end);
    const std::string_view line = text.substr(at, stop - at);
    at = stop + 1;
    const bool continues = line.starts_with("    ");
    if (!continues) {
      const std::string_view rest = line.substr(2);
      inside = rest.substr(0, rest.find(' ')) == word;
      if (inside) {
        const std::size_t gap = rest.find("  ");
        std::string_view synopsis = rest.substr(0, gap);
        if (gap == std::string_view::npos) synopsis = rest;
        synopses.emplace_back(synopsis);
      }
    }
    if (inside) entry += std::string(line) + "\n";
  }
  if (entry.empty()) return {};
  // The ways of naming the server that the command takes: servers reads a
  // file only, logout applies to URL servers only.
  std::vector<std::string> forms;
  if (word != "servers") forms.emplace_back("URL %");
  if (word != "servers" && word != "logout")
    forms.emplace_back("% -- SERVER_COMMAND [SERVER_ARGS...]");
  forms.emplace_back(word == "servers" ? "--config FILE %" : "--config FILE [--server NAME] %");
  std::string help;
  for (const std::string& synopsis : synopses) {
    for (const std::string& form : forms) {
      const std::size_t at = form.find('%');
      help += (help.empty() ? "usage: " : "       ") + std::string("orvane-mcp [OPTIONS] ") +
              form.substr(0, at) + synopsis + form.substr(at + 1) + "\n";
    }
  }
  return help + "\n" + entry + "\nOptions, exit statuses and the rest: orvane-mcp --help\n";
}

void check_working_directory(const std::string& directory) {
  struct stat status {};
  int error = 0;
  if (::stat(directory.c_str(), &status) != 0) {
    error = errno;
  } else if (!S_ISDIR(status.st_mode)) {
    error = ENOTDIR;
  } else if (::access(directory.c_str(), X_OK) != 0) {
    error = errno;
  }
  if (error != 0) {
    throw UsageError("cannot enter directory " + quoted_value(directory) + ": " +
                     std::strerror(error));
  }
}

}  // namespace orvane::cli
