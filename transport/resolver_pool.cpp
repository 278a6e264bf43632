/*
 * Runs queued tasks on detached threads that the first submit() starts, and provides a blocking
 * getaddrinfo lookup. One mutex guards the queue and the state flags, and a worker releases it
 * while its task runs. stop() is final: it drops queued tasks but does not wait for running ones.
 */
#include "transport/detail/resolver_pool.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <thread>

namespace vesk::transport {

// A count of 0 becomes 1, since without a worker submit() would accept tasks that nobody runs.
ResolverPool::ResolverPool(std::uint32_t thread_count, ResolveFunction resolve)
    : thread_count_(std::max<std::uint32_t>(1, thread_count)), resolve_(std::move(resolve)) {}

ResolverPool::Submitted ResolverPool::submit(std::function<void()> task) {
  std::unique_lock lock(mutex_);
  if (stopping_) return broken_ ? Submitted::RefusedBroken : Submitted::RefusedStopping;
  if (!started_) {
    std::vector<std::thread> launched;
    try {
      // Each thread holds a shared_ptr to the pool, so the pool outlives its detached workers. It
      // must therefore already be owned by a shared_ptr.
      for (std::uint32_t i = 0; i < thread_count_; ++i)
        launched.emplace_back([pool = shared_from_this()] { pool->worker_loop(); });
    } catch (...) {
      stopping_ = true;
      broken_ = true;
      tasks_.clear();
      wake_.notify_all();
      // Threads launched before the failure need this mutex to see stopping_ and exit, so joining
      // them with it held would deadlock.
      lock.unlock();
      for (auto& thread : launched) thread.join();
      return Submitted::RefusedBroken;
    }
    for (auto& thread : launched) thread.detach();
    started_ = true;
  }
  tasks_.push_back(std::move(task));
  wake_.notify_one();
  return Submitted::Accepted;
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
    // Destroys the task's captures while unlocked, as their destructors may call back into the
    // pool.
    task = nullptr;
    lock.lock();
  }
}

std::vector<std::string> default_resolver(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo would list the same address once per type.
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
      // The brackets match the form an IPv6 host has in a URL.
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

}  // namespace vesk::transport
