#include "cli/loopback_redirect.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

#include "mcp/auth/oauth_url.hpp"

namespace orvane::cli {

namespace {

using clock = std::chrono::steady_clock;

constexpr std::string_view kCallbackPath = "/callback";

constexpr std::string_view kClosePage =
    "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>orvane-mcp</title></head>\n"
    "<body><p>orvane-mcp received the answer of the authorization server. You may close this "
    "window.</p></body></html>\n";

constexpr std::string_view kForeignPage =
    "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>orvane-mcp</title></head>\n"
    "<body><p>This is not the answer to the login orvane-mcp is waiting for: its state is not the "
    "one orvane-mcp sent. orvane-mcp goes on waiting.</p></body></html>\n";

// Whether the query holds exactly one state parameter and it is `expected`.
bool carries_state(std::string_view query, const std::string& expected) {
  std::vector<std::pair<std::string, std::string>> pairs;
  try {
    pairs = mcp::detail::parse_query(query);
  } catch (const std::invalid_argument&) {
    return false;
  }
  int found = 0;
  for (const auto& [name, value] : pairs) {
    if (name != "state") continue;
    if (value != expected) return false;
    ++found;
  }
  return found == 1;
}

[[noreturn]] void throw_errno(const char* call) {
  throw std::system_error(errno, std::generic_category(), call);
}

struct Connection {
  int fd;
  std::string head;
  clock::time_point until;
};

void close_connection(Connection& connection) {
  // What the browser sent beyond the head (a body it should not have) is
  // read first: closing on unread bytes resets the connection, which may
  // cost the browser our answer.
  char sink[1024];
  while (::recv(connection.fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
  ::close(connection.fd);
  connection.fd = -1;
}

void answer(Connection& connection, std::string_view status, std::string_view content_type,
            std::string_view body) {
  std::string response = "HTTP/1.1 ";
  response += status;
  response += "\r\nContent-Type: ";
  response += content_type;
  response += "\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
  response += body;
  // A few hundred bytes fit in an empty socket buffer; a browser that went
  // away loses its answer, nothing more.
  std::string_view left = response;
  while (!left.empty()) {
    const ssize_t n = ::send(connection.fd, left.data(), left.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  ::shutdown(connection.fd, SHUT_WR);
  close_connection(connection);
}

void answer_status(Connection& connection, std::string_view status) {
  answer(connection, status, "text/plain; charset=utf-8", std::string(status) + "\n");
}

// The request target of a complete head when it is the redirect; answers and
// ends the connection otherwise.
std::optional<std::string> redirect_target(Connection& connection, const std::string& state) {
  const std::string_view head = connection.head;
  const std::string_view line = head.substr(0, head.find("\r\n"));
  const auto first_space = line.find(' ');
  const auto second_space = line.find(' ', first_space + 1);
  if (first_space == std::string_view::npos || second_space == std::string_view::npos) {
    answer_status(connection, "400 Bad Request");
    return std::nullopt;
  }
  const std::string_view method = line.substr(0, first_space);
  const std::string_view target = line.substr(first_space + 1, second_space - first_space - 1);
  const auto question = target.find('?');
  // Without a query it cannot carry an answer: a stray visit, not the redirect.
  if (target.substr(0, question) != kCallbackPath || question == std::string_view::npos ||
      question + 1 == target.size()) {
    answer_status(connection, "404 Not Found");
    return std::nullopt;
  }
  if (method != "GET") {
    answer_status(connection, "405 Method Not Allowed");
    return std::nullopt;
  }
  if (!carries_state(target.substr(question + 1), state)) {
    answer(connection, "400 Bad Request", "text/html; charset=utf-8", kForeignPage);
    return std::nullopt;
  }
  std::string found(target);
  answer(connection, "200 OK", "text/html; charset=utf-8", kClosePage);
  return found;
}

int milliseconds_until(clock::time_point when, clock::time_point now) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

}  // namespace

LoopbackRedirect::LoopbackRedirect(std::uint16_t port) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw_errno("socket()");
  // An earlier login's port still has its closed connections in TIME_WAIT; Linux lets no one
  // bind a port another socket listens on all the same.
  const int reuse = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  socklen_t size = sizeof address;
  if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    const int error = errno;
    ::close(listener_);
    errno = error;
    throw_errno("bind()");
  }
  redirect_uri_ =
      "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + std::string(kCallbackPath);
}

LoopbackRedirect::~LoopbackRedirect() { ::close(listener_); }

void LoopbackRedirect::discard_pending() {
  for (;;) {
    Connection stale{::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC), {}, {}};
    if (stale.fd < 0) return;
    answer_status(stale, "404 Not Found");
  }
}

std::optional<std::string> LoopbackRedirect::wait_for_redirect(
    clock::time_point deadline, const std::string& state,
    const std::function<void()>& every_second) {
  std::vector<Connection> connections;
  struct CloseAll {
    std::vector<Connection>& connections;
    ~CloseAll() {
      for (Connection& c : connections)
        if (c.fd >= 0) ::close(c.fd);
    }
  } close_all{connections};

  for (;;) {
    const auto now = clock::now();
    if (now >= deadline) return std::nullopt;
    std::erase_if(connections, [now](Connection& c) {
      if (c.fd >= 0 && now >= c.until) answer_status(c, "408 Request Timeout");
      return c.fd < 0;
    });

    std::vector<pollfd> watched{{listener_, POLLIN, 0}};
    auto wake = every_second ? std::min(deadline, now + std::chrono::seconds(1)) : deadline;
    for (const Connection& c : connections) {
      watched.push_back({c.fd, POLLIN, 0});
      wake = std::min(wake, c.until);
    }
    const int ready = ::poll(watched.data(), watched.size(), milliseconds_until(wake, now));
    if (ready < 0 && errno != EINTR) throw_errno("poll()");
    if (every_second) every_second();
    if (ready <= 0) continue;

    for (std::size_t i = 1; i < watched.size(); ++i) {
      if (watched[i].revents == 0) continue;
      Connection& c = connections[i - 1];
      char buffer[4096];
      const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        ::close(c.fd);
        c.fd = -1;
        continue;
      }
      c.head.append(buffer, static_cast<std::size_t>(n));
      const auto end = c.head.find("\r\n\r\n");
      if (end == std::string::npos) {
        if (c.head.size() > max_request_bytes)
          answer_status(c, "431 Request Header Fields Too Large");
        continue;
      }
      if (end > max_request_bytes) {
        answer_status(c, "431 Request Header Fields Too Large");
        continue;
      }
      if (auto target = redirect_target(c, state)) {
        return redirect_uri_.substr(0, redirect_uri_.size() - kCallbackPath.size()) + *target;
      }
    }
    std::erase_if(connections, [](const Connection& c) { return c.fd < 0; });

    if (watched[0].revents != 0) {
      for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) break;
        if (connections.size() == max_connections) {
          ::close(connections.front().fd);
          connections.erase(connections.begin());
        }
        connections.push_back({fd, {}, clock::now() + connection_timeout});
      }
    }
  }
}

}  // namespace orvane::cli
