#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/auth_options.hpp"
#include "interfaces/json.hpp"
#include "mcp/http/mcp_client_config.hpp"

namespace orvane::cli {

// A command line that cannot be run: exit status 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A tool the server does not list (found by this program rather than the server).
class UnknownName : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class Command {
  Info,
  Tools,
  Call,
  Rpc,
  Ping,
  Logout,
  Servers,
  Resources,
  Templates,
  Read,
  Prompts,
  Prompt,
  Complete,
};

// What to answer when the server asks the user for input ("elicitation/create").
enum class ElicitMode {
  Ask,       // prompt on the terminal; decline without one
  Defaults,  // accept with the form's defaults
  Decline,
};

// The rank of a log level, "debug" (0) to "emergency" (7); nothing for other text.
std::optional<int> log_level_rank(std::string_view level);

struct Options {
  bool help = false;
  // The command whose help --help shows; empty for the whole text.
  std::string help_command;
  bool version = false;
  bool json_output = false;
  // The progress bar of call: forced on, forced off, or on when standard error is a terminal.
  bool progress = false;
  bool quiet = false;
  // Asked of the server with "logging/setLevel"; its log lines are shown only then.
  std::optional<std::string> log_level;
  ElicitMode elicit = ElicitMode::Ask;
  // --protocol; Default without it.
  orvane::mcp::ProtocolEra protocol = orvane::mcp::ProtocolEra::Default;
  // Exactly one of the two is set once parsing succeeded.
  std::string url;
  std::vector<std::string> server_command;
  std::vector<std::pair<std::string, std::string>> headers;      // HTTP
  std::vector<std::pair<std::string, std::string>> environment;  // stdio
  std::string cwd;                                               // stdio
  std::optional<std::chrono::milliseconds> timeout;
  // TLS and proxy settings of URL servers, as given (--cacert, --capath,
  // --cert, --key, --insecure; no key password); the environment fills in
  // what is not (see resolve_connection).
  mcp::TlsConfig tls;
  std::optional<std::string> proxy;  // "" turns a proxy from the environment off
  std::optional<std::string> no_proxy;
  AuthOptions auth;  // URL servers only
  Command command = Command::Info;
  // The tool name of tools (may be empty) and call, the method of rpc, the URI
  // of read, the prompt of prompt, the prompt or URI template of complete.
  std::string name;
  // The JSON text argument of call, rpc and prompt, and complete's context,
  // as given: text, @file or "-".
  std::optional<std::string> json_argument;
  // The arguments of call and prompt given as KEY=VALUE words instead, in order.
  std::vector<std::pair<std::string, std::string>> key_values;
  // complete: of a resource template (else of a prompt), which argument, and
  // its value so far.
  bool complete_resource = false;
  std::string complete_argument;
  std::string complete_value;
  // read: where the contents go instead of standard output (-o).
  std::string output_file;
  // A server from a file in the "mcpServers" form instead of URL or -- COMMAND.
  std::string config_file;
  std::string server_name;  // --server; may be left out when the file has one server
};

// Parses the arguments after the program name. Throws UsageError. With
// --config the server is not known yet: use_server_from_file (cli/server_file)
// completes the options.
Options parse_command_line(const std::vector<std::string>& args);

// The checks of the server and the options that depend on its kind (URL or
// command), as parse_command_line makes them. Throws UsageError.
void check_server_options(const Options& options);

// A JSON value read from `path`, bounded as read_json_argument; `what` names
// it in errors ("server configuration"). Throws UsageError.
json read_json_file(const std::string& path, const std::string& what);

// A JSON object of strings (prompt arguments, completion context), read as
// read_json_argument. Throws UsageError naming `what`.
std::map<std::string, std::string> read_string_map(const std::string& argument,
                                                   const std::string& what);

// Largest JSON argument read from a file or standard input: the size of one
// message frame, so anything larger could not be sent anyway.
inline constexpr std::size_t max_argument_bytes = 16 * 1024 * 1024;

// A JSON argument given as text, "@file" or "-" (standard input). Throws
// UsageError when it cannot be read, exceeds max_argument_bytes, is not JSON
// or nests deeper than a peer's JSON may.
json read_json_argument(const std::string& argument);

// Why an HTTP header cannot be sent as given (a name that is not a token, a
// control character in the value); nullptr when it can.
const char* header_problem(const std::string& name, const std::string& value);

// Tool arguments from KEY=VALUE words, each value typed by the property of
// that name in the tool's `input_schema`: integer, number, boolean and null
// as JSON scalars, object and array as JSON text, anything else (no type, a
// string, a key the schema does not name) as the text itself. With several
// types, the first that fits wins, a string last. Throws UsageError naming the
// key when the value does not fit.
json typed_arguments(const std::vector<std::pair<std::string, std::string>>& key_values,
                     const json& input_schema);

// The JSON types a property's schema allows, in its order, each once: its
// "type" (a name or a list), or the types of the alternatives of its "anyOf"
// or "oneOf" (as generated for an optional value: integer or null). Empty
// when it names none.
std::vector<std::string> schema_types(const json& property);

// Throws UsageError naming the reason when the server could not be started in
// `directory`.
void check_working_directory(const std::string& directory);

// Value of an environment variable; nothing when it is unset.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

// The TLS and proxy settings of a URL server and where the environment
// supplied one of them (the variable's name, for error messages).
struct UrlServerSettings {
  mcp::TlsConfig tls;
  std::string proxy;
  std::string no_proxy;
  std::string ca_file_variable;
  std::string ca_path_variable;
  std::string proxy_variable;
};

// The options' settings, with the environment read as curl reads it:
// https_proxy/HTTPS_PROXY or http_proxy/HTTP_PROXY by the URL's scheme unless
// --proxy is given (even empty), no_proxy/NO_PROXY unless --noproxy is,
// SSL_CERT_FILE and SSL_CERT_DIR for https:// URLs unless --cacert, --capath
// or --insecure is.
// The lower-case variable wins; empty variables count as unset. A proxy
// without a scheme is an http:// proxy.
UrlServerSettings resolve_connection(const Options& options, const EnvironmentLookup& environment);

extern const char* const usage_text;

// The help of one command (`word`, as "call"): its usage lines and its entry of
// usage_text. Empty for a word that is no command or has no entry there.
std::string command_help(const std::string& word);

// The commands and long options, as completion offers them: the words of
// kCommands, then every long option (the authorization ones included).
std::vector<std::string> command_words();
std::vector<std::string> option_names();

// The nearest of `candidates` to a mistyped `word` (at most one or two edits,
// by its length); empty when none is near.
std::string nearest(const std::string& word, const std::vector<std::string>& candidates);

}  // namespace orvane::cli
