#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "interfaces/cancel_token.hpp"
#include "interfaces/export.hpp"
#include "interfaces/json.hpp"

namespace orvane::mcp::detail {

class ProtocolSession;

// Headers stamped on one outgoing message; a channel without per-message headers (stdio)
// sends the message alone.
using MessageHeaders = std::vector<std::pair<std::string, std::string>>;

// One request on its way out: the JSON-RPC object, its headers, and what the lifecycle
// noted when it stamped it.
struct OutgoingRequest {
  json message;
  MessageHeaders headers;
  // The lifecycle's own mark of the session state the request was sent under.
  std::uint64_t epoch = 0;
  // How often the request was sent before, in place of a failure or a result.
  int resends = 0;
  // How many of those resends gave the input a result asked for.
  int input_rounds = 0;
  // The params as stamped, kept by a lifecycle that may send them again with input (null
  // otherwise: nothing is copied for requests that never take input).
  json kept_params;
};

// A request as the core sent it, shown to the lifecycle with its outcome.
struct SentRequest {
  std::string method;
  std::uint64_t epoch = 0;
  int resends = 0;
  int input_rounds = 0;
  json params;  // OutgoingRequest::kept_params
};

// How one protocol revision makes a session usable and keeps it so. The protocol core
// (ProtocolSession: numbering, envelopes, in-flight tracking, cancellation notices) asks it
// to make the session ready, to stamp each outgoing request, and to look at each result and
// each failure, which may ask for the request to be sent again.
//
// Threads: every call may come from any thread or coroutine, concurrently; an
// implementation guards its own state and never holds a lock across an await. The
// coroutine forms take the core by reference: the core outlives every call it makes.
class ORVANE_API Lifecycle {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using CancelTokenPtr = std::shared_ptr<graph::CancelToken>;

  virtual ~Lifecycle();

  // Who asks for a ready session: an operation before its first request, or any request
  // that must_ready_first() held back.
  enum class ReadyFor { Operation, Request };

  // Makes the session ready, bounded by the caller's deadline and token (the implicit
  // handshake).
  virtual asio::awaitable<void, asio::any_io_executor> ready(ProtocolSession& core, ReadyFor asker,
                                                             time_point deadline,
                                                             CancelTokenPtr cancel) = 0;

  // The explicit handshake with the caller's client name; true once the session is ready.
  virtual asio::awaitable<bool, asio::any_io_executor> initialize(ProtocolSession& core,
                                                                  std::string client_name,
                                                                  time_point deadline,
                                                                  CancelTokenPtr cancel) = 0;

  // Whether a raw call must await ready() before it goes out (the session was lost and not
  // yet replaced). Cheap: asked for every request.
  virtual bool must_ready_first(const ProtocolSession& core) const = 0;

  // Adds what this revision puts on every request: JSON members and per-request headers.
  virtual void stamp(ProtocolSession& core, OutgoingRequest& request) = 0;

  // The result of `sent`: none to return it to the caller, or the request to send in its
  // place (which the core numbers and stamps again).
  virtual std::optional<json> on_result(ProtocolSession& core, const SentRequest& sent,
                                        const json& result) = 0;

  // Whether `result` of `sent` asks the client for input before the request can be answered;
  // the core then awaits on_input() in place of on_result(). Cheap: asked for every result.
  virtual bool needs_input(const SentRequest& sent, const json& result) const {
    (void)sent;
    (void)result;
    return false;
  }

  // Gives the input `result` asks for, under the call's bounds and off any transport's thread,
  // and returns the request to send in place of `sent`; throws when it cannot be given.
  virtual asio::awaitable<json, asio::any_io_executor> on_input(ProtocolSession& core,
                                                                SentRequest sent, json result,
                                                                time_point deadline,
                                                                CancelTokenPtr cancel);

  // `sent` failed with `failure`: none to let the failure stand, or the request to send once
  // more, after whatever the lifecycle had to do first under the same bounds.
  virtual asio::awaitable<std::optional<json>, asio::any_io_executor> on_failure(
      ProtocolSession& core, SentRequest sent, std::exception_ptr failure, time_point deadline,
      CancelTokenPtr cancel) = 0;

  // The session ends: after the cancellation notices were posted, before the transport
  // closes.
  virtual void close(ProtocolSession& core) = 0;
};

}  // namespace orvane::mcp::detail
