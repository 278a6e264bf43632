#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "interfaces/cancel_token.hpp"

namespace orvane::cli {

// What bounds every request of one command: the --timeout from the
// command's start (time_point::max() without one) and a token that a signal
// cancels.
struct CommandBounds {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  std::shared_ptr<graph::CancelToken> cancel = std::make_shared<graph::CancelToken>();
};

// Ends a command early, as its normal end would: on SIGINT, SIGTERM or SIGHUP
// (the program then exits with 128 + the signal's number), and once its
// deadline has passed. First `interrupt` runs (cancel the bounds' token, so
// that the calls in flight end and the server is told; give up a question);
// a command still running after a short grace has `end` run as well (end the
// session, for the requests that take no token).
//
// Threads: the signal handlers only write the signal's number to a pipe; one
// watcher thread reads it and runs the callbacks. finish() and the destructor
// may be called from any one thread; the destructor joins the watcher.
class CommandStop {
 public:
  using Action = std::function<void()>;

  CommandStop(std::chrono::steady_clock::time_point deadline, Action interrupt, Action end);
  ~CommandStop();
  CommandStop(const CommandStop&) = delete;
  CommandStop& operator=(const CommandStop&) = delete;

  // The command's work is over: a later signal or the deadline changes nothing.
  void finish();
  // The signal that stopped the command; 0 when none did.
  int signal() const { return signal_.load(); }
  // True when the deadline passed and the session had to be ended for it.
  bool timed_out() const { return timed_out_.load(); }

 private:
  void watch(std::chrono::steady_clock::time_point deadline);
  // Waits until finish(), a signal or `until`; the signal's number, 0 for
  // finish(), -1 when `until` came.
  int wait(std::chrono::steady_clock::time_point until);

  Action interrupt_;
  Action end_;
  std::atomic<int> signal_{0};
  std::atomic<bool> timed_out_{false};
  std::atomic<bool> finished_{false};
  std::thread watcher_;
};

}  // namespace orvane::cli
