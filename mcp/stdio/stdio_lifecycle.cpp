// Standard-error capture, shutdown and termination of the child.
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <cassert>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "interfaces/mcp_types.hpp"
#include "mcp/session/transport_errors.hpp"
#include "mcp/stdio/stdio_transport.hpp"

namespace orvane::mcp::detail {
namespace {

// The longest the child gets between SIGTERM and its process group's
// SIGKILL; a child that exits sooner is not waited for any longer.
constexpr int termination_grace_ms = 20;
constexpr std::size_t stderr_chunk_bytes = 4096;
// How long a reader that met the end of the child's output waits for the
// end of its standard error: a child that exits closes both at once.
constexpr std::chrono::milliseconds stderr_drain_bound{200};
// How long a child that closed its output is given to exit, so that its exit
// status can be reported; one that lives on is reported as it was.
constexpr std::chrono::milliseconds child_exit_bound{200};
constexpr std::chrono::milliseconds child_exit_poll{2};
// How often a shutdown looks whether the child has read the frames written for it.
constexpr std::chrono::milliseconds drain_poll{1};
// The most of the child's standard error a message quotes.
constexpr std::size_t quoted_stderr_bytes = 400;

const char* signal_text(int signal_number) noexcept {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
  if (const char* text = ::sigdescr_np(signal_number)) return text;
#endif
  return "unknown signal";
}

// The last lines of `text`, at most quoted_stderr_bytes of them, escaped and
// joined with " | ".
std::string stderr_tail(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  if (text.size() > quoted_stderr_bytes) {
    text.remove_prefix(text.size() - quoted_stderr_bytes);
    const std::size_t line = text.find('\n');
    if (line != std::string_view::npos && line + 1 < text.size()) text.remove_prefix(line + 1);
  }
  std::string out;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())))
      line.remove_suffix(1);
    if (line.empty()) continue;
    if (!out.empty()) out += " | ";
    out += escaped_for_message(line, quoted_stderr_bytes);
  }
  return out;
}

void signal_group_and_child(int pid, int signal_number) noexcept {
  ::kill(-pid, signal_number);
  ::kill(pid, signal_number);
}

// Waits until the child has exited (it is then a zombie, not yet reaped, so
// its pid and process group id stay reserved for the SIGKILL that follows)
// or the grace period has passed. A pidfd wakes the wait at the exit; where
// pidfds are missing, the child is looked at every millisecond.
void await_exit_within_grace(int pid) noexcept {
  using clock = std::chrono::steady_clock;
  const auto until = clock::now() + std::chrono::milliseconds(termination_grace_ms);
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid) {
      break;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - clock::now()).count();
    if (left <= 0) break;
    if (pidfd >= 0) {
      pollfd exited{pidfd, POLLIN, 0};
      ::poll(&exited, 1, static_cast<int>(left));  // EINTR: look again
    } else {
      timespec step{0, 1'000'000};
      ::nanosleep(&step, nullptr);
    }
  }
  if (pidfd >= 0) ::close(pidfd);
}

}  // namespace

StdioTransport::~StdioTransport() {
  shutdown();
  // On the caller's executor the shutdown's step has run, or its context is gone.
  terminate_process();
}

int StdioTransport::process_id() const {
  std::lock_guard lock(process_mutex_);
  return pid_;
}

std::string StdioTransport::captured_stderr() const {
  std::lock_guard lock(stderr_mutex_);
  if (stderr_text_.size() <= max_stderr_bytes_) return stderr_text_;
  return stderr_text_.substr(stderr_text_.size() - max_stderr_bytes_);
}

asio::any_io_executor StdioTransport::worker_executor() { return worker_.get_executor(); }

void StdioTransport::reset() {
  if (policy_.failure_ends_session) shutdown();
}

void StdioTransport::shutdown() {
  if (worker_.on_caller_executor()) {
    // Nothing here may wait for the caller's context: the child is ended there, by the
    // shutdown's step or, after a drain, by the drain.
    worker_.shutdown([this] {
      if (close_after_posts()) return;
      terminate_process();
      note_io_closed();
    });
    // Another thread runs the strand: the pipes are closed there, after the frames posted
    // just before, also when another shutdown posted the step. A context that is stopped or
    // busy is waited for only that long.
    if (worker_.stop_posted() && !worker_.on_worker_thread() && !worker_.context_runs_here()) {
      std::unique_lock lock(io_closed_mutex_);
      io_closed_cv_.wait_for(lock, posts_drain_timeout + caller_context_grace,
                             [this] { return io_closed_; });
    }
    terminate_process();
    return;
  }
  worker_.shutdown([this] { close_after_posts(); });
  terminate_process();
}

void StdioTransport::drop_io_objects() {
  stdin_stream_.reset();
  stdout_stream_.reset();
  stderr_stream_.reset();
  stderr_waiters_.clear();
  post_room_.reset();
  write_lock_.reset();
  pending_.clear();
  answered_ = nullptr;
  terminate_process();
}

bool StdioTransport::close_after_posts() {
  // Nothing posted just before (the usual end), or no worker to write it: closed at once.
  const time_point last_post = last_post_.load();
  const bool posted_just_before =
      queued_posts_.load() > 0 ||
      (last_post != time_point::min() &&
       std::chrono::steady_clock::now() - last_post < posts_drain_timeout);
  if (!posted_just_before || !worker_.running()) {
    close_io();
    return false;
  }
  try {
    worker_.spawn(drain_posts_then_close());
    return true;
  } catch (...) {
    close_io();
    return false;
  }
}

// The child is to hear of the calls given up (notifications/cancelled) before its input
// closes: the frames are written, and the pipe is watched until the child has taken them.
// Then, as the protocol asks of a client, its input is closed and the rest of the bound is
// left to it to exit on its own before SIGTERM comes. Nothing signals a read from the far end
// of a pipe, so it and the child's exit are looked at every millisecond, within the bound.
asio::awaitable<void, asio::any_io_executor> StdioTransport::drain_posts_then_close() {
  asio::steady_timer timer(worker_.get_executor());
  const auto until = std::chrono::steady_clock::now() + posts_drain_timeout;
  const auto unread = [this] {
    int bytes = 0;
    if (!stdin_stream_ || !stdin_stream_->is_open() ||
        ::ioctl(stdin_stream_->native_handle(), FIONREAD, &bytes) != 0) {
      return 0;
    }
    return bytes;
  };
  bool input_closed = false;
  while (std::chrono::steady_clock::now() < until && process_id() > 0 && !child_end_message()) {
    if (!input_closed && (torn_write_ || (queued_posts_.load() == 0 && unread() == 0))) {
      close_io();
      close_child_input();
      input_closed = true;
    }
    timer.expires_after(drain_poll);
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
  if (!input_closed) close_io();
  if (worker_.on_caller_executor()) {
    terminate_process();
    note_io_closed();
  }
}

void StdioTransport::note_io_closed() {
  {
    std::lock_guard lock(io_closed_mutex_);
    io_closed_ = true;
  }
  io_closed_cv_.notify_all();
}

void StdioTransport::start_stderr() {
  auto stream = std::make_unique<asio::posix::stream_descriptor>(worker_.get_executor());
  stream->assign(stderr_fd_);
  stderr_stream_ = std::move(stream);
  stderr_fd_ = -1;  // the stream object owns it now
  stderr_reading_ = true;

  std::lock_guard lock(worker_.mutex());
  check_open();
  worker_.start_locked();
  worker_.spawn(read_stderr());
}

// Standard error is a log: however much the child writes, only its last
// max_stderr_bytes_ are kept, for the messages that report the child's end.
// The text may grow to twice the limit before its front is dropped, so that
// each byte is moved at most once more.
void StdioTransport::keep_stderr_tail(const char* data, std::size_t count) {
  if (max_stderr_bytes_ == 0) return;
  std::lock_guard lock(stderr_mutex_);
  if (count >= max_stderr_bytes_) {
    stderr_text_.assign(data + (count - max_stderr_bytes_), max_stderr_bytes_);
    return;
  }
  stderr_text_.append(data, count);
  const std::size_t size = stderr_text_.size();
  const std::size_t excess = size > max_stderr_bytes_ ? size - max_stderr_bytes_ : 0;
  if (excess >= max_stderr_bytes_) stderr_text_.erase(0, excess);
}

asio::awaitable<void, asio::any_io_executor> StdioTransport::read_stderr() {
  std::array<char, stderr_chunk_bytes> buffer;
  bool failed = false;
  try {
    for (;;) {
      const std::size_t count =
          co_await stderr_stream_->async_read_some(asio::buffer(buffer), asio::use_awaitable);
      keep_stderr_tail(buffer.data(), count);
    }
  } catch (const std::system_error& e) {
    // End of file: the child closed standard error. Aborted: close_io ran.
    const bool quiet = e.code() == asio::error::eof ||
                       e.code() == std::error_code(ECANCELED, std::system_category());
    failed = !quiet;
  }
  stderr_reading_ = false;
  for (asio::steady_timer* waiter : stderr_waiters_) waiter->cancel();
  // A shutdown under way (whose closing of the stream may fail a read) ends the child itself.
  if (failed && !worker_.stopped()) shutdown();
}

std::optional<std::string> StdioTransport::child_end_message() const {
  siginfo_t info{};
  {
    std::lock_guard lock(process_mutex_);
    if (pid_ <= 0) return std::nullopt;
    // Looked at, not reaped: terminate_process still reaps it.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid != pid_) {
      return std::nullopt;
    }
  }
  std::string text = info.si_code == CLD_EXITED
                         ? "MCP stdio server exited with status " + std::to_string(info.si_status)
                         : "MCP stdio server was ended by signal " +
                               std::to_string(info.si_status) + " (" + signal_text(info.si_status) +
                               ")";
  text += " before answering";
  if (policy_.capture_stderr) {
    const std::string tail = stderr_tail(captured_stderr());
    if (!tail.empty()) text += "; its standard error ends: " + tail;
  }
  return text;
}

asio::awaitable<std::optional<std::string>, asio::any_io_executor>
StdioTransport::await_child_end_message() {
  if (policy_.capture_stderr) co_await await_stderr_end();
  asio::steady_timer timer(worker_.get_executor());
  const auto until = std::chrono::steady_clock::now() + child_exit_bound;
  for (;;) {
    if (std::optional<std::string> text = child_end_message()) co_return text;
    if (worker_.stopped() || std::chrono::steady_clock::now() >= until) co_return std::nullopt;
    timer.expires_after(child_exit_poll);
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<void, asio::any_io_executor> StdioTransport::await_stderr_end() {
  if (!stderr_reading_) co_return;
  asio::steady_timer timer(worker_.get_executor(), stderr_drain_bound);
  stderr_waiters_.push_back(&timer);
  // Also when the frame is destroyed unfinished by the worker's shutdown.
  struct Unlist {
    std::vector<asio::steady_timer*>& waiters;
    asio::steady_timer* timer;
    ~Unlist() { std::erase(waiters, timer); }
  } unlist{stderr_waiters_, &timer};
  co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

void StdioTransport::close_io() {
  assert_worker_only();
  std::error_code ignored;
  for (auto* stream : {&stdin_stream_, &stdout_stream_, &stderr_stream_}) {
    if (*stream) (*stream)->close(ignored);
  }
  for (asio::steady_timer* waiter : stderr_waiters_) waiter->cancel();
  if (post_room_) post_room_->cancel();
  if (write_lock_) {
    write_lock_->cancel();
    write_lock_->close();
  }
  abort_pending();
}

void StdioTransport::close_child_input() {
  std::lock_guard lock(process_mutex_);
  if (stdin_fd_ >= 0) {
    const int owned = stdin_fd_;
    stdin_fd_ = -1;
    ::close(owned);
  }
}

void StdioTransport::terminate_process() {
  std::lock_guard lock(process_mutex_);
  if (pid_ > 0) {
    // The child leads its own group, so this also reaches what it started.
    signal_group_and_child(pid_, SIGTERM);
    await_exit_within_grace(pid_);
    signal_group_and_child(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  for (int* fd : {&stdin_fd_, &stdout_fd_, &stderr_fd_}) {
    if (*fd >= 0) {
      const int owned = *fd;
      *fd = -1;
      ::close(owned);
    }
  }
}

}  // namespace orvane::mcp::detail
