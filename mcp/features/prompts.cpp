/*
 * Sends a session's prompts/list and prompts/get requests and turns the answers into typed
 * results. The async functions are plain functions: they build any params at once and hand back
 * the awaitable of the shared paging helpers, so the session must outlive it. Each blocking twin
 * drives its async function through run_operation.
 */
#include "mcp/features/prompts.hpp"

#include <utility>

#include "mcp/features/paging.hpp"

namespace orvane::mcp::detail {

json string_map(const std::map<std::string, std::string>& values) {
  // Begun as an object, because a default json is null and an empty map would then yield null
  // instead of {}.
  json out = json::object();
  for (const auto& [key, value] : values) out[key] = value;
  return out;
}

asio::awaitable<ListPromptsPage, asio::any_io_executor> list_prompts_async(
    ProtocolSession& session, std::optional<std::string> cursor, CallOptions options) {
  return operation_result<ListPromptsPage>(session, "prompts/list", cursor_params(cursor),
                                           std::move(options));
}

ListPromptsPage list_prompts(ProtocolSession& session, std::optional<std::string> cursor,
                             CallOptions options) {
  return run_operation(list_prompts_async(session, std::move(cursor), std::move(options)));
}

asio::awaitable<std::vector<Prompt>, asio::any_io_executor> list_all_prompts_async(
    ProtocolSession& session, CallOptions options) {
  // The member pointer tells the generic pager which field of a page holds the items.
  return list_every_page<ListPromptsPage, Prompt>(session, "prompts/list",
                                                  &ListPromptsPage::prompts, std::move(options));
}

std::vector<Prompt> list_all_prompts(ProtocolSession& session, CallOptions options) {
  return run_operation(list_all_prompts_async(session, std::move(options)));
}

asio::awaitable<GetPromptResult, asio::any_io_executor> get_prompt_async(
    ProtocolSession& session, std::string name, std::map<std::string, std::string> arguments,
    CallOptions options) {
  json params = json::object();
  params["name"] = std::move(name);
  // Without arguments the key is left out: {"name":"greet"} alone, against
  // {"name":"greet","arguments":{"who":"Ann"}} for one pair.
  if (!arguments.empty()) params["arguments"] = string_map(arguments);
  return operation_result<GetPromptResult>(session, "prompts/get", std::move(params),
                                           std::move(options));
}

GetPromptResult get_prompt(ProtocolSession& session, std::string name,
                           std::map<std::string, std::string> arguments, CallOptions options) {
  return run_operation(
      get_prompt_async(session, std::move(name), std::move(arguments), std::move(options)));
}

}  // namespace orvane::mcp::detail
