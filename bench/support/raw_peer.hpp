#pragma once

// The raw baseline of the stdio benchmarks: a child on two pipes, written and read with bare
// system calls, no client in between.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

extern char** environ;

namespace orvane::bench {

// The peer started by hand on a pipe pair.
struct RawPeer {
  pid_t pid = -1;
  int to_child = -1;
  int from_child = -1;
  std::string buffer;

  explicit RawPeer(const char* program) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&actions, fd);
    char* argv[] = {const_cast<char*>(program), nullptr};
    if (::posix_spawn(&pid, program, &actions, nullptr, argv, environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_child = in[1];
    from_child = out[0];
  }

  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;
  ~RawPeer() {
    ::close(to_child);
    ::close(from_child);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }

  void write_line(const std::string& line) {
    std::size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = ::write(to_child, line.data() + done, line.size() - done);
      if (n <= 0) std::abort();
      done += static_cast<std::size_t>(n);
    }
  }

  std::string read_line() {
    std::size_t end;
    while ((end = buffer.find('\n')) == std::string::npos) {
      char chunk[65536];
      const ssize_t n = ::read(from_child, chunk, sizeof chunk);
      if (n <= 0) std::abort();
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    std::string line = buffer.substr(0, end);
    buffer.erase(0, end + 1);
    return line;
  }
};

}  // namespace orvane::bench
