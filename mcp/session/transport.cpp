/*
 * Gives a transport a dispatcher of its own until attach replaces it, and routes stamped exchanges
 * to the plain exchange. It also builds the notice telling a server that a request was given up.
 */
#include "mcp/session/transport.hpp"

#include <utility>

namespace orvane::mcp::detail {

Transport::Transport() : dispatcher_(std::make_shared<Dispatcher>()) {}

Transport::~Transport() = default;

void Transport::attach(std::shared_ptr<Dispatcher> dispatcher) {
  dispatcher_ = std::move(dispatcher);
}

asio::awaitable<json, asio::any_io_executor> Transport::exchange_stamped(
    OutgoingRequest request, std::chrono::steady_clock::time_point deadline,
    std::shared_ptr<graph::CancelToken> cancel) {
  // Returns the awaitable of exchange directly, without a coroutine frame of its own.
  return exchange(std::move(request.message), deadline, std::move(cancel));
}

std::optional<json> cancellation_notice(std::int64_t id, std::string_view method,
                                        MCPFailure failure) {
  const char* reason = failure == MCPFailure::Cancelled ? "cancelled by the client"
                       : failure == MCPFailure::Timeout ? "the client's deadline passed"
                                                        : nullptr;
  // A timed-out tools/call with id 7 gives a notice with requestId 7, while other failures leave
  // reason null and give none.
  if (reason == nullptr || method == "initialize") return std::nullopt;
  json message = json::object();
  message["jsonrpc"] = "2.0";
  message["method"] = "notifications/cancelled";
  message["params"] = {{"requestId", id}, {"reason", reason}};
  return message;
}

}  // namespace orvane::mcp::detail
