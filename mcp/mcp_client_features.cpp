// The client's resource, prompt, completion and task operations: thin
// forwarders to mcp/server_features, so that the facade does not include it.
#include <utility>

#include "interfaces/run_sync.hpp"
#include "mcp/features/server_features.hpp"
#include "mcp/mcp_client.hpp"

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

asio::awaitable<bool, asio::any_io_executor> completed(
    asio::awaitable<void, asio::any_io_executor> op) {
  co_await std::move(op);
  co_return true;
}

// The blocking form. The operation watches the token and reports it as
// Cancelled; run_sync gets none, or a cancel would surface as its
// CancelledException instead.
template <class T>
T block_on(asio::awaitable<T, asio::any_io_executor> op) {
  return async::run_sync<T>(std::move(op), nullptr);
}

void block_on(asio::awaitable<void, asio::any_io_executor> op) {
  async::run_sync<bool>(completed(std::move(op)), nullptr);
}

}  // namespace

ListResourcesPage MCPClient::list_resources(const std::optional<std::string>& cursor,
                                            time_point deadline, CancelTokenPtr cancel) {
  return block_on(detail::list_resources_async(*session_, cursor, deadline, std::move(cancel)));
}

asio::awaitable<ListResourcesPage, asio::any_io_executor> MCPClient::list_resources_async(
    std::optional<std::string> cursor, time_point deadline, CancelTokenPtr cancel) {
  return holding(session_, detail::list_resources_async(*session_, std::move(cursor), deadline,
                                                        std::move(cancel)));
}

std::vector<Resource> MCPClient::list_all_resources(time_point deadline, CancelTokenPtr cancel) {
  return block_on(detail::list_all_resources_async(*session_, deadline, std::move(cancel)));
}

asio::awaitable<std::vector<Resource>, asio::any_io_executor> MCPClient::list_all_resources_async(
    time_point deadline, CancelTokenPtr cancel) {
  return holding(session_,
                 detail::list_all_resources_async(*session_, deadline, std::move(cancel)));
}

ListResourceTemplatesPage MCPClient::list_resource_templates(
    const std::optional<std::string>& cursor, time_point deadline, CancelTokenPtr cancel) {
  return block_on(
      detail::list_resource_templates_async(*session_, cursor, deadline, std::move(cancel)));
}

asio::awaitable<ListResourceTemplatesPage, asio::any_io_executor>
MCPClient::list_resource_templates_async(std::optional<std::string> cursor, time_point deadline,
                                         CancelTokenPtr cancel) {
  return holding(session_, detail::list_resource_templates_async(*session_, std::move(cursor),
                                                                 deadline, std::move(cancel)));
}

std::vector<ResourceTemplate> MCPClient::list_all_resource_templates(time_point deadline,
                                                                     CancelTokenPtr cancel) {
  return block_on(
      detail::list_all_resource_templates_async(*session_, deadline, std::move(cancel)));
}

asio::awaitable<std::vector<ResourceTemplate>, asio::any_io_executor>
MCPClient::list_all_resource_templates_async(time_point deadline, CancelTokenPtr cancel) {
  return holding(session_,
                 detail::list_all_resource_templates_async(*session_, deadline, std::move(cancel)));
}

ReadResourceResult MCPClient::read_resource(const std::string& uri, time_point deadline,
                                            CancelTokenPtr cancel) {
  return block_on(detail::read_resource_async(*session_, uri, deadline, std::move(cancel)));
}

asio::awaitable<ReadResourceResult, asio::any_io_executor> MCPClient::read_resource_async(
    std::string uri, time_point deadline, CancelTokenPtr cancel) {
  return holding(session_, detail::read_resource_async(*session_, std::move(uri), deadline,
                                                       std::move(cancel)));
}

void MCPClient::subscribe_resource(const std::string& uri, time_point deadline,
                                   CancelTokenPtr cancel) {
  block_on(detail::subscribe_resource_async(*session_, uri, deadline, std::move(cancel)));
}

asio::awaitable<void, asio::any_io_executor> MCPClient::subscribe_resource_async(
    std::string uri, time_point deadline, CancelTokenPtr cancel) {
  return holding(session_, detail::subscribe_resource_async(*session_, std::move(uri), deadline,
                                                            std::move(cancel)));
}

void MCPClient::unsubscribe_resource(const std::string& uri, time_point deadline,
                                     CancelTokenPtr cancel) {
  block_on(detail::unsubscribe_resource_async(*session_, uri, deadline, std::move(cancel)));
}

asio::awaitable<void, asio::any_io_executor> MCPClient::unsubscribe_resource_async(
    std::string uri, time_point deadline, CancelTokenPtr cancel) {
  return holding(session_, detail::unsubscribe_resource_async(*session_, std::move(uri), deadline,
                                                              std::move(cancel)));
}

ListPromptsPage MCPClient::list_prompts(const std::optional<std::string>& cursor,
                                        time_point deadline, CancelTokenPtr cancel) {
  return block_on(detail::list_prompts_async(*session_, cursor, deadline, std::move(cancel)));
}

asio::awaitable<ListPromptsPage, asio::any_io_executor> MCPClient::list_prompts_async(
    std::optional<std::string> cursor, time_point deadline, CancelTokenPtr cancel) {
  return holding(session_, detail::list_prompts_async(*session_, std::move(cursor), deadline,
                                                      std::move(cancel)));
}

std::vector<Prompt> MCPClient::list_all_prompts(time_point deadline, CancelTokenPtr cancel) {
  return block_on(detail::list_all_prompts_async(*session_, deadline, std::move(cancel)));
}

asio::awaitable<std::vector<Prompt>, asio::any_io_executor> MCPClient::list_all_prompts_async(
    time_point deadline, CancelTokenPtr cancel) {
  return holding(session_, detail::list_all_prompts_async(*session_, deadline, std::move(cancel)));
}

GetPromptResult MCPClient::get_prompt(const std::string& name,
                                      const std::map<std::string, std::string>& arguments,
                                      time_point deadline, CancelTokenPtr cancel) {
  return block_on(
      detail::get_prompt_async(*session_, name, arguments, deadline, std::move(cancel)));
}

asio::awaitable<GetPromptResult, asio::any_io_executor> MCPClient::get_prompt_async(
    std::string name, std::map<std::string, std::string> arguments, time_point deadline,
    CancelTokenPtr cancel) {
  return holding(
      session_, detail::get_prompt_async(*session_, std::move(name), std::move(arguments), deadline,
                                         std::move(cancel)));
}

CompleteResult MCPClient::complete(const CompletionReference& ref, const std::string& argument,
                                   const std::string& value,
                                   const std::map<std::string, std::string>& context,
                                   time_point deadline, CancelTokenPtr cancel) {
  return block_on(detail::complete_async(*session_, ref, argument, value, context, deadline,
                                         std::move(cancel)));
}

asio::awaitable<CompleteResult, asio::any_io_executor> MCPClient::complete_async(
    CompletionReference ref, std::string argument, std::string value,
    std::map<std::string, std::string> context, time_point deadline, CancelTokenPtr cancel) {
  return holding(session_, detail::complete_async(*session_, std::move(ref), std::move(argument),
                                                  std::move(value), std::move(context), deadline,
                                                  std::move(cancel)));
}

CreateTaskResult MCPClient::call_tool_task(const std::string& name, const json& arguments,
                                           std::optional<std::int64_t> ttl_ms, time_point deadline,
                                           CancelTokenPtr cancel) {
  return block_on(detail::call_tool_task_async(*session_, name, arguments, ttl_ms, deadline,
                                               std::move(cancel)));
}

asio::awaitable<CreateTaskResult, asio::any_io_executor> MCPClient::call_tool_task_async(
    std::string name, json arguments, std::optional<std::int64_t> ttl_ms, time_point deadline,
    CancelTokenPtr cancel) {
  return holding(session_,
                 detail::call_tool_task_async(*session_, std::move(name), std::move(arguments),
                                              ttl_ms, deadline, std::move(cancel)));
}

CallToolResult MCPClient::call_tool_as_task(const std::string& name, const json& arguments,
                                            time_point deadline, CancelTokenPtr cancel) {
  return block_on(
      detail::call_tool_as_task_async(*session_, name, arguments, deadline, std::move(cancel)));
}

asio::awaitable<CallToolResult, asio::any_io_executor> MCPClient::call_tool_as_task_async(
    std::string name, json arguments, time_point deadline, CancelTokenPtr cancel) {
  return holding(session_,
                 detail::call_tool_as_task_async(*session_, std::move(name), std::move(arguments),
                                                 deadline, std::move(cancel)));
}

Task MCPClient::get_task(const std::string& task_id, time_point deadline, CancelTokenPtr cancel) {
  return block_on(detail::get_task_async(*session_, task_id, deadline, std::move(cancel)));
}

asio::awaitable<Task, asio::any_io_executor> MCPClient::get_task_async(std::string task_id,
                                                                       time_point deadline,
                                                                       CancelTokenPtr cancel) {
  return holding(
      session_, detail::get_task_async(*session_, std::move(task_id), deadline, std::move(cancel)));
}

json MCPClient::get_task_result(const std::string& task_id, time_point deadline,
                                CancelTokenPtr cancel) {
  return block_on(detail::get_task_result_async(*session_, task_id, deadline, std::move(cancel)));
}

asio::awaitable<json, asio::any_io_executor> MCPClient::get_task_result_async(
    std::string task_id, time_point deadline, CancelTokenPtr cancel) {
  return holding(session_, detail::get_task_result_async(*session_, std::move(task_id), deadline,
                                                         std::move(cancel)));
}

ListTasksPage MCPClient::list_tasks(const std::optional<std::string>& cursor, time_point deadline,
                                    CancelTokenPtr cancel) {
  return block_on(detail::list_tasks_async(*session_, cursor, deadline, std::move(cancel)));
}

asio::awaitable<ListTasksPage, asio::any_io_executor> MCPClient::list_tasks_async(
    std::optional<std::string> cursor, time_point deadline, CancelTokenPtr cancel) {
  return holding(session_, detail::list_tasks_async(*session_, std::move(cursor), deadline,
                                                    std::move(cancel)));
}

Task MCPClient::cancel_task(const std::string& task_id, time_point deadline,
                            CancelTokenPtr cancel) {
  return block_on(detail::cancel_task_async(*session_, task_id, deadline, std::move(cancel)));
}

asio::awaitable<Task, asio::any_io_executor> MCPClient::cancel_task_async(std::string task_id,
                                                                          time_point deadline,
                                                                          CancelTokenPtr cancel) {
  return holding(session_, detail::cancel_task_async(*session_, std::move(task_id), deadline,
                                                     std::move(cancel)));
}

}  // namespace orvane::mcp
