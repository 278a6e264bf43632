// orvane-mcp: talks to any MCP server from the command line, over streamable
// HTTP or to a server started as a child process.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "cli/auth_login.hpp"
#include "cli/command_line.hpp"
#include "cli/command_stop.hpp"
#include "cli/elicitation_form.hpp"
#include "cli/feature_commands.hpp"
#include "cli/server_file.hpp"
#include "cli/status_line.hpp"
#include "cli/terminal_text.hpp"
#include "interfaces/run_sync.hpp"
#include "mcp/client.hpp"
#include "mcp/features/schema_validation.hpp"

extern char** environ;

namespace {

using namespace orvane;
using cli::terminal_json;
using cli::terminal_text;

constexpr const char* kClientName = "orvane-mcp";

// Servers log to standard error. A short-lived client can afford to keep far
// more of it than the library's default before the session is ended.
constexpr std::size_t kMaxServerStderrBytes = 1024 * 1024;

enum ExitStatus : int {
  kSuccess = 0,
  kToolError = 1,
  kUsageError = 2,
  kFailure = 3,  // connection, protocol or server
  kTimeout = 4,
  kUnauthorized = 5,  // HTTP 401 or 403, a login refused included
  kNotFound = 6,      // no such tool, prompt, resource or method
};

// --json: failures are told as one JSON object on standard error. Set once,
// before anything can fail.
bool json_errors = false;

// Set when a write found standard output or error closed (`| head`). The
// signal is caught rather than left to kill the program, so that the session
// still ends as it should: a server started for the command is terminated,
// not left running. A caught signal is reset for the server by its exec.
volatile sig_atomic_t output_closed = 0;

void on_broken_pipe(int) { output_closed = 1; }

void catch_broken_pipe() {
  struct sigaction action {};
  action.sa_handler = on_broken_pipe;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

// A failure found by this program rather than the library: exit status 3.
class ServerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Error texts carry server text (JSON-RPC and HTTP error messages, schema
// paths) and echo command-line values. Never throws: a failure to show a
// message must not become a failure of its own.
void report(std::string_view message) noexcept {
  try {
    std::cerr << "orvane-mcp: " << terminal_text(message) << '\n';
  } catch (...) {
    std::fputs("orvane-mcp: an error occurred that could not be shown\n", stderr);
  }
}

// A failure as a script reads it: the exit status, and with --json the
// object {"error": {"kind", "message", "code", "status"}} on standard error.
struct Failure {
  int exit_status = kFailure;
  const char* kind = "failure";
  std::string message;
  std::optional<int> code;         // of a JSON-RPC error
  std::optional<int> http_status;  // of an HTTP answer
};

void tell(const Failure& failure) noexcept {
  if (!json_errors) return report(failure.message);
  try {
    const json error = {
        {"error",
         {{"kind", failure.kind},
          {"message", failure.message},
          {"code", failure.code ? json(*failure.code) : json(nullptr)},
          {"status", failure.http_status ? json(*failure.http_status) : json(nullptr)}}}};
    // ASCII only: control characters and all else as JSON escapes.
    std::cerr << error.dump(-1, ' ', true, json::error_handler_t::replace) << '\n';
  } catch (...) {
    std::fputs("{\"error\": {\"kind\": \"failure\", \"message\": \"not shown\"}}\n", stderr);
  }
}

// The error answers that name something the server does not have: an
// unknown method, a resource not found, and the invalid-params answer most
// servers give for an unknown tool or prompt.
bool names_the_unknown(const mcp::MCPError& error) {
  if (error.code() == -32601 || error.code() == -32002) return true;
  if (error.code() != -32602) return false;
  std::string text = error.what();
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text.find("not found") != std::string::npos || text.find("unknown") != std::string::npos;
}

// Every failure of a command, mapped to its kind and exit status in one place.
Failure failure_of(const std::exception& error) {
  const std::string message = error.what();
  if (dynamic_cast<const cli::UsageError*>(&error)) return {kUsageError, "usage", message};
  if (dynamic_cast<const cli::UnknownName*>(&error)) return {kNotFound, "not_found", message};
  if (const auto* rpc = dynamic_cast<const mcp::MCPError*>(&error)) {
    const bool unknown = names_the_unknown(*rpc);
    return {unknown ? kNotFound : kFailure, unknown ? "not_found" : "server", message, rpc->code()};
  }
  const auto* transport = dynamic_cast<const mcp::MCPTransportError*>(&error);
  if (!transport) return {kFailure, "failure", message};
  switch (transport->failure()) {
    case mcp::MCPFailure::Timeout:
      return {kTimeout, "timeout", message};
    case mcp::MCPFailure::HttpStatus: {
      const int status = transport->status();
      const bool refused = status == 401 || status == 403;
      return {refused ? kUnauthorized : kFailure, refused ? "authorization" : "http", message,
              std::nullopt, status};
    }
    case mcp::MCPFailure::Io:
      return {kFailure, "connection", message};
    case mcp::MCPFailure::Closed:
      return {kFailure, "closed", message};
    case mcp::MCPFailure::Cancelled:
      return {kFailure, "cancelled", message};
    case mcp::MCPFailure::Protocol:
      return {kFailure, "protocol", message};
  }
  return {kFailure, "failure", message};
}

// This process's environment with `overrides` applied: replaced in place
// when the key exists, appended otherwise.
std::vector<std::pair<std::string, std::string>> environment_with(
    const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::pair<std::string, std::string>> entries;
  std::unordered_set<std::string> seen;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto equals = text.find('=');
    if (equals == 0 || equals == std::string_view::npos) continue;
    std::string key(text.substr(0, equals));
    if (!seen.insert(key).second) continue;
    entries.emplace_back(std::move(key), std::string(text.substr(equals + 1)));
  }
  for (const auto& [key, value] : overrides) {
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&key = key](const auto& entry) { return entry.first == key; });
    if (it == entries.end()) {
      entries.emplace_back(key, value);
    } else {
      it->second = value;
    }
  }
  return entries;
}

std::optional<std::string> environment_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The person at a terminal, when there is one: questions are asked on
// standard error and answered on standard input.
bool at_terminal() { return ::isatty(STDIN_FILENO) == 1 && ::isatty(STDERR_FILENO) == 1; }

mcp::ElicitationResult answer_question(const mcp::ElicitationRequest& request, cli::ElicitMode mode,
                                       cli::StatusLine& status, cli::StoppableInput& input) {
  switch (mode) {
    case cli::ElicitMode::Decline:
      return {mcp::ElicitationResult::Action::Decline, json::object()};
    case cli::ElicitMode::Defaults: {
      std::string why;
      mcp::ElicitationResult result = cli::answer_with_defaults(request, why);
      if (!why.empty()) status.line("orvane-mcp: declined the server's question: " + why);
      return result;
    }
    case cli::ElicitMode::Ask:
      break;
  }
  if (!at_terminal()) {
    status.line("orvane-mcp: declined the server's question: no terminal to ask on (see --elicit)");
    return {mcp::ElicitationResult::Action::Decline, json::object()};
  }
  status.pause();
  try {
    mcp::ElicitationResult result = cli::ask_form(
        request, [&input](std::string& line) { return input.read_line(line); }, std::cerr,
        [&input] { return input.stopped(); });
    status.resume();
    return result;
  } catch (...) {
    status.resume();
    throw;
  }
}

// The handlers run on the session's event thread and may outlive run_program's
// frame, so they share what they use.
mcp::ClientHandlers make_handlers(const cli::Options& options,
                                  const std::shared_ptr<cli::StatusLine>& status,
                                  const std::shared_ptr<cli::StoppableInput>& input) {
  mcp::ClientHandlers handlers;
  // Always declared: the answer may be a decline.
  handlers.elicitation = [status, input,
                          mode = options.elicit](const mcp::ElicitationRequest& request) {
    return answer_question(request, mode, *status, *input);
  };
  if (options.log_level) {
    const int threshold = cli::log_level_rank(*options.log_level).value_or(0);
    handlers.on_log = [status, threshold](const mcp::LogMessage& message) {
      // A server may send below the level it was asked for; an unknown level is shown.
      const std::optional<int> rank = cli::log_level_rank(message.level);
      if (rank && *rank < threshold) return;
      status->line(cli::log_text(message));
    };
  }
  return handlers;
}

mcp::MCPClient make_client(const cli::Options& options, const cli::UrlServerSettings& connection,
                           mcp::ClientHandlers handlers) {
  if (!options.url.empty()) {
    mcp::MCPClientConfig config;
    config.handlers = std::move(handlers);
    config.headers = options.headers;
    config.path_as_given = true;  // as every MCP client reads a URL
    if (options.timeout) config.timeout_ms = options.timeout->count();
    config.tls = connection.tls;
    config.proxy = connection.proxy;
    config.no_proxy = connection.no_proxy;
    cli::configure_authorization(options, environment_variable, config);
    config.protocol = options.protocol;
    return mcp::MCPClient(options.url, std::move(config));
  }
  mcp::StdioClientConfig config;
  config.handlers = std::move(handlers);
  config.argv = options.server_command;
  config.cwd = options.cwd;
  if (!options.environment.empty()) {
    config.environment_mode = mcp::StdioEnvironmentMode::Replace;
    config.environment = environment_with(options.environment);
  }
  config.max_stderr_bytes = kMaxServerStderrBytes;
  config.protocol = options.protocol;
  if (options.timeout) {
    config.request_timeout = *options.timeout;
    config.startup_timeout = *options.timeout;
  }
  return mcp::MCPClient(std::move(config));
}

std::string text_member(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return "?";
  return it->is_string() ? it->get<std::string>()
                         : it->dump(-1, ' ', false, json::error_handler_t::replace);
}

// Everything shown on standard output that a server wrote.
void print_text(std::string_view text) { std::cout << terminal_text(text) << '\n'; }
void print_json(const json& value) { std::cout << terminal_json(value) << '\n'; }

std::string capability_names(const json& capabilities) {
  std::string names;
  for (const auto& [name, value] : capabilities.items()) {
    names += (names.empty() ? "" : ", ") + name;
  }
  return names.empty() ? "none" : names;
}

bool speaks_modern(const mcp::MCPClient& client) {
  const std::optional<mcp::ProtocolChoice> choice = client.protocol_choice();
  return choice && choice->era == mcp::ProtocolEra::Modern_2026_07_28;
}

// " (how the revision was chosen)", for the info line of the protocol.
std::string chosen_how(const mcp::MCPClient& client) {
  const std::optional<mcp::ProtocolChoice> choice = client.protocol_choice();
  return choice ? " (" + choice->how + ")" : std::string();
}

int print_info(mcp::MCPClient& client, bool as_json) {
  const mcp::InitializeResult info = client.get_initialize_result();
  if (as_json) {
    if (!speaks_modern(client)) {
      print_json(info.raw);
      return kSuccess;
    }
    // The shape of the 2025 era's initialize result, with the discovery it stands for.
    json shaped = json::object();
    shaped["protocolVersion"] = info.protocol_version;
    shaped["capabilities"] = info.capabilities;
    shaped["serverInfo"] = info.server_info;
    if (!info.instructions.empty()) shaped["instructions"] = info.instructions;
    shaped["discover"] = info.raw;
    print_json(shaped);
    return kSuccess;
  }
  print_text("server:       " + text_member(info.server_info, "name") + ' ' +
             text_member(info.server_info, "version") + '\n' +
             "protocol:     " + info.protocol_version + chosen_how(client) + '\n' +
             "capabilities: " + capability_names(info.capabilities));
  if (!info.instructions.empty()) print_text("instructions: " + info.instructions);
  return kSuccess;
}

// `key_values`, when given, stand for `arguments`, typed by the tool's input schema.
int call_tool(mcp::MCPClient& client, const std::string& name, const json& arguments,
              const std::vector<std::pair<std::string, std::string>>& key_values, bool as_json,
              bool progress_bar, const std::shared_ptr<cli::StatusLine>& status,
              const cli::CommandBounds& bounds) {
  // The listing tells whether the tool runs as a task and gives its output schema.
  const std::vector<mcp::ToolDefinition> tools = client.get_tool_definitions();
  const auto tool = std::find_if(tools.begin(), tools.end(), [&](const mcp::ToolDefinition& tool) {
    return tool.name == name;
  });
  if (tool == tools.end()) {
    throw cli::UnknownName("the server lists no tool named " + cli::quoted_value(name));
  }

  const json sent =
      key_values.empty() ? arguments : cli::typed_arguments(key_values, tool->input_schema);
  mcp::CallOptions call;
  call.deadline = bounds.deadline;
  call.cancel = bounds.cancel;
  // Asking for progress only when it is shown spares the server the updates.
  if (progress_bar) {
    call.on_progress = [status](const mcp::Progress& progress) { status->progress(progress); };
  }
  struct EndBar {
    cli::StatusLine& status;
    ~EndBar() { status.finish(); }
  } end_bar{*status};
  const json raw = client.call_tool(name, sent, std::move(call));
  status->finish();
  mcp::CallToolResult result;
  try {
    result = mcp::CallToolResult::from_json(raw);
  } catch (const std::exception& error) {
    throw ServerError(std::string("the tool's result does not parse: ") + error.what());
  }
  // A tool error carries no structured content: its text is the message.
  if (!result.is_error) mcp::check_structured_content(result, tool->output_schema);
  if (as_json) {
    print_json(result.raw);
  } else {
    std::cout << cli::tool_result_text(result) << '\n';
  }
  if (result.is_error) {
    tell({kToolError, "tool", "tool " + cli::quoted_value(name) + " reported an error"});
    return kToolError;
  }
  return kSuccess;
}

int call_method(mcp::MCPClient& client, const std::string& method, const json& params,
                const cli::CommandBounds& bounds) {
  print_json(client.rpc_call(method, params, bounds.deadline, bounds.cancel));
  return kSuccess;
}

int ping(mcp::MCPClient& client, bool as_json, const cli::CommandBounds& bounds) {
  const auto sent = std::chrono::steady_clock::now();
  if (speaks_modern(client)) {
    // 2026-07-28 has no ping: the round trip of its cheapest request stands in.
    std::cerr << "orvane-mcp: protocol 2026-07-28 has no ping; timing server/discover instead\n";
    client.rpc_call("server/discover", json::object(), bounds.deadline, bounds.cancel);
  } else {
    client.ping(mcp::CallOptions{bounds.deadline, bounds.cancel});
  }
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - sent;
  if (as_json) {
    print_json(json{{"roundTripMs", took.count()}});
  } else {
    char text[64];
    std::snprintf(text, sizeof text, "pong %.2f ms", took.count());
    std::cout << text << '\n';
  }
  return kSuccess;
}

// The handshake, and the log level asked for: log messages of a server that
// offers none would never come, and the request would be an error.
asio::awaitable<bool, asio::any_io_executor> returning_true(
    asio::awaitable<void, asio::any_io_executor> operation) {
  co_await std::move(operation);
  co_return true;
}

void start(mcp::MCPClient& client, const cli::Options& options,
           const std::shared_ptr<cli::StatusLine>& status, const cli::CommandBounds& bounds) {
  client.initialize(kClientName);
  if (!options.log_level) return;
  if (!client.get_initialize_result().capabilities.contains("logging")) {
    status->line("orvane-mcp: the server offers no log messages; --log-level has no effect");
    return;
  }
  if (speaks_modern(client)) {
    status->line(
        "orvane-mcp: protocol 2026-07-28 has no logging/setLevel; the level goes with every "
        "request");
  }
  mcp::CallOptions call;
  call.deadline = bounds.deadline;
  call.cancel = bounds.cancel;
  async::run_sync<bool>(returning_true(client.set_log_level_async(*options.log_level, call)),
                        nullptr);
}

// What the command line gave beyond the options, read before any server starts.
struct Inputs {
  json argument = json::object();                       // call, rpc
  std::map<std::string, std::string> string_arguments;  // prompt; complete's context
};

int run(mcp::MCPClient& client, const cli::Options& options, const Inputs& inputs,
        const std::shared_ptr<cli::StatusLine>& status, bool progress_bar,
        const cli::CommandBounds& bounds) {
  start(client, options, status, bounds);
  switch (options.command) {
    case cli::Command::Info:
      return print_info(client, options.json_output);
    case cli::Command::Tools:
      if (!options.name.empty()) {
        cli::print_tool(client, options.name, options.json_output, std::cout);
      } else {
        cli::print_tools(client, options.json_output, std::cout);
      }
      return kSuccess;
    case cli::Command::Call:
      return call_tool(client, options.name, inputs.argument, options.key_values,
                       options.json_output, progress_bar, status, bounds);
    case cli::Command::Rpc:
      return call_method(client, options.name, inputs.argument, bounds);
    case cli::Command::Ping:
      return ping(client, options.json_output, bounds);
    case cli::Command::Resources:
      cli::print_resources(client, options.json_output, bounds, std::cout);
      return kSuccess;
    case cli::Command::Templates:
      cli::print_templates(client, options.json_output, bounds, std::cout);
      return kSuccess;
    case cli::Command::Read:
      cli::read_resource(client, options.name, options.output_file, options.json_output, bounds,
                         std::cout);
      return kSuccess;
    case cli::Command::Prompts:
      cli::print_prompts(client, options.json_output, bounds, std::cout);
      return kSuccess;
    case cli::Command::Prompt:
      cli::print_prompt(client, options.name, inputs.string_arguments, options.json_output, bounds,
                        std::cout);
      return kSuccess;
    case cli::Command::Complete:
      cli::print_completions(client, options, inputs.string_arguments, bounds, std::cout,
                             std::cerr);
      return kSuccess;
    case cli::Command::Logout:  // handled before any client exists
    case cli::Command::Servers:
      break;
  }
  return kUsageError;
}

const char* signal_name(int number) {
  switch (number) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "a signal";
  }
}

// The end of a long log is what explains a failure.
constexpr std::size_t kShownStderrBytes = 8 * 1024;

bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Not when the error already tells what the server wrote, or that it could
// not be started (then its standard error holds only the launcher's note).
void report_server_stderr(const mcp::MCPClient& client, std::string_view error) {
  std::string text = client.captured_stderr();
  if (text.empty() || error.find("cannot start ") != std::string_view::npos) return;
  const std::string_view trimmed =
      std::string_view(text).substr(0, text.find_last_not_of('\n') + 1);
  const std::string_view last_line = trimmed.substr(trimmed.rfind('\n') + 1);
  if (!last_line.empty() && error.find(last_line) != std::string_view::npos) return;
  if (text.size() > kShownStderrBytes) {
    std::cerr << "orvane-mcp: the end of the server's standard error:\n";
    text.erase(0, text.size() - kShownStderrBytes);
    // Start at a line, unless the tail is one long line; then at least at a
    // whole character.
    const auto newline = text.find('\n');
    if (newline != std::string::npos && newline + 1 < text.size()) {
      text.erase(0, newline + 1);
    } else {
      std::size_t cut = 0;
      while (cut < 3 && cut < text.size() && is_utf8_continuation(text[cut])) ++cut;
      text.erase(0, cut);
    }
  } else {
    std::cerr << "orvane-mcp: the server's standard error:\n";
  }
  std::cerr << terminal_text(text);
  if (text.back() != '\n') std::cerr << '\n';
}

// A setting the library refused may have come from the environment, which the
// person may not have in mind.
void report_setting_source(std::string_view message, const cli::UrlServerSettings& connection) {
  const auto note = [](const std::string& what, const std::string& variable) {
    std::cerr << "orvane-mcp: the " << what << " came from the environment variable " << variable
              << '\n';
  };
  if (!connection.ca_file_variable.empty() && message.find("CA file") != std::string_view::npos) {
    note("CA file", connection.ca_file_variable);
  }
  if (!connection.ca_path_variable.empty() && message.find("CA folder") != std::string_view::npos) {
    note("CA folder", connection.ca_path_variable);
  }
  if (!connection.proxy_variable.empty() && message.find("proxy") != std::string_view::npos) {
    note("proxy", connection.proxy_variable);
  }
}

// A certificate from a private authority is the failure a person can fix
// from here.
void suggest_trust(std::string_view message, const cli::Options& options) {
  if (message.find("TLS certificate check failed") == std::string_view::npos ||
      message.find("unknown authority") == std::string_view::npos) {
    return;
  }
  if (options.tls.ca_file.empty() && options.tls.ca_path.empty()) {
    std::cerr << "orvane-mcp: if a private authority issued the server's certificate, trust it "
                 "with --cacert FILE (or --capath DIR)\n";
  } else {
    std::cerr << "orvane-mcp: check that --cacert or --capath holds the authority that issued "
                 "the server's certificate\n";
  }
}

void report_usage_error(const cli::UsageError& error) {
  tell(failure_of(error));
  if (!json_errors) std::cerr << "Try 'orvane-mcp --help'.\n";
}

// Everything that can go wrong before a server is contacted: exit status 2.
int prepare(int argc, char** argv, cli::Options& options, Inputs& inputs) {
  try {
    options = cli::parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
    if (options.help || options.version) return kSuccess;
    if (!options.config_file.empty() && options.command != cli::Command::Servers) {
      cli::use_server_from_file(options);
    }
    if (!options.cwd.empty()) cli::check_working_directory(options.cwd);
    // Read before any server starts, so that a bad argument starts nothing.
    if (options.json_argument) {
      if (options.command == cli::Command::Prompt) {
        inputs.string_arguments = cli::read_string_map(*options.json_argument, "prompt arguments");
      } else if (options.command == cli::Command::Complete) {
        inputs.string_arguments =
            cli::read_string_map(*options.json_argument, "completion context");
      } else {
        inputs.argument = cli::read_json_argument(*options.json_argument);
      }
    }
    // Prompt arguments are strings: KEY=VALUE needs no schema.
    if (options.command == cli::Command::Prompt) {
      for (const auto& [key, value] : options.key_values) inputs.string_arguments[key] = value;
    }
    if (options.command == cli::Command::Call && !inputs.argument.is_object()) {
      throw cli::UsageError("tool arguments must be a JSON object");
    }
    return kSuccess;
  } catch (const cli::UsageError& error) {
    report_usage_error(error);
    return kUsageError;
  }
}

int list_servers(const cli::Options& options) {
  try {
    cli::list_servers(cli::read_server_file(options.config_file), options.json_output, std::cout);
    return kSuccess;
  } catch (const cli::UsageError& error) {
    report_usage_error(error);
    return kUsageError;
  }
}

int run_program(int argc, char** argv) {
  cli::Options options;
  Inputs inputs;
  if (const int status = prepare(argc, argv, options, inputs); status != kSuccess) {
    return status;
  }
  if (options.help) {
    const std::string help = cli::command_help(options.help_command);
    if (help.empty()) {
      std::cout << cli::usage_text << cli::auth_usage_text;
    } else {
      std::cout << help;
    }
    return kSuccess;
  }
  if (options.version) {
    std::cout << "orvane-mcp " ORVANE_VERSION "\n";
    return kSuccess;
  }

  if (options.command == cli::Command::Logout) return cli::logout(options, environment_variable);
  if (options.command == cli::Command::Servers) return list_servers(options);

  cli::UrlServerSettings connection;
  if (!options.url.empty()) {
    connection = cli::resolve_connection(options, environment_variable);
    if (connection.tls.insecure_skip_verify) {
      std::cerr << "orvane-mcp: warning: --insecure: the server's certificate is not checked, so "
                   "anyone on the network path can read and change this session\n";
    }
  }

  const bool progress_bar = options.command == cli::Command::Call && !options.quiet &&
                            (options.progress || ::isatty(STDERR_FILENO) == 1);
  const auto status =
      std::make_shared<cli::StatusLine>(std::cerr, progress_bar, cli::terminal_columns());

  // Ending the session waits for a question being asked; one left unanswered
  // when the command ends (a timeout, an error) is given up first.
  const auto input = std::make_shared<cli::StoppableInput>(STDIN_FILENO);
  struct StopInput {
    cli::StoppableInput& input;
    ~StopInput() { input.stop(); }
  };

  cli::CommandBounds bounds;
  if (options.timeout) bounds.deadline = std::chrono::steady_clock::now() + *options.timeout;

  std::optional<mcp::MCPClient> client;
  const StopInput stop_input{*input};  // after the client: stops before it is destroyed
  // A signal may come while the client is being made: it is ended once it exists.
  std::mutex client_mutex;
  bool client_made = false;
  bool end_asked = false;
  cli::CommandStop stop(
      bounds.deadline,
      [cancel = bounds.cancel, input] {
        cancel->cancel();
        input->stop();
      },
      [&] {
        std::lock_guard lock(client_mutex);
        end_asked = true;
        if (client_made) client->shutdown();
      });
  try {
    auto made = make_client(options, connection, make_handlers(options, status, input));
    std::lock_guard lock(client_mutex);
    client.emplace(std::move(made));
    client_made = true;
    if (end_asked) client->shutdown();
  } catch (const std::invalid_argument& error) {  // a bad URL, server command line or TLS file
    tell({kUsageError, "usage", error.what()});
    if (!json_errors) report_setting_source(error.what(), connection);
    return kUsageError;
  } catch (const std::exception& error) {
    const Failure failure = failure_of(error);
    tell(failure);
    return failure.exit_status;
  }

  int result = kFailure;
  try {
    result = run(*client, options, inputs, status, progress_bar, bounds);
    stop.finish();
  } catch (const std::exception& error) {
    stop.finish();
    if (stop.signal() == 0 && stop.timed_out()) {
      result = kTimeout;
      tell({kTimeout, "timeout",
            "the command did not end within its timeout of " +
                std::to_string(options.timeout->count()) + " ms"});
    } else if (stop.signal() == 0) {
      const Failure failure = failure_of(error);
      result = failure.exit_status;
      tell(failure);
      if (!json_errors && failure.exit_status != kUsageError) {
        suggest_trust(error.what(), options);
        report_server_stderr(*client, error.what());
      }
    }
  }
  // Ended by a signal: as a shell reports it, whatever the command got to.
  if (const int number = stop.signal(); number != 0) {
    tell({128 + number, "signal", std::string("stopped by ") + signal_name(number)});
    return 128 + number;
  }
  // Whoever closed the output chose to read no more: the status says so, as
  // SIGPIPE would, without a word.
  // (A SIGPIPE from elsewhere, some socket, is no closed output.)
  std::cout.flush();
  if (output_closed && !std::cout) return 128 + SIGPIPE;
  return result;
}

}  // namespace

// No input may end the program by an escaping exception (std::bad_alloc
// included): every failure leaves with a message and an exit status.
int main(int argc, char** argv) {
  // Known before the command line is parsed, so that its errors are told the same way.
  for (int i = 1; i < argc && std::string_view(argv[i]) != "--"; ++i) {
    if (std::string_view(argv[i]) == "--json") json_errors = true;
  }
  catch_broken_pipe();
  try {
    return run_program(argc, argv);
  } catch (const std::exception& error) {
    tell(failure_of(error));
  } catch (...) {
    tell({kFailure, "failure", "unknown failure"});
  }
  return kFailure;
}
