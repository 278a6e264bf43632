#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "interfaces/export.hpp"

namespace orvane {
namespace graph {
class CancelToken;
}

struct RpcRequest {
  std::string payload;  // one JSON-RPC 2.0 request object as text
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  std::shared_ptr<graph::CancelToken> cancel_token;
};

// A request that cannot be forwarded at all (malformed, not a request).
class ORVANE_API RpcProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Carries hook JSON-RPC requests; completes with the response object's text.
class ORVANE_API RpcTransport {
 public:
  virtual ~RpcTransport();
  virtual asio::awaitable<std::string, asio::any_io_executor> request_async(RpcRequest request) = 0;
};

}  // namespace orvane
