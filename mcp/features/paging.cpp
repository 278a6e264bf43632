#include "mcp/features/paging.hpp"

#include "mcp/features/subscriptions.hpp"

namespace orvane::mcp::detail {
namespace {

asio::awaitable<bool, asio::any_io_executor> completed(
    asio::awaitable<void, asio::any_io_executor> operation) {
  co_await std::move(operation);
  co_return true;
}

}  // namespace

json cursor_params(const std::optional<std::string>& cursor) {
  json params = json::object();
  if (cursor) params["cursor"] = *cursor;
  return params;
}

CallOptions bounds_of(const CallOptions& options) {
  CallOptions bounds;
  bounds.deadline = options.deadline;
  bounds.cancel = options.cancel;
  return bounds;
}

asio::awaitable<json, asio::any_io_executor> operation_request(ProtocolSession& session,
                                                               std::string method, json params,
                                                               CallOptions options) {
  co_await session.ready_async(options.deadline, options.cancel);
  session.subscriptions().ensure(session);
  co_return co_await session.rpc_call_async(std::move(method), std::move(params),
                                            std::move(options));
}

void throw_repeated_cursor(const std::string& method) {
  throw std::runtime_error("MCP " + method + " returned the same nextCursor repeatedly");
}

void throw_too_many_pages(const std::string& method) {
  throw std::runtime_error("MCP " + method + " exceeded the limit of " +
                           std::to_string(max_list_pages) + " pages");
}

void run_operation(asio::awaitable<void, asio::any_io_executor> operation) {
  async::run_sync<bool>(completed(std::move(operation)), nullptr);
}

}  // namespace orvane::mcp::detail
