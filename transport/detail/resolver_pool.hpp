#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vesk::transport {

using ResolveFunction = std::function<std::vector<std::string>(const std::string&)>;

// Blocking name lookups on a few detached threads, started on the first task.
class ResolverPool : public std::enable_shared_from_this<ResolverPool> {
 public:
  enum class Submitted {
    Accepted,
    RefusedStopping,  // stop() was called: the engine is shutting down
    RefusedBroken,    // the worker threads could not be started; every later task is refused
  };

  ResolverPool(std::uint32_t thread_count, ResolveFunction resolve);

  // Queues a task, starting the worker threads on the first one.
  Submitted submit(std::function<void()> task);
  // Refuses further tasks, drops queued ones and lets the workers exit.
  void stop();

  const ResolveFunction& resolve() const { return resolve_; }

 private:
  void worker_loop();

  std::uint32_t thread_count_;
  ResolveFunction resolve_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool started_ = false;
  bool stopping_ = false;
  bool broken_ = false;
};

// getaddrinfo for the host: IPv4 dotted, IPv6 bracketed, duplicates dropped; empty on error.
std::vector<std::string> default_resolver(const std::string& host);

}  // namespace vesk::transport
