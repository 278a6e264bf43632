/*
 * Builds the params of one "completion/complete" request and sends it through the request path the
 * other operations share. The reference, the argument's name and partial value, and the optional
 * context become one JSON object, which operation_result sends and parses into a CompleteResult.
 * The blocking form runs the awaitable form to its end on the calling thread.
 */
#include "mcp/features/completion.hpp"

#include <utility>

#include "mcp/features/paging.hpp"
#include "mcp/features/prompts.hpp"

namespace orvane::mcp::detail {
namespace {

// The kind decides both the "type" tag and the key that carries the single name_or_uri string:
// "name" for a prompt, "uri" for anything else.
json reference_json(const CompletionReference& ref) {
  json out = json::object();
  if (ref.kind == CompletionReference::Kind::Prompt) {
    out["type"] = "ref/prompt";
    out["name"] = ref.name_or_uri;
  } else {
    out["type"] = "ref/resource";
    out["uri"] = ref.name_or_uri;
  }
  return out;
}

}  // namespace

asio::awaitable<CompleteResult, asio::any_io_executor> complete_async(
    ProtocolSession& session, CompletionReference ref, std::string argument, std::string value,
    std::map<std::string, std::string> context, CallOptions options) {
  json params = json::object();
  params["ref"] = reference_json(ref);
  params["argument"] = json::object();
  params["argument"]["name"] = std::move(argument);
  params["argument"]["value"] = std::move(value);
  if (!context.empty()) {
    params["context"] = json::object();
    params["context"]["arguments"] = string_map(context);
  }
  // This function is not a coroutine itself: the params are complete when it returns, and the
  // request starts once the awaitable is awaited. The session is held by reference, so it must
  // outlive that awaitable.
  return operation_result<CompleteResult>(session, "completion/complete", std::move(params),
                                          std::move(options));
}

CompleteResult complete(ProtocolSession& session, CompletionReference ref, std::string argument,
                        std::string value, std::map<std::string, std::string> context,
                        CallOptions options) {
  return run_operation(complete_async(session, std::move(ref), std::move(argument),
                                      std::move(value), std::move(context), std::move(options)));
}

}  // namespace orvane::mcp::detail
