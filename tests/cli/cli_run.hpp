// The fixture of the orvane-mcp program tests: runs the built program as a child in a private
// folder and checks its exit status and both streams; the hostile text and the check that
// output is safe on a terminal.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace orvane::test::cli_run {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline const std::string kCli = ORVANE_CLI;
inline const std::string kOps = ORVANE_OPS_TEST_SERVER;
inline const std::string kExample = ORVANE_EXAMPLE_SERVER;
inline const std::string kHostile = ORVANE_HOSTILE_SERVER;
inline const std::string kQuirky = ORVANE_QUIRKY_SERVER;
inline const std::string kCompletion = ORVANE_COMPLETION;

struct Outcome {
  int status = -1;  // exit status; -1 when the program did not exit normally
  std::string out;
  std::string err;
  std::chrono::milliseconds took{0};
};

inline std::string read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/orvane-cli-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path path(const std::string& name) const { return dir_ / name; }

  // Runs the program with `input` on standard input; a run that has not
  // ended after 20 s is killed and fails the test.
  Outcome run(const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> words{kCli};
    words.insert(words.end(), args.begin(), args.end());
    return run_words(std::move(words), input);
  }

  // The same, with the address space limited to `kilobytes` (not under
  // the sanitizers, which reserve far more address space than that).
  Outcome run_limited(const std::vector<std::string>& args, long kilobytes) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    (void)kilobytes;
    return run(args);
#else
    std::vector<std::string> words{
        "/bin/sh", "-c", "ulimit -v " + std::to_string(kilobytes) + "; exec \"$0\" \"$@\"", kCli};
    words.insert(words.end(), args.begin(), args.end());
    return run_words(std::move(words), "");
#endif
  }

  // With `environment` entries ("NAME=value") added to the test's own
  // environment, less any proxy and trust variables it has.
  // `while_running`, if set, is called with the program's pid once it runs.
  Outcome run_words(std::vector<std::string> words, const std::string& input,
                    std::vector<std::string> environment = {},
                    const std::function<void(pid_t)>& while_running = {}) {
    std::ofstream(path("stdin"), std::ios::binary) << input;
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      const std::string_view name = text.substr(0, text.find('='));
      if (name == "SSL_CERT_FILE" || name == "SSL_CERT_DIR" || name.ends_with("_proxy") ||
          name.ends_with("_PROXY")) {
        continue;
      }
      envp.push_back(*entry);
    }
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, path("stdin").c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, path("stdout").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, path("stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const auto started = std::chrono::steady_clock::now();
    const int spawned =
        ::posix_spawn(&pid, words.front().c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    Outcome result;
    if (spawned != 0) {
      ADD_FAILURE() << "posix_spawn: " << spawned;
      return result;
    }
    if (while_running) while_running(pid);
    int wait_status = 0;
    while (::waitpid(pid, &wait_status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() - started > 20s) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &wait_status, 0);
        ADD_FAILURE() << "orvane-mcp did not end within 20 s";
        break;
      }
      std::this_thread::sleep_for(2ms);
    }
    result.took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    if (WIFEXITED(wait_status)) result.status = WEXITSTATUS(wait_status);
    result.out = read_file(path("stdout"));
    result.err = read_file(path("stderr"));
    return result;
  }

  fs::path dir_;
};

struct Case {
  const char* what;
  std::vector<std::string> args;
  std::string input;
  int status;
  std::string out;  // standard output must contain this
  std::string err;  // standard error must contain this
  bool exact_out = false;
};

// Also checks the other stream stays quiet where that matters: no result on
// standard output after a failure, no error text after a success.
inline void check(const Case& c, const Outcome& run) {
  SCOPED_TRACE(c.what);
  EXPECT_EQ(run.status, c.status) << "stdout: " << run.out << "\nstderr: " << run.err;
  if (c.exact_out) {
    EXPECT_EQ(run.out, c.out);
  } else {
    EXPECT_NE(run.out.find(c.out), std::string::npos) << run.out;
  }
  EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
  if (c.status == 0) {
    EXPECT_EQ(run.err, "");
  }
  if (c.status >= 2) {
    EXPECT_EQ(run.out, "");
  }
}

// The hostile server's text (tests/cli/hostile_server.cpp) as each output
// style must show it.
inline const std::string kHostileText =
    "\x1b]0;owned\x07\x1b[2J\rback \xc2\x9b"
    "31m \xe2\x80\xaeright";
inline const std::string kHostileShown = R"(\x1b]0;owned\x07\x1b[2J\x0dback \u009b31m \u202eright)";
inline const std::string kHostileInJson =
    R"(\u001b]0;owned\u0007\u001b[2J\rback \u009b31m \u202eright)";

// Output a terminal shows as it is: valid UTF-8 without controls other than
// newline and tab, C1 controls or bidirectional formatting characters.
// Returns the offset of the first offending byte, or npos.
inline std::size_t first_unsafe_byte(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\n' || byte == '\t' || (byte >= 0x20 && byte < 0x7F)) continue;
    if (byte < 0x20 || byte == 0x7F || byte < 0xC2 || byte > 0xF4) return i;
    const std::size_t length = byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
    if (i + length > text.size()) return i;
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return i;
    }
    const std::string_view character = text.substr(i, length);
    for (const std::string_view bad : {"\xc2\x80", "\xc2\x9b", "\xc2\x9f", "\xe2\x80\xae",
                                       "\xe2\x80\xab", "\xe2\x81\xa6", "\xd8\x9c"}) {
      if (character == bad) return i;
    }
    if (length == 2 && byte == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return i;
    i += length - 1;
  }
  return std::string_view::npos;
}

inline void expect_terminal_safe(const std::string& text, const char* stream) {
  const std::size_t at = first_unsafe_byte(text);
  EXPECT_EQ(at, std::string_view::npos)
      << stream << " shows raw control bytes at " << at << ": "
      << nlohmann::json(text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

}  // namespace orvane::test::cli_run
