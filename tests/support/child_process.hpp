#pragma once

// Child processes for tests: each in its own process group, stopped by its pid
// (SIGTERM to the group, a short grace, then SIGKILL and waitpid).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace orvane::test {

// A child process in its own process group with a pipe on its standard output
// (and optionally its standard input); standard error goes to a private file
// whose text is quoted when the child misbehaves.
class ChildProcess {
 public:
  // `environment` entries ("NAME=value") are added to the test's own.
  ChildProcess(std::vector<std::string> argv, std::vector<std::string> environment = {},
               bool pipe_stdin = false)
      : name_(argv.at(0) + (argv.size() > 1 ? " " + argv[1] : "")) {
    char log_pattern[] = "/tmp/orvane-child-stderr-XXXXXX";
    const int log_fd = ::mkostemp(log_pattern, O_CLOEXEC);
    if (log_fd < 0)
      throw std::runtime_error("mkostemp failed: " + std::string(std::strerror(errno)));
    log_path_ = log_pattern;

    int out[2] = {-1, -1};
    int in[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0 || (pipe_stdin && ::pipe2(in, O_CLOEXEC) != 0)) {
      const std::string error = std::strerror(errno);
      for (int fd : {out[0], out[1], log_fd})
        if (fd >= 0) ::close(fd);
      std::filesystem::remove(log_path_);
      throw std::runtime_error("pipe failed: " + error);
    }
    const int null_fd = pipe_stdin ? -1 : ::open("/dev/null", O_RDONLY | O_CLOEXEC);

    // Everything the child needs is built before fork: only async-signal-safe
    // calls happen after it.
    std::vector<std::string> env_text;
    for (char** entry = environ; *entry; ++entry) {
      const std::string_view text(*entry);
      const bool overridden =
          std::any_of(environment.begin(), environment.end(), [&](const auto& e) {
            const std::size_t eq = e.find('=');
            return text.substr(0, text.find('=')) == std::string_view(e).substr(0, eq);
          });
      if (!overridden) env_text.emplace_back(text);
    }
    env_text.insert(env_text.end(), environment.begin(), environment.end());
    std::vector<char*> args;
    for (std::string& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::dup2(pipe_stdin ? in[0] : null_fd, 0);
      ::dup2(out[1], 1);
      ::dup2(log_fd, 2);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    const int fork_errno = errno;
    // Also set here, so the group exists before the parent can signal it.
    if (pid_ > 0) ::setpgid(pid_, pid_);
    for (int fd : {out[1], in[0], null_fd, log_fd})
      if (fd >= 0) ::close(fd);
    stdout_fd_ = out[0];
    stdin_fd_ = in[1];
    if (pid_ < 0) {
      close_pipes();
      std::filesystem::remove(log_path_);
      throw std::runtime_error("fork failed: " + std::string(std::strerror(fork_errno)));
    }
  }

  ~ChildProcess() {
    stop();
    std::error_code ignored;
    std::filesystem::remove(log_path_, ignored);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The child's pid, which is also its process group id; -1 once stopped.
  pid_t pid() const { return pid_; }

  // What the child wrote on standard error so far.
  std::string stderr_text() const {
    std::ifstream in(log_path_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Next line of the child's standard output, without its line feed. Throws,
  // quoting the child's standard error, at end of output or after `timeout`.
  std::string read_line(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const std::size_t eol = pending_.find('\n');
      if (eol != std::string::npos) {
        std::string line = pending_.substr(0, eol);
        pending_.erase(0, eol + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0)
        fail("wrote no complete line on stdout within " + std::to_string(timeout.count()) + " ms");
      pollfd p{stdout_fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno != EINTR) fail("poll failed: " + std::string(std::strerror(errno)));
      if (ready <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(stdout_fd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) fail("closed its stdout" + exit_text());
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  // Writes all of `text` to the child's standard input.
  void write(std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::write(stdin_fd_, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) fail("stdin write failed: " + std::string(std::strerror(errno)));
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  void close_stdin() {
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    stdin_fd_ = -1;
  }

  // Reaps the child once it exits by itself, within `timeout`; returns its
  // wait status, or nothing when it is still running.
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout) {
    const auto give_up = std::chrono::steady_clock::now() + timeout;
    while (pid_ > 0 && !exited() && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!exited()) return std::nullopt;
    int status = 0;
    ::kill(-pid_, SIGKILL);  // whatever it left in its group
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

  // SIGTERM to the process group, up to `grace` for the child to exit, then
  // SIGKILL to whatever is left of the group; reaps the child. Safe to call
  // more than once.
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(2000)) {
    close_stdin();
    if (pid_ > 0) {
      ::kill(-pid_, SIGTERM);
      const auto give_up = std::chrono::steady_clock::now() + grace;
      while (!exited() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      // The unreaped child keeps the group id reserved, so this cannot reach
      // a stranger that took the number.
      ::kill(-pid_, SIGKILL);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
    close_pipes();
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    throw std::runtime_error(name_ + " " + what + "; its stderr:\n" + stderr_text());
  }

  // Whether the child has exited, leaving it unreaped.
  bool exited() const { return wait_status().has_value(); }

  std::optional<siginfo_t> wait_status() const {
    siginfo_t info{};
    if (pid_ <= 0 ||
        ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid != pid_) {
      return std::nullopt;
    }
    return info;
  }

  std::string exit_text() const {
    // Output can close a moment before the exit is visible.
    for (int i = 0; i < 100 && !exited(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto info = wait_status();
    if (!info) return "";
    if (info->si_code == CLD_EXITED)
      return " and exited with status " + std::to_string(info->si_status);
    return " and died of signal " + std::to_string(info->si_status);
  }

  void close_pipes() {
    close_stdin();
    if (stdout_fd_ >= 0) ::close(stdout_fd_);
    stdout_fd_ = -1;
  }

  std::string name_;
  std::filesystem::path log_path_;
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  int stdin_fd_ = -1;
  std::string pending_;
};

// A server child that prints "listening URL" on its standard output once it
// accepts connections. The constructor returns once that line came, and
// throws (quoting the child's standard error) when it does not come within
// `start_timeout`; the destructor stops the child.
class ListeningServer {
 public:
  static constexpr std::chrono::milliseconds start_timeout{15'000};

  explicit ListeningServer(std::vector<std::string> argv, std::vector<std::string> environment = {})
      : name_(argv.at(0) + (argv.size() > 1 ? " " + argv[1] : "")),
        process_(std::move(argv), std::move(environment)) {
    const std::string line = process_.read_line(start_timeout);
    constexpr std::string_view prefix = "listening ";
    if (line.rfind(prefix, 0) != 0) {
      throw std::runtime_error(name_ + " printed \"" + line +
                               "\" instead of its listening line; its stderr:\n" +
                               process_.stderr_text());
    }
    url_ = line.substr(prefix.size());
  }

  // For example "http://127.0.0.1:PORT/mcp".
  const std::string& url() const { return url_; }
  pid_t pid() const { return process_.pid(); }
  std::string stderr_text() const { return process_.stderr_text(); }
  void stop() { process_.stop(); }

 private:
  std::string name_;
  ChildProcess process_;
  std::string url_;
};

}  // namespace orvane::test
