#pragma once

#include <curl/curl.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "transport/detail/resolver_pool.hpp"
#include "transport/transport.hpp"

namespace vesk::transport {

using SteadyTime = std::chrono::steady_clock::time_point;

// One request from start() to its single completion. Touched only on the engine strand once
// start() has posted it, except for the mutex-guarded done/outcome pair.
struct OperationState {
  std::weak_ptr<TransportCore> core;
  std::string method;
  std::string url;
  std::vector<Header> headers;
  std::string body;  // handed to libcurl by pointer, so it lives here until completion
  SteadyTime deadline = SteadyTime::max();
  VersionPolicy version = VersionPolicy::Auto;
  std::string ca_file;
  bool verify_peer = true;
  Callbacks callbacks;
  std::uint64_t max_header_bytes = 0;
  SteadyTime started_at{};
  TransportCore* core_ptr = nullptr;  // for the write callback, which runs on the strand anyway
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string setup_error;
  FailureKind setup_failure = FailureKind::Other;
  std::int32_t setup_code = 0;
  std::optional<asio::steady_timer> deadline_timer;
  bool in_multi = false;
  bool paused = false;
  bool finished = false;
  ResponseHead head;
  bool in_head = false;
  bool status_seen = false;
  bool head_delivered = false;
  bool head_limit_hit = false;
  std::uint64_t header_bytes = 0;
  std::uint32_t send_attempts = 0;
  bool resend_refused = false;
  bool reused_connection = false;
  bool callback_threw = false;
  // Body length libcurl reads from a Content-Length that the engine refused; -1 when none.
  std::int64_t refused_length = -1;
  std::uint64_t body_taken = 0;
  int fd = -1;
  bool read_suppressed = false;
  std::string host;
  std::string port;
  bool needs_lookup = false;
  curl_slist* resolve_list = nullptr;
  std::mutex mutex;
  std::condition_variable completed;
  bool done = false;
  Outcome outcome;

  OperationState() = default;
  OperationState(const OperationState&) = delete;
  OperationState& operator=(const OperationState&) = delete;
  ~OperationState();

  // Configures the easy handle; records the first failure in setup_error instead of throwing.
  void setup();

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
  size_t end_of_head(size_t taken);
  size_t take_body(size_t bytes);
};

// ASCII lower case; host names and header names are compared this way.
std::string ascii_lower(std::string_view text);

// Framing of a final head, from the request method, the version, the status and the headers.
BodyFraming classify_framing(std::string_view method, const ResponseHead& head);

class TransportCore : public std::enable_shared_from_this<TransportCore> {
 public:
  struct SockWatch {
    asio::posix::stream_descriptor descriptor;
    bool read_armed = false;
    bool write_armed = false;
    int fd = -1;
    bool want_read = false;
    bool want_write = false;
    bool released = false;

    SockWatch(asio::io_context& io, int socket);
    ~SockWatch();
    SockWatch(const SockWatch&) = delete;
    SockWatch& operator=(const SockWatch&) = delete;
    // Deregisters the socket from the reactor without closing it: libcurl owns it.
    void release_quiet();
  };

  struct DnsEntry {
    std::vector<std::string> addresses;
    SteadyTime expires;
  };

  struct PendingLookup {
    bool in_flight = false;
    std::vector<std::shared_ptr<OperationState>> waiters;
  };

  using Strand = asio::strand<asio::io_context::executor_type>;

  explicit TransportCore(TransportOptions options);
  ~TransportCore();

  void init();
  void shutdown();

  static int socket_cb(CURL* easy, curl_socket_t socket, int what, void* userdata, void* socketp);
  static int timer_cb(CURLM* multi, long timeout_ms, void* userdata);
  static curl_socket_t open_socket_cb(void* userdata, curlsocktype purpose, curl_sockaddr* address);
  static int close_socket_cb(void* userdata, curl_socket_t socket);

  void on_socket(CURL* easy, curl_socket_t socket, int what);
  void arm(const std::shared_ptr<SockWatch>& watch);
  void rearm_socket(int socket);
  void on_socket_event(const std::shared_ptr<SockWatch>& watch, int bits);
  void set_timer(std::int64_t ms);
  void on_timeout();
  void check_multi_info();
  bool read_suppressed(int socket) const;
  void note_pause(OperationState& request);
  void note_resume(OperationState& request);

  void begin(std::shared_ptr<OperationState> request);
  void add_to_multi(const std::shared_ptr<OperationState>& request);
  void resume(const std::shared_ptr<OperationState>& request);
  void finish(std::shared_ptr<OperationState> request, Status status, FailureKind failure,
              std::int32_t code, const char* message);
  void complete_from_curl(const std::shared_ptr<OperationState>& request, CURLcode code);

  void lookup(const std::shared_ptr<OperationState>& request);
  void on_resolved(const std::string& key, std::vector<std::string> addresses);
  void apply_addrs_and_add(const std::shared_ptr<OperationState>& request,
                           const std::vector<std::string>& addresses);

  std::size_t io_thread_count() const { return io_threads.size(); }
  bool on_own_io_thread() { return io.get_executor().running_in_this_thread(); }

  TransportOptions options;
  asio::io_context io;
  Strand strand;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_guard;
  std::vector<std::thread> io_threads;
  CURLM* multi = nullptr;
  asio::steady_timer multi_timer;
  bool stopped = false;
  std::unordered_map<int, std::shared_ptr<SockWatch>> sockets;
  std::unordered_map<OperationState*, std::shared_ptr<OperationState>> active;
  std::unordered_set<int> suppressed_reads;
  std::shared_ptr<ResolverPool> resolver_pool;
  std::unordered_map<std::string, DnsEntry> dns_cache;
  std::unordered_map<std::string, PendingLookup> pending_lookups;
  std::unordered_map<int, OperationState*> fd_owner;
  // Sockets libcurl opened through open_socket_cb and has not closed yet.
  std::unordered_set<int> curl_sockets;
  // Reactor registrations of open sockets that libcurl stopped watching (a keep-alive connection
  // between requests), kept so that its next request needs no new registration.
  std::unordered_map<int, asio::posix::stream_descriptor> parked;

 private:
  void stop_step();
  void watch_failed(CURL* easy);
  void drop_parked(int socket);
  void drop_all_parked();
};

}  // namespace vesk::transport
