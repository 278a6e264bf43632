/*
 * Resolves host names on a small pool of threads and gives the addresses to libcurl as an
 * override. A lookup is answered from the cache or joins the one task running for its name; that
 * task posts its result back to the strand, which fills the cache and passes the addresses to the
 * waiting requests. The cache and the table of waiters belong to the strand, while the pool's
 * queue and flags are guarded by its mutex.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio/post.hpp>
#include <thread>

#include "transport/detail/transport_core.hpp"

namespace vesk::transport {

// At least one worker: with 0, accepted tasks would stay queued forever.
ResolverPool::ResolverPool(std::uint32_t thread_count, ResolveFunction resolve)
    : thread_count_(std::max<std::uint32_t>(1, thread_count)), resolve_(std::move(resolve)) {}

// The first call launches the workers. A failed launch is permanent: later calls get
// refused_broken without another try.
int ResolverPool::submit(std::function<void()> task) {
  std::unique_lock lock(mutex_);
  if (stopping_) return broken_ ? refused_broken : refused_stopping;
  if (!started_) {
    std::vector<std::thread> launched;
    try {
      for (std::uint32_t i = 0; i < thread_count_; ++i)
        launched.emplace_back([pool = shared_from_this()] { pool->worker_loop(); });
    } catch (...) {
      // Workers already launched need the mutex held here. They can return only once the flag is
      // set and the lock released, so joining them before the unlock would deadlock.
      stopping_ = true;
      broken_ = true;
      tasks_.clear();
      wake_.notify_all();
      lock.unlock();
      for (auto& thread : launched) thread.join();
      return refused_broken;
    }
    // Each worker holds a reference to the pool, so stop() need not wait for one that is still
    // inside a slow lookup.
    for (auto& thread : launched) thread.detach();
    started_ = true;
  }
  tasks_.push_back(std::move(task));
  wake_.notify_one();
  return accepted;
}

void ResolverPool::stop() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  tasks_.clear();
  wake_.notify_all();
}

void ResolverPool::worker_loop() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
    if (stopping_) return;
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    // Destroys the task's captures while the mutex is still free.
    task = nullptr;
    lock.lock();
  }
}

std::vector<std::string> default_resolver(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* results = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &results) != 0) return {};
  std::vector<std::string> addresses;
  for (addrinfo* entry = results; entry; entry = entry->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    std::string address;
    if (entry->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(entry->ai_addr)->sin_addr, text,
                sizeof text);
      address = text;
    } else if (entry->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(entry->ai_addr)->sin6_addr, text,
                sizeof text);
      address = "[" + std::string(text) + "]";
    } else {
      continue;
    }
    if (std::find(addresses.begin(), addresses.end(), address) == addresses.end())
      addresses.push_back(address);
  }
  freeaddrinfo(results);
  return addresses;
}

void TransportCore::lookup(const std::shared_ptr<OperationState>& request) {
  const std::string key = ascii_lower(request->host);
  if (auto cached = dns_cache.find(key); cached != dns_cache.end()) {
    // The comparison is strict, so with a TTL of 0 an entry expires at the instant it is stored
    // and is never served.
    if (std::chrono::steady_clock::now() < cached->second.expires)
      return apply_addrs_and_add(request, cached->second.addresses);
    dns_cache.erase(cached);
  }
  PendingLookup& pending = pending_lookups[key];
  pending.waiters.push_back(request);
  if (pending.in_flight) return;  // coalesced with the lookup already running
  pending.in_flight = true;
  auto task = [weak = weak_from_this(), pool = resolver_pool, key] {
    std::vector<std::string> addresses;
    try {
      addresses = pool->resolve()(key);
    } catch (...) {
      // An exception counts as an empty result: the waiters then fail with a resolve error, and
      // the worker thread survives.
      addresses.clear();
    }
    auto core = weak.lock();
    if (!core) return;
    // The posted step holds the core only weakly: after shutdown it is dropped unrun.
    asio::post(core->strand, [weak, key, addresses = std::move(addresses)]() mutable {
      if (auto core = weak.lock()) core->on_resolved(key, std::move(addresses));
    });
  };
  const int refusal = resolver_pool->submit(std::move(task));
  if (refusal == ResolverPool::accepted) return;
  // No lookup was in flight, so this request is the entry's only waiter. Without the erase, later
  // requests for the name would wait on a lookup that never runs.
  pending_lookups.erase(key);
  if (refusal == ResolverPool::refused_stopping)
    finish(request, Status::Cancelled, FailureKind::None, 0, "transport shutdown");
  else
    finish(request, Status::Failed, FailureKind::Other, 2, "resolver scheduling failed");
}

void TransportCore::on_resolved(const std::string& key, std::vector<std::string> addresses) {
  auto pending = pending_lookups.find(key);
  if (pending == pending_lookups.end()) return;
  // The waiters leave the table before any is finished, because finishing one may start a new
  // request for the same name and change the table.
  auto waiters = std::move(pending->second.waiters);
  pending_lookups.erase(pending);
  // Empty results are never cached, so the next request tries again.
  if (!addresses.empty())
    dns_cache[key] = DnsEntry{
        addresses, std::chrono::steady_clock::now() +
                       std::chrono::seconds(std::max<std::int64_t>(0, options.dns_ttl_seconds))};
  for (auto& waiter : waiters) {
    // A request can end, by a cancel for one, while its lookup is still running.
    if (waiter->finished) continue;
    if (addresses.empty())
      finish(waiter, Status::Failed, FailureKind::Resolve, CURLE_COULDNT_RESOLVE_HOST,
             "name resolution failed");
    else
      apply_addrs_and_add(waiter, addresses);
  }
}

void TransportCore::apply_addrs_and_add(const std::shared_ptr<OperationState>& request,
                                        const std::vector<std::string>& addresses) {
  std::string list;
  for (const std::string& address : addresses) {
    if (address.empty()) continue;
    if (!list.empty()) list += ',';
    // Colons also separate the fields of the override, so a bare ::1 becomes [::1];
    // default_resolver's results already have brackets.
    if (address.find(':') != std::string::npos && !address.starts_with("["))
      list += "[" + address + "]";
    else
      list += address;
  }
  // The host keeps its spelling from the URL so that libcurl matches the override.
  const std::string line = request->host + ":" + request->port + ":" + list;
  curl_slist* override_list = curl_slist_append(nullptr, line.c_str());
  if (!override_list ||
      curl_easy_setopt(request->easy, CURLOPT_RESOLVE, override_list) != CURLE_OK) {
    curl_slist_free_all(override_list);
    return finish(request, Status::Failed, FailureKind::Other, 0,
                  "could not install resolved addresses");
  }
  // libcurl keeps the pointer without copying the list, so the request owns it until the transfer
  // is over.
  request->resolve_list = override_list;
  add_to_multi(request);
}

}  // namespace vesk::transport
