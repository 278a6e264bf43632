// Child launch: configuration checks, preparation in the parent, and the
// fork/exec sequence. Everything that allocates happens before fork; the
// child only makes async-signal-safe calls on memory prepared here.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "interfaces/deadline.hpp"
#include "mcp/session/transport_errors.hpp"
#include "mcp/stdio/stdio_transport.hpp"

extern char** environ;

namespace orvane::mcp::detail {
namespace {

// Raw number, so that the call also compiles against headers that predate it.
constexpr long close_range_syscall = 436;
constexpr int exit_cwd_failed = 126;
constexpr int exit_launch_failed = 127;
constexpr const char* default_search_path = "/bin:/usr/bin";
// Where the child keeps the status pipe while it closes everything else.
constexpr int status_descriptor = 3;

// What the child reports on the status pipe when it cannot become the
// program; an exec that succeeds closes the pipe (close-on-exec) unwritten.
struct LaunchFailure {
  enum Step : int { Setup = 1, WorkingDirectory = 2, Exec = 3 };
  int step = 0;
  int error = 0;
};

bool contains_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

bool is_invalid_entry(const std::pair<std::string, std::string>& entry) {
  const auto& [key, value] = entry;
  return key.empty() || key.find('=') != std::string::npos || contains_nul(key) ||
         contains_nul(value);
}

void validate(const StdioClientConfig& config) {
  if (config.argv.empty() || config.argv.front().empty()) {
    throw std::invalid_argument("MCP stdio executable is empty");
  }
  for (const std::string& arg : config.argv) {
    if (contains_nul(arg)) throw std::invalid_argument("MCP stdio argv contains NUL");
  }
  if (!config.cwd.empty() && contains_nul(config.cwd.native())) {
    throw std::invalid_argument("MCP stdio cwd contains NUL");
  }
  if (config.environment_mode == StdioEnvironmentMode::Inherit && !config.environment.empty()) {
    throw std::invalid_argument("MCP stdio environment entries need Replace or Extend mode");
  }
  std::unordered_set<std::string_view> keys;
  for (const auto& entry : config.environment) {
    if (is_invalid_entry(entry)) {
      throw std::invalid_argument("MCP stdio environment contains an invalid entry");
    }
    if (!keys.insert(entry.first).second) {
      throw std::invalid_argument("MCP stdio environment contains a duplicate key");
    }
  }
  if (config.max_frame_bytes == 0 || config.startup_timeout.count() <= 0 ||
      config.request_timeout.count() <= 0) {
    throw std::invalid_argument("MCP stdio bounds must be positive");
  }
}

// Candidate paths for argv[0]: the name itself when it holds a '/', else one
// per element of the search path, where an empty element means the name
// relative to the child's working directory.
std::vector<std::string> program_candidates(const StdioClientConfig& config) {
  const std::string& name = config.argv.front();
  if (name.find('/') != std::string::npos) return {name};

  std::string search_path = default_search_path;
  if (config.environment_mode == StdioEnvironmentMode::Inherit ||
      config.environment_mode == StdioEnvironmentMode::Extend) {
    if (const char* host_path = std::getenv("PATH")) search_path = host_path;
  }
  if (config.environment_mode != StdioEnvironmentMode::Inherit) {
    for (const auto& [key, value] : config.environment) {
      if (key == "PATH") search_path = value;
    }
  }

  std::vector<std::string> candidates;
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = search_path.find(':', start);
    const std::string_view element =
        std::string_view(search_path)
            .substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    candidates.push_back(element.empty() ? name : std::string(element) + "/" + name);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return candidates;
}

// Upper bound for the descriptor-closing loop when close_range is missing.
int descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    throw std::system_error(errno, std::generic_category(), "getrlimit()");
  }
  long long value = static_cast<long long>(limit.rlim_max);
  if (limit.rlim_max == RLIM_INFINITY) {
    value = ::sysconf(_SC_OPEN_MAX);
    if (value < 1) throw std::runtime_error("MCP descriptor limit is unavailable");
  }
  return static_cast<int>(std::min<long long>(value, INT_MAX));
}

// Everything the child needs, built before fork.
struct LaunchPlan {
  std::vector<char*> exec_argv;
  std::vector<char*> shell_argv;
  std::vector<std::string> candidates;
  std::vector<std::string> environment_strings;
  std::vector<char*> environment_block;
  const char* cwd = nullptr;
  bool replace_environment = false;
  int descriptor_limit = 0;
};

LaunchPlan prepare_launch(StdioClientConfig& config) {
  LaunchPlan plan;
  for (std::string& arg : config.argv) plan.exec_argv.push_back(arg.data());
  plan.exec_argv.push_back(nullptr);

  static char shell_name[] = "sh";
  plan.shell_argv.push_back(shell_name);
  plan.shell_argv.push_back(nullptr);  // the candidate, filled in by the child
  for (std::size_t i = 1; i < config.argv.size(); ++i) {
    plan.shell_argv.push_back(config.argv[i].data());
  }
  plan.shell_argv.push_back(nullptr);

  plan.candidates = program_candidates(config);

  plan.replace_environment = config.environment_mode != StdioEnvironmentMode::Inherit;
  if (plan.replace_environment) {
    if (config.environment_mode == StdioEnvironmentMode::Extend) {
      // The host's variables first, in their order, but for those an entry replaces.
      std::unordered_set<std::string_view> replaced;
      for (const auto& entry : config.environment) replaced.insert(entry.first);
      for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::size_t equals = text.find('=');
        if (equals == std::string_view::npos || replaced.contains(text.substr(0, equals))) continue;
        plan.environment_strings.emplace_back(text);
      }
    }
    plan.environment_strings.reserve(plan.environment_strings.size() + config.environment.size());
    for (const auto& [key, value] : config.environment) {
      plan.environment_strings.push_back(key + "=" + value);
    }
    for (std::string& entry : plan.environment_strings) {
      plan.environment_block.push_back(entry.data());
    }
    plan.environment_block.push_back(nullptr);
  }

  if (!config.cwd.empty()) plan.cwd = config.cwd.c_str();
  plan.descriptor_limit = descriptor_limit();
  return plan;
}

// The six pipe ends, in the order in which the child closes them.
struct PipeSet {
  int stdin_read = -1;
  int stdin_write = -1;
  int stdout_read = -1;
  int stdout_write = -1;
  int stderr_read = -1;
  int stderr_write = -1;

  void close_all() noexcept {
    for (int* fd :
         {&stdin_read, &stdin_write, &stdout_read, &stdout_write, &stderr_read, &stderr_write}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }
};

void make_pipe(int& read_end, int& write_end, PipeSet& pipes) {
  int fds[2];
  if (::pipe(fds) != 0) {
    const int error = errno;
    pipes.close_all();
    throw std::system_error(error, std::generic_category(), "pipe()");
  }
  read_end = fds[0];
  write_end = fds[1];
}

// Tells the parent why the child cannot become the program, then exits.
[[noreturn]] void fail_child(int status_fd, LaunchFailure::Step step, int error,
                             int exit_code) noexcept {
  const LaunchFailure failure{step, error};
  [[maybe_unused]] const ssize_t written = ::write(status_fd, &failure, sizeof failure);
  ::_Exit(exit_code);
}

// Runs in the forked child: async-signal-safe calls only, no allocation.
[[noreturn]] void run_child(LaunchPlan& plan, const PipeSet& pipes, int status_fd,
                            char** environment, const StdioSessionPolicy& policy) {
  if (::setpgid(0, 0) != 0) fail_child(status_fd, LaunchFailure::Setup, errno, exit_launch_failed);
  if (::dup2(pipes.stdin_read, STDIN_FILENO) < 0 || ::dup2(pipes.stdout_write, STDOUT_FILENO) < 0 ||
      (policy.capture_stderr && ::dup2(pipes.stderr_write, STDERR_FILENO) < 0)) {
    fail_child(status_fd, LaunchFailure::Setup, errno, exit_launch_failed);
  }
  if (plan.cwd != nullptr && ::chdir(plan.cwd) != 0) {
    fail_child(status_fd, LaunchFailure::WorkingDirectory, errno, exit_cwd_failed);
  }

  for (int fd : {pipes.stdin_read, pipes.stdin_write, pipes.stdout_read, pipes.stdout_write,
                 pipes.stderr_read, pipes.stderr_write}) {
    if (fd > 2) ::close(fd);
  }
  // The status pipe moves to a known number, so that one range closes the rest.
  if (status_fd != status_descriptor) {
    if (::dup3(status_fd, status_descriptor, O_CLOEXEC) < 0) ::_Exit(exit_launch_failed);
    ::close(status_fd);
    status_fd = status_descriptor;
  }
  if (::syscall(close_range_syscall, 4L, 4294967295L, 0L) != 0 && plan.descriptor_limit > 4) {
    for (int fd = 4; fd < plan.descriptor_limit; ++fd) ::close(fd);
  }

  // As a shell's search reports it: a program found but not executable says
  // so, even when a later candidate is missing.
  int error = ENOENT;
  bool denied = false;
  for (const std::string& candidate : plan.candidates) {
    ::execve(candidate.c_str(), plan.exec_argv.data(), environment);
    error = errno;
    if (error == ENOEXEC && policy.run_scripts_with_shell) {
      // A script without an interpreter line: run it as the shell would.
      plan.shell_argv[1] = const_cast<char*>(candidate.c_str());
      ::execve("/bin/sh", plan.shell_argv.data(), environment);
      error = errno;
      break;
    }
    if (error == EACCES) denied = true;
    if (error != ENOENT && error != EACCES && error != ENOTDIR) break;
  }
  if (denied && (error == ENOENT || error == ENOTDIR)) error = EACCES;
  fail_child(status_fd, LaunchFailure::Exec, error, exit_launch_failed);
}

// What the status pipe said: nothing once the child became the program.
// Blocks only until the child's exec, which closes the pipe.
std::optional<LaunchFailure> read_launch_failure(int status_read) noexcept {
  LaunchFailure failure;
  auto* bytes = reinterpret_cast<char*>(&failure);
  std::size_t got = 0;
  while (got < sizeof failure) {
    const ssize_t n = ::read(status_read, bytes + got, sizeof failure - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < sizeof failure) return std::nullopt;
  return failure;
}

[[noreturn]] void throw_launch_failure(const LaunchFailure& failure,
                                       const StdioClientConfig& config) {
  std::string what =
      "MCP stdio cannot start '" + escaped_for_message(config.argv.front(), 256) + "'";
  if (failure.step == LaunchFailure::WorkingDirectory) {
    what += " in '" + escaped_for_message(config.cwd.native(), 256) + "'";
  } else if (failure.step == LaunchFailure::Setup) {
    what += ": the child's setup failed";
  }
  throw std::system_error(failure.error, std::generic_category(), what);
}

void kill_and_reap(int pid) noexcept {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

// A thread cannot join itself: when the last owner lets go on the worker
// thread, a short-lived thread of its own destroys the session, and its
// shutdown joins the worker once the current handler has returned.
struct StdioTransport::Deleter {
  void operator()(StdioTransport* session) const noexcept {
    if (session->worker_.on_caller_executor()) {
      // Freed once nothing of it is left on the caller's executor, where it is shut down.
      session->shutdown();
      session->worker_.release_when_idle([session] { delete session; });
      return;
    }
    if (session->worker_.on_worker_thread()) {
      try {
        std::thread([session] { delete session; }).detach();
        return;
      } catch (...) {
        // No thread to hand over to: close what can be closed from here and
        // leave the object alive rather than destroy a running loop.
        session->shutdown();
        return;
      }
    }
    delete session;
  }
};

StdioTransport::StdioTransport(int pid, int stdin_fd, int stdout_fd, int stderr_fd,
                               const StdioClientConfig& config)
    : pid_(pid),
      stdin_fd_(stdin_fd),
      stdout_fd_(stdout_fd),
      stderr_fd_(stderr_fd),
      worker_(&client_shut_down_exception, config.executor),
      policy_(config.policy),
      max_stderr_bytes_(config.max_stderr_bytes),
      max_frame_bytes_(config.max_frame_bytes),
      request_timeout_(config.request_timeout) {}

std::shared_ptr<StdioTransport> StdioTransport::spawn(const std::vector<std::string>& argv) {
  StdioClientConfig config;
  config.argv = argv;
  config.policy = StdioSessionPolicy::plain();
  return spawn_impl(std::move(config));
}

std::shared_ptr<StdioTransport> StdioTransport::spawn(StdioClientConfig config) {
  return spawn_impl(std::move(config));
}

std::shared_ptr<StdioTransport> StdioTransport::spawn_impl(StdioClientConfig config) {
  validate(config);
  LaunchPlan plan = prepare_launch(config);
  const time_point startup_deadline = deadline_after(config.startup_timeout);

  PipeSet pipes;
  make_pipe(pipes.stdin_read, pipes.stdin_write, pipes);
  make_pipe(pipes.stdout_read, pipes.stdout_write, pipes);
  if (config.policy.capture_stderr) make_pipe(pipes.stderr_read, pipes.stderr_write, pipes);
  // Close-on-exec at both ends: another thread's child never holds it, and
  // this child's exec closes it.
  int status[2];
  if (::pipe2(status, O_CLOEXEC) != 0) {
    const int error = errno;
    pipes.close_all();
    throw std::system_error(error, std::generic_category(), "pipe2()");
  }

  char** environment = plan.replace_environment ? plan.environment_block.data() : environ;
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int error = errno;
    pipes.close_all();
    ::close(status[0]);
    ::close(status[1]);
    throw std::system_error(error, std::generic_category(), "fork()");
  }
  if (pid == 0) {
    ::close(status[0]);
    run_child(plan, pipes, status[1], environment, config.policy);
  }

  ::setpgid(pid, pid);  // the child's own call may not have run yet
  for (int* fd : {&pipes.stdin_read, &pipes.stdout_write, &pipes.stderr_write}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  ::close(status[1]);
  const std::optional<LaunchFailure> failure = read_launch_failure(status[0]);
  ::close(status[0]);
  if (failure) {
    pipes.close_all();
    kill_and_reap(pid);
    throw_launch_failure(*failure, config);
  }

  StdioTransport* raw = nullptr;
  try {
    raw = new StdioTransport(pid, pipes.stdin_write, pipes.stdout_read, pipes.stderr_read, config);
  } catch (...) {
    pipes.close_all();
    kill_and_reap(pid);
    throw;
  }
  // From here on the session owns the child and the descriptors; releasing it
  // terminates and reaps the child.
  std::shared_ptr<StdioTransport> session(raw, Deleter{});
  session->open_streams();
  session->startup_deadline_ = startup_deadline;
  if (config.policy.capture_stderr) session->start_stderr();
  return session;
}

}  // namespace orvane::mcp::detail
