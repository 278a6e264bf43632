#include "mcp/features/utilities.hpp"

#include <stdexcept>
#include <utility>

#include "mcp/features/paging.hpp"
#include "mcp/session/era_lifecycle.hpp"

namespace orvane::mcp::detail {
namespace {

// The era chooser of a client session; none for a session built on one lifecycle.
EraLifecycle* era_of(ProtocolSession& session) {
  return dynamic_cast<EraLifecycle*>(&session.lifecycle());
}

}  // namespace

// 2026-07-28 has no "ping": once the era is known, a server of that revision is not sent one.
asio::awaitable<void, asio::any_io_executor> ping_async(ProtocolSession& session,
                                                        CallOptions options) {
  if (EraLifecycle* era = era_of(session)) {
    co_await session.ready_async(options.deadline, options.cancel);
    if (era->modern()) {
      throw std::runtime_error(
          "MCP ping is not part of protocol 2026-07-28, which this server speaks; not sent");
    }
  }
  co_await operation_request(session, "ping", json::object(), std::move(options));
}

void ping(ProtocolSession& session, CallOptions options) {
  run_operation(ping_async(session, std::move(options)));
}

asio::awaitable<void, asio::any_io_executor> set_log_level_async(ProtocolSession& session,
                                                                 std::string level,
                                                                 CallOptions options) {
  // 2026-07-28 has no "logging/setLevel": the level goes on every later request instead.
  if (EraLifecycle* era = era_of(session)) {
    co_await session.ready_async(options.deadline, options.cancel);
    if (era->modern()) {
      era->modern_lifecycle().set_log_level(std::move(level));
      co_return;
    }
  }
  json params = json::object();
  params["level"] = std::move(level);
  co_await operation_request(session, "logging/setLevel", std::move(params), std::move(options));
}

void set_log_level(ProtocolSession& session, std::string level, CallOptions options) {
  run_operation(set_log_level_async(session, std::move(level), std::move(options)));
}

}  // namespace orvane::mcp::detail
