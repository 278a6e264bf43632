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

enum class MCPFailure : int {
  Io = 0,
  Timeout = 1,
  Cancelled = 2,
  Closed = 3,
  HttpStatus = 4,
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
