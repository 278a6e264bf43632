#include "cli/command_line.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

namespace orvane::cli {

const char* const usage_text = R"(usage: orvane-mcp [OPTIONS] URL COMMAND [ARGS]
       orvane-mcp [OPTIONS] COMMAND [ARGS] -- SERVER_COMMAND [SERVER_ARGS...]

Talks to one MCP server: over streamable HTTP at URL, or to SERVER_COMMAND
started as a child process and spoken to over its standard input and output.

Commands:
  info                  server name, version, protocol and capabilities
  tools                 every tool with its description (--json: definitions)
  call NAME [ARGS]      calls a tool; ARGS is a JSON object (default {}),
                        @FILE to read it from a file, or - for standard input
  rpc METHOD [PARAMS]   raw JSON-RPC call after the handshake (PARAMS as ARGS)

Options:
  -H, --header 'NAME: VALUE'  extra HTTP request header (repeatable)
  -t, --timeout MS            upper bound of every request in milliseconds
  -e, --env KEY=VALUE         set a variable in the server's environment
                              (repeatable; the rest is inherited)
  -C, --cwd DIR               working directory of the server
      --json                  print results as JSON
  -h, --help                  this text
  -V, --version               the program's version

Exit status: 0 success, 1 the tool reported an error, 2 usage error,
3 connection, protocol or server error.
)";

namespace {

struct OptionSpec {
  const char* short_name;
  const char* long_name;
  bool takes_value;
};

constexpr OptionSpec kOptions[] = {
    {"-H", "--header", true},   {"-t", "--timeout", true},  {"-e", "--env", true},
    {"-C", "--cwd", true},      {nullptr, "--json", false}, {"-h", "--help", false},
    {"-V", "--version", false},
};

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

std::pair<std::string, std::string> parse_header(const std::string& text) {
  const auto colon = text.find(':');
  std::string name = colon == std::string::npos ? std::string() : trim(text.substr(0, colon));
  if (name.empty()) throw UsageError("header must be 'NAME: VALUE': '" + text + "'");
  return {std::move(name), trim(text.substr(colon + 1))};
}

std::pair<std::string, std::string> parse_environment_entry(const std::string& text) {
  const auto equals = text.find('=');
  if (equals == std::string::npos || equals == 0) {
    throw UsageError("environment entry must be KEY=VALUE: '" + text + "'");
  }
  return {text.substr(0, equals), text.substr(equals + 1)};
}

std::chrono::milliseconds parse_timeout(const std::string& text) {
  long long value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || stop != end || value <= 0) {
    throw UsageError("timeout must be a positive number of milliseconds: '" + text + "'");
  }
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
}

std::optional<Command> command_named(const std::string& name) {
  if (name == "info") return Command::Info;
  if (name == "tools") return Command::Tools;
  if (name == "call") return Command::Call;
  if (name == "rpc") return Command::Rpc;
  return std::nullopt;
}

void parse_command(Options& options, std::vector<std::string> words) {
  if (words.empty()) throw UsageError("no command given");
  const std::optional<Command> command = command_named(words.front());
  if (!command) throw UsageError("unknown command '" + words.front() + "'");
  options.command = *command;
  const bool named = *command == Command::Call || *command == Command::Rpc;
  const std::size_t most = named ? 3 : 1;
  if (named && words.size() < 2) {
    throw UsageError(words.front() + " needs a " +
                     (*command == Command::Call ? "tool name" : "method"));
  }
  if (words.size() > most) throw UsageError("too many arguments for " + words.front());
  if (named) options.name = words[1];
  if (words.size() == 3) options.json_argument = words[2];
}

void check_target(const Options& options) {
  const bool stdio = !options.server_command.empty();
  if (stdio && !options.url.empty()) throw UsageError("give a URL or -- COMMAND, not both");
  if (!stdio && options.url.empty()) throw UsageError("no server: give a URL or -- COMMAND");
  if (stdio && !options.headers.empty()) throw UsageError("--header applies to URL servers only");
  if (!stdio && (!options.environment.empty() || !options.cwd.empty())) {
    throw UsageError("--env and --cwd apply to command servers only");
  }
}

}  // namespace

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
    if (!spec) throw UsageError("unknown option '" + name + "'");
    std::string value;
    if (inline_value) {
      if (!spec->takes_value) throw UsageError("option '" + name + "' takes no value");
      value = arg.substr(equals + 1);
    } else if (spec->takes_value) {
      if (++i == args.size() || args[i] == "--") {
        throw UsageError("option '" + name + "' needs a value");
      }
      value = args[i];
    }
    apply_option(options, *spec, value);
  }
  if (options.help || options.version) return options;

  if (i < args.size()) {
    options.server_command.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
    if (options.server_command.empty()) throw UsageError("no server command after --");
  } else if (!words.empty() && !command_named(words.front())) {
    options.url = words.front();
    words.erase(words.begin());
  }
  check_target(options);
  parse_command(options, std::move(words));
  return options;
}

namespace {

std::string argument_text(const std::string& argument) {
  if (argument == "-") {
    return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }
  if (argument.rfind('@', 0) != 0) return argument;
  const std::string path = argument.substr(1);
  std::ifstream file(path, std::ios::binary);
  if (!file) throw UsageError("cannot read '" + path + "': " + std::strerror(errno));
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace

json read_json_argument(const std::string& argument) {
  try {
    return json::parse(argument_text(argument));
  } catch (const json::exception& e) {
    throw UsageError(std::string("invalid JSON argument: ") + e.what());
  }
}

}  // namespace orvane::cli
