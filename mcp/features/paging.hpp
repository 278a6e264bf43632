#pragma once
// What every operation shares: its requests (the session made ready first, under the call's
// bounds), the one cursor builder and the one paging loop.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "interfaces/export.hpp"
#include "interfaces/json.hpp"
#include "interfaces/run_sync.hpp"
#include "mcp/client_handlers.hpp"
#include "mcp/session/protocol_session.hpp"

namespace orvane::mcp::detail {

// Most pages one listing of every page fetches. Only a cursor repeated back to back is a
// protocol error; a server that cycles through cursors or invents new ones without end would
// otherwise keep the caller paging forever. Real servers need a handful of pages.
inline constexpr std::size_t max_list_pages = 10000;

// The params of a listing: empty, or the cursor alone (an empty cursor is sent as such).
ORVANE_API json cursor_params(const std::optional<std::string>& cursor);

// The deadline and token of `options` alone: for the requests an operation makes on its own
// account (a listing before a call, the polls of a task).
ORVANE_API CallOptions bounds_of(const CallOptions& options);

// One request of an operation: the session made ready (the implicit handshake) under the
// call's deadline and token (and, under 2026-07-28, its listen stream opened when wanted),
// then the request under every option of the call, or the result the session's ResultCache
// still holds fresh for it; a cacheable answer is kept there.
ORVANE_API asio::awaitable<json, asio::any_io_executor> operation_request(ProtocolSession& session,
                                                                          std::string method,
                                                                          json params,
                                                                          CallOptions options);

// The same, its result parsed.
template <class Result>
asio::awaitable<Result, asio::any_io_executor> operation_result(ProtocolSession& session,
                                                                std::string method, json params,
                                                                CallOptions options) {
  json answer =
      co_await operation_request(session, std::move(method), std::move(params), std::move(options));
  co_return parse_mcp_result<Result>(answer);
}

// The std::runtime_error that ends a listing: its cursor came back unchanged, or it ran to
// max_list_pages.
[[noreturn]] ORVANE_API void throw_repeated_cursor(const std::string& method);
[[noreturn]] ORVANE_API void throw_too_many_pages(const std::string& method);

// Every page of listing `method`, in order, under the call's one deadline and token; `seen`
// gets each page (with whether it is the first) before its items are taken.
template <class Page, class Item>
asio::awaitable<std::vector<Item>, asio::any_io_executor> list_every_page(
    ProtocolSession& session, std::string method, std::vector<Item> Page::*items,
    CallOptions options, std::function<void(const Page&, bool first)> seen = {}) {
  std::vector<Item> all;
  std::optional<std::string> cursor;
  for (std::size_t pages = 1;; ++pages) {
    CallOptions bounds;
    bounds.deadline = options.deadline;
    bounds.cancel = options.cancel;
    bounds.meta = options.meta;
    Page page =
        co_await operation_result<Page>(session, method, cursor_params(cursor), std::move(bounds));
    if (seen) seen(page, !cursor);
    for (Item& item : page.*items) all.push_back(std::move(item));
    if (!page.next_cursor) co_return all;
    if (cursor && *cursor == *page.next_cursor) throw_repeated_cursor(method);
    if (pages == max_list_pages) throw_too_many_pages(method);
    cursor = std::move(page.next_cursor);
  }
}

// The blocking twin of an operation: its coroutine form run to completion on the calling
// thread. The operation watches its own token and reports it as Cancelled; run_sync gets
// none, or a cancel would surface as its CancelledException instead.
template <class T>
T run_operation(asio::awaitable<T, asio::any_io_executor> operation) {
  return async::run_sync<T>(std::move(operation), nullptr);
}
ORVANE_API void run_operation(asio::awaitable<void, asio::any_io_executor> operation);

}  // namespace orvane::mcp::detail
