#pragma once

#include <curl/curl.h>

#include <asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transport/detail/response_head_parser.hpp"
#include "transport/transport.hpp"

namespace vesk::transport {

using SteadyTime = std::chrono::steady_clock::time_point;

// GET and HEAD, in any case: requests that carry no body.
bool method_is_bodiless(std::string_view method);

// What to send, and the easy handle configured for it. Filled by configure() on the caller's
// thread; afterwards only the engine strand touches it.
struct RequestSetup {
  std::string method;
  std::string url;
  std::vector<Header> headers;
  std::string body;  // handed to libcurl by pointer, so it lives here until completion
  VersionPolicy version = VersionPolicy::Auto;
  std::string ca_file;
  bool verify_peer = true;
  ConnectionSettings connection;

  std::string host;  // from the URL, spelled as given; the port with the scheme's default
  std::string port;
  bool needs_lookup = false;  // the engine resolves the host (not an address literal)

  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_slist* resolve_list = nullptr;  // the address override installed after a lookup
  bool in_multi = false;
  char error_text[CURL_ERROR_SIZE] = "";  // libcurl's detail on a failure

  // The first setup failure; reported by the start step instead of being thrown.
  std::string error;
  FailureKind failure = FailureKind::Other;
  std::int32_t code = 0;
};

// Body delivery and pause. A paused HTTP/1.x transfer has its socket's reads suppressed.
struct BodyDelivery {
  bool paused = false;
  int fd = -1;  // socket carrying the response, -1 while not known
  bool read_suppressed = false;
  // Body length libcurl reads from a Content-Length that the engine refused; -1 when none.
  std::int64_t refused_length = -1;
  std::uint64_t body_taken = 0;
};

// Deadline and cancellation: whichever end comes first completes the request, and `finished`
// makes every later one a no-op.
struct Ending {
  SteadyTime deadline = SteadyTime::max();  // max() means none
  bool awaiting_deadline = false;           // listed in the engine's deadlines
  bool finished = false;
};

// What the outcome reports beyond the head, and the completed outcome that join() waits for.
struct Report {
  SteadyTime started_at{};
  std::uint32_t send_attempts = 0;
  bool resend_refused = false;
  // The idle connection picked for the request had received bytes; it runs again on a new one.
  bool stale_connection = false;
  bool fresh_connection = false;
  bool reused_connection = false;
  bool callback_threw = false;

  // Only these three are shared with threads outside the engine, under the mutex.
  std::mutex mutex;
  std::condition_variable completed;
  bool done = false;
  Outcome outcome;
};

// One request from start() to its single completion. Touched only on the engine strand once
// start() has posted it, except for the mutex-guarded part of `report`.
struct OperationState {
  std::weak_ptr<TransportCore> core;
  TransportCore* core_ptr = nullptr;  // for libcurl's callbacks, which run on the strand anyway
  Callbacks callbacks;

  RequestSetup setup;
  ResponseHeadParser response;  // the response head as it arrives
  BodyDelivery delivery;
  Ending ending;
  Report report;

  OperationState() = default;
  OperationState(const OperationState&) = delete;
  OperationState& operator=(const OperationState&) = delete;
  ~OperationState();

  // Builds the easy handle from `setup`; records the first failure in it instead of throwing.
  void configure();

  static size_t write_cb(char* data, size_t size, size_t count, void* userdata);
  static size_t header_cb(char* data, size_t size, size_t count, void* userdata);
  static int prereq_cb(void* userdata, char* primary_ip, char* local_ip, int primary_port,
                       int local_port);

 private:
  template <typename Value>
  void set_option(CURLoption option, Value value);
  void record_error(std::string text, FailureKind kind = FailureKind::Other, std::int32_t code = 0);
  bool parse_url(bool& https);
  bool parse_url_text(bool& https);
  bool set_version_policy(bool https);
  bool set_method_and_body();
  bool build_header_list();
  bool deliver_head();
  size_t take_body(size_t bytes);
};

}  // namespace vesk::transport
