/*
 * Lets transport tests run against a real socket whose replies are decided by a function. One
 * thread accepts, and each accepted connection gets its own thread that runs the script with a
 * Connection, which buffers what it reads from the socket. Scripts pull requests through that
 * buffer, and each complete one is copied into a list shared under a mutex for the test to
 * inspect. Waits are cut into 20 ms polls so that the stop flag set by the destructor is noticed
 * before the threads are joined.
 */
#pragma once

// A loopback TCP peer that plays a scripted exchange on every accepted connection and
// records the exact request bytes it read.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vesk::transport::test {

class WireServer {
 public:
  class Connection {
   public:
    Connection(WireServer& server, int fd) : server_(server), fd_(fd) {}

    // One request: the head and a Content-Length body. Empty on end of stream or after 5 s.
    std::string read_request() {
      // One deadline covers head and body together; a slow head leaves less time for the body.
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      std::size_t head_end;
      while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos)
        if (!fill(give_up)) return {};
      // The 4 is the blank line's CRLFCRLF. For "GET / HTTP/1.1" followed by "Content-Length: 5",
      // head_end is 33 and total is 33 + 4 + 5 = 42.
      std::size_t total = head_end + 4 + content_length(buffer_.substr(0, head_end));
      while (buffer_.size() < total)
        if (!fill(give_up)) return {};
      std::string request = buffer_.substr(0, total);
      // Bytes past this request stay buffered, so a pipelined request is found by the next call
      // without reading the socket.
      buffer_.erase(0, total);
      // Recorded before the script can answer, so a test that has seen the reply also finds the
      // request in requests().
      server_.record(request);
      return request;
    }

    // False when the peer stopped taking bytes.
    bool send(std::string_view bytes) {
      while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE
        // could end the test process. A short write is continued by the loop.
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
      }
      return true;
    }

    // Closing after this resets the connection instead of ending it cleanly.
    void reset_on_close() {
      const linger abort{1, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }

    // True when the peer closed within the limit (nothing more to read).
    bool wait_for_close(std::chrono::milliseconds limit) {
      const auto give_up = std::chrono::steady_clock::now() + limit;
      while (fill(give_up)) {
      }
      return std::chrono::steady_clock::now() < give_up;
    }

    // For scripts that loop on their own: the destructor joins their threads, so a script that
    // never returns blocks it.
    bool stopping() const { return server_.stop_; }

    // Copies bytes both ways between this connection and `other` until either side ends; what
    // this side had sent beyond the last request read goes first.
    void relay(int other) {
      if (!buffer_.empty() && ::send(other, buffer_.data(), buffer_.size(), MSG_NOSIGNAL) < 0)
        return;
      buffer_.clear();
      pollfd ends[2] = {{fd_, POLLIN, 0}, {other, POLLIN, 0}};
      char chunk[16384];
      while (!server_.stop_) {
        if (::poll(ends, 2, 20) < 0) return;
        for (int i = 0; i < 2; ++i) {
          // Hang-up and error events count too: recv() then reports the end and the relay stops.
          // With i = 0, bytes go from this connection to `other`; with i = 1, the reverse.
          if (!ends[i].revents) continue;
          const ssize_t n = ::recv(ends[i].fd, chunk, sizeof chunk, 0);
          if (n <= 0 ||
              ::send(ends[1 - i].fd, chunk, static_cast<std::size_t>(n), MSG_NOSIGNAL) < 0)
            return;
        }
      }
    }

   private:
    static std::size_t content_length(const std::string& head) {
      std::string lower = head;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const auto at = lower.find("\r\ncontent-length:");
      // 17 is the length of the searched text, including its leading CRLF, which keeps a name like
      // X-Content-Length from matching. stoul skips the space and stops at the line's end.
      return at == std::string::npos ? 0 : std::stoul(lower.substr(at + 17));
    }

    // Appends at most one chunk to buffer_. False covers end of stream, a read error, the deadline
    // and server shutdown alike.
    bool fill(std::chrono::steady_clock::time_point give_up) {
      while (!server_.stop_ && std::chrono::steady_clock::now() < give_up) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        char chunk[4096];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
      }
      return false;
    }

    WireServer& server_;
    int fd_;
    std::string buffer_;
  };

  using Script = std::function<void(Connection&)>;

  explicit WireServer(Script script, bool ipv6 = false) : script_(std::move(script)), ipv6_(ipv6) {
    listen_fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Zeroed, so the port is 0 and the kernel picks a free one; getsockname() below reads it back.
    sockaddr_storage address{};
    socklen_t length;
    if (ipv6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&address);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      length = sizeof(sockaddr_in6);
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&address);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof(sockaddr_in);
    }
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listen_fd_, 128) != 0)
      throw std::runtime_error("wire server: cannot listen");
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                       : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    // Started last, once the listening socket and port are set.
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~WireServer() {
    stop_ = true;
    acceptor_.join();
    // Joined outside the lock, because a running handler may need mutex_ in record() to finish.
    // With the acceptor already joined, no handler can be added after the swap.
    std::vector<std::thread> handlers;
    {
      std::lock_guard lock(mutex_);
      handlers.swap(handlers_);
    }
    for (auto& handler : handlers) handler.join();
    ::close(listen_fd_);
  }

  WireServer(const WireServer&) = delete;
  WireServer& operator=(const WireServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path = "/") const {
    return std::string("http://") + (ipv6_ ? "[::1]" : "127.0.0.1") + ":" + std::to_string(port_) +
           path;
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  int connections() const { return connections_; }

  // Scripts for the common cases.
  static Script reply_and_close(std::string reply) {
    return [reply = std::move(reply)](Connection& c) {
      if (!c.read_request().empty()) c.send(reply);
    };
  }
  static Script keep_alive(std::string reply) {
    return [reply = std::move(reply)](Connection& c) {
      while (!c.read_request().empty()) c.send(reply);
    };
  }
  static Script silent() {
    // Bytes that arrive are read but not recorded, since only read_request() records.
    return [](Connection& c) { c.wait_for_close(std::chrono::seconds(10)); };
  }

 private:
  friend class Connection;

  void record(const std::string& request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }

  void accept_loop() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      ++connections_;
      std::lock_guard lock(mutex_);
      // The handler owns the descriptor and closes it once the script returns, which is when
      // reset_on_close() takes effect.
      handlers_.emplace_back([this, fd] {
        Connection connection(*this, fd);
        script_(connection);
        ::close(fd);
      });
    }
  }

  Script script_;
  bool ipv6_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  // Guards requests_ and handlers_; mutable so that the const requests() can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<std::thread> handlers_;
  std::thread acceptor_;
};

}  // namespace vesk::transport::test
