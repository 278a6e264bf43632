// Newline-delimited JSON-RPC over the child's pipes: bounded requests and
// notifications on the caller's side, writes, the single reader and response
// matching on the worker.
#include <unistd.h>

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/read_until.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "interfaces/deadline.hpp"
#include "interfaces/mcp_types.hpp"
#include "mcp/session/json_limits.hpp"
#include "mcp/session/transport_errors.hpp"
#include "mcp/stdio/stdio_transport.hpp"
#include "runtime/bounds.hpp"

namespace orvane::mcp::detail {
namespace {

using clock = std::chrono::steady_clock;

// What every request and notification after a torn frame fails with, before
// the write's own error text.
constexpr const char* torn_stream_text = "request stream broken by a partly written frame";

// A copy of a recorded failure that shares nothing with it, message text
// included: the copy is rethrown on a caller's thread while the recorded one
// stays with the session.
std::exception_ptr own_copy(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const MCPTransportError& e) {
    return std::make_exception_ptr(
        MCPTransportError(e.failure(), std::string(e.what()), e.status()));
  } catch (...) {
    return std::current_exception();
  }
}

std::optional<MCPFailure> failure_kind(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const MCPTransportError& e) {
    return e.failure();
  } catch (...) {
    return std::nullopt;
  }
}

json parse_frame(std::string_view line) {
  json frame;
  try {
    frame = parse_json_bounded(line);
  } catch (const json::parse_error& e) {
    throw MCPTransportError(MCPFailure::Protocol,
                            std::string("MCP stdio response JSON: ") + e.what());
  }
  if (!frame.is_object()) {
    throw MCPTransportError(MCPFailure::Protocol, "MCP stdio frame must be a JSON object");
  }
  return frame;
}

// `message` as one line into `text`, which keeps its storage. Compact and
// strict about UTF-8, as json::dump(); out of line, so that the serializer's
// own buffer stays off the calling coroutine's frame.
void serialize_line(const json& message, std::string& text) {
  text.clear();
  nlohmann::detail::serializer<json> serializer(
      nlohmann::detail::output_adapter<char, std::string>(text), ' ');
  serializer.dump(message, false, false, 0);
  text.push_back('\n');
}

}  // namespace

// One request's wait for its response, completed once: by the reader with the
// response, or by the failure that ends the wait (a torn write, the reader's
// failure, shutdown, the request's own cancellation); later completions are
// dropped. Lives in the request's frame; worker only. The reader resumes the
// waiting request directly, so an answer costs no extra handler round.
class StdioTransport::ResponseSlot {
 public:
  ResponseSlot(std::int64_t id, asio::any_io_executor worker) : id_(id), worker_(worker) {}
  ResponseSlot(const ResponseSlot&) = delete;
  ResponseSlot& operator=(const ResponseSlot&) = delete;

  std::int64_t id() const noexcept { return id_; }
  bool completed() const noexcept { return completed_; }
  std::exception_ptr& failure() noexcept { return failure_; }
  json& response() noexcept { return response_; }

  // Keeps the response; the waiting request is resumed by resume().
  void answer(json response) {
    if (completed_) return;
    completed_ = true;
    response_ = std::move(response);
  }

  // Resumes the waiting request inline, if it waits. The slot may be gone
  // when this returns.
  void resume() {
    if (!waiter_) return;
    std::unique_ptr<Waiter> waiter = std::move(waiter_);
    waiter->complete();
  }

  // Ends the wait with `error`; a waiting request resumes in a handler of
  // its own, since this may run inside a cancellation handler or a sweep
  // over pending_.
  void fail(std::exception_ptr error) {
    if (completed_) return;
    completed_ = true;
    failure_ = std::move(error);
    if (!waiter_) return;
    asio::post(worker_, [waiter = std::move(waiter_)]() mutable { waiter->complete(); });
  }

  // Completes once the slot is completed; cancelling the awaiting coroutine
  // fails the slot as a cancelled channel receive did.
  asio::awaitable<void, asio::any_io_executor> wait() {
    return asio::async_initiate<const asio::use_awaitable_t<asio::any_io_executor>&, void()>(
        [this](auto handler) {
          auto cancellation = asio::get_associated_cancellation_slot(handler);
          if (cancellation.is_connected()) {
            cancellation.assign([this](asio::cancellation_type type) {
              if (type != asio::cancellation_type::none) fail(cancelled_wait());
            });
          }
          waiter_ = std::make_unique<HandlerWaiter<decltype(handler)>>(std::move(handler));
        },
        asio::use_awaitable_t<asio::any_io_executor>());
  }

  static std::exception_ptr cancelled_wait() {
    return std::make_exception_ptr(
        asio::system_error(asio::error_code(asio::experimental::error::channel_cancelled)));
  }

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void complete() = 0;
  };
  template <class Handler>
  struct HandlerWaiter final : Waiter {
    explicit HandlerWaiter(Handler h) : handler(std::move(h)) {}
    void complete() override { std::move(handler)(); }
    Handler handler;
  };

  std::int64_t id_;
  asio::any_io_executor worker_;
  std::unique_ptr<Waiter> waiter_;
  bool completed_ = false;
  std::exception_ptr failure_;
  json response_;
};

void StdioTransport::check_open() const {
  if (worker_.stopped()) throw client_shut_down_error();
}

void StdioTransport::assert_worker_only() const {
  assert(worker_.on_worker_thread() || !worker_.running());
}

StdioTransport::time_point StdioTransport::effective_deadline(time_point deadline) const {
  if (policy_.bound_startup && !initialized_.load())
    deadline = std::min(deadline, startup_deadline_);
  return deadline;
}

asio::awaitable<json, asio::any_io_executor> StdioTransport::exchange(
    json request, time_point deadline, std::shared_ptr<graph::CancelToken> cancel) {
  check_open();
  // A subscriptions/listen stream lasts until it is ended: no request timeout, and its end
  // is not the session's.
  const auto named = request.find("method");
  const bool long_lived = named != request.end() && *named == "subscriptions/listen";
  const time_point bound = effective_deadline(
      long_lived ? deadline : std::min(deadline, deadline_after(request_timeout_)));
  const std::shared_ptr<graph::CancelToken> no_lifetime;
  // What a cancellation notice needs, kept only where this side ends the session: the id,
  // and whether the request is the one a client may not cancel.
  std::optional<std::int64_t> sent_id;
  bool handshake_request = false;
  if (policy_.failure_ends_session) {
    const auto id = request.find("id");
    if (id != request.end() && id->is_number_integer()) sent_id = id->get<std::int64_t>();
    const auto method = request.find("method");
    handshake_request = method != request.end() && *method == "initialize";
  }
  std::exception_ptr failure;
  try {
    if ((cancel && cancel->is_cancelled()) || clock::now() >= bound) {
      throw_bounds_failure(bound, cancel, no_lifetime);
    }
    Bounds bounds{bound, cancel, nullptr};
    json answer = co_await worker_.submit<json>(do_exchange(std::move(request)), std::move(bounds),
                                                bounds_failure);
    check_open();
    co_return answer;
  } catch (...) {
    failure = std::current_exception();
  }
  // Terminal cancellation of the awaiting coroutine is the caller's doing,
  // like its token: the request was abandoned, the session is not closed.
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  const bool cancelled = state.cancelled() != asio::cancellation_type::none;
  const bool was_stopped = worker_.stopped();
  if (policy_.failure_ends_session && !long_lived) {
    // The child hears that the request is given up before its input closes: the shutdown
    // writes what was posted before it first.
    if (sent_id && !was_stopped) {
      const std::optional<MCPFailure> kind =
          cancelled ? MCPFailure::Cancelled : failure_kind(failure);
      const std::string_view method = handshake_request ? "initialize" : "";
      if (kind) {
        if (std::optional<json> notice = cancellation_notice(*sent_id, method, *kind))
          post(std::move(*notice));
      }
    }
    shutdown();
  }
  if (cancelled && !was_stopped) throw cancelled_error();
  try {
    std::rethrow_exception(failure);
  } catch (const std::system_error& e) {
    throw transport_failure("MCP stdio transport: ", e, was_stopped);
  }
}

void StdioTransport::post(json message) {
  std::lock_guard lock(worker_.mutex());
  if (worker_.stopped()) return;
  worker_.start_locked();
  ++queued_posts_;
  last_post_.store(clock::now());
  try {
    worker_.spawn(do_post(std::move(message)));
  } catch (...) {
    --queued_posts_;
    throw;
  }
}

asio::awaitable<void, asio::any_io_executor> StdioTransport::do_post(json message) {
  // Counted out however the write ends, also when shutdown destroys the frame.
  struct Written {
    StdioTransport* session;
    ~Written() {
      const std::size_t left = --session->queued_posts_;
      if (session->reader_paused_ && left <= max_queued_posts / 2) session->post_room_->cancel();
    }
  } written{this};
  try {
    // No check of the stopped flag: a shutdown lets what was posted before it go out, and
    // once it has closed the pipes the write fails.
    check_stream_whole();
    co_await write_frame(message);
  } catch (...) {
    // An answer or a cancellation nobody waits for: a broken stream shows on the next call.
  }
}

void StdioTransport::listen() {
  std::lock_guard lock(worker_.mutex());
  if (worker_.stopped()) return;
  worker_.start_locked();
  worker_.post([this] {
    listening_ = true;
    if (!reader_running_ && !worker_.stopped()) start_reader();
  });
}

void StdioTransport::start_reader() {
  // Set first: the reader may run up to its first wait inside the spawn.
  reader_error_ = nullptr;
  reader_running_ = true;
  try {
    worker_.spawn(run_reader());
  } catch (...) {
    reader_running_ = false;
    throw;
  }
}

asio::awaitable<void, asio::any_io_executor> StdioTransport::send(json message) {
  check_open();
  const time_point bound = effective_deadline(deadline_after(request_timeout_));
  try {
    Bounds bounds{bound, nullptr, nullptr};
    co_await worker_.submit<void>(do_notify(std::move(message)), std::move(bounds), bounds_failure);
    check_open();
    initialized_.exchange(true);
  } catch (const std::system_error& e) {
    const bool was_stopped = worker_.stopped();
    if (policy_.failure_ends_session) shutdown();
    throw transport_failure("MCP stdio notification: ", e, was_stopped);
  } catch (...) {
    if (policy_.failure_ends_session) shutdown();
    throw;
  }
}

void StdioTransport::check_stream_whole() const {
  if (torn_write_) throw std::system_error(torn_write_, torn_stream_text);
}

// The stream objects own duplicates, so the session's own descriptors stay
// valid for terminate_process whatever the streams do.
void StdioTransport::open_streams() {
  int in = ::dup(stdin_fd_);
  if (in < 0) throw std::system_error(errno, std::system_category(), "dup(stdin_fd)");
  int out = ::dup(stdout_fd_);
  if (out < 0) {
    const int error = errno;
    ::close(in);
    throw std::system_error(error, std::system_category(), "dup(stdout_fd)");
  }
  try {
    stdin_stream_ = std::make_unique<asio::posix::stream_descriptor>(worker_.get_executor(), in);
    in = -1;
    stdin_stream_->non_blocking(true);  // frames are first written directly
    stdout_stream_ = std::make_unique<asio::posix::stream_descriptor>(worker_.get_executor(), out);
    out = -1;
    write_lock_ = std::make_unique<ErrorCodeChannel>(worker_.get_executor(), 1);
    post_room_ = std::make_unique<asio::steady_timer>(worker_.get_executor());
    write_lock_->try_send(std::error_code{});  // the token: whoever receives it may write
    // Last, once every service the session's I/O objects use exists on that context.
    worker_.on_context_gone([this] { drop_io_objects(); });
  } catch (...) {
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    throw;
  }
}

asio::awaitable<json, asio::any_io_executor> StdioTransport::do_exchange(json request) {
  assert_worker_only();
  check_open();
  check_stream_whole();
  const std::int64_t id = request.at("id").get<std::int64_t>();
  ResponseSlot slot(id, worker_.get_executor());

  pending_[id] = &slot;
  // The reader hands every frame to the dispatcher on this thread, which
  // passes this request's answer on here.
  std::shared_ptr<Dispatcher> dispatcher = dispatcher_;
  // Answered, the request leaves pending_ at once: a reader with nothing
  // left to wait for stops before a child that answered and exited ends it.
  // Two pointers: the handler is kept without an allocation of its own.
  dispatcher->expect(id, [this, answered = &slot](json response) {
    pending_.erase(answered->id());
    answered->answer(std::move(response));
    answered_ = answered;
  });
  // Whatever way this request ends, it no longer waits for a response.
  struct PendingGuard {
    StdioTransport* session;
    Dispatcher* dispatcher;
    std::int64_t id;
    ResponseSlot* slot;
    ~PendingGuard() {
      const auto entry = session->pending_.find(id);
      if (entry != session->pending_.end() && entry->second == slot) session->pending_.erase(entry);
      if (session->answered_ == slot) session->answered_ = nullptr;
      dispatcher->forget(id);
    }
  } pending_guard{this, dispatcher.get(), id, &slot};

  // The reader starts after a write that went out at once: its first read
  // then comes as late as it can, and a child that answered meanwhile is
  // read at once. A write that has to wait starts it first, so that a child
  // stalled on its own output cannot hold the frame back.
  std::exception_ptr write_failure;
  bool child_gone = false;
  try {
    co_await write_frame(request, true);
    if (!reader_running_) start_reader();
  } catch (const std::system_error& e) {
    if (!reader_running_) start_reader();
    // Asio's own category carries a failed write's errno.
    child_gone = e.code() == asio::error::broken_pipe ||
                 e.code() == std::error_code(EPIPE, std::system_category());
    // Worded now: whether the session was open when the write failed decides
    // its kind, not a shutdown that the reader makes of the same child's end
    // before the caller hears of it.
    write_failure =
        std::make_exception_ptr(transport_failure("MCP stdio transport: ", e, worker_.stopped()));
  }
  if (write_failure) {
    // The child is gone or going (a child that exited at once): let its last
    // words on standard error arrive first. A reader that failed first shut
    // the session down, which is why the write found no stream: the reader's
    // failure names the cause.
    std::optional<std::string> ended;
    if (child_gone && !worker_.stopped()) {
      ended = co_await await_child_end_message();
    } else if (policy_.capture_stderr) {
      co_await await_stderr_end();
    }
    rethrow_recorded_failure();
    if (ended) throw MCPTransportError(MCPFailure::Io, std::move(*ended));
    std::rethrow_exception(write_failure);
  }

  // A failure of the reader or of a write completes the slot itself, so it
  // reaches this request whatever other requests start meanwhile; it is
  // moved on, so that the only copy left is the one that travels to the
  // caller's thread.
  if (!slot.completed()) co_await slot.wait();
  if (std::exception_ptr failure = std::move(slot.failure())) {
    try {
      std::rethrow_exception(std::move(failure));
    } catch (const std::system_error&) {
      // The wait was cancelled: shutdown, or this request was abandoned.
      // A failure recorded before the shutdown (an aborted read, say) says
      // more than the cancellation.
      rethrow_recorded_failure();
      throw;
    }
  }
  co_return std::move(slot.response());
}

asio::awaitable<void, asio::any_io_executor> StdioTransport::do_notify(json message) {
  assert_worker_only();
  check_open();
  check_stream_whole();
  co_await write_frame(message);
}

asio::awaitable<void, asio::any_io_executor> StdioTransport::write_frame(const json& message,
                                                                         bool reader_first) {
  // A free lock is taken without a suspension. Waiting for it may be
  // cancelled: nothing of this frame is out yet.
  if (worker_.on_caller_executor()) TransportWorker::block_sigpipe_here();
  bool locked = false;
  write_lock_->try_receive([&locked](std::error_code) { locked = true; });
  if (!locked) {
    if (reader_first && !reader_running_) start_reader();
    co_await write_lock_->async_receive(asio::use_awaitable);
  }
  // From here the lock belongs to the write, which keeps it until the frame
  // is out whole or the write has failed. The write takes no cancellation: a
  // caller that gives up stops waiting, but its bytes keep flowing, so the
  // next frame never lands inside this one.
  std::shared_ptr<ErrorCodeChannel> done;
  try {
    check_stream_whole();  // an earlier writer may have torn it meanwhile
    // Serialised under the lock, into storage that the previous frame left.
    serialize_line(message, frame_text_);
    // A pipe with room takes the whole frame at once (the stream does not
    // block): no operation to complete and nothing to wait for.
    std::error_code error;
    const std::size_t first = stdin_stream_->write_some(asio::buffer(frame_text_), error);
    if (error && error != asio::error::would_block) throw std::system_error(error);
    if (first == frame_text_.size()) {
      release_write_lock();
      co_return;
    }
    if (reader_first && !reader_running_) start_reader();
    auto frame = std::make_shared<std::string>(std::move(frame_text_));
    frame_text_ = std::string();
    done = std::make_shared<ErrorCodeChannel>(worker_.get_executor(), 1);
    asio::async_write(*stdin_stream_, asio::buffer(*frame) + first,
                      [this, frame, done, first](std::error_code error, std::size_t written) {
                        if (error && first + written > 0) tear_stream(error);
                        release_write_lock();
                        done->try_send(error);
                      });
  } catch (...) {
    release_write_lock();
    throw;
  }
  co_await done->async_receive(asio::use_awaitable);
}

void StdioTransport::release_write_lock() { write_lock_->try_send(std::error_code{}); }

// The child now holds part of a line that nothing can complete: whatever
// follows would be read as part of it. Every waiter and every later request
// fails instead.
void StdioTransport::tear_stream(std::error_code error) {
  torn_write_ = error;
  const std::system_error cause(error, torn_stream_text);
  for (const auto& entry : pending_) {
    entry.second->fail(std::make_exception_ptr(
        transport_failure("MCP stdio transport: ", cause, worker_.stopped())));
  }
}

void StdioTransport::abort_pending() {
  for (const auto& entry : pending_) entry.second->fail(ResponseSlot::cancelled_wait());
}

asio::awaitable<std::size_t, asio::any_io_executor> StdioTransport::async_read_line_locked(
    asio::posix::stream_descriptor& stream) {
  std::size_t end = read_buffer_.find('\n');
  if (end == std::string::npos) {
    // The dynamic buffer's maximum is the frame limit: a line that fills it
    // without a line feed fails with not_found instead of growing further.
    std::string data = std::move(read_buffer_);
    read_buffer_.clear();
    std::size_t count = 0;
    try {
      count = co_await asio::async_read_until(stream, asio::dynamic_buffer(data, max_frame_bytes_),
                                              '\n', asio::use_awaitable);
    } catch (const std::system_error& e) {
      if (e.code() == asio::error::not_found) {
        throw MCPTransportError(MCPFailure::Protocol, "MCP stdio frame exceeds configured limit");
      }
      throw;
    }
    read_buffer_ = std::move(data);
    end = read_buffer_.find('\n');
    if (end == std::string::npos) {
      throw MCPTransportError(MCPFailure::Protocol, "MCP stdio delimiter missing after " +
                                                        std::to_string(count) + " bytes");
    }
  }
  co_return end;
}

void StdioTransport::rethrow_recorded_failure() {
  if (reader_error_) std::rethrow_exception(own_copy(reader_error_));
}

void StdioTransport::fail_pending(std::exception_ptr error) {
  if (!reader_error_) reader_error_ = error;
  error = reader_error_;
  std::map<std::int64_t, ResponseSlot*> waiting;
  waiting.swap(pending_);
  reader_running_ = false;
  // A waiter that has not reached its wait yet still finds the failure in
  // its slot, which refuses any later completion.
  for (auto& entry : waiting) entry.second->fail(own_copy(error));
}

// A line that is not UTF-8 may still be read for its shape once repaired:
// then only the call it answers fails (with the line's own error), a request
// of the server's is refused and a notification dropped. Any other
// malformed line leaves the stream in doubt, and the reader fails.
bool StdioTransport::deliver_damaged_line(std::string_view line, const std::exception_ptr& error) {
  const std::optional<std::string> repaired = utf8_repaired(line);
  if (!repaired) return false;
  json message;
  try {
    message = parse_json_bounded(*repaired);
  } catch (const json::exception&) {
    return false;
  }
  if (!message.is_object()) return false;
  const std::optional<std::int64_t> id = dispatcher_->deliver_damaged(message);
  if (!id) return true;
  const auto entry = pending_.find(*id);
  if (entry == pending_.end()) return true;
  ResponseSlot* slot = entry->second;
  pending_.erase(entry);
  slot->fail(own_copy(error));
  return true;
}

asio::awaitable<void, asio::any_io_executor> StdioTransport::await_post_room() {
  // Woken by the write that brings the queue down to half, or by close_io.
  reader_paused_ = true;
  while (queued_posts_.load() > max_queued_posts / 2 && !worker_.stopped()) {
    post_room_->expires_at(time_point::max());
    co_await post_room_->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
  reader_paused_ = false;
}

asio::awaitable<void, asio::any_io_executor> StdioTransport::run_reader() {
  assert_worker_only();
  std::exception_ptr error;
  bool end_of_output = false;
  try {
    for (;;) {
      const std::size_t end = co_await async_read_line_locked(*stdout_stream_);
      // Parsed where it lies, then dropped from the buffer.
      std::string_view line(read_buffer_.data(), end);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      json frame;
      std::exception_ptr malformed;
      try {
        if (!line.empty()) frame = parse_frame(line);
      } catch (...) {
        malformed = std::current_exception();
      }
      if (malformed) {
        const bool handled = deliver_damaged_line(line, malformed);
        read_buffer_.erase(0, end + 1);
        if (!handled) std::rethrow_exception(malformed);
      } else {
        read_buffer_.erase(0, end + 1);
      }
      if (!frame.is_null()) {
        dispatcher_->deliver(std::move(frame));
        if (ResponseSlot* slot = std::exchange(answered_, nullptr)) slot->resume();
        if (queued_posts_.load() >= max_queued_posts) co_await await_post_room();
      }
      // Stopping and starting a reader are both decided on the worker, so a
      // request added right after this check starts a new reader.
      if (pending_.empty() && !listening_) {
        reader_running_ = false;
        co_return;
      }
    }
  } catch (const std::system_error& e) {
    end_of_output = e.code() == asio::error::eof;
    error =
        std::make_exception_ptr(transport_failure("MCP stdio read failed: ", e, worker_.stopped()));
  } catch (...) {
    error = std::current_exception();
  }
  // A child that exited: how it ended, and what it said on standard error,
  // belong with the failure its callers are about to see.
  if (end_of_output && !worker_.stopped()) {
    if (std::optional<std::string> ended = co_await await_child_end_message())
      error = std::make_exception_ptr(MCPTransportError(MCPFailure::Io, std::move(*ended)));
  }
  fail_pending(error);
  // A shutdown under way ends the child itself, after the time it leaves the child.
  if (policy_.failure_ends_session && !worker_.stopped()) shutdown();
}

}  // namespace orvane::mcp::detail
