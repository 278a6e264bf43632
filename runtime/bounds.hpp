#pragma once

#include <chrono>
#include <exception>
#include <memory>

#include "interfaces/cancel_token.hpp"

namespace orvane::mcp::detail {

// What ends a bounded wait: a deadline (time_point::max() for none) and two
// tokens, either of which may be empty.
struct Bounds {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  std::shared_ptr<graph::CancelToken> caller_token;
  std::shared_ptr<graph::CancelToken> lifetime_token;

  // True once the deadline has passed or either token is cancelled.
  bool reached() const;
};

// Makes the error of a wait that ended at one of `bounds`; the transports
// pass bounds_failure (mcp/session/transport_errors.hpp).
using BoundsError = std::exception_ptr (*)(const Bounds& bounds);

inline bool Bounds::reached() const {
  if (caller_token && caller_token->is_cancelled()) return true;
  if (lifetime_token && lifetime_token->is_cancelled()) return true;
  return deadline != std::chrono::steady_clock::time_point::max() &&
         std::chrono::steady_clock::now() >= deadline;
}

}  // namespace orvane::mcp::detail
