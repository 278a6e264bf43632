#pragma once

// Runs one request to completion and keeps everything the callbacks saw.

#include <chrono>
#include <memory>
#include <string>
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

}  // namespace vesk::transport::test
