#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace orvane::cli {

// Where the browser comes back to after a person approved at the
// authorization server (RFC 8252 loopback redirect): a TCP listener on
// 127.0.0.1, bound by the constructor and closed by the destructor. It lives
// for one login only: from before the client registers its URI until the
// browser has come back.
//
// Threads: one thread at a time (the authorizer runs one flow at a time); it
// starts no thread of its own.
class LoopbackRedirect {
 public:
  // The largest request head read from a browser; a longer one is answered 431.
  static constexpr std::size_t max_request_bytes = 16 * 1024;
  // Connections read at once (a browser may open spare ones that send nothing).
  static constexpr std::size_t max_connections = 16;
  // How long one connection may take to send its request.
  static constexpr std::chrono::seconds connection_timeout{10};

  // Listens on `port`, or on one the kernel picks when 0. Throws
  // std::system_error when no socket can be bound there.
  explicit LoopbackRedirect(std::uint16_t port = 0);
  ~LoopbackRedirect();
  LoopbackRedirect(const LoopbackRedirect&) = delete;
  LoopbackRedirect& operator=(const LoopbackRedirect&) = delete;

  // http://127.0.0.1:PORT/callback
  const std::string& redirect_uri() const { return redirect_uri_; }

  // Answers and drops the connections already waiting: they belong to an
  // earlier authorization, not to the one about to start.
  void discard_pending();

  // Serves requests until a GET of /callback whose query carries `state`
  // arrives, answers it with a page that tells the person to close the
  // window, and returns the full URL it asked for
  // (http://127.0.0.1:PORT/callback?code=...); nothing when none came by
  // `deadline`. A redirect with another state or none (any local process can
  // send one) is answered 400 and passed over; other requests are answered
  // 404 (405 for another method); waiting goes on. Throws std::system_error
  // when the listener fails. `every_second`, when set, is called at least
  // once a second.
  std::optional<std::string> wait_for_redirect(std::chrono::steady_clock::time_point deadline,
                                               const std::string& state,
                                               const std::function<void()>& every_second = {});

 private:
  int listener_ = -1;
  std::string redirect_uri_;
};

}  // namespace orvane::cli
