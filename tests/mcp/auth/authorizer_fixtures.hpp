// What the authorizer's tests share: a person with a browser, the transport's request loop and a
// key pair for private_key_jwt and DPoP.
#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <strings.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "mcp/auth/authorizer.hpp"
#include "mcp/auth/oauth_url.hpp"

namespace orvane::test {

using mcp::MCPFailure;
using mcp::MCPTransportError;
using mcp::OAuthConfig;
using mcp::OAuthGrant;
using mcp::detail::Authorizer;
using clock = std::chrono::steady_clock;

inline constexpr const char* redirect_uri = "http://127.0.0.1:9/callback";

// ---- A person with a browser, and plain HTTP for the MCP requests ------------------------------

struct Reply {
  long status = 0;
  std::string www_authenticate;
  std::string location;
  std::string body;
};

class Browser {
 public:
  Browser() : curl_(curl_easy_init(), curl_easy_cleanup) {
    curl_easy_setopt(curl_.get(), CURLOPT_COOKIEFILE, "");  // keeps cookies between requests
  }

  Reply send(const std::string& method, const std::string& url, const std::string& body = "",
             const std::string& authorization = "") {
    CURL* c = curl_.get();
    Reply reply;
    curl_slist* headers = nullptr;
    if (!authorization.empty())
      headers = curl_slist_append(headers, ("Authorization: " + authorization).c_str());
    if (method == "POST") {
      headers = curl_slist_append(headers, "Content-Type: application/json");
      headers = curl_slist_append(headers, "Accept: application/json, text/event-stream");
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    } else {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Browser::on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &reply);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Browser::on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
    const CURLcode result = curl_easy_perform(c);
    curl_slist_free_all(headers);
    if (result != CURLE_OK) throw std::runtime_error(curl_easy_strerror(result));
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
    char* location = nullptr;
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
    if (location) reply.location = location;
    return reply;
  }

  // Follows the authorization URL through the server's pages (cookies kept) until it sends the
  // browser to the redirect URI, and returns that URL.
  std::string approve(const std::string& authorization_url) {
    std::string url = authorization_url;
    for (int hop = 0; hop < 10; ++hop) {
      const Reply reply = send("GET", url);
      if (reply.location.empty())
        throw std::runtime_error("authorization page answered " + std::to_string(reply.status) +
                                 ": " + reply.body.substr(0, 300));
      if (reply.location.rfind(redirect_uri, 0) == 0) return reply.location;
      url = reply.location;
    }
    throw std::runtime_error("too many redirects");
  }

 private:
  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    std::string line(data, size * count);
    auto* reply = static_cast<Reply*>(user);
    const std::string name = "www-authenticate:";
    if (line.size() > name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
      line = line.substr(name.size());
      line.erase(0, line.find_first_not_of(' '));
      line.erase(line.find_last_not_of("\r\n") + 1);
      reply->www_authenticate = line;
    }
    return size * count;
  }
  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    static_cast<Reply*>(user)->body.append(data, size * count);
    return size * count;
  }

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl_;
};

inline const std::string initialize_request =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
    R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";

// The transport's loop, as authorizer.hpp shows it: a request, its challenge, again.
inline Reply call_mcp(Authorizer& authorizer, Browser& http, const std::string& url,
                      clock::time_point deadline = clock::now() + std::chrono::seconds(30)) {
  for (int attempt = 1;; ++attempt) {
    const auto header = authorizer.authorization_header_sync(deadline);
    EXPECT_TRUE(authorizer.may_receive_token(url));
    Reply reply = http.send("POST", url, initialize_request, header.value_or(""));
    if (reply.status != 401 && reply.status != 403) return reply;
    authorizer.handle_challenge_sync(static_cast<int>(reply.status), reply.www_authenticate,
                                     deadline, nullptr, attempt);
  }
}

inline std::string origin_of(const std::string& url) {
  return mcp::detail::parse_oauth_url(url, "URL").origin();
}

// An EC P-256 key pair: the private key for the client, the public one for the server.
struct KeyPair {
  std::string private_pem;
  std::string public_pem;
};

inline KeyPair make_key_pair() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  const auto write = [&](bool is_private) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (is_private)
      PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    else
      PEM_write_bio_PUBKEY(bio.get(), key.get());
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
  };
  return {write(true), write(false)};
}

}  // namespace orvane::test
