#include "transport/detail/transport_core.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <future>
#include <stdexcept>

namespace vesk::transport {

namespace {

thread_local bool this_is_io_thread = false;

// One-time global initialisation; a failure leaves the guard open for the next attempt.
void init_curl_globally() {
  static std::mutex mutex;
  static bool done = false;
  std::lock_guard lock(mutex);
  if (done) return;
  if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK)
    throw std::runtime_error("curl_global_init failed");
  done = true;
}

constexpr unsigned int min_curl_version = 0x075800;  // 7.88.0

// libcurl's default cache size follows the number of attached transfers, which drops for a
// moment between a completion and the posted start of the next request; idle keep-alive
// connections were then closed and reopened. A fixed size keeps them.
constexpr long connection_cache_size = 256;

// Enough for the requests a busy engine keeps in flight; a burst beyond it frees its handles.
constexpr std::size_t handle_pool_limit = 64;

bool same_lines(const std::vector<Header>& a, const std::vector<Header>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].name != b[i].name || a[i].value != b[i].value) return false;
  return true;
}

}  // namespace

bool on_io_thread() { return this_is_io_thread; }

TransportCore::SockWatch::SockWatch(const asio::any_io_executor& executor, int socket)
    : descriptor(executor), fd(socket) {}

TransportCore::SockWatch::~SockWatch() { release_quiet(); }

void TransportCore::SockWatch::release_quiet() { close_registration(descriptor); }

// The reactor watches a duplicate of each libcurl socket, a descriptor number of the engine's own.
// libcurl sometimes closes a socket before it reports the removal, and that number may then
// belong to another file of the process at once; a reactor operation on the engine's own number
// always acts on the socket it was made for.
bool TransportCore::open_registration(SockWatch& watch, int socket) {
  const int own = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return false;
  struct stat file {};
  asio::error_code ec;
  if (::fstat(own, &file) == 0) watch.descriptor.assign(own, ec);
  if (ec || !watch.descriptor.is_open()) {
    ::close(own);
    return false;
  }
  watch.identity = {file.st_dev, file.st_ino};
  return true;
}

// Whether libcurl's descriptor number still names the socket that the registration was made for.
bool TransportCore::same_socket(int socket, const SocketIdentity& identity) {
  struct stat file {};
  return ::fstat(socket, &file) == 0 && file.st_dev == identity.device &&
         file.st_ino == identity.inode;
}

// Deregisters first: the socket stays open while libcurl holds it, so closing the duplicate alone
// would leave its registration in the reactor.
void TransportCore::close_registration(asio::posix::stream_descriptor& descriptor) {
  if (descriptor.is_open()) ::close(descriptor.release());
}

TransportCore::TransportCore(TransportOptions opts) : options(std::move(opts)) {
  options.idle_connection_seconds = std::max<std::int64_t>(1, options.idle_connection_seconds);
  if (options.executor) {
    base = options.executor;
  } else {
    own_io.emplace();
    base = own_io->get_executor();
  }
  strand.emplace(asio::make_strand(base));
  multi_timer.emplace(base);
  deadline_timer.emplace(base);
  idle_timer.emplace(base);
}

TransportCore::~TransportCore() {
  // Only reached with the threads joined (after shutdown or a failed init), or on an executor
  // with no step of the engine left to run.
  sockets.clear();
  if (multi) curl_multi_cleanup(multi);
  drop_all_parked();
  drop_pooled_handles();
}

CURL* TransportCore::take_easy_handle(const std::vector<Header>& lines, bool bodiless,
                                      curl_slist*& headers) {
  PooledHandle pooled;
  {
    std::lock_guard lock(pool_mutex);
    if (!handle_pool.empty()) {
      pooled = std::move(handle_pool.back());
      handle_pool.pop_back();
    }
  }
  if (!pooled.easy) return curl_easy_init();
  if (pooled.header_list && pooled.bodiless == bodiless && same_lines(pooled.header_lines, lines))
    headers = pooled.header_list;
  else
    curl_slist_free_all(pooled.header_list);
  return pooled.easy;
}

// Only a handle whose transfer ended normally comes back: nothing of a failed, paused or
// cancelled transfer can then be left in it. The reset happens here, on the strand, so a taker
// gets a handle that no request refers to any more.
void TransportCore::return_easy_handle(RequestSetup& setup) {
  curl_easy_reset(setup.easy);
  PooledHandle pooled{setup.easy, setup.header_list, std::move(setup.headers),
                      method_is_bodiless(setup.method)};
  setup.easy = nullptr;
  setup.header_list = nullptr;
  {
    std::lock_guard lock(pool_mutex);
    if (!stopped && handle_pool.size() < handle_pool_limit) {
      handle_pool.push_back(std::move(pooled));
      return;
    }
  }
  curl_easy_cleanup(pooled.easy);
  curl_slist_free_all(pooled.header_list);
}

void TransportCore::drop_pooled_handles() {
  std::vector<PooledHandle> dropped;
  {
    std::lock_guard lock(pool_mutex);
    dropped.swap(handle_pool);
  }
  for (PooledHandle& pooled : dropped) {
    curl_easy_cleanup(pooled.easy);
    curl_slist_free_all(pooled.header_list);
  }
}

void TransportCore::init() {
  init_curl_globally();

  ResolveFunction resolve = options.resolver ? options.resolver : ResolveFunction(default_resolver);
  resolver_pool = std::make_shared<ResolverPool>(
      std::max<std::uint32_t>(1, options.resolver_thread_count), std::move(resolve));

  if (curl_version_info(CURLVERSION_NOW)->version_num < min_curl_version)
    throw std::runtime_error("libcurl 7.88.0 or newer is required");

  open_multi();
  if (!multi) throw std::runtime_error("curl_multi_init failed");
  if (!own_io) return;

  work_guard.emplace(own_io->get_executor());
  const std::uint32_t count = std::max<std::uint32_t>(1, options.io_thread_count);
  try {
    for (std::uint32_t i = 0; i < count; ++i) {
      io_threads.emplace_back([this] {
        this_is_io_thread = true;
        own_io->run();
      });
    }
  } catch (...) {
    stopped = true;
    work_guard.reset();
    own_io->stop();
    for (auto& thread : io_threads) thread.join();
    io_threads.clear();
    curl_multi_cleanup(multi);
    multi = nullptr;
    throw;
  }
}

void TransportCore::open_multi() {
  multi = curl_multi_init();
  if (!multi) return;
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &TransportCore::socket_cb);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &TransportCore::timer_cb);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, long{CURLPIPE_MULTIPLEX});
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, connection_cache_size);
  if (options.max_host_connections > 0)
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS,
                      static_cast<long>(options.max_host_connections));
}

void TransportCore::shutdown() {
  if (resolver_pool) resolver_pool->stop();
  if (!own_io) {
    // Nothing to join; the requests end on the strand.
    if (context_gone.load(std::memory_order_acquire)) return;
    if (strand->running_in_this_thread()) return stop_step();
    return post_step([self = shared_from_this()] { self->stop_step(); });
  }
  std::promise<void> stopped_promise;
  auto stopped_future = stopped_promise.get_future();
  post_step([this, &stopped_promise] {
    stop_step();
    stopped_promise.set_value();
  });
  stopped_future.wait();
  work_guard.reset();
  for (auto& thread : io_threads)
    if (thread.joinable()) thread.join();
}

void TransportCore::stop_at_context_shutdown() {
  if (resolver_pool) resolver_pool->stop();
  std::lock_guard lock(gone_mutex);
  if (context_gone.load(std::memory_order_acquire)) return;
  if (!stopped) stop_step();
  context_gone.store(true, std::memory_order_release);
  busy.reset();
  multi_timer.reset();
  deadline_timer.reset();
  idle_timer.reset();
  strand.reset();
}

bool TransportCore::completes_only_here() const {
  if (own_io || context_gone.load(std::memory_order_acquire)) return false;
  if (strand && strand->running_in_this_thread()) return true;
  // A thread running the io_context could be the only one that runs it.
  if (const auto* io = base.target<asio::io_context::executor_type>())
    return io->running_in_this_thread();
  if (const auto* on = base.target<asio::strand<asio::io_context::executor_type>>())
    return on->get_inner_executor().running_in_this_thread();
  return false;
}

void TransportCore::stop_step() {
  stopped = true;
  std::vector<std::shared_ptr<OperationState>> snapshot;
  snapshot.reserve(active.size());
  for (auto& [key, request] : active) snapshot.push_back(request);
  for (auto& request : snapshot)
    finish(request, Status::Cancelled, FailureKind::None, 0, "transport shutdown");
  pending_lookups.clear();
  dns_cache.clear();
  multi_timer->cancel();
  deadline_timer->cancel();
  idle_timer->cancel();
  busy.reset();
  for (auto& [fd, watch] : sockets) {
    watch->released = true;
    watch->release_quiet();
  }
  sockets.clear();
  drop_all_parked();
  CURLM* handle = multi;
  multi = nullptr;  // libcurl may still call back while closing its connections
  if (handle) curl_multi_cleanup(handle);
  drop_pooled_handles();
}

int TransportCore::socket_cb(CURL* easy, curl_socket_t socket, int what, void* userdata, void*) {
  static_cast<TransportCore*>(userdata)->on_socket(easy, socket, what);
  return 0;
}

int TransportCore::timer_cb(CURLM*, long timeout_ms, void* userdata) {
  static_cast<TransportCore*>(userdata)->set_timer(timeout_ms);
  return 0;
}

// Sockets pass through here so that a parked registration is only ever reused for the very
// socket it was made for: a descriptor number that libcurl closed and got back from the kernel
// again is never mistaken for the old one.
curl_socket_t TransportCore::open_socket_cb(void* userdata, curlsocktype, curl_sockaddr* address) {
  auto* core = static_cast<TransportCore*>(userdata);
  const curl_socket_t socket = ::socket(address->family, address->socktype, address->protocol);
  if (socket == CURL_SOCKET_BAD) return socket;
  // A new socket starts with no registration; anything still filed under its number belonged to
  // an earlier socket.
  core->forget_socket(socket);
  core->curl_sockets.insert(socket);
  return socket;
}

// Every registration of the socket ends before its number goes back to the kernel: after close
// the number may at once belong to another file of this process, and a reactor operation on it
// would act on that file.
int TransportCore::close_socket_cb(void* userdata, curl_socket_t socket) {
  auto* core = static_cast<TransportCore*>(userdata);
  core->forget_socket(socket);
  core->curl_sockets.erase(socket);
  return ::close(socket);
}

void TransportCore::forget_socket(int socket) {
  drop_parked(socket);
  if (auto found = sockets.find(socket); found != sockets.end()) {
    found->second->released = true;
    found->second->release_quiet();
    sockets.erase(found);
  }
  forget_socket_owner(socket);
}

OperationState* TransportCore::owner_of(int socket) const {
  return socket >= 0 && static_cast<std::size_t>(socket) < fd_owner.size() ? fd_owner[socket]
                                                                           : nullptr;
}

void TransportCore::note_idle_socket(int socket, SocketIdentity* identity) {
  if (identity && identity->local_port >= 0) {
    idle_sockets.push_back(IdleSocket{socket, identity->local_port, identity->local_ip});
    return;
  }
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return;
  char text[INET6_ADDRSTRLEN] = "";
  int port = 0;
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    port = ntohs(v4->sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    port = ntohs(v6->sin6_port);
  } else {
    return;
  }
  if (identity) {
    identity->local_port = port;
    identity->local_ip = text;
  }
  idle_sockets.push_back(IdleSocket{socket, port, text});
}

bool TransportCore::reused_connection_is_stale(const char* local_ip, int local_port) {
  const std::string_view ip = local_ip ? local_ip : "";
  for (auto it = idle_sockets.begin(); it != idle_sockets.end(); ++it) {
    if (it->local_port != local_port || it->local_ip != ip) continue;
    const int fd = it->fd;
    *it = std::move(idle_sockets.back());
    idle_sockets.pop_back();
    // Anything readable on an idle exchange connection (stray bytes, an end, an error) makes it
    // unfit for the next request.
    pollfd check{fd, POLLIN | POLLRDHUP, 0};
    return ::poll(&check, 1, 0) > 0 && check.revents != 0;
  }
  return false;
}

std::int64_t TransportCore::idle_connection_seconds() const {
  return options.idle_connection_seconds;
}

void TransportCore::post_close_idle_connections() {
  post_step([weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      if (self->active.empty())
        self->close_idle_now();
      else
        self->close_idle_when_done = true;
    }
  });
}

// Called whenever the last request in flight is done. One timer covers all idle periods and is
// re-armed only when it fires, so a busy engine arms none per request.
void TransportCore::arm_idle_timer() {
  if (!own_io) return on_engine_idle();
  idle_since = std::chrono::steady_clock::now();
  if (close_idle_when_done) {
    close_idle_when_done = false;
    post_step([self = shared_from_this()] { self->close_idle_now(); });
    return;
  }
  if (!idle_timer_armed)
    start_idle_wait(idle_since + std::chrono::seconds(options.idle_connection_seconds));
}

// A timer or a lookup left pending here would keep the caller's run() from returning. The check
// waits for the handlers already queued: a caller that starts its next request as soon as it
// resumes then finds the deadline timer still armed, and arming it costs no system call.
void TransportCore::on_engine_idle() {
  idle_since = std::chrono::steady_clock::now();
  if (close_idle_when_done) {
    close_idle_when_done = false;
    close_idle_now();
  }
  if (idle_check_posted) return;
  idle_check_posted = true;
  post_step([self = shared_from_this()] {
    self->idle_check_posted = false;
    if (!self->active.empty() || self->begins_posted.load(std::memory_order_acquire) > 0) return;
    self->busy.reset();
    if (self->deadline_timer_armed && self->deadline_timer) {
      self->deadline_timer_armed = false;
      self->deadline_timer->cancel();
    }
  });
}

void TransportCore::close_if_idle_too_long() {
  if (own_io || !active.empty() || !multi || idle_since == SteadyTime{}) return;
  if (std::chrono::steady_clock::now() - idle_since >=
      std::chrono::seconds(options.idle_connection_seconds))
    close_idle_now();
}

void TransportCore::start_idle_wait(SteadyTime due) {
  if (stopped) return;
  idle_timer_armed = true;
  idle_timer->expires_at(due);
  idle_timer->async_wait(
      asio::bind_executor(*strand, [self = shared_from_this()](const asio::error_code& ec) {
        self->idle_timer_armed = false;
        if (!ec) self->on_idle_timer();
      }));
}

// With requests in flight nothing is due: the next idle period arms the timer again.
void TransportCore::on_idle_timer() {
  if (stopped || !active.empty()) return;
  const auto due = idle_since + std::chrono::seconds(options.idle_connection_seconds);
  if (std::chrono::steady_clock::now() >= due) return close_idle_now();
  start_idle_wait(due);
}

// libcurl has no call that closes its cached connections, so with no transfer attached the multi
// handle is cleaned up, which closes them through close_socket_cb. The next request makes a new
// one: until then the engine holds no socket at all (a multi handle keeps a socket pair of its
// own).
void TransportCore::close_idle_now() {
  if (stopped || !multi || !active.empty()) return;
  multi_timer->cancel();
  CURLM* old = multi;
  multi = nullptr;
  curl_multi_cleanup(old);
  drop_all_parked();
  // An idle engine keeps no memory for requests either.
  drop_pooled_handles();
}

void TransportCore::forget_socket_owner(int socket) {
  suppressed_reads.erase(socket);
  std::erase_if(idle_sockets, [socket](const IdleSocket& idle) { return idle.fd == socket; });
  if (OperationState* owner = owner_of(socket)) {
    BodyDelivery& delivery = owner->delivery;
    if (delivery.fd == socket) {
      delivery.fd = -1;
      delivery.read_suppressed = false;
    }
    fd_owner[socket] = nullptr;
  }
}

void TransportCore::drop_parked(int socket) {
  if (auto found = parked.find(socket); found != parked.end()) {
    close_registration(found->second.descriptor);
    parked.erase(found);
  }
}

void TransportCore::drop_all_parked() {
  for (auto& [fd, registration] : parked) close_registration(registration.descriptor);
  parked.clear();
}

void TransportCore::on_socket(CURL* easy, curl_socket_t socket, int what) {
  if (what == CURL_POLL_REMOVE) return remove_socket(socket);
  if (stopped) return;
  if (easy && (what & CURL_POLL_IN)) track_request_socket(easy, socket);

  auto& watch = sockets[socket];
  if (!watch) {
    auto created = std::make_shared<SockWatch>(base, socket);
    bool registered = true;
    if (auto kept = parked.find(socket); kept != parked.end()) {
      created->descriptor = std::move(kept->second.descriptor);
      created->identity = std::move(kept->second.identity);
      created->writes_registered = kept->second.writes_registered;
      parked.erase(kept);
    } else {
      registered = open_registration(*created, socket);
    }
    if (!registered) {
      sockets.erase(socket);
      watch_failed(easy);
      return;
    }
    watch = std::move(created);
  }
  watch->want_read = (what & CURL_POLL_IN) != 0;
  watch->want_write = (what & CURL_POLL_OUT) != 0;
  arm(watch);
}

void TransportCore::remove_socket(curl_socket_t socket) {
  // libcurl may report the removal of a socket it has already closed, through close_socket_cb
  // (which ended its registrations) or by itself: then only a registration of the engine's own
  // is left to close, and nothing is parked.
  const bool open = curl_sockets.count(socket) != 0;
  const OperationState* owner = owner_of(socket);
  const HttpVersion version = owner ? owner->response.head().version : HttpVersion::Unknown;
  SocketIdentity* identity = nullptr;
  if (auto found = sockets.find(socket); found != sockets.end()) {
    SockWatch& removed = *found->second;
    removed.released = true;
    // With no wait outstanding nothing can report on this watch any more, so its registration
    // can wait for the connection's next request; libcurl closes the socket through
    // close_socket_cb, which drops the registration first.
    if (open && !stopped && !removed.read_armed && !removed.write_armed &&
        removed.descriptor.is_open() && same_socket(socket, removed.identity)) {
      drop_parked(socket);
      identity = &parked
                      .emplace(socket, ParkedRegistration{std::move(removed.descriptor),
                                                          std::move(removed.identity),
                                                          removed.writes_registered})
                      .first->second.identity;
    } else {
      removed.release_quiet();
    }
    sockets.erase(found);
  }
  forget_socket_owner(socket);
  // HTTP/2 connections carry frames of their own between requests; only a connection that holds
  // one exchange at a time must be silent while idle.
  if (open && !stopped && (version == HttpVersion::Http1_0 || version == HttpVersion::Http1_1))
    note_idle_socket(socket, identity);
}

// Remembers which request reads from the socket, so that pausing it can suppress the reads.
void TransportCore::track_request_socket(CURL* easy, curl_socket_t socket) {
  OperationState* request = nullptr;
  curl_easy_getinfo(easy, CURLINFO_PRIVATE, &request);
  if (!request) return;
  BodyDelivery& delivery = request->delivery;
  if (delivery.fd != socket) {
    if (delivery.read_suppressed) {
      suppressed_reads.erase(delivery.fd);
      delivery.read_suppressed = false;
    }
    delivery.fd = socket;
  }
  if (socket >= 0) {
    if (static_cast<std::size_t>(socket) >= fd_owner.size())
      fd_owner.resize(static_cast<std::size_t>(socket) + 64, nullptr);
    fd_owner[socket] = request;
  }
  // A paused HTTP/1.x transfer that moved to a new socket stays suppressed.
  if (delivery.paused) note_pause(*request);
}

// The reactor would not take libcurl's socket: fail the transfer that owns it, outside libcurl.
void TransportCore::watch_failed(CURL* easy) {
  OperationState* request = nullptr;
  if (easy) curl_easy_getinfo(easy, CURLINFO_PRIVATE, &request);
  watch_failed(request);
}

void TransportCore::watch_failed(OperationState* request) {
  if (!request) return;
  post_step([self = shared_from_this(), request] {
    auto found = self->active.find(request);
    if (found == self->active.end()) return;
    self->finish(found->second, Status::Failed, FailureKind::Other, 0,
                 "socket could not be watched");
  });
}

bool TransportCore::register_for_reading(SockWatch& watch) {
  const int own = watch.descriptor.release();
  asio::error_code ec;
  watch.descriptor.assign(own, ec);
  if (!ec) return true;
  ::close(own);
  return false;
}

void TransportCore::arm(const std::shared_ptr<SockWatch>& watch) {
  if (watch->released) return;
  // Every read wait re-arms the registration, and one that kept its write interest
  // reports the idle socket writable each time: a wasted turn of the loop per request.
  if (watch->writes_registered && watch->want_read && !watch->want_write && !watch->read_armed &&
      !watch->write_armed) {
    watch->writes_registered = false;
    if (!register_for_reading(*watch)) {
      watch->released = true;
      watch_failed(owner_of(watch->fd));
      return;
    }
  }
  if (watch->want_read && !watch->read_armed && !read_suppressed(watch->fd)) {
    watch->read_armed = true;
    watch->descriptor.async_wait(
        asio::posix::stream_descriptor::wait_read,
        asio::bind_executor(*strand,
                            [self = shared_from_this(), watch](const asio::error_code& ec) {
                              watch->read_armed = false;
                              if (watch->released || ec == asio::error::operation_aborted ||
                                  self->read_suppressed(watch->fd))
                                return;
                              self->on_socket_event(watch, ec ? CURL_CSELECT_ERR : CURL_CSELECT_IN);
                            }));
  }
  if (watch->want_write && !watch->write_armed) {
    watch->write_armed = true;
    watch->writes_registered = true;
    watch->descriptor.async_wait(
        asio::posix::stream_descriptor::wait_write,
        asio::bind_executor(
            *strand, [self = shared_from_this(), watch](const asio::error_code& ec) {
              watch->write_armed = false;
              if (watch->released || ec == asio::error::operation_aborted) return;
              self->on_socket_event(watch, ec ? CURL_CSELECT_ERR : CURL_CSELECT_OUT);
            }));
  }
}

void TransportCore::rearm_socket(int socket) {
  if (auto found = sockets.find(socket); found != sockets.end()) arm(found->second);
}

void TransportCore::on_socket_event(const std::shared_ptr<SockWatch>& watch, int bits) {
  if (!multi) return;
  drive([&] {
    int running = 0;
    curl_multi_socket_action(multi, watch->fd, bits, &running);
    check_multi_info();
  });
  // Re-arming after every event lets libcurl change its interest through the socket callback.
  if (!watch->released) arm(watch);
}

void TransportCore::set_timer(std::int64_t ms) {
  multi_timer->cancel();
  timeout_due = false;
  if (ms < 0 || stopped) return;
  if (ms == 0) {
    // Never call back into libcurl from inside its own callback. A lone request runs its timeout
    // when libcurl's call returns (under drive()). With others in flight it waits for the
    // strand's next turn, after the socket events already reported: the requests begun meanwhile
    // then go out together, and the server gets them as one batch instead of being woken for
    // each. One posted timeout serves them all.
    if (driving && active.size() <= 1) {
      timeout_due = true;
    } else if (!timeout_posted) {
      timeout_posted = true;
      post_step([self = shared_from_this()] {
        self->timeout_posted = false;
        self->on_timeout();
      });
    }
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyTime::max() - now);
  multi_timer->expires_at(ms >= room.count() ? SteadyTime::max()
                                             : now + std::chrono::milliseconds(ms));
  multi_timer->async_wait(
      asio::bind_executor(*strand, [self = shared_from_this()](const asio::error_code& ec) {
        if (!ec) self->on_timeout();
      }));
}

void TransportCore::on_timeout() {
  if (!multi) return;
  drive([&] {
    int running = 0;
    curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
    check_multi_info();
  });
}

void TransportCore::check_multi_info() {
  if (!multi) return;
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
    if (message->msg != CURLMSG_DONE) continue;
    OperationState* request = nullptr;
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &request);
    const CURLcode code = message->data.result;
    auto found = active.find(request);
    if (found == active.end()) continue;
    complete_from_curl(found->second, code);
    if (!multi) return;
  }
}

bool TransportCore::read_suppressed(int socket) const {
  return suppressed_reads.count(socket) != 0;
}

void TransportCore::note_pause(OperationState& request) {
  // HTTP/2 and HTTP/3 share the connection with other streams; libcurl pauses the stream itself.
  const auto version = request.response.head().version;
  if (version != HttpVersion::Http1_0 && version != HttpVersion::Http1_1) return;
  BodyDelivery& delivery = request.delivery;
  if (delivery.fd == -1 || delivery.read_suppressed) return;
  delivery.read_suppressed = true;
  suppressed_reads.insert(delivery.fd);
}

void TransportCore::note_resume(OperationState& request) {
  BodyDelivery& delivery = request.delivery;
  if (!delivery.read_suppressed) return;
  delivery.read_suppressed = false;
  suppressed_reads.erase(delivery.fd);
  rearm_socket(delivery.fd);
}

}  // namespace vesk::transport
