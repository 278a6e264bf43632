// Child launch: configuration checks, program search, environment, working
// directory, descriptors and exit statuses, observed on real children.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "tests/mcp/stdio/stdio_test_support.hpp"

namespace orvane::test {
namespace {

namespace fs = std::filesystem;

// Launches real child processes through StdioTransport and judges each launch by what the child
// answers, how it exits and what it leaves on captured standard error. Sessions start either from
// a bare argument vector or from a StdioClientConfig, and several tests compare the two. A bad
// configuration throws std::invalid_argument from spawn, while a missing program or directory
// still yields a session and shows up as the child's exit status. ScratchDir and answering_script
// supply throwaway shell programs whose reply tells which file ran and with what arguments or
// environment.
constexpr const char* exec_failed_text = "MCP stdio exec failed\n";

// A scratch directory removed with the test.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "stdio-launch-XXXXXX").string();
    // mkdtemp overwrites the trailing X characters in place, so it needs the string's writable
    // buffer, and pattern holds the real directory name afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~ScratchDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

  // Writes a script answering one request with `result` (a shell word).
  fs::path script(const fs::path& relative, const std::string& body, bool executable = true) const {
    const fs::path file = path_ / relative;
    fs::create_directories(file.parent_path());
    // The temporary stream is closed at the end of this statement, so the script is complete and
    // no longer open for writing when a child executes it.
    std::ofstream(file) << body;
    // Mode 0644 has no execute bit for anyone, so executing the file fails with EACCES.
    fs::permissions(file, executable ? fs::perms(0755) : fs::perms(0644));
    return file;
  }

 private:
  fs::path path_;
};

// A script without an interpreter line that answers request 1 with `word`.
std::string answering_script(const std::string& word, bool shebang = true) {
  // The word ends up inside shell double quotes, so "a" is echoed literally while "$0 $1" is
  // expanded by the shell that runs the script. The read makes the script wait for a request line
  // before it answers. The id in the reply is fixed at 1, so callers must send request 1, and the
  // script ends after that one answer.
  return std::string(shebang ? "#!/bin/sh\n" : "") + "read line\n" +
         "echo '{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":\"'\"" + word + "\"'\"}'\n";
}

// One fault to apply to a working configuration, with the exact exception text it must produce.
struct InvalidCase {
  const char* name;
  std::function<void(StdioClientConfig&)> change;
  const char* message;
};

TEST(StdioLaunchValidation, RejectsBadConfigurationsInOrder) {
  using Mode = StdioEnvironmentMode;
  const std::vector<InvalidCase> cases = {
      {"empty argv", [](auto& c) { c.argv.clear(); }, "MCP stdio executable is empty"},
      {"empty executable, other faults too",
       [](auto& c) {
         // Three faults at once: empty program name, NUL in an argument and a zero frame limit.
         // The expected message shows that the program name is checked first. The explicit length
         // 3 keeps the bytes after the NUL, which a plain literal conversion would drop.
         c.argv = {"", std::string("a\0b", 3)};
         c.max_frame_bytes = 0;
       },
       "MCP stdio executable is empty"},
      {"NUL in argument", [](auto& c) { c.argv.push_back(std::string("x\0y", 3)); },
       "MCP stdio argv contains NUL"},
      {"NUL in cwd", [](auto& c) { c.cwd = std::string("/tmp\0x", 6); },
       "MCP stdio cwd contains NUL"},
      {"environment without replacement",
       [](auto& c) {
         c.environment = {{"A", "1"}};
       },
       "MCP stdio environment requires replacement mode"},
      {"key with '='",
       [](auto& c) {
         c.environment_mode = Mode::Replace;
         // In the child's environment this would become "A=B=1", which reads back as key A with
         // value "B=1".
         c.environment = {{"A=B", "1"}};
       },
       "MCP stdio environment contains an invalid entry"},
      {"empty key",
       [](auto& c) {
         c.environment_mode = Mode::Replace;
         c.environment = {{"", "1"}};
       },
       "MCP stdio environment contains an invalid entry"},
      {"NUL in key",
       [](auto& c) {
         c.environment_mode = Mode::Replace;
         c.environment = {{std::string("A\0", 2), "1"}};
       },
       "MCP stdio environment contains an invalid entry"},
      {"NUL in value",
       [](auto& c) {
         c.environment_mode = Mode::Replace;
         c.environment = {{"A", std::string("1\0", 2)}};
       },
       "MCP stdio environment contains an invalid entry"},
      {"duplicate key",
       [](auto& c) {
         c.environment_mode = Mode::Replace;
         // The two PATH entries are kept apart by another key, so comparing only neighbouring
         // entries would not find the repeat.
         c.environment = {{"PATH", "/a"}, {"path", "/b"}, {"PATH", "/c"}};
       },
       "MCP stdio environment contains a duplicate key"},
      {"invalid entry checked before the duplicate test",
       [](auto& c) {
         c.environment_mode = Mode::Replace;
         // The second entry is both a repeat of A and invalid because of its NUL value; the
         // invalid entry must be the one reported.
         c.environment = {{"A", "1"}, {"A", std::string("\0", 1)}};
       },
       "MCP stdio environment contains an invalid entry"},
      {"any non-zero mode replaces",
       [](auto& c) {
         // If 7 were treated as inheriting, the message would be the one about replacement mode;
         // the duplicate-key message shows that the entries were examined as a replacement.
         c.environment_mode = static_cast<Mode>(7);
         c.environment = {{"A", "1"}, {"A", "2"}};
       },
       "MCP stdio environment contains a duplicate key"},
      {"zero frame limit", [](auto& c) { c.max_frame_bytes = 0; },
       "MCP stdio bounds must be positive"},
      {"zero startup timeout", [](auto& c) { c.startup_timeout = std::chrono::milliseconds(0); },
       "MCP stdio bounds must be positive"},
      {"negative request timeout",
       [](auto& c) { c.request_timeout = std::chrono::milliseconds(-1); },
       "MCP stdio bounds must be positive"},
  };
  // Counted before the first spawn, so the comparison at the end covers all the rejected launches
  // together.
  const std::size_t fds_before = fd_count();
  for (const auto& c : cases) {
    // Each case starts from a fresh configuration, so faults do not add up from one case to the
    // next.
    StdioClientConfig config = server_config();
    c.change(config);
    try {
      StdioTransport::spawn(config);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message) << c.name;
    }
  }
  EXPECT_THROW(StdioTransport::spawn(std::vector<std::string>{}), std::invalid_argument);
  EXPECT_EQ(fd_count(), fds_before) << "a rejected configuration created descriptors";
}

TEST(StdioLaunch, DefaultsAndZeroStderrLimitAreAccepted) {
  const StdioClientConfig defaults;
  EXPECT_EQ(defaults.max_frame_bytes, 16u * 1024 * 1024);
  EXPECT_EQ(defaults.max_stderr_bytes, 65536u);
  EXPECT_EQ(defaults.startup_timeout.count(), 10000);
  EXPECT_EQ(defaults.request_timeout.count(), 30000);
  EXPECT_EQ(defaults.environment_mode, StdioEnvironmentMode::Inherit);

  StdioClientConfig config = server_config();
  // Unlike the frame limit and the timeouts, zero is a valid value here: the session works as long
  // as the child writes nothing to standard error.
  config.max_stderr_bytes = 0;
  auto session = StdioTransport::spawn(config);
  EXPECT_EQ(call(*session, request(1, "echo", {{"ok", true}}))["result"], json({{"ok", true}}));
}

TEST(StdioLaunch, ChildGetsArgvAndLeadsItsOwnProcessGroup) {
  // The argument with a space and the empty one would be split or lost if the command line passed
  // through a shell.
  auto session = StdioTransport::spawn(server_argv({"one", "two words", ""}));
  const json argv = call(*session, request(1, "argv"))["result"];
  EXPECT_EQ(argv, json({test_server, "one", "two words", ""}));
  const json ids = call(*session, request(2, "ids"))["result"];
  EXPECT_EQ(ids["pid"], session->process_id());
  // A process whose group id equals its own pid leads that group, which lets a signal to the group
  // reach the child's own children as well.
  EXPECT_EQ(ids["pgid"], ids["pid"]);
}

TEST(StdioLaunch, HostDescriptorsAreNotInherited) {
  // Descriptor 7 open in the host without close-on-exec, like the pipes.
  const int extra = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(extra, 0);
  // If open already returned 7, there is nothing to duplicate, and closing extra would close the
  // very descriptor the test needs.
  const bool moved = extra != 7;
  if (moved) {
    // A descriptor made by dup2 has close-on-exec cleared, so 7 would reach the child unless the
    // launch itself prevents it.
    ASSERT_EQ(::dup2(extra, 7), 7);
    ::close(extra);
  }
  for (bool configured : {false, true}) {
    auto session =
        configured ? StdioTransport::spawn(server_config()) : StdioTransport::spawn(server_argv());
    EXPECT_EQ(call(*session, request(1, "fds"))["result"], json({0, 1, 2}))
        << "configured=" << configured;
  }
  ::close(7);
}

TEST(StdioLaunch, EnvironmentIsInheritedOrReplaced) {
  ::setenv("ORVANE_STDIO_MARKER", "inherited", 1);
  {
    auto session = StdioTransport::spawn(server_argv());
    const json env = call(*session, request(1, "env"))["result"];
    EXPECT_THAT(env, testing::Contains("ORVANE_STDIO_MARKER=inherited"));
  }
  {
    StdioClientConfig config = server_config();
    config.environment_mode = StdioEnvironmentMode::Replace;
    config.environment = {{"B", "2"}, {"A", "x=y"}, {"EMPTY", ""}};
    auto session = StdioTransport::spawn(config);
    // Comparing the whole list shows three things: the order given is kept, an empty value and a
    // value containing '=' survive, and the host's marker is absent.
    EXPECT_EQ(call(*session, request(1, "env"))["result"], json({"B=2", "A=x=y", "EMPTY="}));
  }
  ::unsetenv("ORVANE_STDIO_MARKER");
}

TEST(StdioLaunch, BareNameWithEmptyReplacedEnvironmentSearchesBinThenUsrBin) {
  ::setenv("ORVANE_STDIO_MARKER", "inherited", 1);
  StdioClientConfig config;
  // Replacement with no entries leaves the child without a PATH, so "sh" has to be found by a
  // default search.
  config.environment_mode = StdioEnvironmentMode::Replace;
  // The shell prints "unset" only if the marker set in the host did not reach it.
  config.argv = {"sh", "-c", answering_script("${ORVANE_STDIO_MARKER:-unset}", false)};
  auto session = StdioTransport::spawn(config);
  EXPECT_EQ(call(*session, request(1, "x"))["result"], "unset");
  ::unsetenv("ORVANE_STDIO_MARKER");
}

TEST(StdioLaunch, SearchPathElementsAreTriedInOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> present;  // scripts that exist, relative to the scratch dir
    std::vector<std::string> not_executable;
    const char* expected;  // which one answers
  };
  // Search path "a::b" (empty middle element = the child's cwd "c"), then a
  // regular file used as a directory (ENOTDIR).
  const std::vector<Case> cases = {
      {"first element", {"a/prog", "c/prog", "b/prog"}, {}, "a"},
      {"empty element is the working directory", {"c/prog", "b/prog"}, {}, "c"},
      {"last element", {"b/prog"}, {}, "b"},
      {"EACCES moves on", {"a/prog", "b/prog"}, {"a/prog"}, "b"},
      {"ENOTDIR moves on", {"f/prog"}, {}, "f"},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    // The directory must exist in every case, even without a script in it, because the child
    // enters it before the program runs.
    fs::create_directories(dir.path() / "c");
    std::ofstream(dir.path() / "file") << "not a directory";
    for (const std::string& rel : c.present) {
      const bool executable = std::find(c.not_executable.begin(), c.not_executable.end(), rel) ==
                              c.not_executable.end();
      // The first letter of the relative path becomes the answer: "b/prog" replies "b", which
      // names the directory that won the search.
      dir.script(rel, answering_script(rel.substr(0, 1)), executable);
    }
    StdioClientConfig config;
    config.argv = {"prog"};
    config.cwd = dir.path() / "c";
    config.environment_mode = StdioEnvironmentMode::Replace;
    const std::string root = dir.path().string();
    // With only f/prog present, the search passes a, the working directory c and b without finding
    // prog, gets ENOTDIR for file/prog, and ends at f.
    config.environment = {{"PATH", root + "/a::" + root + "/b:" + root + "/file:" + root + "/f"}};
    auto session = StdioTransport::spawn(config);
    EXPECT_EQ(call(*session, request(1, "x"))["result"], c.expected) << c.name;
  }
}

TEST(StdioLaunch, ScriptWithoutInterpreterLineRunsThroughShellOnlyInPlainLaunch) {
  ScratchDir dir;
  // "$0" is the resolved path, "$1" the second element of argv.
  const fs::path script = dir.script("noshebang", answering_script("$0 $1", false));
  {
    // The file is executable but has no interpreter line, so the kernel refuses it with ENOEXEC;
    // the plain launch then hands it to a shell.
    auto session = StdioTransport::spawn(std::vector<std::string>{script.string(), "arg"});
    EXPECT_EQ(call(*session, request(1, "x"))["result"], script.string() + " arg");
  }
  {
    StdioClientConfig config;
    config.argv = {script.string(), "arg"};
    auto session = StdioTransport::spawn(config);
    // The pid is read while the session is open, since process_id gives -1 once a session has
    // closed.
    const int pid = session->process_id();
    EXPECT_EQ(exit_status(pid), 127);
    // Captured output can arrive after the exit status is known, so the text is polled for rather
    // than compared once.
    EXPECT_TRUE(eventually([&] { return session->captured_stderr() == exec_failed_text; }));
  }
}

TEST(StdioLaunch, MissingProgramExitsWith127AndReportsOnCapturedStderr) {
  // The reader's end of file and the first write race; whichever wins, the
  // request names the child's going, never the session closed behind it.
  for (int i = 0; i < 30; ++i) {
    StdioClientConfig config;
    config.argv = {"/nonexistent/orvane-stdio-program"};
    auto session = StdioTransport::spawn(config);
    EXPECT_EQ(exit_status(session->process_id()), 127);
    ASSERT_TRUE(eventually([&] { return session->captured_stderr() == exec_failed_text; }))
        << session->captured_stderr();
    const auto error = transport_error([&] { call(*session, request(1, "echo")); });
    EXPECT_EQ(error.failure(), MCPFailure::Io) << error.what();
    EXPECT_THAT(error.what(), testing::AnyOf(testing::StrEq("MCP stdio read failed: End of file"),
                                             testing::StrEq("MCP stdio transport: Broken pipe")));
    EXPECT_EQ(session->process_id(), -1);
    // The first failed request closed the session, so the next one reports Closed instead of
    // another I/O error.
    EXPECT_EQ(transport_error([&] { call(*session, request(2, "echo")); }).failure(),
              MCPFailure::Closed);
  }
}

TEST(StdioLaunch, MissingWorkingDirectoryExitsWith126AndSaysWhy) {
  StdioClientConfig config = server_config();
  config.cwd = "/nonexistent/orvane-stdio-cwd";
  auto session = StdioTransport::spawn(config);
  // Status 126 separates a failure to enter the directory from a failure to execute the program,
  // which gives 127.
  EXPECT_EQ(exit_status(session->process_id()), 126);
  EXPECT_TRUE(eventually([&] {
    return session->captured_stderr() ==
           "MCP stdio cannot enter the working directory: No such file or directory\n";
  })) << session->captured_stderr();
  session->shutdown();

  config.cwd = fs::temp_directory_path();
  auto in_tmp = StdioTransport::spawn(config);
  // The temporary directory may be named through a symbolic link, so the child's answer is
  // compared with the resolved path.
  EXPECT_EQ(call(*in_tmp, request(1, "cwd"))["result"],
            fs::canonical(fs::temp_directory_path()).string());
}

}  // namespace
}  // namespace orvane::test
