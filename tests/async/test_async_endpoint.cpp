// The URL split ships in the asynchronous HTTP library itself: a program linked with that library
// alone splits server URLs. The full table of cases is the MCP endpoint test's.
#include <gtest/gtest.h>

#include <stdexcept>

#include "interfaces/async_http.hpp"

namespace {

using orvane::async::split_async_endpoint;

TEST(AsyncEndpoint, SplitsWithTheAsyncLibraryAlone) {
  const auto v6 = split_async_endpoint("http://[::1]:08080/base?k=v");
  EXPECT_EQ(v6.host, "::1");
  EXPECT_EQ(v6.port, "8080");
  EXPECT_EQ(v6.path, "/base?k=v");
  EXPECT_FALSE(v6.tls);
  const auto secure = split_async_endpoint("HTTPS://example.test");
  EXPECT_EQ(secure.port, "443");
  EXPECT_TRUE(secure.tls);
  EXPECT_THROW(split_async_endpoint("http://user@host"), std::invalid_argument);
}

}  // namespace
