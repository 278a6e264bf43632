/*
 * Carries one request of an operation from the session's handshake to its answer, through the
 * session's result cache when that is enabled. A cached result ends the request early; otherwise
 * the answer is stored under a key made from method and params, together with a change count read
 * before sending. Change notifications invalidate entries through a watcher attached before the
 * first cacheable request. The remaining functions build listing params, copy a call's bounds,
 * raise the paging errors and run a void operation to its end.
 */
#include "mcp/features/paging.hpp"

#include "mcp/features/subscriptions.hpp"

namespace orvane::mcp::detail {
namespace {

// Gives a void operation a value to return, so that it can go through run_sync<bool>; its
// exceptions pass through unchanged.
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

// on_progress and meta are left behind on purpose: they belong to the caller's own request, not to
// the extra ones made on its behalf.
CallOptions bounds_of(const CallOptions& options) {
  CallOptions bounds;
  bounds.deadline = options.deadline;
  bounds.cancel = options.cancel;
  return bounds;
}

asio::awaitable<json, asio::any_io_executor> operation_request(ProtocolSession& session,
                                                               std::string method, json params,
                                                               CallOptions options) {
  // The handshake comes first because the steps below use the session it makes ready.
  co_await session.ready_async(options.deadline, options.cancel);
  session.subscriptions().ensure(session);
  ResultCache& cache = session.results();
  std::optional<std::string> key;
  // The key stays empty when the cache is off or key_of gives none for this request. Either way
  // the call goes straight to the session and nothing is stored.
  if (cache.enabled()) key = ResultCache::key_of(method, params);
  if (!key) {
    co_return co_await session.rpc_call_async(std::move(method), std::move(params),
                                              std::move(options));
  }
  if (std::optional<json> kept = cache.find(*key)) co_return std::move(*kept);
  // Attached before the first request goes out, so that no change is missed.
  if (cache.claim_watch()) {
    // The watcher holds the cache weakly, so a dispatcher that still has it neither keeps the
    // cache alive nor touches it once it is gone.
    session.dispatcher().watch_changes(
        [weak = std::weak_ptr<ResultCache>(session.shared_results())](
            const std::string& notification, const json& changed) {
          if (auto results = weak.lock()) results->invalidate(notification, changed);
        });
  }
  // Read before the request is sent and handed to store with the answer, so a change that arrives
  // during the wait can be told from one that came earlier.
  const std::uint64_t changes = cache.changes();
  ProtocolSession::CountedResult answer =
      co_await session.rpc_call_counted_async(method, params, std::move(options));
  // A result given after rounds of input rests on the answers, which are not in the key.
  if (answer.input_rounds == 0) cache.store(*key, method, params, answer.result, changes);
  co_return std::move(answer.result);
}

void throw_repeated_cursor(const std::string& method) {
  throw std::runtime_error("MCP " + method + " returned the same nextCursor repeatedly");
}

// Raised only when the last permitted page still names a next one; a listing that ends exactly on
// page max_list_pages succeeds.
void throw_too_many_pages(const std::string& method) {
  throw std::runtime_error("MCP " + method + " exceeded the limit of " +
                           std::to_string(max_list_pages) + " pages");
}

void run_operation(asio::awaitable<void, asio::any_io_executor> operation) {
  async::run_sync<bool>(completed(std::move(operation)), nullptr);
}

}  // namespace orvane::mcp::detail
