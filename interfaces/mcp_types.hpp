#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "interfaces/export.hpp"
#include "interfaces/json.hpp"

namespace orvane::mcp {

struct ORVANE_API ToolDefinition {
  std::string name;
  std::string title;
  std::string description;
  json icons = json::array();
  json input_schema = json::object();
  json output_schema;  // null when the tool advertises none
  json annotations = json::object();
  json execution = json::object();
  json meta = json::object();
  json raw = json::object();

  static ToolDefinition from_json(const json& j);
};

struct ORVANE_API CallToolResult {
  json content = json::array();
  json structured_content;  // null when the result has none
  bool is_error = false;
  json meta = json::object();
  json raw = json::object();

  static CallToolResult from_json(const json& j);
};

struct ORVANE_API InitializeResult {
  std::string protocol_version;
  json capabilities = json::object();
  json server_info = json::object();
  std::string instructions;
  json raw = json::object();

  static InitializeResult from_json(const json& j);
};

struct ORVANE_API ListToolsPage {
  std::vector<ToolDefinition> tools;
  std::optional<std::string> next_cursor;
  json meta = json::object();
  json raw = json::object();

  static ListToolsPage from_json(const json& j);
};

// A JSON-RPC error response.
class ORVANE_API MCPError : public std::runtime_error {
 public:
  MCPError(int code, std::string message, json data);
  int code() const noexcept { return code_; }
  const json& data() const noexcept { return data_; }

 private:
  int code_;
  json data_;
};

// Why an MCP call failed below the JSON-RPC level: what raises each kind, and
// what a caller can do. docs/architecture.md traces an HTTP failure from
// libcurl's code to this kind in one table.
enum class MCPFailure : int {
  // The connection failed: a pipe read or write (a stdio server that exited
  // reads as "End of file"), or an HTTP request that did not resolve, connect,
  // pass TLS, or arrive whole, or whose response was over its size limits.
  // Retrying may work over HTTP; a stdio server is usually gone, so start a
  // new client.
  Io = 0,
  // The caller's deadline passed ("MCP RPC deadline elapsed"), or the
  // transport's own bound did first: the HTTP request timeout, the stdio
  // request or startup timeout. The request may still be running on the
  // server; the session stays usable.
  Timeout = 1,
  // The caller's cancel token was cancelled ("MCP RPC cancelled"). Nothing
  // else is affected; the session stays usable.
  Cancelled = 2,
  // The session is over: shutdown() ran ("MCP client has been shut down"), or
  // the transport stopped under the call (a stdio session closed after a
  // failure, an HTTP engine that shut down). Every later call fails the same
  // way; a new client is needed.
  Closed = 3,
  // The HTTP server answered a request with a status other than 200 (a
  // notification with one outside 2xx); status() has it, the message the
  // start of the body. What helps depends on the status (401 and 403: the
  // credentials in the headers; 5xx: later).
  HttpStatus = 4,
  // The server broke the protocol: a frame or body that is not JSON or is too
  // deep or too large, a bad JSON-RPC envelope or id, a result that does not
  // parse, an event stream or media type the client cannot read, standard
  // error over its limit. Retrying the same call rarely helps.
  Protocol = 5,
};

// A failure of the connection or of the protocol below JSON-RPC errors.
class ORVANE_API MCPTransportError : public std::runtime_error {
 public:
  MCPTransportError(MCPFailure failure, std::string message, int status = 0);
  MCPFailure failure() const noexcept { return failure_; }
  int status() const noexcept { return status_; }  // HTTP status, else 0

 private:
  MCPFailure failure_;
  int status_;
};

}  // namespace orvane::mcp
