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
#include <condition_variable>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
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
  if (ended_.exchange(true) || worker_.stopped()) return;
  if (worker_.on_caller_executor()) {
    // Posted messages and the DELETE go out on the caller's context: a thread that runs it
    // cannot wait for them.
    const bool may_wait = !worker_.on_worker_thread() && !worker_.context_runs_here();
    if (may_wait) await_posts_sent(posts_drain_timeout);
    send_delete_on_executor(may_wait);
    return;
  }
  if (!worker_.on_worker_thread()) {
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

namespace {

// Whether the DELETE spawned on a caller's executor has ended.
struct DeleteDone {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;

  void set() {
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    changed.notify_all();
  }
};

// Owns all it uses: the session may be gone before it ends.
asio::awaitable<void, asio::any_io_executor> delete_session(
    std::shared_ptr<Authorizer> authorizer, std::string proof_target, async::AsyncEndpoint endpoint,
    std::string path, async::HeaderList headers, async::RequestOptions options) {
  if (authorizer) {
    async::HeaderList added = co_await authorizer->authorization_headers(
        "DELETE", std::move(proof_target), deadline_after(HttpTransport::delete_timeout), nullptr);
    headers.insert(headers.end(), std::make_move_iterator(added.begin()),
                   std::make_move_iterator(added.end()));
  }
  const auto executor = co_await asio::this_coro::executor;
  co_await async::async_request(executor, "DELETE", endpoint.host, endpoint.port, path, "",
                                std::move(headers), endpoint.tls, std::move(options));
}

}  // namespace

void HttpTransport::send_delete_on_executor(bool wait) {
  {
    std::lock_guard lock(state_mutex_);
    if (session_id_.empty()) return;
  }
  auto done = std::make_shared<DeleteDone>();
  try {
    PreparedRequest out = prepare_unauthorized(RequestKind::End, {});
    // On the strand, where the authorizer's waits want their handlers one at a time.
    asio::co_spawn(worker_.get_executor(),
                   delete_session(authorizer_, proof_target(), endpoint_, request_path_,
                                  std::move(out.headers), std::move(out.options)),
                   [done](std::exception_ptr) { done->set(); });
  } catch (...) {
    return;  // headers that cannot be sent, or a context gone: the server's session times out
  }
  if (!wait) return;
  std::unique_lock lock(done->mutex);
  done->changed.wait_for(lock, delete_timeout + caller_context_grace, [&] { return done->done; });
}

}  // namespace orvane::mcp::detail
