#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "interfaces/cancel_token.hpp"
#include "interfaces/export.hpp"
#include "interfaces/json.hpp"

namespace orvane::mcp {

// One "notifications/progress" for a call made with a progress callback.
struct Progress {
  double progress = 0;
  std::optional<double> total;
  std::optional<std::string> message;
};

// One "notifications/message": a log line of the server's.
struct LogMessage {
  std::string level;  // "debug" ... "emergency", as the server sent it
  std::optional<std::string> logger;
  json data;
};

// "elicitation/create" in form mode: a question for the user.
struct ElicitationRequest {
  std::string message;
  // An object schema whose properties are primitives, each maybe with a "default".
  json requested_schema;
  json raw;  // the request's params as received

  // Throws std::invalid_argument when `params` is not a form-mode request.
  ORVANE_API static ElicitationRequest from_json(const json& params);
};

struct ElicitationResult {
  enum class Action : std::uint8_t { Accept, Decline, Cancel };
  Action action = Action::Decline;
  // With Accept: the answers by property name. Properties left out are filled from the
  // requested schema's defaults before the answer is sent.
  json content = json::object();
};

// "sampling/createMessage": the server asks for a completion by the client's model.
struct SamplingRequest {
  json messages;  // SamplingMessage[] as received
  std::optional<std::string> system_prompt;
  std::int64_t max_tokens = 0;
  json raw;  // the request's params as received

  ORVANE_API static SamplingRequest from_json(const json& params);
};

struct SamplingResult {
  std::string role = "assistant";
  json content;  // a content block, such as {"type":"text","text":"..."}
  std::string model;
  std::optional<std::string> stop_reason;

  ORVANE_API json to_json() const;
};

// One of the client's roots, for "roots/list".
struct Root {
  std::string uri;  // a file:// URI
  std::optional<std::string> name;
};

// What the client does when the server speaks first. Handlers answer server requests and
// listeners receive notifications; both run on the session's event thread, one at a time in
// arrival order, and should return promptly (shutdown waits for the one running). An exception
// from a handler becomes the error answer (its message is sent to the server). Only the
// capabilities whose handler is set are declared in "initialize". With any handler or listener
// set, an HTTP client keeps the server's GET stream open after the handshake.
struct ClientHandlers {
  std::function<ElicitationResult(const ElicitationRequest&)> elicitation;
  std::function<SamplingResult(const SamplingRequest&)> sampling;
  std::function<std::vector<Root>()> roots;

  std::function<void(const LogMessage&)> on_log;
  // "notifications/tools/list_changed".
  std::function<void()> on_tools_changed;
  // "notifications/resources/updated": the URI of a subscribed resource that changed (read it
  // again to see how).
  std::function<void(const std::string& uri)> on_resource_updated;
  // "notifications/resources/list_changed" and "notifications/prompts/list_changed".
  std::function<void()> on_resources_changed;
  std::function<void()> on_prompts_changed;
  // Any other notification, by method, with its params (null when absent); also those above
  // whose listener is not set.
  std::function<void(const std::string& method, const json& params)> on_notification;

  bool any() const {
    return elicitation || sampling || roots || on_log || on_tools_changed || on_resource_updated ||
           on_resources_changed || on_prompts_changed || on_notification;
  }
};

// Options of one call beyond its name and arguments.
struct CallOptions {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  std::shared_ptr<graph::CancelToken> cancel;
  // Receives the call's progress on the caller's executor, in order, until the call ends. Set,
  // it makes the request carry a progress token of its own.
  std::function<void(const Progress&)> on_progress;
  // Sent as the request's "_meta" (an object; null sends none). A progress token is added to it.
  json meta;
};

namespace detail {

// A string member of `object`; none when absent or of another type.
ORVANE_API std::optional<std::string> string_member(const json& object, const char* key);

// Whether the client answers server request `method`: "ping" always, the others with their
// handler set.
ORVANE_API bool handles_server_request(const ClientHandlers& handlers, const std::string& method);

// The result that answers server request `method` with `params`, from `handlers`; runs the
// handler on the calling thread (the dispatcher's event thread, or a lifecycle that answers
// requests carried in a result). Throws std::invalid_argument for params the request's
// record rejects, MCPError -32601 ("Method not found") for a request it does not handle,
// and whatever the handler throws.
ORVANE_API json answer_server_request(const ClientHandlers& handlers, const std::string& method,
                                      const json& params);

}  // namespace detail

}  // namespace orvane::mcp
