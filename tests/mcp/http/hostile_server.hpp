#pragma once

// A loopback MCP server that answers every POST with exact bytes chosen from
// the request: the shared peer of the tests of how the HTTP client treats odd
// and hostile servers. Connections are kept alive; each request is recorded.

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "interfaces/json.hpp"
#include "tests/transport/wire_server.hpp"

namespace orvane::test {

// One HTTP response: status line, Content-Type (unless empty), the extra
// header lines (each ending in CR LF) and a Content-Length body.
inline std::string http_reply(int status, const std::string& content_type, const std::string& body,
                              const std::string& extra_headers = "") {
  std::string reply = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  if (!content_type.empty()) reply += "Content-Type: " + content_type + "\r\n";
  return reply + extra_headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

// A chunked event stream that the server never ends.
inline std::string open_stream(const std::string& events) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx", events.size());
  return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: "
         "chunked\r\n\r\n" +
         std::string(size) + "\r\n" + events + "\r\n";
}

class HostileServer {
 public:
  struct Request {
    std::string head;  // request line and header lines
    json message;      // the parsed body; null when it is not JSON

    // Value of a header as sent (name compared exactly); empty when absent.
    std::string header(const std::string& name) const {
      const auto at = head.find("\r\n" + name + ": ");
      if (at == std::string::npos) return {};
      const auto start = at + name.size() + 4;
      return head.substr(start, head.find("\r\n", start) - start);
    }
    bool is_notification() const { return message.is_object() && !message.contains("id"); }
    // The JSON-RPC method; for a request without a JSON body (the session's
    // DELETE, a GET), the HTTP method.
    std::string method() const {
      if (!message.is_object()) return head.substr(0, head.find(' '));
      return message.value("method", "");
    }
  };

  struct Reply {
    std::string bytes;
    // Sent a moment after `bytes`, once the client had time to take the
    // response; the connection then reads nothing more.
    std::string later;
  };

  using Answer = std::function<Reply(const Request&)>;

  explicit HostileServer(Answer answer)
      : server_([answer = std::move(answer)](vesk::transport::test::WireServer::Connection& c) {
          for (;;) {
            const std::string raw = c.read_request();
            if (raw.empty()) return;
            // The session's DELETE at shutdown: these servers keep no session.
            if (raw.rfind("DELETE ", 0) == 0) {
              if (!c.send("HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")) return;
              continue;
            }
            const Reply reply = answer(parse(raw));
            if (!c.send(reply.bytes)) return;
            if (!reply.later.empty()) {
              std::this_thread::sleep_for(std::chrono::milliseconds(50));
              c.send(reply.later);
              c.wait_for_close(std::chrono::seconds(10));
              return;
            }
          }
        }) {}

  std::string url(const std::string& path = "/") const { return server_.url(path); }
  std::uint16_t port() const { return server_.port(); }
  int connections() const { return server_.connections(); }
  std::vector<Request> requests() const {
    std::vector<Request> out;
    for (const std::string& raw : server_.requests()) {
      if (raw.rfind("DELETE ", 0) != 0) out.push_back(parse(raw));
    }
    return out;
  }

  // The JSON-RPC result for `request`, as a 200 JSON response.
  static std::string result(const Request& request, const json& value,
                            const std::string& extra_headers = "") {
    const json answer = {
        {"jsonrpc", "2.0"}, {"id", request.message.value("id", json())}, {"result", value}};
    return http_reply(200, "application/json", answer.dump(), extra_headers);
  }

  // The usual answers of the handshake: "initialize" opens session
  // `session_id`, notifications are accepted with 202.
  static std::string initialize_result(const Request& request, const std::string& session_id) {
    const json value = {{"protocolVersion", "2025-11-25"},
                        {"capabilities", json::object()},
                        {"serverInfo", {{"name", "hostile"}, {"version", "1"}}}};
    return result(request, value, "Mcp-Session-Id: " + session_id + "\r\n");
  }
  static std::string accepted() { return http_reply(202, "", ""); }

 private:
  static Request parse(const std::string& raw) {
    const auto end = raw.find("\r\n\r\n");
    Request request{raw.substr(0, end + 2), json()};
    request.message = json::parse(raw.substr(end + 4), nullptr, false);
    if (request.message.is_discarded()) request.message = json();
    return request;
  }

  vesk::transport::test::WireServer server_;
};

}  // namespace orvane::test
