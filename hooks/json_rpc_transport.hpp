#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <memory>
#include <string>
#include <utility>

#include "interfaces/export.hpp"
#include "interfaces/rpc_transport.hpp"
#include "mcp/mcp_client.hpp"

namespace orvane::mcp {
namespace detail {

// What both hook transports do: forward one hook JSON-RPC request through a
// client's raw call and wrap the outcome in a response envelope.
//
// Threads: the client handle never changes after construction; requests may
// run concurrently from any thread or coroutine.
class ORVANE_API ClientRpcTransport : public RpcTransport {
 public:
  ~ClientRpcTransport() override;

  // Completes with the compact text of a JSON-RPC response: the server's
  // result, or an error with code -32000 and the client's message when the
  // call failed. Throws instead when the request is refused before dispatch
  // (its deadline passed, its token was cancelled: std::runtime_error), when
  // it cannot be forwarded (RpcProtocolError), and when the deadline or
  // token ended the call (the call's own exception, or "hook RPC deadline
  // elapsed" / "hook RPC cancelled" after a late success). The request's
  // deadline and token bound the call itself.
  asio::awaitable<std::string, asio::any_io_executor> request_async(RpcRequest request) override;

  const std::shared_ptr<MCPClient>& client() const noexcept { return client_; }

 protected:
  // Throws std::invalid_argument("Hook RPC transport requires an MCP client").
  explicit ClientRpcTransport(std::shared_ptr<MCPClient> client);

 private:
  std::shared_ptr<MCPClient> client_;
};

}  // namespace detail

// Hook JSON-RPC over a client connected to a child process.
class ORVANE_API StdioJsonRpcTransport final : public detail::ClientRpcTransport {
 public:
  explicit StdioJsonRpcTransport(std::shared_ptr<MCPClient> client)
      : ClientRpcTransport(std::move(client)) {}
};

// Hook JSON-RPC over a client connected over HTTP.
class ORVANE_API HttpJsonRpcTransport final : public detail::ClientRpcTransport {
 public:
  explicit HttpJsonRpcTransport(std::shared_ptr<MCPClient> client)
      : ClientRpcTransport(std::move(client)) {}
};

}  // namespace orvane::mcp
