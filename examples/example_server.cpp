// A small MCP server with tools "add" (with an output schema) and "echo".
//
//   example_server                  standard input and output, one JSON object per line
//   example_server --http HOST:PORT streamable HTTP: POST /mcp with JSON responses
//
// In HTTP mode it prints one line "listening http://HOST:PORT/mcp" once it
// accepts connections (port 0 picks a free one) and serves until SIGTERM or
// SIGINT. It offers no server-to-client event stream.
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <iostream>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>

using json = nlohmann::json;

namespace {

json tool_list() {
  return json::parse(R"([
    {"name": "add", "description": "Adds two numbers",
     "inputSchema": {"type": "object", "required": ["a", "b"],
                     "properties": {"a": {"type": "number"}, "b": {"type": "number"}}},
     "outputSchema": {"type": "object", "required": ["sum"],
                      "properties": {"sum": {"type": "number"}}}},
    {"name": "echo", "description": "Returns its text",
     "inputSchema": {"type": "object", "properties": {"text": {"type": "string"}}}}
  ])");
}

// An integer argument (absent counts as 0) that fits in 64 signed bits.
std::optional<std::int64_t> integer_argument(const json& arguments, const char* name) {
  const json value = arguments.value(name, json(0));
  if (value.is_number_unsigned()) {
    const auto unsigned_value = value.get<std::uint64_t>();
    if (unsigned_value > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return std::int64_t(unsigned_value);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// a + b: integers stay integers (2 + 3 is 5, not 5.0) unless the sum would
// overflow; any other number makes it a floating-point sum.
json add(const json& arguments) {
  const auto a = integer_argument(arguments, "a");
  const auto b = integer_argument(arguments, "b");
  std::int64_t sum = 0;
  if (a && b && !__builtin_add_overflow(*a, *b, &sum)) return sum;
  return arguments.value("a", 0.0) + arguments.value("b", 0.0);
}

json tool_error(const std::string& text) {
  return {{"content", {{{"type", "text"}, {"text", text}}}}, {"isError", true}};
}

json call_tool(const json& params) {
  const std::string name = params.value("name", "");
  const json arguments = params.value("arguments", json::object());
  if (!arguments.is_object()) return tool_error("arguments must be an object");
  if (name == "add") {
    for (const char* key : {"a", "b"}) {
      if (arguments.contains(key) && !arguments[key].is_number()) {
        return tool_error(std::string("add needs numbers a and b; ") + key + " is " +
                          arguments[key].dump());
      }
    }
    const json sum = add(arguments);
    // JSON has no infinity: 1e308 + 1e308 cannot be answered as a number.
    if (!std::isfinite(sum.get<double>())) return tool_error("the sum is too large for a number");
    return {{"content", {{{"type", "text"}, {"text", sum.dump()}}}},
            {"structuredContent", {{"sum", sum}}}};
  }
  if (name == "echo") {
    const json text = arguments.value("text", json(""));
    if (!text.is_string()) return tool_error("echo needs a string text");
    return {{"content", {{{"type", "text"}, {"text", text}}}}};
  }
  return tool_error("unknown tool: " + name);
}

// The response to a JSON-RPC request, filled into `response`.
json answer_method(const json& request, json& response) {
  const std::string method = request.value("method", "");
  if (method == "initialize") {
    response["result"] = {{"protocolVersion", "2025-11-25"},
                          {"capabilities", {{"tools", json::object()}}},
                          {"serverInfo", {{"name", "example-server"}, {"version", "1.0.0"}}}};
  } else if (method == "tools/list") {
    response["result"] = {{"tools", tool_list()}};
  } else if (method == "tools/call") {
    const json params = request.value("params", json::object());
    response["result"] =
        params.is_object() ? call_tool(params) : tool_error("params must be an object");
  } else if (method == "ping") {
    response["result"] = json::object();
  } else {
    response["error"] = {{"code", -32601}, {"message", "Method not found"}};
  }
  return response;
}

// The response to a JSON-RPC request: an object that carries an "id". A
// member of the wrong type (a number for a name, say) is the client's
// mistake: it gets an error answer, and the server goes on.
json answer(const json& request) {
  json response = {{"jsonrpc", "2.0"}, {"id", request["id"]}};
  try {
    return answer_method(request, response);
  } catch (const json::exception& error) {
    response.erase("result");
    response["error"] = {{"code", -32602},
                         {"message", std::string("Invalid params: ") + error.what()}};
    return response;
  }
}

// Deeper than any request needs. Copying and destroying a JSON value recurse,
// so a value nested many thousands deep would overflow the stack.
constexpr int max_nesting = 64;

struct TooDeep {};

// `text` as JSON, discarded when it is no JSON or nested past max_nesting.
json parse_message(const std::string& text) {
  try {
    return json::parse(
        text,
        [](int depth, json::parse_event_t, json&) {
          if (depth > max_nesting) throw TooDeep{};
          return true;
        },
        false);
  } catch (const TooDeep&) {
    return json(json::value_t::discarded);
  }
}

json error_answer(const json& id, int code, const char* message) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

// The error answer to an object that is no valid request or notification (a
// method that is no string, an id that is neither a string nor an integer);
// nothing when it is valid, or a response.
std::optional<json> invalid_request(const json& message) {
  const auto id = message.find("id");
  const auto method = message.find("method");
  if (method == message.end()) return std::nullopt;
  const bool valid_id = id != message.end() && (id->is_string() || id->is_number_integer());
  if (method->is_string() && (id == message.end() || valid_id)) return std::nullopt;
  return error_answer(valid_id ? *id : json(nullptr), -32600, "Invalid Request");
}

// The answer to one line, or nothing for a notification or a response. A line
// that is no JSON, or no request, is answered as JSON-RPC asks (-32700,
// -32600), so that a client waiting on it is not left waiting.
std::optional<json> answer_line(const std::string& line) {
  const json message = parse_message(line);
  if (message.is_discarded()) return error_answer(nullptr, -32700, "Parse error");
  if (!message.is_object()) return error_answer(nullptr, -32600, "Invalid Request");
  if (std::optional<json> refused = invalid_request(message)) return refused;
  if (!message.contains("id") || !message.contains("method")) return std::nullopt;
  return answer(message);
}

int serve_stdio() {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (const std::optional<json> response = answer_line(line)) {
      std::cout << response->dump() << '\n' << std::flush;
    }
  }
  return 0;
}

// Session ids handed out by initialize. The oldest are forgotten past the
// limit, so clients that never come back cannot grow the set without bound.
class Sessions {
 public:
  static constexpr std::size_t max_sessions = 4096;

  std::string open() {
    std::lock_guard lock(mutex_);
    std::uniform_int_distribution<unsigned> digit(0, 15);
    std::string id(32, '0');
    for (char& c : id) c = "0123456789abcdef"[digit(random_)];
    if (order_.size() == max_sessions) {
      ids_.erase(order_.front());
      order_.pop_front();
    }
    order_.push_back(id);
    ids_.insert(id);
    return id;
  }

  bool contains(const std::string& id) const {
    std::lock_guard lock(mutex_);
    return ids_.count(id) != 0;
  }

 private:
  mutable std::mutex mutex_;
  std::mt19937_64 random_{std::random_device{}()};
  std::deque<std::string> order_;
  std::unordered_set<std::string> ids_;
};

constexpr std::string_view json_type = "application/json";
constexpr std::string_view session_header = "Mcp-Session-Id";
// Each open keep-alive connection holds one worker; benchmarks keep up to 64 open.
constexpr std::size_t http_worker_threads = 128;
constexpr std::size_t max_request_bytes = 16 * 1024 * 1024;

void reply_error(httplib::Response& res, int status, int code, const std::string& message) {
  res.status = status;
  const json body = {
      {"jsonrpc", "2.0"}, {"id", nullptr}, {"error", {{"code", code}, {"message", message}}}};
  res.set_content(body.dump(), json_type.data());
}

void handle_post(Sessions& sessions, const httplib::Request& req, httplib::Response& res) {
  const json message = parse_message(req.body);
  if (message.is_discarded()) return reply_error(res, 400, -32700, "Parse error");
  if (!message.is_object()) return reply_error(res, 400, -32600, "Invalid Request");
  if (std::optional<json> refused = invalid_request(message)) {
    res.status = 400;
    res.set_content(refused->dump(), json_type.data());
    return;
  }

  const bool is_request = message.contains("id") && message.contains("method");
  const bool is_initialize = is_request && message["method"] == "initialize";
  if (!is_initialize) {
    const std::string id = req.get_header_value(session_header.data());
    if (id.empty())
      return reply_error(res, 400, -32000, "Bad Request: Mcp-Session-Id header is required");
    if (!sessions.contains(id)) return reply_error(res, 404, -32001, "Session not found");
  }
  if (!is_request) {
    // Notifications and responses are accepted without a body.
    res.status = 202;
    return;
  }
  if (is_initialize) res.set_header(session_header.data(), sessions.open());
  res.status = 200;
  res.set_content(answer(message).dump(), json_type.data());
}

void method_not_allowed(const httplib::Request&, httplib::Response& res) {
  res.status = 405;
  res.set_header("Allow", "POST");
}

// "HOST:PORT", with an IPv6 host in brackets.
std::optional<std::pair<std::string, int>> parse_address(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view host = address.substr(0, colon);
  const std::string_view port_text = address.substr(colon + 1);
  if (host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int port = -1;
  const auto [end, error] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (host.empty() || error != std::errc() || end != port_text.data() + port_text.size() ||
      port < 0 || port > 65535)
    return std::nullopt;
  return std::pair{std::string(host), port};
}

int serve_http(std::string_view address) {
  const auto parsed = parse_address(address);
  if (!parsed) {
    std::cerr << "example_server: expected HOST:PORT, got \"" << address << "\"\n";
    return 2;
  }
  const auto& [host, requested_port] = *parsed;

  // Every thread started from here on inherits the mask, so only the waiter
  // below ever takes these signals.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  Sessions sessions;
  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(http_worker_threads); };
  server.set_tcp_nodelay(true);
  server.set_keep_alive_max_count(std::numeric_limits<std::size_t>::max());
  server.set_payload_max_length(max_request_bytes);
  server.Post("/mcp", [&sessions](const httplib::Request& req, httplib::Response& res) {
    handle_post(sessions, req, res);
  });
  server.Get("/mcp", method_not_allowed);
  server.Delete("/mcp", method_not_allowed);

  const int port = requested_port == 0                         ? server.bind_to_any_port(host)
                   : server.bind_to_port(host, requested_port) ? requested_port
                                                               : -1;
  if (port < 0) {
    std::cerr << "example_server: cannot listen on " << address << '\n';
    return 1;
  }
  const std::string url_host = host.find(':') == std::string::npos ? host : "[" + host + "]";
  std::cout << "listening http://" << url_host << ':' << port << "/mcp" << std::endl;

  std::atomic<bool> finished{false};
  std::atomic<bool> signalled{false};
  std::thread waiter([&] {
    int signal = 0;
    sigwait(&stop_signals, &signal);
    signalled = !finished.load();
    // stop() is lost if it lands before the accept loop has started: repeat it.
    while (!finished.load()) {
      server.stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  server.listen_after_bind();
  finished = true;
  ::kill(::getpid(), SIGTERM);  // releases the waiter when the loop ended on its own
  waiter.join();
  return signalled ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 1) return serve_stdio();
  if (argc == 3 && std::string_view(argv[1]) == "--http") return serve_http(argv[2]);
  std::cerr << "usage: example_server [--http HOST:PORT]\n";
  return 2;
}
