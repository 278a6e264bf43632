#include "mcp/features/utilities.hpp"

#include <utility>

#include "mcp/features/paging.hpp"

namespace orvane::mcp::detail {

asio::awaitable<void, asio::any_io_executor> ping_async(ProtocolSession& session,
                                                        CallOptions options) {
  co_await operation_request(session, "ping", json::object(), std::move(options));
}

void ping(ProtocolSession& session, CallOptions options) {
  run_operation(ping_async(session, std::move(options)));
}

asio::awaitable<void, asio::any_io_executor> set_log_level_async(ProtocolSession& session,
                                                                 std::string level,
                                                                 CallOptions options) {
  json params = json::object();
  params["level"] = std::move(level);
  co_await operation_request(session, "logging/setLevel", std::move(params), std::move(options));
}

void set_log_level(ProtocolSession& session, std::string level, CallOptions options) {
  run_operation(set_log_level_async(session, std::move(level), std::move(options)));
}

}  // namespace orvane::mcp::detail
