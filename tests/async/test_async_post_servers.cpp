// async_post against nginx on loopback: HTTP/2 over TLS and HTTP/1.1 keep-alive.

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <set>

#include "interfaces/async_http.hpp"
#include "tests/async/post_runner.hpp"
#include "tests/transport/server_fixture.hpp"

namespace orvane::async::test {
namespace {

namespace fs = std::filesystem;
using vesk::transport::test::Certificate;
using vesk::transport::test::Nginx;
using vesk::transport::test::TempDir;

// A canned JSON-RPC answer that names the connection and the protocol it came over.
const std::string rpc_location =
    "    location = /rpc {\n"
    "      add_header X-Connection $connection always;\n"
    "      add_header X-Protocol $server_protocol always;\n"
    "      default_type application/json;\n"
    "      return 200 '{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}';\n"
    "    }\n";

class AsyncPostServers : public ::testing::Test {
 protected:
  struct Servers {
    TempDir dir;
    Certificate certificate;
    std::unique_ptr<Nginx> nginx;
  };

  static void SetUpTestSuite() {
    try {
      auto servers = std::make_unique<Servers>();
      fs::create_directories(servers->dir.path() / "www");
      servers->certificate = vesk::transport::test::make_certificate(servers->dir.path());
      servers->nginx = std::make_unique<Nginx>(servers->dir.path(), servers->dir.path() / "www",
                                               &servers->certificate, rpc_location);
      servers_ = std::move(servers);
    } catch (const std::exception& error) {
      setup_error_ = error.what();
    }
  }
  static void TearDownTestSuite() { servers_.reset(); }
  void SetUp() override { ASSERT_TRUE(setup_error_.empty()) << setup_error_; }

  static RequestOptions tls_options() {
    RequestOptions options;
    options.timeout_ms = 5000;
    options.tls.ca_file = servers_->certificate.cert.string();
    return options;
  }

  static Call rpc_call(bool tls, RequestOptions options) {
    const std::string port =
        std::to_string(tls ? servers_->nginx->tls_port() : servers_->nginx->plain_port());
    return [=](asio::any_io_executor executor) {
      return async_post(executor, "127.0.0.1", port, "/rpc", R"({"jsonrpc":"2.0","id":1})",
                        {{"Content-Type", "application/json"}}, tls, options);
    };
  }

  static std::set<std::string> connections_of(const std::vector<Result>& results,
                                              const std::string& protocol) {
    std::set<std::string> connections;
    for (const auto& got : results) {
      EXPECT_TRUE(got.response) << error_number(got);
      if (!got.response) continue;
      EXPECT_EQ(got.response->status, 200);
      EXPECT_EQ(got.response->body, R"({"jsonrpc":"2.0","id":1,"result":{}})");
      EXPECT_EQ(got.response->get_header("x-protocol"), protocol);
      EXPECT_TRUE(got.resumed_on_own_executor);
      connections.insert(std::string(got.response->get_header("x-connection")));
    }
    return connections;
  }

  static inline std::unique_ptr<Servers> servers_;
  static inline std::string setup_error_;
};

TEST_F(AsyncPostServers, ConcurrentTlsCallsShareOneHttp2Connection) {
  // The first round opens the connection, the second finds it open.
  const auto cold = connections_of(run_calls(rpc_call(true, tls_options()), 8), "HTTP/2.0");
  const auto warm = connections_of(run_calls(rpc_call(true, tls_options()), 8), "HTTP/2.0");
  EXPECT_EQ(cold.size(), 1u);
  EXPECT_EQ(warm, cold);
}

TEST_F(AsyncPostServers, PlainHttpKeepsOneHttp11Connection) {
  std::vector<Result> results;
  for (int i = 0; i < 3; ++i) results.push_back(run_call(rpc_call(false, RequestOptions{})));
  EXPECT_EQ(connections_of(results, "HTTP/1.1").size(), 1u);
}

TEST_F(AsyncPostServers, TlsPeerIsVerifiedUnlessTurnedOff) {
  RequestOptions untrusted = tls_options();
  untrusted.tls.ca_file.clear();
  std::string what;
  EXPECT_EQ(error_number(run_call(rpc_call(true, untrusted)), &what), EPROTO) << what;

  untrusted.tls.insecure_skip_verify = true;
  EXPECT_EQ(connections_of({run_call(rpc_call(true, untrusted))}, "HTTP/2.0").size(), 1u);
}

}  // namespace
}  // namespace orvane::async::test
