#pragma once

#include <asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "interfaces/async_http.hpp"
#include "mcp/auth/oauth_config.hpp"
#include "mcp/client_handlers.hpp"
#include "mcp/protocol_era.hpp"

namespace orvane::mcp {

// Whom an https:// server must be vouched for by, and who the client is; a path that cannot be
// read fails the client's construction.
using TlsConfig = async::TlsConfig;

// Settings of an MCP client that talks to its server over streamable HTTP.
struct MCPClientConfig {
  // Upper bound of one HTTP request in milliseconds; 0 or less leaves only
  // the call's deadline.
  std::int64_t timeout_ms = 30000;
  // Requests go to the URL's path exactly as given ("/" when it has none). Off, "/mcp" is
  // appended to a path that does not end in it ("http://host:8000" posts to "/mcp").
  bool path_as_given = false;
  // Sent on every request after the fixed headers.
  std::vector<std::pair<std::string, std::string>> headers;
  // Called once per request; its headers are appended after all others.
  std::function<std::vector<std::pair<std::string, std::string>>()> header_provider;
  TlsConfig tls;
  // Proxy URL (http://, https://, socks4://, socks4a://, socks5:// or socks5h://); empty for a
  // direct connection. The library reads no proxy from the environment.
  std::string proxy;
  // Comma-separated hosts or domains reached directly despite `proxy`; "*" for all.
  std::string no_proxy;
  // Server requests and notifications: see ClientHandlers.
  ClientHandlers handlers;
  // OAuth authorization of the server; off unless enabled.
  OAuthConfig oauth;
  // The protocol revision to speak, or how to choose it (ProtocolEra); chosen once per client.
  ProtocolEra protocol = ProtocolEra::Default;
  // Results the server marks cacheable ("ttlMs") are served again while fresh; off, every call
  // goes to the server.
  bool cache_results = true;
  // Empty: the session's HTTP work runs on a worker thread of its own and on the process's
  // shared engine. Given, the session starts no thread: its requests go through the engine of
  // this executor's context (one engine per context, shared by every session given an executor
  // of it), and the GET stream, the queue of posted messages and the session's end run on a
  // strand of this executor. Then:
  // - a coroutine awaiting a call on this executor completes there without a thread crossing;
  //   one on another executor completes on its own; blocking calls from any other thread post
  //   there and wait. The context must be run for any of them to complete.
  // - between calls nothing of the session keeps the context's run() from returning, except
  //   the GET stream once the session listens (the 2025-11-25 lifecycle opens it after the
  //   handshake); with it, run() returns once the client is closed.
  // - closing the client from a thread that runs the context never waits there: the DELETE is
  //   sent without waiting for its answer, and messages still queued to be posted are dropped.
  //   From any other thread it waits as usual, bounded.
  // - end the calls in flight before the context goes (closing the client does); a call still
  //   in flight when the context is destroyed never completes. Later calls fail with Closed.
  // - server requests and notifications still reach the handlers on the session's event
  //   thread (ClientHandlers), started on the first one that needs it. With OAuth on, the
  //   authorizer's requests go through the same engine, its waits on the strand.
  asio::any_io_executor executor;
};

}  // namespace orvane::mcp
