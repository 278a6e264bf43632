#pragma once

// The bare libcurl baseline of the HTTP benchmarks: one multi handle driven by curl_multi_poll,
// a fresh easy handle per request, and nothing else.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace orvane::bench {

// The request that the loop repeats.
struct BareRequest {
  std::string url;
  std::vector<std::string> headers;   // libcurl header lines; "Name:" drops one libcurl adds
  const std::string* body = nullptr;  // POSTed when set (not copied); a GET otherwise
  // When set, each body is kept and checked as a client would read it; false counts as a failed
  // request. Otherwise bodies are discarded unread.
  std::function<bool(const std::string& body)> check;
};

namespace detail {

struct BareTransfer {
  CURL* easy = nullptr;
  std::string body;
};

inline size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

inline size_t collect(char* data, size_t size, size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

}  // namespace detail

// Requests per second of `total` requests, `concurrency` in flight, stopped after `time_cap`;
// `finished_count`, when given, receives how many finished.
inline double bare_curl_loop(const BareRequest& request, int concurrency, int total,
                             std::chrono::steady_clock::duration time_cap,
                             int* finished_count = nullptr) {
  using Clock = std::chrono::steady_clock;
  CURLM* multi = curl_multi_init();
  curl_slist* headers = nullptr;
  for (const std::string& line : request.headers)
    headers = curl_slist_append(headers, line.c_str());
  std::vector<detail::BareTransfer> slots(std::max(1, std::min(concurrency, total)));
  int started = 0, finished = 0, failed = 0;
  auto start = [&](detail::BareTransfer& transfer) {
    CURL* easy = transfer.easy = curl_easy_init();
    transfer.body.clear();
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_1_1});
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    if (request.body) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body->size()));
    }
    if (request.check) {
      curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &detail::collect);
      curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer.body);
    } else {
      curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &detail::discard);
    }
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfer);
    curl_multi_add_handle(multi, easy);
    ++started;
  };
  auto end = [&](detail::BareTransfer& transfer) {
    curl_multi_remove_handle(multi, transfer.easy);
    curl_easy_cleanup(transfer.easy);
    transfer.easy = nullptr;
  };

  const auto begin = Clock::now();
  for (auto& transfer : slots) start(transfer);
  while (finished < total && Clock::now() - begin < time_cap) {
    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    bool progressed = false;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      detail::BareTransfer* transfer = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
      if (message->data.result != CURLE_OK || (request.check && !request.check(transfer->body)))
        ++failed;
      end(*transfer);
      ++finished;
      progressed = true;
      if (started < total) start(*transfer);
    }
    if (!progressed) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  // What the time cap left running.
  for (auto& transfer : slots)
    if (transfer.easy) end(transfer);
  curl_multi_cleanup(multi);
  curl_slist_free_all(headers);
  if (failed) std::fprintf(stderr, "bare loop: %d failed transfers\n", failed);
  if (finished_count) *finished_count = finished;
  return finished / seconds;
}

}  // namespace orvane::bench
