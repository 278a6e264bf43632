#pragma once

#include <string>

#include "interfaces/export.hpp"

namespace orvane::mcp::detail {

// What a transport keeps of a server session beyond carrying messages, driven by the
// 2025-11-25 lifecycle: the stdio transport's reader between requests, the HTTP transport's
// session id, negotiated version, GET stream and DELETE. A transport that offers none of this
// is a plain message channel.
class ORVANE_API SessionControls {
 public:
  virtual ~SessionControls();

  // Keeps receiving what the server sends outside any request (stdio: the reader keeps
  // reading; HTTP: the GET stream), from the initialized session until shutdown.
  virtual void listen();

  // The protocol version the server answered in initialize, sent back on later requests.
  virtual void negotiated_version(const std::string& version);

  // Drops per-connection protocol state after a failed handshake, or before the handshake
  // that replaces a session the server lost.
  virtual void reset() = 0;

  // Ends the server's session (HTTP: the DELETE, after what was posted went out); before the
  // transport shuts down. Idempotent.
  virtual void end_session();
};

}  // namespace orvane::mcp::detail
