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
#include <thread>

#include "tests/mcp/stdio/stdio_test_support.hpp"

namespace orvane::test {
namespace {

namespace fs = std::filesystem;

// A scratch directory removed with the test.
class ScratchDir {
 public:
  // mkdtemp() writes the chosen name over the six X's in place, so it needs a writable string, and
  // `path_` takes the result afterwards. If it fails, the constructor throws and the destructor
  // does not run, so there is no directory to remove.
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "stdio-launch-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  // The error_code overload reports a failed removal through `ignored` instead of throwing a
  // filesystem error out of a destructor. Scripts and subdirectories made by a test go with the
  // directory.
  ~ScratchDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

  // Writes a script answering one request with `result` (a shell word).
  fs::path script(const fs::path& relative, const std::string& body, bool executable = true) const {
    const fs::path file = path_ / relative;
    // `relative` may name a subdirectory, as in "bin/only-here"; directories that already exist
    // are not an error here.
    fs::create_directories(file.parent_path());
    // The temporary stream is closed at the end of this statement. That matters because Linux
    // refuses to execute a file still open for writing.
    std::ofstream(file) << body;
    // The mode is set outright, so the umask has no say in whether the file can be executed.
    fs::permissions(file, executable ? fs::perms(0755) : fs::perms(0644));
    return file;
  }

 private:
  fs::path path_;
};

// A script without an interpreter line that answers request 1 with `word`.
std::string answering_script(const std::string& word, bool shebang = true) {
  // The single quotes close before `word`, which lands inside double quotes, so the shell expands
  // it as one piece: "$0 $1" becomes the path and the argument. With "found" the line printed is
  // {"jsonrpc":"2.0","id":1,"result":"found"}. The id is fixed, so callers must send request 1,
  // and `word` is not escaped for JSON. `read line` holds the answer back until a request line
  // arrives, and the script ends after that one answer.
  return std::string(shebang ? "#!/bin/sh\n" : "") + "read line\n" +
         "echo '{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":\"'\"" + word + "\"'\"}'\n";
}

// One row of the rejection table: `change` spoils a configuration fresh from server_config(), and
// `message` is the complete text the exception must carry. `name` only labels a failure.
struct InvalidCase {
  const char* name;
  std::function<void(StdioClientConfig&)> change;
  const char* message;
};

// The table pins which check wins as well as what is rejected. Rows holding more than one bad
// value expect the message of the earlier check, so reordering the checks in the launch code
// breaks them.
TEST(StdioLaunchValidation, RejectsBadConfigurationsInOrder) {
  using Mode = StdioEnvironmentMode;
  const std::vector<InvalidCase> cases = {
      {"empty argv", [](auto& c) { c.argv.clear(); }, "MCP stdio executable is empty"},
      {"empty executable, other faults too",
       [](auto& c) {
         // The explicit length keeps the NUL inside the string; built from the bare literal it
         // would stop at "a". This row has three bad values (empty executable, NUL in an argument,
         // zero frame limit), and the empty executable must be the one reported.
         c.argv = {"", std::string("a\0b", 3)};
         c.max_frame_bytes = 0;
       },
       "MCP stdio executable is empty"},
      {"NUL in argument", [](auto& c) { c.argv.push_back(std::string("x\0y", 3)); },
       "MCP stdio argv contains NUL"},
      {"NUL in cwd", [](auto& c) { c.cwd = std::string("/tmp\0x", 6); },
       "MCP stdio cwd contains NUL"},
      {"environment entries while inheriting",
       [](auto& c) {
         c.environment = {{"A", "1"}};
       },
       "MCP stdio environment entries need Replace or Extend mode"},
      {"duplicate key when extending",
       [](auto& c) {
         c.environment_mode = Mode::Extend;
         c.environment = {{"A", "1"}, {"A", "2"}};
       },
       "MCP stdio environment contains a duplicate key"},
      {"invalid entry when extending",
       [](auto& c) {
         c.environment_mode = Mode::Extend;
         c.environment = {{"A=B", "1"}};
       },
       "MCP stdio environment contains an invalid entry"},
      {"key with '='",
       [](auto& c) {
         c.environment_mode = Mode::Replace;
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
         // entries for equality would miss the repeat.
         c.environment = {{"PATH", "/a"}, {"path", "/b"}, {"PATH", "/c"}};
       },
       "MCP stdio environment contains a duplicate key"},
      {"invalid entry checked before the duplicate test",
       [](auto& c) {
         c.environment_mode = Mode::Replace;
         // The second entry repeats the key and also has a NUL for its value. The expected message
         // is the one for an invalid entry, so entries are validated before repeats are reported.
         c.environment = {{"A", "1"}, {"A", std::string("\0", 1)}};
       },
       "MCP stdio environment contains an invalid entry"},
      {"any other mode replaces",
       [](auto& c) {
         // A value outside the named modes. Expecting the duplicate-key message, not the one
         // asking for Replace or Extend, shows that such a value is not treated like Inherit.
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
  // Counted before the first attempt and compared after the last, so a descriptor left behind by
  // any row shows up in the total.
  const std::size_t fds_before = fd_count();
  for (const auto& c : cases) {
    // Each row starts from a new configuration, so changes do not add up from one row to the next.
    StdioClientConfig config = server_config();
    c.change(config);
    try {
      spawn_session(config);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const std::invalid_argument& e) {
      // Only std::invalid_argument is caught; an exception of another type leaves the loop and
      // fails the whole test.
      EXPECT_STREQ(e.what(), c.message) << c.name;
    }
  }
  // The plain launch, which takes just an argument vector, has to refuse an empty one too. Naming
  // the vector type selects that overload.
  EXPECT_THROW(spawn_session(std::vector<std::string>{}), std::invalid_argument);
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
  // Zero is allowed for this limit, whereas a zero `max_frame_bytes` is rejected by the validation
  // test. The session must still answer calls.
  config.max_stderr_bytes = 0;
  auto session = spawn_session(config);
  EXPECT_EQ(call(*session, request(1, "echo", {{"ok", true}}))["result"], json({{"ok", true}}));
}

TEST(StdioLaunch, ChildGetsArgvAndLeadsItsOwnProcessGroup) {
  auto session = spawn_session(server_argv({"one", "two words", ""}));
  const json argv = call(*session, request(1, "argv"))["result"];
  // "two words" arrives as one element and the trailing empty argument survives, which would not
  // hold if the arguments were joined and split again by a shell.
  EXPECT_EQ(argv, json({test_server, "one", "two words", ""}));
  const json ids = call(*session, request(2, "ids"))["result"];
  // The id the session holds must be the one the server itself reports, so no intermediate process
  // stands between them. A group id equal to the process id then makes the child the leader of its
  // group.
  EXPECT_EQ(ids["pid"], session->process_id());
  EXPECT_EQ(ids["pgid"], ids["pid"]);
}

TEST(StdioLaunch, HostDescriptorsAreNotInherited) {
  // Descriptor 7 open in the host without close-on-exec, like the pipes.
  const int extra = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(extra, 0);
  // open() may happen to return 7 itself. Then there is nothing to move, and closing `extra` would
  // close the very descriptor the test needs open.
  const bool moved = extra != 7;
  if (moved) {
    ASSERT_EQ(::dup2(extra, 7), 7);
    ::close(extra);
  }
  for (bool configured : {false, true}) {
    auto session = configured ? spawn_session(server_config()) : spawn_session(server_argv());
    // The host still has 7 open at this point, yet the child may list only its three standard
    // descriptors, in the plain launch as in the configured one.
    EXPECT_EQ(call(*session, request(1, "fds"))["result"], json({0, 1, 2}))
        << "configured=" << configured;
  }
  ::close(7);
}

TEST(StdioLaunch, EnvironmentIsInheritedOrReplaced) {
  ::setenv("ORVANE_STDIO_MARKER", "inherited", 1);
  {
    auto session = spawn_session(server_argv());
    const json env = call(*session, request(1, "env"))["result"];
    EXPECT_THAT(env, testing::Contains("ORVANE_STDIO_MARKER=inherited"));
  }
  {
    StdioClientConfig config = server_config();
    config.environment_mode = StdioEnvironmentMode::Replace;
    config.environment = {{"B", "2"}, {"A", "x=y"}, {"EMPTY", ""}};
    auto session = spawn_session(config);
    // Comparing the whole list checks several things at once: the entries keep their given order,
    // a value may contain '=', an empty value is still passed on, and nothing from the host is
    // added.
    EXPECT_EQ(call(*session, request(1, "env"))["result"], json({"B=2", "A=x=y", "EMPTY="}));
  }
  {
    // The host's environment, with the entries added or put in place of the host's own.
    ::setenv("ORVANE_STDIO_KEPT", "kept", 1);
    StdioClientConfig config = server_config();
    config.environment_mode = StdioEnvironmentMode::Extend;
    config.environment = {{"ORVANE_STDIO_MARKER", "extended"}, {"ORVANE_STDIO_ADDED", "a=b"}};
    auto session = spawn_session(config);
    const json env = call(*session, request(1, "env"))["result"];
    EXPECT_THAT(env, testing::Contains("ORVANE_STDIO_KEPT=kept"));
    EXPECT_THAT(env, testing::Contains("ORVANE_STDIO_ADDED=a=b"));
    EXPECT_THAT(env, testing::Contains("ORVANE_STDIO_MARKER=extended"));
    // An extended key must take the place of the host's entry. If both were passed, the child's
    // own lookup would decide which value counts.
    EXPECT_THAT(env, testing::Not(testing::Contains("ORVANE_STDIO_MARKER=inherited")));
    ::unsetenv("ORVANE_STDIO_KEPT");
  }
  ::unsetenv("ORVANE_STDIO_MARKER");
}

TEST(StdioLaunch, ExtendedPathIsTheSearchPath) {
  ScratchDir dir;
  dir.script("bin/only-here", answering_script("found"));
  StdioClientConfig config;
  config.argv = {"only-here"};
  config.environment_mode = StdioEnvironmentMode::Extend;
  // This PATH replaces the host's in the child, and the program exists only in the scratch
  // directory, so the launch succeeds only if the search uses the configured value. The script
  // needs no other directory: its interpreter is an absolute path, and `read` and `echo` are shell
  // builtins.
  config.environment = {{"PATH", (dir.path() / "bin").string()}};
  auto session = spawn_session(config);
  EXPECT_EQ(call(*session, request(1, "x"))["result"], "found");
}

TEST(StdioLaunch, BareNameWithEmptyReplacedEnvironmentSearchesBinThenUsrBin) {
  ::setenv("ORVANE_STDIO_MARKER", "inherited", 1);
  StdioClientConfig config;
  config.environment_mode = StdioEnvironmentMode::Replace;
  // With Replace and no entries the child has no PATH, yet "sh" must still be found. The host sets
  // the marker variable, so the answer "unset" proves that it did not reach the child.
  config.argv = {"sh", "-c", answering_script("${ORVANE_STDIO_MARKER:-unset}", false)};
  auto session = spawn_session(config);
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
    // This directory is the working directory in every case, including those that put no script in
    // it, so it has to exist before the launch.
    fs::create_directories(dir.path() / "c");
    std::ofstream(dir.path() / "file") << "not a directory";
    for (const std::string& rel : c.present) {
      const bool executable = std::find(c.not_executable.begin(), c.not_executable.end(), rel) ==
                              c.not_executable.end();
      // The script answers with the first letter of its own path, so "b/prog" answers "b" and the
      // result tells which search element was used.
      dir.script(rel, answering_script(rel.substr(0, 1)), executable);
    }
    StdioClientConfig config;
    config.argv = {"prog"};
    config.cwd = dir.path() / "c";
    config.environment_mode = StdioEnvironmentMode::Replace;
    const std::string root = dir.path().string();
    // The order searched is a, the working directory c, b, file, f. In "EACCES moves on", a/prog
    // exists with mode 0644 and is refused, c holds nothing, and b/prog answers "b". In "ENOTDIR
    // moves on", the first three hold nothing, file/prog fails because `file` is not a directory,
    // and f/prog answers "f".
    config.environment = {{"PATH", root + "/a::" + root + "/b:" + root + "/file:" + root + "/f"}};
    auto session = spawn_session(config);
    EXPECT_EQ(call(*session, request(1, "x"))["result"], c.expected) << c.name;
  }
}

TEST(StdioLaunch, ScriptWithoutInterpreterLineRunsThroughShellOnlyInPlainLaunch) {
  ScratchDir dir;
  // "$0" is the resolved path, "$1" the second element of argv.
  const fs::path script = dir.script("noshebang", answering_script("$0 $1", false));
  auto session = spawn_session(std::vector<std::string>{script.string(), "arg"});
  EXPECT_EQ(call(*session, request(1, "x"))["result"], script.string() + " arg");
  // The configured launch runs no shell: it cannot start the script.
  StdioClientConfig config;
  config.argv = {script.string(), "arg"};
  try {
    spawn_session(config);
    ADD_FAILURE() << "started";
  } catch (const std::system_error& e) {
    // The kernel does not recognise a text file without an interpreter line as a program and
    // reports ENOEXEC. The configured launch must pass that on.
    EXPECT_EQ(e.code().value(), ENOEXEC);
  }
}

// Each field of the session policy switches its own behaviour, whatever the
// others say: every field is flipped alone, from the configured launch's
// default and from the plain launch's policy.
TEST(StdioLaunch, EachPolicyFieldSwitchesItsBehaviourAlone) {
  using namespace std::chrono_literals;
  using mcp::StdioSessionPolicy;
  using Field = bool StdioSessionPolicy::*;
  // Pointers to members let one loop flip any field. A field added to the policy is covered only
  // once it is listed here.
  const std::vector<std::pair<const char*, Field>> fields = {
      {"capture_stderr", &StdioSessionPolicy::capture_stderr},
      {"bound_startup", &StdioSessionPolicy::bound_startup},
      {"failure_ends_session", &StdioSessionPolicy::failure_ends_session},
      {"run_scripts_with_shell", &StdioSessionPolicy::run_scripts_with_shell},
  };
  // The two base policies come first; the loop below adds four flipped variants of each, which
  // makes ten policies to run.
  std::vector<std::pair<std::string, StdioSessionPolicy>> policies = {
      {"default", StdioSessionPolicy{}}, {"plain", StdioSessionPolicy::plain()}};
  // The braces copy the two base entries. Iterating over the elements themselves would not do,
  // because emplace_back() in the body can reallocate `policies` and leave references into it
  // dangling.
  for (const auto& base : {policies[0], policies[1]}) {
    for (const auto& [name, field] : fields) {
      StdioSessionPolicy flipped = base.second;
      flipped.*field = !(flipped.*field);
      policies.emplace_back(base.first + " with " + name + " flipped", flipped);
    }
  }
  ScratchDir dir;
  const fs::path script = dir.script("noshebang", answering_script("ran", false));
  for (const auto& [name, policy] : policies) {
    const auto with_policy = [&policy](std::vector<std::string> options) {
      StdioClientConfig config = server_config(std::move(options));
      config.policy = policy;
      return config;
    };
    {
      auto session = spawn_session(with_policy({"--say=policy-probe"}));
      call(*session, request(1, "echo"));
      if (policy.capture_stderr) {
        // Standard error travels apart from the answer, so the text may arrive after the call has
        // returned; hence the polling.
        EXPECT_TRUE(eventually([&] {
          return session->captured_stderr().find("policy-probe") != std::string::npos;
        })) << name;
      } else {
        EXPECT_EQ(session->captured_stderr(), "") << name;
      }
      // The server leaves "silent" unanswered, so the 50 ms deadline ends the call under every
      // policy. What differs is the aftermath: with `failure_ends_session` the child is gone and
      // process_id() is negative, otherwise it lives on.
      const auto error =
          transport_error([&] { call(*session, request(2, "silent"), Clock::now() + 50ms); });
      EXPECT_EQ(error.failure(), MCPFailure::Timeout) << name;
      EXPECT_EQ(session->process_id() < 0, policy.failure_ends_session) << name;
      // This is the session's own reset(), not the smart pointer's. The check after it repeats the
      // one before: a session that had ended stays ended, and a live one keeps its child.
      session->reset();
      EXPECT_EQ(session->process_id() < 0, policy.failure_ends_session) << name;
    }
    {
      StdioClientConfig config = with_policy({});
      config.startup_timeout = 100ms;
      auto session = spawn_session(config);
      // Sleeping 150 ms outlasts the 100 ms startup limit before the first call is made. With
      // `bound_startup` that call must then fail on its deadline although the server is ready, so
      // the limit is counted from the launch and not from the call.
      std::this_thread::sleep_for(150ms);
      // Answer and error are both turned into text so that one comparison covers either policy:
      // the id 1 dumps as "1", and a failure gives its message.
      const std::string outcome = [&]() -> std::string {
        try {
          return call(*session, request(1, "echo"))["id"].dump();
        } catch (const MCPTransportError& e) {
          return e.what();
        }
      }();
      EXPECT_EQ(outcome, policy.bound_startup ? "MCP RPC deadline elapsed" : "1") << name;
    }
    {
      StdioClientConfig config;
      config.argv = {script.string()};
      config.policy = policy;
      try {
        auto session = spawn_session(config);
        // Reaching this line means the script without an interpreter line did start, which is
        // right only when the policy allows the shell. The handler below checks the opposite case.
        EXPECT_TRUE(policy.run_scripts_with_shell) << name;
        EXPECT_EQ(call(*session, request(1, "x"))["result"], "ran") << name;
      } catch (const std::system_error& e) {
        EXPECT_FALSE(policy.run_scripts_with_shell) << name;
        EXPECT_EQ(e.code().value(), ENOEXEC) << name;
      }
    }
  }
}

// A program that cannot be started fails the launch itself, naming the
// program and the system's reason; no child is left behind.
TEST(StdioLaunch, ProgramThatCannotStartFailsTheLaunchWithTheReason) {
  ScratchDir dir;
  // The interpreter line is in order, so the missing execute permission is the only reason this
  // launch can fail.
  const fs::path not_executable = dir.script("plain-file", "#!/bin/sh\n", false);
  fs::create_directories(dir.path() / "a-directory");
  const std::string missing = "/nonexistent/orvane-stdio-program";
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    std::string cwd;
    std::string path;  // the child's PATH; empty: inherited
    int error;
    std::string message;
  };
  // Two rows share a search path of the scratch directory followed by a missing one. The unknown
  // name gives ENOENT, while "plain-file" is refused in the first directory and absent from the
  // second, and the earlier EACCES must be the error reported. In the last row the program exists
  // and the working directory does not, so the message names both.
  const std::vector<Case> cases = {
      {"missing path",
       {missing},
       "",
       "",
       ENOENT,
       "MCP stdio cannot start '" + missing + "': No such file or directory"},
      {"not executable",
       {not_executable.string()},
       "",
       "",
       EACCES,
       "MCP stdio cannot start '" + not_executable.string() + "': Permission denied"},
      {"a directory",
       {(dir.path() / "a-directory").string()},
       "",
       "",
       EACCES,
       "MCP stdio cannot start '" + (dir.path() / "a-directory").string() + "': Permission denied"},
      {"bare name nowhere on the search path",
       {"orvane-no-such-program"},
       "",
       dir.path().string() + ":/nonexistent",
       ENOENT,
       "MCP stdio cannot start 'orvane-no-such-program': No such file or directory"},
      {"found but not executable, missing later",
       {"plain-file"},
       "",
       dir.path().string() + ":/nonexistent",
       EACCES,
       "MCP stdio cannot start 'plain-file': Permission denied"},
      {"missing working directory",
       {test_server},
       "/nonexistent/orvane-stdio-cwd",
       "",
       ENOENT,
       std::string("MCP stdio cannot start '") + test_server +
           "' in '/nonexistent/orvane-stdio-cwd': No such file or directory"},
  };
  for (const bool configured : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (configured ? ", configured" : ", plain"));
      // The plain launch has no way to pass a working directory or a PATH, so it runs the first
      // three rows only; with the six configured ones that makes nine launches.
      if (!configured && (!c.cwd.empty() || !c.path.empty())) continue;  // argv only
      StdioClientConfig config;
      config.argv = c.argv;
      config.cwd = c.cwd;
      if (!c.path.empty()) {
        config.environment_mode = StdioEnvironmentMode::Replace;
        config.environment = {{"PATH", c.path}};
      }
      try {
        if (configured) {
          spawn_session(config);
        } else {
          spawn_session(config.argv);
        }
        ADD_FAILURE() << "started";
      } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), c.error);
        // The message is a std::string, so this compares the text and not the pointers.
        EXPECT_EQ(e.what(), c.message);
      }
      // Reaped: no child of this process is left, not even a zombie.
      siginfo_t info{};
      // With WNOHANG, waitid() returns 0 as long as the process has any child, running or ended,
      // and fails when it has none; a non-zero result is therefore the wanted one. WNOWAIT leaves
      // an ended child unreaped, so the check does not hide what it looks for. P_ALL counts
      // children from anywhere in this process, so no other session may be open here.
      EXPECT_NE(::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT), 0);
    }
  }
  // A working directory that exists is entered.
  StdioClientConfig config = server_config();
  config.cwd = fs::temp_directory_path();
  auto in_tmp = spawn_session(config);
  // The child reports its directory with symbolic links resolved, so the expected path has to be
  // made canonical as well.
  EXPECT_EQ(call(*in_tmp, request(1, "cwd"))["result"],
            fs::canonical(fs::temp_directory_path()).string());
}

// A server that exits before it answers: the call names its exit status or
// signal and, when standard error is captured, how that ended.
TEST(StdioLaunch, ServerThatExitsBeforeAnsweringIsReportedWithItsEnd) {
  struct Case {
    const char* what;
    std::vector<std::string> options;
    std::string configured_message;
    std::string plain_message;
  };
  // In the first row the captured text is reshaped for the message: the line break between the two
  // lines becomes " | ", the empty lines at the end are dropped, and the escape byte is shown as
  // the four characters \x1b. The plain launch captures no standard error, so its message stops at
  // the exit status.
  const std::vector<Case> cases = {
      {"exit status and its last words",
       {"--exit-on-request", "--exit-code=3", "--say=starting\nfatal: no config\x1b[2J\n\n"},
       "MCP stdio server exited with status 3 before answering; its standard error ends: "
       "starting | fatal: no config\\x1b[2J",
       "MCP stdio server exited with status 3 before answering"},
      {"signal",
       {"--exit-on-request", "--exit-signal=9"},
       "MCP stdio server was ended by signal 9 (Killed) before answering",
       "MCP stdio server was ended by signal 9 (Killed) before answering"},
  };
  for (const bool configured : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (configured ? ", configured" : ", plain"));
      auto session = configured ? spawn_session(server_config(c.options))
                                : spawn_session(server_argv(c.options));
      const auto error = transport_error([&] { call(*session, request(1, "echo")); });
      // A server that ends by itself is an Io failure, unlike the Closed that a call gets after
      // shutdown().
      EXPECT_EQ(error.failure(), MCPFailure::Io);
      EXPECT_EQ(error.what(), configured ? c.configured_message : c.plain_message);
    }
  }
}

// A server gone before the request is written: the write meets a broken pipe, and the call still
// says how the server ended rather than what the pipe said.
TEST(StdioLaunch, ServerGoneBeforeTheWriteIsReportedWithItsEnd) {
  const ScratchDir dir;
  const std::string marker = (dir.path() / "gone").string();
  for (const bool configured : {true, false}) {
    SCOPED_TRACE(configured ? "configured" : "plain");
    // The second pass uses the same path. A marker left from the first would end the wait below
    // before the new child had done anything.
    fs::remove(marker);
    // The order inside the command matters: the last words are written first, then the marker is
    // created, then the shell exits. Once the marker is seen, "bye" has already been written.
    const std::vector<std::string> argv = {"/bin/sh", "-c",
                                           "echo bye >&2; : >'" + marker + "'; exit 4"};
    StdioClientConfig config;
    config.argv = argv;
    auto session = configured ? spawn_session(config) : spawn_session(argv);
    // Waits at most about a second (500 times 2 ms) for the marker.
    for (int i = 0; i < 500 && !fs::exists(marker); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The marker appears just before the shell exits, so this pause gives it time to be gone and
    // its end of the pipe closed before the request is written.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto error = transport_error([&] { call(*session, request(1, "echo")); });
    EXPECT_EQ(error.failure(), MCPFailure::Io);
    EXPECT_EQ(error.what(), std::string("MCP stdio server exited with status 4 before answering") +
                                (configured ? "; its standard error ends: bye" : ""));
  }
}

}  // namespace
}  // namespace orvane::test
