// The client's operations beyond the tools: thin forwarders to mcp/features, so that the
// facade does not include them.
#include <utility>

#include "mcp/features/completion.hpp"
#include "mcp/features/paging.hpp"
#include "mcp/features/prompts.hpp"
#include "mcp/features/resources.hpp"
#include "mcp/features/tasks.hpp"
#include "mcp/features/utilities.hpp"
#include "mcp/mcp_client.hpp"
#include "mcp/session/protocol_session.hpp"

namespace orvane::mcp {
namespace {

using CancelTokenPtr = std::shared_ptr<graph::CancelToken>;
using detail::ProtocolSession;

// Runs `op` while holding `session`: the operation keeps a reference to the
// session, which must outlive the client that started it. The copy is taken
// before the lazy frame starts.
template <class T>
asio::awaitable<T, asio::any_io_executor> holding(
    [[maybe_unused]] std::shared_ptr<ProtocolSession> session,
    asio::awaitable<T, asio::any_io_executor> op) {
  co_return co_await std::move(op);
}

asio::awaitable<void, asio::any_io_executor> holding(
    [[maybe_unused]] std::shared_ptr<ProtocolSession> session,
    asio::awaitable<void, asio::any_io_executor> op) {
  co_await std::move(op);
}

}  // namespace

void MCPClient::ping(CallOptions options) { detail::run_operation(ping_async(std::move(options))); }

asio::awaitable<void, asio::any_io_executor> MCPClient::ping_async(CallOptions options) {
  return holding(session_, detail::ping_async(*session_, std::move(options)));
}

void MCPClient::set_log_level(const std::string& level, CallOptions options) {
  detail::run_operation(set_log_level_async(level, std::move(options)));
}

asio::awaitable<void, asio::any_io_executor> MCPClient::set_log_level_async(std::string level,
                                                                            CallOptions options) {
  return holding(session_,
                 detail::set_log_level_async(*session_, std::move(level), std::move(options)));
}

ListResourcesPage MCPClient::list_resources(const std::optional<std::string>& cursor,
                                            CallOptions options) {
  return detail::list_resources(*session_, cursor, std::move(options));
}

asio::awaitable<ListResourcesPage, asio::any_io_executor> MCPClient::list_resources_async(
    std::optional<std::string> cursor, CallOptions options) {
  return holding(session_,
                 detail::list_resources_async(*session_, std::move(cursor), std::move(options)));
}

std::vector<Resource> MCPClient::list_all_resources(CallOptions options) {
  return detail::list_all_resources(*session_, std::move(options));
}

asio::awaitable<std::vector<Resource>, asio::any_io_executor> MCPClient::list_all_resources_async(
    CallOptions options) {
  return holding(session_, detail::list_all_resources_async(*session_, std::move(options)));
}

ListResourceTemplatesPage MCPClient::list_resource_templates(
    const std::optional<std::string>& cursor, CallOptions options) {
  return detail::list_resource_templates(*session_, cursor, std::move(options));
}

asio::awaitable<ListResourceTemplatesPage, asio::any_io_executor>
MCPClient::list_resource_templates_async(std::optional<std::string> cursor, CallOptions options) {
  return holding(session_, detail::list_resource_templates_async(*session_, std::move(cursor),
                                                                 std::move(options)));
}

std::vector<ResourceTemplate> MCPClient::list_all_resource_templates(CallOptions options) {
  return detail::list_all_resource_templates(*session_, std::move(options));
}

asio::awaitable<std::vector<ResourceTemplate>, asio::any_io_executor>
MCPClient::list_all_resource_templates_async(CallOptions options) {
  return holding(session_,
                 detail::list_all_resource_templates_async(*session_, std::move(options)));
}

ReadResourceResult MCPClient::read_resource(const std::string& uri, CallOptions options) {
  return detail::read_resource(*session_, uri, std::move(options));
}

asio::awaitable<ReadResourceResult, asio::any_io_executor> MCPClient::read_resource_async(
    std::string uri, CallOptions options) {
  return holding(session_,
                 detail::read_resource_async(*session_, std::move(uri), std::move(options)));
}

void MCPClient::subscribe_resource(const std::string& uri, CallOptions options) {
  detail::subscribe_resource(*session_, uri, std::move(options));
}

asio::awaitable<void, asio::any_io_executor> MCPClient::subscribe_resource_async(
    std::string uri, CallOptions options) {
  return holding(session_,
                 detail::subscribe_resource_async(*session_, std::move(uri), std::move(options)));
}

void MCPClient::unsubscribe_resource(const std::string& uri, CallOptions options) {
  detail::unsubscribe_resource(*session_, uri, std::move(options));
}

asio::awaitable<void, asio::any_io_executor> MCPClient::unsubscribe_resource_async(
    std::string uri, CallOptions options) {
  return holding(session_,
                 detail::unsubscribe_resource_async(*session_, std::move(uri), std::move(options)));
}

ListPromptsPage MCPClient::list_prompts(const std::optional<std::string>& cursor,
                                        CallOptions options) {
  return detail::list_prompts(*session_, cursor, std::move(options));
}

asio::awaitable<ListPromptsPage, asio::any_io_executor> MCPClient::list_prompts_async(
    std::optional<std::string> cursor, CallOptions options) {
  return holding(session_,
                 detail::list_prompts_async(*session_, std::move(cursor), std::move(options)));
}

std::vector<Prompt> MCPClient::list_all_prompts(CallOptions options) {
  return detail::list_all_prompts(*session_, std::move(options));
}

asio::awaitable<std::vector<Prompt>, asio::any_io_executor> MCPClient::list_all_prompts_async(
    CallOptions options) {
  return holding(session_, detail::list_all_prompts_async(*session_, std::move(options)));
}

GetPromptResult MCPClient::get_prompt(const std::string& name,
                                      const std::map<std::string, std::string>& arguments,
                                      CallOptions options) {
  return detail::get_prompt(*session_, name, arguments, std::move(options));
}

asio::awaitable<GetPromptResult, asio::any_io_executor> MCPClient::get_prompt_async(
    std::string name, std::map<std::string, std::string> arguments, CallOptions options) {
  return holding(session_, detail::get_prompt_async(*session_, std::move(name),
                                                    std::move(arguments), std::move(options)));
}

CompleteResult MCPClient::complete(const CompletionReference& ref, const std::string& argument,
                                   const std::string& value,
                                   const std::map<std::string, std::string>& context,
                                   CallOptions options) {
  return detail::complete(*session_, ref, argument, value, context, std::move(options));
}

asio::awaitable<CompleteResult, asio::any_io_executor> MCPClient::complete_async(
    CompletionReference ref, std::string argument, std::string value,
    std::map<std::string, std::string> context, CallOptions options) {
  return holding(session_,
                 detail::complete_async(*session_, std::move(ref), std::move(argument),
                                        std::move(value), std::move(context), std::move(options)));
}

CreateTaskResult MCPClient::call_tool_task(const std::string& name, const json& arguments,
                                           std::optional<std::int64_t> ttl_ms,
                                           CallOptions options) {
  return detail::call_tool_task(*session_, name, arguments, ttl_ms, std::move(options));
}

asio::awaitable<CreateTaskResult, asio::any_io_executor> MCPClient::call_tool_task_async(
    std::string name, json arguments, std::optional<std::int64_t> ttl_ms, CallOptions options) {
  return holding(session_,
                 detail::call_tool_task_async(*session_, std::move(name), std::move(arguments),
                                              std::move(ttl_ms), std::move(options)));
}

CallToolResult MCPClient::call_tool_as_task(const std::string& name, const json& arguments,
                                            CallOptions options) {
  return detail::call_tool_as_task(*session_, name, arguments, std::move(options));
}

asio::awaitable<CallToolResult, asio::any_io_executor> MCPClient::call_tool_as_task_async(
    std::string name, json arguments, CallOptions options) {
  return holding(session_,
                 detail::call_tool_as_task_async(*session_, std::move(name), std::move(arguments),
                                                 std::move(options)));
}

Task MCPClient::get_task(const std::string& task_id, CallOptions options) {
  return detail::get_task(*session_, task_id, std::move(options));
}

asio::awaitable<Task, asio::any_io_executor> MCPClient::get_task_async(std::string task_id,
                                                                       CallOptions options) {
  return holding(session_,
                 detail::get_task_async(*session_, std::move(task_id), std::move(options)));
}

json MCPClient::get_task_result(const std::string& task_id, CallOptions options) {
  return detail::get_task_result(*session_, task_id, std::move(options));
}

asio::awaitable<json, asio::any_io_executor> MCPClient::get_task_result_async(std::string task_id,
                                                                              CallOptions options) {
  return holding(session_,
                 detail::get_task_result_async(*session_, std::move(task_id), std::move(options)));
}

ListTasksPage MCPClient::list_tasks(const std::optional<std::string>& cursor, CallOptions options) {
  return detail::list_tasks(*session_, cursor, std::move(options));
}

asio::awaitable<ListTasksPage, asio::any_io_executor> MCPClient::list_tasks_async(
    std::optional<std::string> cursor, CallOptions options) {
  return holding(session_,
                 detail::list_tasks_async(*session_, std::move(cursor), std::move(options)));
}

Task MCPClient::cancel_task(const std::string& task_id, CallOptions options) {
  return detail::cancel_task(*session_, task_id, std::move(options));
}

asio::awaitable<Task, asio::any_io_executor> MCPClient::cancel_task_async(std::string task_id,
                                                                          CallOptions options) {
  return holding(session_,
                 detail::cancel_task_async(*session_, std::move(task_id), std::move(options)));
}

}  // namespace orvane::mcp
