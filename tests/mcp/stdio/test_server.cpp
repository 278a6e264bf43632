// A newline-delimited JSON-RPC peer for the stdio transport tests and
// benchmarks. Requests are answered with {"jsonrpc","id","result"}; a few
// methods do something else first, and options change how answers are
// framed:
//
//   --reverse-pairs      hold each request until the next one arrives, then
//                        answer the later one first
//   --interleave         surround every answer with a notification, a request
//                        that carries the answer's id, foreign and
//                        non-integer ids, and a repeated answer
//   --crlf               end answers with CR LF and put blank lines between
//   --raw-reply=TEXT     answer the first request with TEXT as a line
//   --long-reply=N       answer the first request with a valid response line
//                        of exactly N bytes before its line feed
//   --deep-reply=N       answer the first request with a result nested N
//                        arrays deep
//   --exit-on-request    exit without answering when a request arrives
//   --exit-code=N        the status it then exits with (0 by default)
//   --exit-signal=N      end by signal N instead
//   --say=TEXT           write TEXT to standard error at startup
//   --stderr-bytes=N     write N bytes to standard error at startup
//   --ignore-sigterm     ignore SIGTERM
//   --read-delay-ms=N    sleep N ms before every read of standard input
//   --chatter-first=N    write N bytes of notification lines before the
//                        first read of standard input
//   --close-stdin-after=N
//                        once N bytes have been read, close standard input
//                        and wait to be killed
//   --ping-flood=N       write N "ping" requests before reading anything
//   --record=PATH        append every line read to PATH as it arrives, so
//                        that a test can see what reached a child it ended
//
// Methods: "echo" (result = params), "argv", "env", "cwd", "fds" (open
// descriptors), "ids" (pid and process group), "notifications" (methods of
// the notifications received so far), "stderr" ({"bytes": n} written to
// standard error first, or {"text": t}), "sleep" ({"ms": n} first), "silent" (no answer),
// "spawn_grandchild" (pid of a sleeping grandchild in this process group),
// "raw" (writes {"line": text} as it is instead of an answer), "raw_hex"
// (writes the bytes of {"hex": digits} as a line, then answers if
// {"answer": true}: bytes a JSON string could not carry).
// Params {"no_answer": true} perform the method without answering.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using json = nlohmann::json;

struct Options {
  bool reverse_pairs = false;
  bool interleave = false;
  bool crlf = false;
  std::optional<std::string> raw_reply;
  std::optional<std::size_t> long_reply;
  std::optional<std::size_t> deep_reply;
  bool exit_on_request = false;
  int exit_code = 0;
  int exit_signal = 0;
  std::string say;
  std::size_t stderr_bytes = 0;
  bool ignore_sigterm = false;
  int read_delay_ms = 0;
  std::size_t chatter_first = 0;
  std::optional<std::size_t> close_stdin_after;
  std::optional<std::string> record;
  std::size_t ping_flood = 0;
};

std::vector<std::string> arguments;
std::vector<std::string> notifications;

void write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::_Exit(3);
    done += static_cast<std::size_t>(n);
  }
}

void write_line(const Options& options, const std::string& text) {
  if (options.crlf) {
    write_all(STDOUT_FILENO, "\n\r\n" + text + "\r\n\n");
  } else {
    write_all(STDOUT_FILENO, text + "\n");
  }
}

json open_descriptors() {
  json fds = json::array();
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != ::dirfd(dir)) fds.push_back(fd);
  }
  ::closedir(dir);
  return fds;
}

// A valid response for `id` whose serialised form is exactly `size` bytes.
std::string sized_response(const json& id, std::size_t size) {
  json response = {{"jsonrpc", "2.0"}, {"id", id}, {"result", ""}};
  const std::size_t base = response.dump().size();
  if (size > base) response["result"] = std::string(size - base, 'x');
  return response.dump();
}

std::string deep_response(const json& id, std::size_t depth) {
  std::string head = json{{"jsonrpc", "2.0"}, {"id", id}, {"result", nullptr}}.dump();
  const std::string null_text = "null}";
  head.resize(head.size() - null_text.size());
  return head + std::string(depth, '[') + std::string(depth, ']') + "}";
}

json result_for(const std::string& method, const json& params) {
  if (method == "argv") return arguments;
  if (method == "env") {
    json entries = json::array();
    for (char** entry = environ; *entry != nullptr; ++entry) entries.push_back(*entry);
    return entries;
  }
  if (method == "cwd") {
    char buffer[4096];
    return ::getcwd(buffer, sizeof buffer) != nullptr ? json(buffer) : json(nullptr);
  }
  if (method == "fds") return open_descriptors();
  if (method == "ids") return {{"pid", ::getpid()}, {"pgid", ::getpgrp()}};
  if (method == "notifications") return notifications;
  if (method == "stderr") {
    write_all(STDERR_FILENO, params.contains("text")
                                 ? params.at("text").get<std::string>()
                                 : std::string(params.at("bytes").get<std::size_t>(), 'e'));
  }
  if (method == "sleep") {
    std::this_thread::sleep_for(std::chrono::milliseconds(params.at("ms").get<int>()));
  }
  if (method == "spawn_grandchild") {
    const pid_t pid = ::fork();
    if (pid == 0) {
      for (;;) ::pause();
    }
    return pid;
  }
  return params;
}

std::string answer(const Options& options, const json& request, bool& first) {
  const json& id = request.at("id");
  const bool is_first = first;
  first = false;
  if (is_first && options.raw_reply) return *options.raw_reply;
  if (is_first && options.long_reply) return sized_response(id, *options.long_reply);
  if (is_first && options.deep_reply) return deep_response(id, *options.deep_reply);
  const json params = request.value("params", json());
  return json{
      {"jsonrpc", "2.0"}, {"id", id}, {"result", result_for(request.value("method", ""), params)}}
      .dump();
}

void send_answer(const Options& options, const json& request, bool& first) {
  const std::string text = answer(options, request, first);
  if (!options.interleave) {
    write_line(options, text);
    return;
  }
  const json& id = request.at("id");
  const int foreign = id.is_number_integer() ? id.get<int>() + 1000 : 1000;
  write_line(options, R"({"jsonrpc":"2.0","method":"notifications/message","params":{}})");
  write_line(options, json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "ping"}}.dump());
  write_line(options, json{{"jsonrpc", "2.0"}, {"id", foreign}, {"result", "foreign"}}.dump());
  write_line(options, json{{"jsonrpc", "2.0"}, {"id", id.dump()}, {"result", "string id"}}.dump());
  write_line(options, R"({"jsonrpc":"2.0","id":1.5,"result":"fractional id"})");
  write_line(options, text);
  write_line(options, json{{"jsonrpc", "2.0"}, {"id", id}, {"result", "repeated"}}.dump());
}

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value_of = [&](const char* prefix) -> std::optional<std::string> {
      const std::size_t n = std::strlen(prefix);
      if (arg.compare(0, n, prefix) == 0) return arg.substr(n);
      return std::nullopt;
    };
    if (arg == "--reverse-pairs") options.reverse_pairs = true;
    if (arg == "--interleave") options.interleave = true;
    if (arg == "--crlf") options.crlf = true;
    if (arg == "--exit-on-request") options.exit_on_request = true;
    if (arg == "--ignore-sigterm") options.ignore_sigterm = true;
    if (auto v = value_of("--raw-reply=")) options.raw_reply = *v;
    if (auto v = value_of("--long-reply=")) options.long_reply = std::stoul(*v);
    if (auto v = value_of("--deep-reply=")) options.deep_reply = std::stoul(*v);
    if (auto v = value_of("--stderr-bytes=")) options.stderr_bytes = std::stoul(*v);
    if (auto v = value_of("--read-delay-ms=")) options.read_delay_ms = std::stoi(*v);
    if (auto v = value_of("--chatter-first=")) options.chatter_first = std::stoul(*v);
    if (auto v = value_of("--close-stdin-after=")) options.close_stdin_after = std::stoul(*v);
    if (auto v = value_of("--record=")) options.record = *v;
    if (auto v = value_of("--ping-flood=")) options.ping_flood = std::stoul(*v);
    if (auto v = value_of("--exit-code=")) options.exit_code = std::stoi(*v);
    if (auto v = value_of("--exit-signal=")) options.exit_signal = std::stoi(*v);
    if (auto v = value_of("--say=")) options.say = *v;
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  arguments.assign(argv, argv + argc);
  const Options options = parse_options(argc, argv);
  if (options.ignore_sigterm) ::signal(SIGTERM, SIG_IGN);
  if (options.stderr_bytes > 0) write_all(STDERR_FILENO, std::string(options.stderr_bytes, 'e'));
  if (!options.say.empty()) write_all(STDERR_FILENO, options.say);
  const std::string chatter = R"({"jsonrpc":"2.0","method":"notifications/message","params":{}})";
  for (std::size_t sent = 0; sent < options.chatter_first; sent += chatter.size() + 1) {
    write_line(options, chatter);
  }
  for (std::size_t n = 1; n <= options.ping_flood; ++n) {
    write_line(options,
               R"({"jsonrpc":"2.0","id":"ping-)" + std::to_string(n) + R"(","method":"ping"})");
  }

  std::string buffer;
  char chunk[65536];
  bool first = true;
  std::optional<json> held;
  std::size_t total_read = 0;
  const int record =
      options.record ? ::open(options.record->c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600) : -1;
  for (;;) {
    std::size_t end;
    while ((end = buffer.find('\n')) == std::string::npos) {
      if (options.read_delay_ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(options.read_delay_ms));
      }
      const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return 0;
      buffer.append(chunk, static_cast<std::size_t>(n));
      total_read += static_cast<std::size_t>(n);
      if (options.close_stdin_after && total_read >= *options.close_stdin_after) {
        ::close(STDIN_FILENO);
        for (;;) ::pause();
      }
    }
    if (record >= 0) write_all(record, buffer.substr(0, end + 1));
    json message;
    try {
      message = json::parse(buffer.begin(), buffer.begin() + static_cast<long>(end));
    } catch (const json::parse_error&) {
      // A torn or merged frame: say so briefly instead of echoing the line.
      write_all(STDERR_FILENO,
                "test server: unparsable line of " + std::to_string(end) + " bytes\n");
      return 4;
    }
    buffer.erase(0, end + 1);

    if (!message.contains("id")) {
      notifications.push_back(message.value("method", ""));
      continue;
    }
    if (options.exit_on_request) {
      if (options.exit_signal != 0) {
        ::signal(options.exit_signal, SIG_DFL);
        ::raise(options.exit_signal);
      }
      return options.exit_code;
    }
    const std::string method = message.value("method", "");
    const json params = message.value("params", json());
    if (method == "silent") continue;
    if (method == "raw") {
      write_line(options, params.at("line").get<std::string>());
      continue;
    }
    if (method == "raw_hex") {
      const std::string hex = params.at("hex").get<std::string>();
      std::string bytes;
      for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
      }
      write_line(options, bytes);
      if (!params.value("answer", false)) continue;
    }
    if (params.is_object() && params.value("no_answer", false)) {
      result_for(method, params);
      continue;
    }
    if (options.reverse_pairs) {
      if (!held) {
        held = message;
        continue;
      }
      send_answer(options, message, first);
      send_answer(options, *held, first);
      held.reset();
      continue;
    }
    send_answer(options, message, first);
  }
}
