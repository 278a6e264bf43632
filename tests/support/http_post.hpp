#pragma once

// One blocking HTTP request with libcurl's easy interface, for tests that
// poke a server directly rather than through the client under test.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::test {

struct HttpReply {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Value of the first header called `name` (any case); empty when absent.
  std::string header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (std::equal(key.begin(), key.end(), name.begin(), name.end(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
          }))
        return value;
    }
    return "";
  }
};

namespace detail {

inline std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* reply) {
  static_cast<HttpReply*>(reply)->body.append(data, size * count);
  return size * count;
}

inline std::size_t collect_header(char* data, std::size_t size, std::size_t count, void* reply) {
  std::string_view line(data, size * count);
  const std::size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
    static_cast<HttpReply*>(reply)->headers.emplace_back(line.substr(0, colon), value);
  }
  return size * count;
}

}  // namespace detail

// Sends `method` to `url` with `headers` ("Name: value") and, unless empty,
// `body`; fails the test when the transfer itself fails.
inline HttpReply http_request(const std::string& method, const std::string& url,
                              const std::vector<std::string>& headers,
                              const std::string& body = "") {
  HttpReply reply;
  CURL* curl = curl_easy_init();
  curl_slist* list = nullptr;
  for (const std::string& header : headers) list = curl_slist_append(list, header.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (!body.empty()) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 15000L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, detail::collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, detail::collect_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
  const CURLcode code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  EXPECT_EQ(code, CURLE_OK) << method << ' ' << url << ": " << curl_easy_strerror(code);
  return reply;
}

// POST of one MCP message with the headers a streamable-HTTP client sends.
inline HttpReply mcp_post(const std::string& url, const std::string& body,
                          const std::string& session_id = "") {
  std::vector<std::string> headers{"Content-Type: application/json",
                                   "Accept: application/json, text/event-stream"};
  if (!session_id.empty()) {
    headers.push_back("Mcp-Session-Id: " + session_id);
    headers.emplace_back("MCP-Protocol-Version: 2025-11-25");
  }
  return http_request("POST", url, headers, body);
}

}  // namespace orvane::test
