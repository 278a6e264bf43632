#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "interfaces/cancel_token.hpp"
#include "interfaces/export.hpp"
#include "interfaces/json.hpp"
#include "mcp/session/session_controls.hpp"
#include "mcp/session/transport.hpp"
#include "mcp/session/transport_errors.hpp"
#include "mcp/stdio/stdio_client_config.hpp"
#include "runtime/transport_worker.hpp"

namespace orvane::mcp::detail {

// Channel traits for messages that carry only an error code. Asio 1.22's own
// traits are ambiguous for that signature.
struct ErrorCodeChannelTraits {
  template <typename... NewSignatures>
  struct rebind {
    using other = ErrorCodeChannelTraits;
  };
  template <typename Element>
  struct container {
    using type = std::deque<Element>;
  };
  using receive_cancelled_signature = void(std::error_code);
  using receive_closed_signature = void(std::error_code);
  template <typename F>
  static void invoke_receive_cancelled(F f) {
    const std::error_code e = asio::experimental::error::channel_cancelled;
    std::move(f)(e);
  }
  template <typename F>
  static void invoke_receive_closed(F f) {
    const std::error_code e = asio::experimental::error::channel_closed;
    std::move(f)(e);
  }
};

// An MCP server run as a child process in its own process group, spoken to
// with one JSON object per line over its standard input and output.
//
// Where it runs. By default the pipe work runs on a worker thread of the session's own. Given
// StdioClientConfig::executor, it runs on a strand of that executor instead and the session
// starts no thread: the pipes, the single reader, the standard-error capture, the child's watch
// and the deadline list are all on that strand, run by whichever threads run the executor's
// context. Then:
// - a coroutine awaiting exchange() or send() on that executor completes there without a
//   thread crossing; one on another executor completes on its own executor; blocking callers
//   (run_sync) on any other thread post there and wait. The context must be run for any of
//   them to complete.
// - threads that run that context get SIGPIPE blocked the first time they write to a child.
// - between calls nothing of the session keeps the context's run() from returning, except
//   reads that stay armed while the child lives: the capture of standard error
//   (StdioSessionPolicy::capture_stderr, on by default for a configured launch) and, after
//   listen(), the reader. With those, run() returns only once the session is shut down (or
//   released); run_for() or run_one() bound a caller's loop meanwhile.
// - shutdown() never waits for the strand from a thread that runs the context: there the
//   pipes are closed and the child ended in a step posted to the strand. From any other
//   thread it waits up to posts_drain_timeout + caller_context_grace for that step, then ends
//   the child itself; a context that is stopped is not waited for any longer than that.
//   Calls in flight end with Closed once the step has run.
// - releasing the last reference shuts the session down, and the object is freed once
//   nothing of it is left on the strand (on the strand, or on the releasing thread when
//   nothing is).
// - destroying the context with a session open drops the session's I/O objects and ends the
//   child; later calls are Closed. End the calls in flight first (shutdown() does): one
//   still in flight can then never complete, and its frame is not freed. That destruction must not
//   race with the session's last release or with calls made into the session meanwhile.
//
// Threads: callers run exchange() and send() on their own executors and
// hand the pipe work to the worker (the thread, or the strand). Everything the pipe work uses is
// the worker's alone and has no lock: the streams and the write lock (made
// once at launch, before the worker starts), read_buffer_, frame_text_, torn_write_,
// pending_, reader_running_, reader_error_, and the stderr waiters. Before
// the worker thread starts, and once it has been joined, the thread that
// launches or shuts down stands in for it. What several threads touch:
// the worker's own state (its mutex), pid_ and the raw descriptors
// (process_mutex_), stderr_text_ (stderr_mutex_, for captured_stderr()),
// and initialized_, queued_posts_ and last_post_ (atomic). The configuration
// members are set at launch and only read afterwards.
class ORVANE_API StdioTransport final : public Transport, public SessionControls {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  // Frames posted (answers to server requests, cancellations) that may wait
  // to be written at once. A child that sends requests without reading its
  // input would otherwise grow them without end: past this many, the reader
  // stops reading the child until half of them are out.
  static constexpr std::size_t max_queued_posts = 256;
  // How long a shutdown that comes soon after frames were posted (cancellations of the calls
  // in flight) lets them reach the child, and the child exit once its input is closed,
  // before SIGTERM.
  static constexpr std::chrono::milliseconds posts_drain_timeout{100};
  // On a caller's executor, how much longer than posts_drain_timeout a shutdown from a thread
  // that does not run the executor's context waits for the pipes to close there.
  static constexpr std::chrono::milliseconds caller_context_grace{100};

  // Plain launch: default settings with `argv` and StdioSessionPolicy::plain():
  // the child inherits the host's standard error, and a failed request leaves
  // the session usable. Returns once the child runs the program. Throws
  // std::invalid_argument for a bad argv, std::system_error when a pipe or the
  // fork fails, or when the child cannot become the program ("MCP stdio cannot
  // start 'PROG': " and the errno's text; the child is reaped).
  static std::shared_ptr<StdioTransport> spawn(const std::vector<std::string>& argv);

  // Configured launch: `config` with its policy, by default: standard error is
  // captured (its tail kept), the handshake must finish within startup_timeout,
  // and any failed request or notification shuts the session down. Throws as
  // the plain launch.
  static std::shared_ptr<StdioTransport> spawn(StdioClientConfig config);

  StdioTransport(const StdioTransport&) = delete;
  StdioTransport& operator=(const StdioTransport&) = delete;

  // Shuts the session down: closes the pipes, joins the worker thread (if it has one) and
  // terminates the child's process group.
  ~StdioTransport() override;

  // Writes `request` (which carries an integer "id") and completes with the
  // response object of the same id. Bounded by the earlier of `deadline` and
  // now + request_timeout (and, before the first notification, the startup
  // window if the policy bounds startup): Timeout; `cancel`: Cancelled, as
  // soon as it is cancelled; the request is then abandoned on the worker.
  // After shutdown: Closed. Other failures are Io or Protocol
  // MCPTransportErrors.
  asio::awaitable<json, asio::any_io_executor> exchange(
      json request, time_point deadline, std::shared_ptr<graph::CancelToken> cancel) override;

  // Writes one notification or response, bounded by request_timeout (and
  // the startup window); nothing is awaited from the child. The first
  // success ends the startup window.
  asio::awaitable<void, asio::any_io_executor> send(json message) override;
  // Writes one frame on the worker without waiting; a failure is dropped.
  void post(json message) override;
  // The reader keeps reading between requests until shutdown.
  void listen() override;

  // Configured launch: shutdown(). Plain launch: nothing.
  void reset() override;

  // Idempotent, from any thread. Frames posted before it are written first, and
  // read by the child, within posts_drain_timeout. Returns once the session is
  // closed and, unless called on the worker thread, the worker thread has ended;
  // the child gets SIGTERM and up to 20 ms to exit, then its process group gets
  // SIGKILL, and the child is reaped.
  void shutdown() override;

  // Child process id; -1 once it has been reaped.
  int process_id() const;
  // The last standard-error bytes the child wrote, at most max_stderr_bytes
  // (when the policy captures standard error).
  std::string captured_stderr() const;
  // The worker's executor, on which all pipe I/O runs: the worker thread's, or the strand of
  // the caller's executor.
  asio::any_io_executor worker_executor();

 private:
  // Carries one error code: the write lock's token, or the end of a write.
  using ErrorCodeChannel =
      asio::experimental::basic_channel<asio::any_io_executor, ErrorCodeChannelTraits,
                                        void(std::error_code)>;
  // One request's wait for its response (stdio_exchange.cpp).
  class ResponseSlot;
  struct Deleter;

  // Takes over the launched child and its pipes (stderr_fd is -1 unless
  // standard error is captured). What the session does beyond framing is
  // config.policy, read by name where it applies:
  // - capture_stderr: the stderr pipe (spawn_impl), its reader
  //   (start_stderr), the wait for its end before a child's end is reported
  //   (do_exchange, await_child_end_message) and its tail in that report
  //   (child_end_message);
  // - bound_startup: the startup window of every call (effective_deadline);
  // - failure_ends_session: a failed exchange cancels its request at the
  //   child and shuts down (exchange), as a failed send (send), a failed
  //   reader (run_reader) and reset() do;
  // - run_scripts_with_shell: the child's fallback to /bin/sh (run_child).
  StdioTransport(int pid, int stdin_fd, int stdout_fd, int stderr_fd,
                 const StdioClientConfig& config);

  static std::shared_ptr<StdioTransport> spawn_impl(StdioClientConfig config);

  void check_open() const;
  // Debug builds check that worker-only state is touched from the worker
  // (or before it started / after it ended).
  void assert_worker_only() const;
  time_point effective_deadline(time_point deadline) const;
  // Wraps duplicates of the pipe descriptors and makes the write lock; at
  // launch, before the worker starts.
  void open_streams();
  void check_stream_whole() const;

  asio::awaitable<json, asio::any_io_executor> do_exchange(json request);
  asio::awaitable<void, asio::any_io_executor> do_notify(json message);
  // Writes a posted frame, also once a shutdown has begun: what was posted before it goes
  // out until its pipes close.
  asio::awaitable<void, asio::any_io_executor> do_post(json message);
  void start_reader();
  asio::awaitable<void, asio::any_io_executor> run_reader();
  // The reader's pause while max_queued_posts frames wait to be written.
  asio::awaitable<void, asio::any_io_executor> await_post_room();
  // A line that failed to parse with `error`: true when it could still be
  // read and was dealt with (stdio_exchange.cpp).
  bool deliver_damaged_line(std::string_view line, const std::exception_ptr& error);
  // Completes once read_buffer_ holds a whole line; returns its length,
  // without the line feed.
  asio::awaitable<std::size_t, asio::any_io_executor> async_read_line_locked(
      asio::posix::stream_descriptor& stream);
  // Takes the write lock and writes one frame whole. With `reader_first`, a
  // write that has to wait (for the lock or for room in the pipe) starts
  // the reader before it waits.
  asio::awaitable<void, asio::any_io_executor> write_frame(const json& message,
                                                           bool reader_first = false);
  void release_write_lock();
  void tear_stream(std::error_code error);
  void fail_pending(std::exception_ptr error);
  // Shutdown: every waiting request fails as cancelled.
  void abort_pending();
  // Throws the caller's own copy of the failure the reader recorded;
  // returns when there is none.
  void rethrow_recorded_failure();

  void keep_stderr_tail(const char* data, std::size_t count);
  void start_stderr();
  asio::awaitable<void, asio::any_io_executor> read_stderr();
  asio::awaitable<void, asio::any_io_executor> await_stderr_end();
  // How the child ended, for the callers of a session it left: its exit
  // status or signal and the end of its standard error; none while it runs.
  std::optional<std::string> child_end_message() const;
  // The same once the child has exited, after its standard error has ended;
  // none when it does not exit within a short bound.
  asio::awaitable<std::optional<std::string>, asio::any_io_executor> await_child_end_message();
  // The shutdown's stop action: close_io(), at once unless frames were posted within
  // posts_drain_timeout before it; then once they are written and the child has read them,
  // after which the child has the rest of that bound to exit on its own.
  // True when a drain was started to do it.
  bool close_after_posts();
  // Caller's executor: the shutdown's step has closed the pipes and ended the child.
  void note_io_closed();
  // The caller's context is being destroyed: its I/O objects go, and the child is ended.
  void drop_io_objects();
  asio::awaitable<void, asio::any_io_executor> drain_posts_then_close();
  void close_io();
  // Closes the session's own end of the child's input, the last one once close_io() ran: the
  // child reads end of file.
  void close_child_input();
  void terminate_process();

  int pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  TransportWorker worker_;
  mutable std::mutex process_mutex_;
  StdioSessionPolicy policy_;
  std::size_t max_stderr_bytes_ = 0;
  std::string stderr_text_;
  mutable std::mutex stderr_mutex_;  // lets captured_stderr() read while capture runs
  time_point startup_deadline_ = time_point::max();
  std::atomic<bool> initialized_{false};
  std::string read_buffer_;
  // Worker only: the text of the frame being written, kept between frames
  // so that its storage is reused.
  std::string frame_text_;
  std::size_t max_frame_bytes_ = 0;
  std::chrono::milliseconds request_timeout_{0};
  std::unique_ptr<ErrorCodeChannel> write_lock_;
  // Set when a write failed inside a frame: the child's input then holds a
  // partial line, and nothing more may be written after it.
  std::error_code torn_write_;
  std::unique_ptr<asio::posix::stream_descriptor> stdin_stream_;
  std::unique_ptr<asio::posix::stream_descriptor> stdout_stream_;
  std::unique_ptr<asio::posix::stream_descriptor> stderr_stream_;
  // Worker only. While standard error is still being read, a request that met
  // the child's end (end of its output, a write it no longer reads) waits
  // briefly on a timer listed here, so that the child's last words are
  // captured before its callers hear of the failure.
  bool stderr_reading_ = false;
  std::vector<asio::steady_timer*> stderr_waiters_;
  // Worker only: the requests waiting for a response, by id; each slot lives
  // in its request's coroutine frame and leaves this table before it ends.
  std::map<std::int64_t, ResponseSlot*> pending_;
  // Worker only: the slot the frame just delivered answered, resumed by the
  // reader once the dispatcher has returned.
  ResponseSlot* answered_ = nullptr;
  // Posted frames not yet written (any thread adds, the worker removes), and
  // the worker's timer that wakes a reader paused for them.
  std::atomic<std::size_t> queued_posts_{0};
  // When the last frame was posted: a shutdown soon after lets the child read it first.
  std::atomic<time_point> last_post_{time_point::min()};
  std::unique_ptr<asio::steady_timer> post_room_;
  bool reader_paused_ = false;  // worker only
  bool reader_running_ = false;
  bool listening_ = false;  // worker only, like the reader
  std::exception_ptr reader_error_;
  // Caller's executor: set by note_io_closed(), waited for by a shutdown from another thread.
  std::mutex io_closed_mutex_;
  std::condition_variable io_closed_cv_;
  bool io_closed_ = false;
};

}  // namespace orvane::mcp::detail
