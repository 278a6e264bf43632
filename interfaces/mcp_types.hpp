#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "interfaces/export.hpp"
#include "interfaces/json.hpp"

namespace orvane::mcp {

// How a tool may be called as a task: its listing's execution.taskSupport.
// Absent (or a value this client does not know) reads as Forbidden.
enum class TaskSupport : int { Forbidden = 0, Optional = 1, Required = 2 };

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
  TaskSupport task_support = TaskSupport::Forbidden;  // from execution.taskSupport

  static ToolDefinition from_json(const json& j);
};

// Most bytes that the binary contents of one resources/read result may
// decode to, all contents together. A base64 text is measured before it is
// decoded, so an oversized blob costs no allocation.
inline constexpr std::size_t max_resource_bytes = 16 * 1024 * 1024;

// Decodes standard base64 (padding optional, no whitespace). Throws
// std::invalid_argument for other characters and std::length_error when the
// result would exceed `max_bytes`.
ORVANE_API std::string decode_base64(std::string_view text, std::size_t max_bytes);

// One content of a resource: text, or binary bytes (base64-decoded).
struct ORVANE_API ResourceContents {
  std::string uri;
  std::string mime_type;  // empty when the server named none
  bool is_blob = false;
  std::string text;  // the text, or the decoded bytes when is_blob
  json meta = json::object();

  // Blobs decode within `max_bytes` (std::length_error beyond).
  static ResourceContents from_json(const json& j, std::size_t max_bytes = max_resource_bytes);
};

// A resource as listed, and the target of a resource_link content block.
struct ORVANE_API Resource {
  std::string uri;
  std::string name;
  std::string title;
  std::string description;
  std::string mime_type;
  std::optional<std::int64_t> size;  // bytes, when the server knows
  json icons = json::array();
  json annotations = json::object();
  json meta = json::object();
  json raw = json::object();

  static Resource from_json(const json& j);
};

struct ORVANE_API ResourceTemplate {
  std::string uri_template;  // RFC 6570
  std::string name;
  std::string title;
  std::string description;
  std::string mime_type;
  json icons = json::array();
  json annotations = json::object();
  json meta = json::object();
  json raw = json::object();

  static ResourceTemplate from_json(const json& j);
};

enum class ContentKind : int {
  Text = 0,
  Image = 1,
  Audio = 2,
  ResourceLink = 3,
  EmbeddedResource = 4,
  Unknown = 5,  // a type this client does not know, or an element that does not parse
};

// One element of a result's content, typed. Image and audio data stay base64
// as sent (decode_base64 turns them into bytes); an embedded resource's blob
// is decoded like a read one.
struct ORVANE_API ContentBlock {
  ContentKind kind = ContentKind::Unknown;
  std::string text;                          // Text
  std::string data;                          // Image, Audio: base64
  std::string mime_type;                     // Image, Audio
  std::optional<Resource> link;              // ResourceLink
  std::optional<ResourceContents> resource;  // EmbeddedResource
  json annotations = json::object();
  json meta = json::object();
  json raw = json::object();  // the element as received

  // Throws for an element that is not an object, has no string "type", or
  // lacks the members its type requires; an unknown type is kept as Unknown.
  static ContentBlock from_json(const json& j);
};

// The typed form of a "content" array. Elements that do not parse are kept
// as Unknown with their raw value, so that one odd element cannot make a
// whole result unreadable.
ORVANE_API std::vector<ContentBlock> content_blocks(const json& content);

struct ORVANE_API CallToolResult {
  json content = json::array();
  json structured_content;  // null when the result has none
  bool is_error = false;
  json meta = json::object();
  json raw = json::object();
  std::vector<ContentBlock> blocks;  // `content`, typed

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

struct ORVANE_API ListResourcesPage {
  std::vector<Resource> resources;
  std::optional<std::string> next_cursor;
  json meta = json::object();
  json raw = json::object();

  static ListResourcesPage from_json(const json& j);
};

struct ORVANE_API ListResourceTemplatesPage {
  std::vector<ResourceTemplate> resource_templates;
  std::optional<std::string> next_cursor;
  json meta = json::object();
  json raw = json::object();

  static ListResourceTemplatesPage from_json(const json& j);
};

// No raw copy: the contents may be large.
struct ORVANE_API ReadResourceResult {
  std::vector<ResourceContents> contents;
  json meta = json::object();

  // Decoded blobs together stay within max_resource_bytes.
  static ReadResourceResult from_json(const json& j);
};

struct ORVANE_API PromptArgument {
  std::string name;
  std::string title;
  std::string description;
  bool required = false;
};

struct ORVANE_API Prompt {
  std::string name;
  std::string title;
  std::string description;
  std::vector<PromptArgument> arguments;
  json icons = json::array();
  json meta = json::object();
  json raw = json::object();

  static Prompt from_json(const json& j);
};

struct ORVANE_API ListPromptsPage {
  std::vector<Prompt> prompts;
  std::optional<std::string> next_cursor;
  json meta = json::object();
  json raw = json::object();

  static ListPromptsPage from_json(const json& j);
};

struct ORVANE_API PromptMessage {
  std::string role;  // "user" or "assistant"
  ContentBlock content;
};

struct ORVANE_API GetPromptResult {
  std::string description;
  std::vector<PromptMessage> messages;
  json meta = json::object();
  json raw = json::object();

  static GetPromptResult from_json(const json& j);
};

// What "completion/complete" completes an argument of: a prompt (by name)
// or a resource template (by its URI template).
struct ORVANE_API CompletionReference {
  enum class Kind : int { Prompt = 0, ResourceTemplate = 1 };
  Kind kind = Kind::Prompt;
  std::string name_or_uri;

  static CompletionReference prompt(std::string name) { return {Kind::Prompt, std::move(name)}; }
  static CompletionReference resource_template(std::string uri) {
    return {Kind::ResourceTemplate, std::move(uri)};
  }
};

// Most completion values one answer may hold, as the protocol caps them.
inline constexpr std::size_t max_completion_values = 100;

struct ORVANE_API CompleteResult {
  std::vector<std::string> values;
  std::optional<std::int64_t> total;
  bool has_more = false;
  json meta = json::object();
  json raw = json::object();

  static CompleteResult from_json(const json& j);
};

enum class TaskStatus : int {
  Working = 0,
  InputRequired = 1,
  Completed = 2,
  Failed = 3,
  Cancelled = 4,
};

// True for completed, failed and cancelled: the task changes no more.
ORVANE_API bool is_terminal(TaskStatus status) noexcept;
// The protocol's spelling ("working", "input_required", ...).
ORVANE_API const char* to_string(TaskStatus status) noexcept;

// A task the server runs for a task-augmented request.
struct ORVANE_API Task {
  std::string task_id;
  TaskStatus status = TaskStatus::Working;
  std::string status_message;
  std::string created_at;                        // ISO 8601, as sent
  std::string last_updated_at;                   // ISO 8601, as sent
  std::optional<std::int64_t> ttl_ms;            // absent: unlimited
  std::optional<std::int64_t> poll_interval_ms;  // the server's suggestion
  json meta = json::object();
  json raw = json::object();

  // Reads a Task object (the result of "tasks/get" and "tasks/cancel" is one). TTL and poll
  // interval are read from "ttlMs"/"pollIntervalMs" (2026-07-28) or "ttl"/"pollInterval"; what
  // a 2026-07-28 "tasks/get" inlines ("result", "error", "inputRequests") stays in `raw`.
  static Task from_json(const json& j);
};

// The answer to a task-augmented request: the task under "task" (2025-11-25), or its members
// at the top level with resultType "task" (2026-07-28).
struct ORVANE_API CreateTaskResult {
  Task task;
  json meta = json::object();  // may carry a provisional text for the model
  json raw = json::object();

  static CreateTaskResult from_json(const json& j);
};

struct ORVANE_API ListTasksPage {
  std::vector<Task> tasks;
  std::optional<std::string> next_cursor;
  json meta = json::object();
  json raw = json::object();

  static ListTasksPage from_json(const json& j);
};

// A JSON-RPC error response.
// The JSON-RPC error codes that a 2026-07-28 server uses for what it refuses before serving a
// request, each with its own `data`.
enum class MCPErrorKind : int {
  Other = 0,
  // -32020: a header disagrees with the body or is missing (data: the header's name).
  HeaderMismatch = 1,
  // -32021: the request needs client capabilities it did not declare
  // (data.requiredCapabilities).
  MissingClientCapability = 2,
  // -32022: the requested protocol version is not served (data.supported, data.requested).
  UnsupportedProtocolVersion = 3,
};

inline constexpr int MCP_HEADER_MISMATCH = -32020;
inline constexpr int MCP_MISSING_CLIENT_CAPABILITY = -32021;
inline constexpr int MCP_UNSUPPORTED_PROTOCOL_VERSION = -32022;

class ORVANE_API MCPError : public std::runtime_error {
 public:
  MCPError(int code, std::string message, json data);
  int code() const noexcept { return code_; }
  const json& data() const noexcept { return data_; }
  MCPErrorKind kind() const noexcept;
  // data.supported of an UnsupportedProtocolVersion error, its string entries in order; empty
  // for other errors or when the server named none.
  std::vector<std::string> supported_versions() const;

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
