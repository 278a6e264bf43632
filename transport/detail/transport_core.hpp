#pragma once

#include <curl/curl.h>
#include <sys/types.h>

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "transport/detail/operation_state.hpp"
#include "transport/detail/resolver_pool.hpp"
#include "transport/transport.hpp"

namespace vesk::transport {

// The engine behind a Transport: libcurl's multi handle driven in socket-action mode from an
// Asio reactor, the engine's own io_context or the context of the executor it was given.
// Threading: init() and shutdown() run on the thread that builds or destroys the Transport; the
// post_* steps may be called from any thread and only post; stop_at_context_shutdown() runs
// while the executor's context shuts down, when nothing else can run; everything else runs on
// the one strand, so engine state needs no lock.
class TransportCore : public std::enable_shared_from_this<TransportCore> {
 public:
  explicit TransportCore(TransportOptions options);
  ~TransportCore();
  TransportCore(const TransportCore&) = delete;
  TransportCore& operator=(const TransportCore&) = delete;

  // Starts libcurl, the multi handle and the I/O threads; throws, leaving nothing running.
  void init();
  // Completes every unfinished request with "transport shutdown" and joins the I/O threads.
  // Never on an I/O thread of this engine. On an executor: stops at once inside the strand,
  // otherwise posts the stop there and returns.
  void shutdown();
  // The executor's context is shutting down: stops the engine here and lets go of everything
  // registered with the context, which is about to be destroyed. Later steps run nowhere.
  void stop_at_context_shutdown();

  std::size_t io_thread_count() const { return io_threads.size(); }
  bool on_own_io_thread() { return own_io && own_io->get_executor().running_in_this_thread(); }
  // A wait here could never end: the request can complete only on this thread.
  bool completes_only_here() const;
  bool on_caller_executor() const { return !own_io; }
  const asio::any_io_executor& executor() const { return base; }
  std::uint64_t max_header_bytes() const { return options.max_header_bytes; }

  // The steps a request's owner starts; each is posted to the strand and returns at once.
  // Cancel and resume hold the core only weakly: after shutdown they do nothing.
  void post_begin(std::shared_ptr<OperationState> request);
  void post_cancel(std::shared_ptr<OperationState> request);
  void post_resume(std::shared_ptr<OperationState> request);
  void post_close_idle_connections();

  // A request's easy handle: one that an earlier request finished with, reset to libcurl's
  // defaults, or a new one; null when libcurl cannot make one. `headers` may receive the header
  // list that the handle's last request sent, when it was built from the same lines. Any thread.
  CURL* take_easy_handle(const std::vector<Header>& lines, bool bodiless, curl_slist*& headers);
  // Takes a request started from an on_complete of this engine, to begin on the strand it is
  // already on once that on_complete has returned; false when the request must be posted
  // instead.
  bool begin_inline(const std::shared_ptr<OperationState>& request);

  // Called from a request's libcurl callbacks, on the strand.
  void note_pause(OperationState& request);
  // True when the idle keep-alive connection that a request is about to reuse (named by the
  // request's local address) has received bytes or an end while idle: the bytes belong to no
  // request of ours, so the connection must not carry another one.
  bool reused_connection_is_stale(const char* local_ip, int local_port);
  std::int64_t idle_connection_seconds() const;
  static curl_socket_t open_socket_cb(void* userdata, curlsocktype purpose, curl_sockaddr* address);
  static int close_socket_cb(void* userdata, curl_socket_t socket);

 private:
  // Which socket a registration was made for, taken once when it is made, and the socket's local
  // address once it is known (it never changes for a connected socket).
  struct SocketIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    int local_port = -1;  // -1 until read
    std::string local_ip;
  };

  struct SockWatch {
    asio::posix::stream_descriptor descriptor;
    SocketIdentity identity;
    bool read_armed = false;
    bool write_armed = false;
    int fd = -1;
    bool want_read = false;
    bool want_write = false;
    bool released = false;
    // The reactor keeps write interest in the registration once a write wait used it.
    bool writes_registered = false;

    SockWatch(const asio::any_io_executor& executor, int socket);
    ~SockWatch();
    SockWatch(const SockWatch&) = delete;
    SockWatch& operator=(const SockWatch&) = delete;
    // Ends the socket's registration in the reactor; libcurl's socket itself stays open.
    void release_quiet();
  };
  struct ParkedRegistration {
    asio::posix::stream_descriptor descriptor;
    SocketIdentity identity;
    bool writes_registered = false;
  };
  static bool open_registration(SockWatch& watch, int socket);
  // Registers the watch's descriptor anew, for reading only; false when the reactor refused.
  static bool register_for_reading(SockWatch& watch);
  static void close_registration(asio::posix::stream_descriptor& descriptor);
  static bool same_socket(int socket, const SocketIdentity& identity);

  struct DnsEntry {
    std::vector<std::string> addresses;
    SteadyTime expires;
  };

  struct PendingLookup {
    bool in_flight = false;
    std::vector<std::shared_ptr<OperationState>> waiters;
  };

  using Strand = asio::strand<asio::any_io_executor>;

  // Posts an engine step to the strand; dropped once the executor's context has gone.
  template <typename Step>
  void post_step(Step step);

  // Event loop (transport_core.cpp).
  static int socket_cb(CURL* easy, curl_socket_t socket, int what, void* userdata, void* socketp);
  static int timer_cb(CURLM* multi, long timeout_ms, void* userdata);
  void stop_step();
  void on_socket(CURL* easy, curl_socket_t socket, int what);
  void track_request_socket(CURL* easy, curl_socket_t socket);
  void remove_socket(curl_socket_t socket);
  void watch_failed(CURL* easy);
  void watch_failed(OperationState* request);
  void arm(const std::shared_ptr<SockWatch>& watch);
  void rearm_socket(int socket);
  void on_socket_event(const std::shared_ptr<SockWatch>& watch, int bits);
  void set_timer(std::int64_t ms);
  void on_timeout();
  // Runs a libcurl call and then, still on this strand turn, every timeout of 0 it asked for.
  template <typename Step>
  void drive(Step step);
  void check_multi_info();
  bool read_suppressed(int socket) const;
  void note_resume(OperationState& request);
  void drop_parked(int socket);
  void drop_all_parked();
  void note_idle_socket(int socket, SocketIdentity* identity);
  OperationState* owner_of(int socket) const;
  void arm_idle_timer();
  // On an executor the engine keeps no work there between requests; it closes connections
  // idle too long when the next request begins instead of on a timer.
  void on_engine_idle();
  void close_if_idle_too_long();
  void start_idle_wait(SteadyTime due);
  void on_idle_timer();
  void close_idle_now();
  void open_multi();
  // Ends the active watch, the parked registration and the request bookkeeping of a socket.
  void forget_socket(int socket);
  void forget_socket_owner(int socket);

  // Request steps (transport_core_requests.cpp).
  void begin(const std::shared_ptr<OperationState>& request);
  void add_to_multi(const std::shared_ptr<OperationState>& request);
  void resume(const std::shared_ptr<OperationState>& request);
  void complete_from_curl(const std::shared_ptr<OperationState>& request, CURLcode code);
  // Runs a request refused before sending on a stale connection again, on a new connection.
  bool retry_on_fresh_connection(const std::shared_ptr<OperationState>& request, CURLcode code);
  // The only way a request completes; later calls for the same request do nothing. Takes its
  // own reference: erasing the request from `active` may drop the caller's.
  void finish(std::shared_ptr<OperationState> request, Status status, FailureKind failure,
              std::int32_t code, const char* message);
  void release_transfer(OperationState& request, bool reusable);
  // One timer serves every request's deadline: it is armed for the earliest one and, when a
  // request ends first, left to fire and re-armed then, so a request costs no timer change.
  void watch_deadline(OperationState& request);
  void arm_deadline_timer(SteadyTime due);
  void on_deadline_timer();
  // Keeps a finished request's easy handle (and its header list) for a later request.
  void return_easy_handle(RequestSetup& setup);
  void drop_pooled_handles();
  void forget(const std::shared_ptr<OperationState>& request);
  // Begins the requests that an on_complete just returned from started.
  void begin_started_inline();

  // Name resolution (transport_core_lookup.cpp).
  void lookup(const std::shared_ptr<OperationState>& request);
  void on_resolved(const std::string& key, std::vector<std::string> addresses);
  void apply_addrs_and_add(const std::shared_ptr<OperationState>& request,
                           const std::vector<std::string>& addresses);

  TransportOptions options;
  std::optional<asio::io_context> own_io;  // without an executor in the options
  asio::any_io_executor base;              // own_io's executor or the one given
  // The strand and the timers are let go of when the executor's context shuts down.
  std::optional<Strand> strand;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_guard;
  // On an executor: outstanding work there while requests are in flight (a lookup has no wait
  // of its own registered there).
  std::optional<asio::any_io_executor> busy;
  std::atomic<bool> context_gone{false};
  std::atomic<int> begins_posted{0};  // begin steps posted and not run yet
  bool idle_check_posted = false;
  std::mutex gone_mutex;  // serialises what still runs after the context has gone
  std::vector<std::thread> io_threads;
  CURLM* multi = nullptr;
  std::optional<asio::steady_timer> multi_timer;
  std::set<std::pair<SteadyTime, OperationState*>> deadlines;  // of requests begun, earliest first
  std::optional<asio::steady_timer> deadline_timer;
  bool deadline_timer_armed = false;
  SteadyTime deadline_timer_due{};
  bool stopped = false;
  std::unordered_map<int, std::shared_ptr<SockWatch>> sockets;
  std::unordered_map<OperationState*, std::shared_ptr<OperationState>> active;
  std::unordered_set<int> suppressed_reads;
  std::shared_ptr<ResolverPool> resolver_pool;
  std::unordered_map<std::string, DnsEntry> dns_cache;
  std::unordered_map<std::string, PendingLookup> pending_lookups;
  // The request reading from each socket, by descriptor number (small numbers, so a flat table
  // that needs no allocation per request).
  std::vector<OperationState*> fd_owner;
  // Sockets libcurl opened through open_socket_cb and has not closed yet.
  std::unordered_set<int> curl_sockets;
  // Reactor registrations of open sockets that libcurl stopped watching (a keep-alive connection
  // between requests), kept so that its next request needs no new registration.
  std::unordered_map<int, ParkedRegistration> parked;
  // Open HTTP/1.x sockets that libcurl stopped watching after a transfer (idle keep-alive
  // connections), by local address; checked for stray bytes when a request reuses one.
  struct IdleSocket {
    int fd;
    int local_port;
    std::string local_ip;
  };
  std::vector<IdleSocket> idle_sockets;  // few: one per idle HTTP/1.x connection
  // Idle connections close after options.idle_connection_seconds without any request.
  std::optional<asio::steady_timer> idle_timer;
  bool idle_timer_armed = false;
  SteadyTime idle_since{};
  bool close_idle_when_done = false;
  // A libcurl call is running under drive(): a timeout of 0 is run when it returns instead of
  // being posted.
  bool driving = false;
  bool timeout_due = false;
  bool timeout_posted = false;  // a posted on_timeout has not run yet
  // Started from the on_complete running now; begun when it returns.
  std::vector<std::shared_ptr<OperationState>> inline_begins;

  // Finished requests' easy handles. curl_easy_reset keeps a handle's allocations and caches
  // while returning every option to its default, so the next request sets only its own.
  struct PooledHandle {
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;  // sent by the handle's last request, built from:
    std::vector<Header> header_lines;
    bool bodiless = false;
  };
  std::mutex pool_mutex;
  std::vector<PooledHandle> handle_pool;  // at most handle_pool_limit, under pool_mutex
};

template <typename Step>
void TransportCore::drive(Step step) {
  if (driving) return step();
  driving = true;
  struct Driving {
    bool& flag;
    ~Driving() { flag = false; }
  } scope{driving};
  step();
  // libcurl asks for a timeout of 0 when it has more to do at once (a transfer just added, for
  // one); done here that needs no trip through the reactor. Bounded, so that other handlers on
  // the strand get their turn.
  for (int round = 0; timeout_due && round < 16; ++round) {
    timeout_due = false;
    if (!multi || stopped) return;
    int running = 0;
    curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
    check_multi_info();
  }
  if (timeout_due && !stopped) {
    timeout_due = false;
    post_step([self = shared_from_this()] { self->on_timeout(); });
  }
}

template <typename Step>
void TransportCore::post_step(Step step) {
  if (context_gone.load(std::memory_order_acquire)) return;
  asio::post(*strand, std::move(step));
}

}  // namespace vesk::transport
