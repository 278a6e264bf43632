#include "cli/command_stop.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace orvane::cli {
namespace {

using clock = std::chrono::steady_clock;

// Long enough for a cancelled call to end and its notice to go out; short
// enough that Ctrl-C still feels immediate.
constexpr std::chrono::milliseconds kGrace{300};

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The process has one set of handlers, so one pipe: the read end is the
// watcher's, the write end the handlers' and finish()'s.
int signal_pipe[2] = {-1, -1};

void on_signal(int number) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(number);
  [[maybe_unused]] const ssize_t n = ::write(signal_pipe[1], &byte, 1);
  errno = saved;
}

void install_handlers() {
  if (signal_pipe[0] < 0 && ::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe2()");
  }
  struct sigaction action {};
  action.sa_handler = on_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (const int number : kStopSignals) ::sigaction(number, &action, nullptr);
}

int milliseconds_until(clock::time_point until) {
  if (until == clock::time_point::max()) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

}  // namespace

CommandStop::CommandStop(clock::time_point deadline, Action interrupt, Action end)
    : interrupt_(std::move(interrupt)), end_(std::move(end)) {
  install_handlers();
  watcher_ = std::thread([this, deadline] { watch(deadline); });
}

CommandStop::~CommandStop() {
  finish();
  watcher_.join();
}

void CommandStop::finish() {
  if (finished_.exchange(true)) return;
  const unsigned char byte = 0;
  [[maybe_unused]] const ssize_t n = ::write(signal_pipe[1], &byte, 1);
}

int CommandStop::wait(clock::time_point until) {
  for (;;) {
    if (finished_.load()) return 0;
    if (until != clock::time_point::max() && clock::now() >= until) return -1;
    pollfd watch{signal_pipe[0], POLLIN, 0};
    const int ready = ::poll(&watch, 1, milliseconds_until(until));
    if (ready <= 0) continue;  // EINTR or the time came: look again
    unsigned char byte = 0;
    while (::read(signal_pipe[0], &byte, 1) == 1) {
      if (byte != 0) return byte;
    }
  }
}

void CommandStop::watch(clock::time_point deadline) {
  // The deadline's own errors come from the calls that carry it; only what
  // outlasts it by the grace is ended here.
  const clock::time_point give_up =
      deadline > clock::time_point::max() - kGrace ? clock::time_point::max() : deadline + kGrace;
  const int first = wait(give_up);
  if (first == 0) return;
  if (first > 0) {
    signal_ = first;
    interrupt_();
    if (wait(clock::now() + kGrace) == 0) return;
  } else {
    timed_out_ = true;
  }
  end_();
  while (wait(clock::time_point::max()) != 0) {
  }
}

}  // namespace orvane::cli
