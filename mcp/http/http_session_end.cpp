// The server session's state and its end: the negotiated version, the reset that forgets the
// session id, and the DELETE after what was posted went out.
#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "interfaces/deadline.hpp"
#include "mcp/http/http_transport.hpp"
#include "mcp/http/http_transport_parts.hpp"
#include "runtime/bounded_wait.hpp"

namespace orvane::mcp::detail {

using namespace http_parts;

void HttpTransport::negotiated_version(const std::string& version) {
  std::lock_guard lock(state_mutex_);
  protocol_version_ = version;
}

void HttpTransport::reset() {
  std::lock_guard lock(state_mutex_);
  session_id_.clear();
  protocol_version_.clear();
}

void HttpTransport::end_session() {
  if (!ended_.exchange(true) && !worker_.stopped() && !worker_.on_worker_thread()) {
    // The cancellations of the calls given up belong to the session: before its end.
    await_posts_sent(posts_drain_timeout);
    send_delete();
  }
}

void HttpTransport::await_posts_sent(std::chrono::milliseconds bound) {
  std::unique_lock lock(post_mutex_);
  posts_sent_.wait_for(lock, bound, [this] { return posts_.empty() && post_senders_ == 0; });
}

void HttpTransport::send_delete() {
  std::string session;
  {
    std::lock_guard lock(state_mutex_);
    session = session_id_;
  }
  if (session.empty()) return;
  // On this thread, bounded by its own timeout (the token's renewal by the
  // same span): the server's answer changes nothing.
  asio::io_context context(1);
  auto end_session = [this]() -> asio::awaitable<void, asio::any_io_executor> {
    PreparedRequest out =
        co_await prepare(RequestKind::End, deadline_after(delete_timeout), nullptr);
    const auto executor = co_await asio::this_coro::executor;
    co_await async::async_request(executor, "DELETE", endpoint_.host, endpoint_.port, request_path_,
                                  "", std::move(out.headers), endpoint_.tls,
                                  std::move(out.options));
  };
  asio::co_spawn(context, end_session(), [](std::exception_ptr) {});
  context.run();
}

}  // namespace orvane::mcp::detail
