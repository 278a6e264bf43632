#pragma once

// The MCP servers from npm that this suite talks to, once per transport each
// offers, and what each one is known to answer. The HTTP servers are started
// on first use and shared by every test of the program (they keep no state a
// test depends on); a stdio server is started by each client that needs one.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "interfaces/json.hpp"
#include "mcp/client.hpp"
#include "tests/support/failure_of.hpp"

namespace orvane::interop {

enum class Peer {
  SdkStdio,
  SdkHttpJson,         // application/json responses
  SdkHttpEventStream,  // event-stream responses
  EverythingStdio,     // answers out of order, logs on standard error
  EverythingHttp,      // event streams that begin with a priming event
};

inline const std::vector<Peer> all_peers = {Peer::SdkStdio, Peer::SdkHttpJson,
                                            Peer::SdkHttpEventStream, Peer::EverythingStdio,
                                            Peer::EverythingHttp};
inline const std::vector<Peer> http_peers = {Peer::SdkHttpJson, Peer::SdkHttpEventStream,
                                             Peer::EverythingHttp};

const char* to_string(Peer peer);
inline void PrintTo(Peer peer, std::ostream* out) { *out << to_string(peer); }
// Names a parameterized test after its peer.
struct PeerName {
  std::string operator()(const testing::TestParamInfo<Peer>& info) const {
    return to_string(info.param);
  }
};

bool is_http(Peer peer);
bool is_sdk(Peer peer);

// A tool call and what it answers.
struct ToolCall {
  std::string tool;
  json arguments;
  std::string text;  // its rendered text, or the start of it
};

// What a server is known to answer, whichever transport carries it.
struct ServerFacts {
  std::string name;                     // serverInfo.name
  std::vector<std::string> some_tools;  // listed among others
  std::size_t least_tools;
  std::size_t pages;         // "tools/list" pages of a full listing
  std::string echo_key;      // the "echo" tool's argument
  std::string echo_prefix;   // what "echo" puts before its text
  ToolCall typed;            // has an output schema, called with valid arguments
  ToolCall failing;          // answers with isError
  std::string broken_tool;   // breaks its own output schema; empty when none
  std::string unknown_text;  // how calling an unlisted tool ends
  std::string tools_out;     // a part of what "orvane-mcp tools" prints

  // The "echo" tool, which has no output schema, called with `text`.
  ToolCall echo(const std::string& text = "hi") const {
    return {"echo", {{echo_key, text}}, echo_prefix + text};
  }
};

const ServerFacts& facts(Peer peer);

// The shared server of an HTTP peer, started on first use.
std::string url(Peer peer);
// "http://127.0.0.1:PORT" of an HTTP peer.
std::string origin(Peer peer);
// The argument vector of a stdio peer.
std::vector<std::string> stdio_argv(Peer peer);

// A loopback URL where nothing listens: a port the kernel handed out and
// that was closed again.
std::string closed_url();

// A client of `peer`. A stdio server's standard error is captured, so that
// server-everything's start-up line stays out of the test's output.
mcp::MCPClient connect(Peer peer);

// The words that make orvane-mcp run `command` against `peer`: the URL
// first, or "-- ARGV" at the end. `options` go in front.
std::vector<std::string> cli_words(Peer peer, const std::vector<std::string>& command,
                                   const std::vector<std::string>& options = {});

// What the process holds that a failed or finished client must give back.
struct ProcessResources {
  std::size_t threads = 0;
  std::size_t descriptors = 0;  // sockets aside
  // The HTTP engine keeps idle connections, which servers close when they
  // like: sockets may go away, but never grow in number.
  std::size_t sockets = 0;
  std::vector<pid_t> children;  // running or not yet reaped, sorted
};

ProcessResources process_resources();

// A baseline for back_to(). An HTTP client's first call starts the
// process-wide HTTP engine's threads and a pooled connection, which stay: for
// an HTTP peer the baseline is taken after such a call.
ProcessResources resources_after_warm_up(Peer peer);

// Whether the process is back to holding `start`, waiting a few seconds for
// threads and children to finish ending; also reaps a child that nobody
// waited for, which counts as a leak.
testing::AssertionResult back_to(const ProcessResources& start);

using orvane::test::failure_of;

}  // namespace orvane::interop
