#pragma once

// Runs one request to completion and keeps everything the callbacks saw.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "transport/transport.hpp"

namespace vesk::transport::test {

struct Fetched {
  Outcome outcome;
  std::vector<ResponseHead> heads;
  std::string body;
};

// Every test request is bounded, so a fault shows up as a timeout instead of a hang.
inline HttpRequest bounded(HttpRequest request,
                           std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  if (request.deadline == std::chrono::steady_clock::time_point::max())
    request.deadline = std::chrono::steady_clock::now() + limit;
  return request;
}

inline HttpRequest get(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  return request;
}

inline Fetched fetch(Transport& transport, HttpRequest request) {
  auto seen = std::make_shared<Fetched>();
  Callbacks callbacks;
  callbacks.on_head = [seen](const ResponseHead& head) { seen->heads.push_back(head); };
  callbacks.on_data = [seen](std::string_view bytes) {
    seen->body.append(bytes);
    return true;
  };
  Operation operation = transport.start(bounded(std::move(request)), std::move(callbacks));
  seen->outcome = operation.join();
  return *seen;
}

struct PausedFetch {
  Outcome outcome;
  std::string body;  // the bytes taken, in order
  int pauses = 0;
  // Chunks after a refusal that began with the refused bytes; a refused chunk must come again.
  int repeats_matched = 0;
};

// Runs a request whose on_data refuses the chunks that `refuse` picks (by the 1-based count of
// on_data calls) and resumes each pause from another thread after `resume_delay`.
inline PausedFetch fetch_with_pauses(Transport& transport, HttpRequest request,
                                     std::function<bool(int call)> refuse,
                                     std::chrono::microseconds resume_delay = {}) {
  struct Shared {
    std::function<bool(int)> refuse;
    int calls = 0;
    std::string taken;
    std::string refused;
    int repeats_matched = 0;
    std::atomic<int> pauses{0};
  };
  auto shared = std::make_shared<Shared>();
  shared->refuse = std::move(refuse);
  Callbacks callbacks;
  callbacks.on_data = [shared](std::string_view bytes) {
    if (shared->refuse(++shared->calls)) {
      shared->refused = std::string(bytes);
      ++shared->pauses;
      return false;
    }
    if (!shared->refused.empty() && bytes.starts_with(shared->refused)) ++shared->repeats_matched;
    shared->refused.clear();
    shared->taken.append(bytes);
    return true;
  };
  Operation operation = transport.start(bounded(std::move(request)), std::move(callbacks));
  std::atomic<bool> done{false};
  std::thread resumer([&] {
    int resumed = 0;
    while (!done) {
      if (shared->pauses > resumed) {
        ++resumed;
        std::this_thread::sleep_for(resume_delay);
        operation.resume();
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  PausedFetch got;
  got.outcome = operation.join();
  done = true;
  resumer.join();
  got.body = shared->taken;
  got.pauses = shared->pauses;
  got.repeats_matched = shared->repeats_matched;
  return got;
}

}  // namespace vesk::transport::test
