#pragma once

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "mcp/client_handlers.hpp"
#include "mcp/protocol_era.hpp"

namespace orvane::mcp {

// How the child's environment is built. Any other value means Replace.
enum class StdioEnvironmentMode : std::uint8_t {
  Inherit = 0,  // the host's environment, unchanged
  Replace = 1,  // exactly the entries of StdioClientConfig::environment
  Extend = 2,   // the host's environment, with the entries added or put in place of its own
};

// What a session does beyond running the program and speaking to it. The
// default is that of a configured launch (StdioTransport::spawn(config));
// plain() is that of a launch from argv alone.
struct StdioSessionPolicy {
  // Standard error goes to a pipe whose tail is kept (max_stderr_bytes,
  // captured_stderr()); a report of the child's end first waits briefly for
  // it to end, then quotes it. Otherwise the child writes to the host's
  // standard error.
  bool capture_stderr = true;
  // Everything until the first notification was sent is bounded by
  // startup_timeout.
  bool bound_startup = true;
  // A failed request, notification or read ends the session, and so does
  // reset(); a request given up is first cancelled at the child
  // ("notifications/cancelled"). Otherwise a failure fails only its call.
  bool failure_ends_session = true;
  // A program the system will not execute (a script without an interpreter
  // line) is run by /bin/sh, as a shell would run it.
  bool run_scripts_with_shell = false;

  static constexpr StdioSessionPolicy plain() noexcept { return {false, false, false, true}; }
};

// Launch settings of an MCP server run as a child process.
struct StdioClientConfig {
  // argv[0] names the executable: a bare name searched on PATH, or a path
  // containing '/'. The whole vector is the child's argument vector.
  std::vector<std::string> argv;
  // Working directory of the child; empty keeps the host's.
  std::filesystem::path cwd;
  // (key, value) pairs, used in Replace and Extend mode. In Extend mode an
  // entry takes the place of the host's variable of the same name; the
  // host's environment is read at launch.
  std::vector<std::pair<std::string, std::string>> environment;
  StdioEnvironmentMode environment_mode = StdioEnvironmentMode::Inherit;
  // Longest line accepted from the child, line feed included.
  std::size_t max_frame_bytes = 16 * 1024 * 1024;
  // Standard error is a log: its last max_stderr_bytes are kept for error
  // messages and captured_stderr(), older output is dropped, and no amount
  // of it fails a call. 0 keeps none.
  std::size_t max_stderr_bytes = 64 * 1024;
  // Bounds all traffic from launch until the first notification was sent.
  std::chrono::milliseconds startup_timeout{10'000};
  // Upper bound of every request and notification.
  std::chrono::milliseconds request_timeout{30'000};
  // Standard error, the startup window and what a failure does.
  StdioSessionPolicy policy;
  // The protocol revision to speak, or how to choose it (ProtocolEra); chosen once per server
  // process. Auto probes on a throw-away copy of the process, started from these settings.
  ProtocolEra protocol = ProtocolEra::Default;
  // Results the server marks cacheable ("ttlMs": listings and resources/read) are served again
  // while fresh, private ones too (one process has one authorization context), until a change
  // notification makes them stale; off, every call goes to the server.
  bool cache_results = true;
  // Server requests and notifications: see ClientHandlers.
  ClientHandlers handlers;
  // Where the session's I/O runs. Empty: a thread of the session's own. Given: a strand of
  // this executor, with no thread of the session's own; the caller runs its context. See
  // StdioTransport for what then runs where, and what keeps that context's run() busy.
  asio::any_io_executor executor;
};

}  // namespace orvane::mcp
