// Exchanges with real servers on loopback: nginx (HTTP/1.1, HTTP/2 over TLS) and nghttpd
// (HTTP/2 with prior knowledge).

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "tests/support/tls_servers.hpp"
#include "tests/transport/engine_mode.hpp"
#include "tests/transport/fetch.hpp"
#include "tests/transport/server_fixture.hpp"
#include "transport/transport.hpp"

namespace vesk::transport::test {
namespace {

using namespace std::chrono_literals;

class ServersTest : public ::testing::Test {
 protected:
  struct Servers {
    TempDir dir;
    Certificate certificate;
    Certificate client;
    std::string big;
    std::unique_ptr<Nginx> nginx;
    std::unique_ptr<Nghttpd> nghttpd;
  };

  static void SetUpTestSuite() {
    try {
      auto servers = std::make_unique<Servers>();
      const fs::path root = servers->dir.path() / "www";
      fs::create_directories(root);
      for (int i = 0; i < 1 << 16; ++i) servers->big += "line " + std::to_string(i) + "\n";
      write_file(root / "big.txt", servers->big);
      write_file(root / "small.txt", "hello\n");
      servers->certificate = make_certificate(servers->dir.path());
      servers->client = make_client_certificate(servers->dir.path(), servers->certificate);
      // A client certificate is asked for but optional, so the other tests need none.
      const std::string client_check =
          "    ssl_client_certificate " + servers->certificate.cert.string() +
          ";\n    ssl_verify_client optional;\n"
          "    location = /client { if ($ssl_client_verify != SUCCESS) { return 403; }\n"
          "      return 200 \"$ssl_client_s_dn\"; }\n";
      servers->nginx = std::make_unique<Nginx>(servers->dir.path(), root, &servers->certificate, "",
                                               client_check);
      servers->nghttpd = std::make_unique<Nghttpd>(servers->dir.path(), root);
      servers_ = std::move(servers);
    } catch (const std::exception& error) {
      setup_error_ = error.what();
    }
  }
  static void TearDownTestSuite() { servers_.reset(); }

  void SetUp() override { ASSERT_TRUE(setup_error_.empty()) << setup_error_; }

  static HttpRequest tls_get(const std::string& path) {
    HttpRequest request = get(servers_->nginx->tls_url(path));
    request.ca_file = servers_->certificate.cert.string();
    return request;
  }

  // Refuses every third chunk and resumes it from another thread.
  static PausedFetch fetch_pausing_every_third(Transport& transport, HttpRequest request) {
    PausedFetch got = test::fetch_with_pauses(transport, std::move(request),
                                              [](int call) { return call % 3 == 0; });
    EXPECT_GT(got.pauses, 2);
    return got;
  }

  static inline std::unique_ptr<Servers> servers_;
  static inline std::string setup_error_;
  Transport transport{engine_options()};
};

TEST_F(ServersTest, NginxHttp11KeepsTheConnection) {
  const Fetched first = fetch(transport, get(servers_->nginx->plain_url("/small")));
  ASSERT_EQ(first.outcome.status, Status::Ok) << first.outcome.message;
  EXPECT_EQ(first.body, "hello\n");
  EXPECT_EQ(first.outcome.http_version, HttpVersion::Http1_1);
  EXPECT_EQ(first.outcome.stage, Stage::Responding);
  EXPECT_FALSE(first.outcome.reused_connection);
  ASSERT_EQ(first.heads.size(), 1u);
  EXPECT_EQ(first.heads[0].framing, BodyFraming::ContentLength);

  const Fetched second = fetch(transport, get(servers_->nginx->plain_url("/small.txt")));
  EXPECT_EQ(second.outcome.status, Status::Ok);
  EXPECT_TRUE(second.outcome.reused_connection);

  HttpRequest head = get(servers_->nginx->plain_url("/small.txt"));
  head.method = "HEAD";
  const Fetched headed = fetch(transport, head);
  EXPECT_EQ(headed.outcome.status, Status::Ok) << headed.outcome.message;
  ASSERT_EQ(headed.heads.size(), 1u);
  EXPECT_EQ(headed.heads[0].framing, BodyFraming::None);
  EXPECT_TRUE(headed.body.empty());

  const Fetched missing = fetch(transport, get(servers_->nginx->plain_url("/missing")));
  EXPECT_EQ(missing.outcome.status, Status::Ok);
  EXPECT_EQ(missing.outcome.http_status, 404);
}

TEST_F(ServersTest, NginxHttp11PauseAndResumeKeepTheBodyWhole) {
  const PausedFetch got =
      fetch_pausing_every_third(transport, get(servers_->nginx->plain_url("/big.txt")));
  EXPECT_EQ(got.outcome.status, Status::Ok) << got.outcome.message;
  EXPECT_EQ(got.body, servers_->big);
}

TEST_F(ServersTest, NginxHttp2OverTlsWithTheTestCertificate) {
  const Fetched first = fetch(transport, tls_get("/small"));
  ASSERT_EQ(first.outcome.status, Status::Ok) << first.outcome.message;
  EXPECT_EQ(first.outcome.http_version, HttpVersion::Http2);
  ASSERT_EQ(first.heads.size(), 1u);
  EXPECT_EQ(first.heads[0].framing, BodyFraming::Stream);
  EXPECT_EQ(first.heads[0].version, HttpVersion::Http2);
  EXPECT_EQ(first.body, "hello\n");
  EXPECT_TRUE(fetch(transport, tls_get("/small.txt")).outcome.reused_connection);

  HttpRequest http11 = tls_get("/small.txt");
  http11.version = VersionPolicy::Http1_1;
  EXPECT_EQ(fetch(transport, http11).outcome.http_version, HttpVersion::Http1_1);

  HttpRequest prefer3 = tls_get("/small.txt");
  prefer3.version = VersionPolicy::PreferHttp3;
  EXPECT_EQ(fetch(transport, prefer3).outcome.http_version, HttpVersion::Http2);
}

TEST_F(ServersTest, NginxHttp2PauseAndResumeAcrossConcurrentStreams) {
  std::vector<std::thread> clients;
  std::vector<PausedFetch> results(3);
  for (std::size_t i = 0; i < results.size(); ++i)
    clients.emplace_back(
        [&, i] { results[i] = fetch_pausing_every_third(transport, tls_get("/big.txt")); });
  for (auto& client : clients) client.join();
  for (const auto& got : results) {
    EXPECT_EQ(got.outcome.status, Status::Ok) << got.outcome.message;
    EXPECT_EQ(got.outcome.http_version, HttpVersion::Http2);
    EXPECT_EQ(got.body, servers_->big);
  }
}

TEST_F(ServersTest, ConcurrentTlsRequestsShareOneNewHttp2Connection) {
  Transport fresh(engine_options());
  std::vector<Operation> operations;
  for (int i = 0; i < 8; ++i) operations.push_back(fresh.start(bounded(tls_get("/small")), {}));
  int new_connections = 0;
  for (auto& operation : operations) {
    const Outcome outcome = operation.join();
    EXPECT_EQ(outcome.status, Status::Ok) << outcome.message;
    EXPECT_EQ(outcome.http_version, HttpVersion::Http2);
    new_connections += outcome.reused_connection ? 0 : 1;
  }
  EXPECT_EQ(new_connections, 1);
}

TEST_F(ServersTest, TlsFailuresAreReportedAsTls) {
  HttpRequest untrusted = get(servers_->nginx->tls_url("/small"));
  untrusted.ca_file = "/dev/null";
  const Fetched got = fetch(transport, untrusted);
  EXPECT_EQ(got.outcome.status, Status::Failed);
  EXPECT_EQ(got.outcome.failure, FailureKind::Tls)
      << got.outcome.curl_code << " " << got.outcome.message;

  // The test certificate is trusted by nobody by default; verification can be turned off.
  HttpRequest unchecked = get(servers_->nginx->tls_url("/small"));
  EXPECT_EQ(fetch(transport, unchecked).outcome.failure, FailureKind::Tls);
  unchecked.verify_peer = false;
  const Fetched accepted = fetch(transport, unchecked);
  EXPECT_EQ(accepted.outcome.status, Status::Ok) << accepted.outcome.message;
  EXPECT_EQ(accepted.body, "hello\n");

  HttpRequest only3 = tls_get("/small");
  only3.version = VersionPolicy::Http3Only;
  const Fetched refused = fetch(transport, only3);
  EXPECT_EQ(refused.outcome.failure, FailureKind::Protocol);
  EXPECT_EQ(refused.outcome.curl_code, 1);
  EXPECT_EQ(refused.outcome.message, transport.runtime_info().http3
                                         ? "HTTP/3-only exchange did not negotiate HTTP/3"
                                         : "linked libcurl lacks HTTP/3");
}

// A failed certificate check names the host and the check; trust can come from a folder.
TEST_F(ServersTest, CertificateChecksAreNamedAndTrustComesFromFileOrFolder) {
  HttpRequest untrusted = get(servers_->nginx->tls_url("/small"));
  const Fetched refused = fetch(transport, untrusted);
  EXPECT_EQ(refused.outcome.failure, FailureKind::Tls);
  EXPECT_TRUE(refused.outcome.message.starts_with(
      "TLS certificate check failed for 127.0.0.1: certificate issued by an unknown authority"))
      << refused.outcome.message;

  // The certificate names 127.0.0.1 and localhost, not the host asked for.
  TransportOptions options;
  options.resolver = [](const std::string&) { return std::vector<std::string>{"127.0.0.1"}; };
  Transport renaming(engine_options(options));
  HttpRequest other =
      get("https://other.test:" + std::to_string(servers_->nginx->tls_port()) + "/small");
  other.ca_file = servers_->certificate.cert.string();
  const Fetched mismatch = fetch(renaming, other);
  EXPECT_EQ(mismatch.outcome.failure, FailureKind::Tls);
  EXPECT_TRUE(mismatch.outcome.message.starts_with(
      "TLS certificate check failed for other.test: certificate does not match the host name"))
      << mismatch.outcome.message;

  // A hashed folder of authorities, as `openssl rehash` makes it.
  const fs::path folder = servers_->dir.path() / "authorities";
  fs::create_directories(folder);
  fs::copy_file(servers_->certificate.cert, folder / "test.pem",
                fs::copy_options::overwrite_existing);
  run_program({require_program("openssl"), "rehash", folder.string()},
              servers_->dir.path() / "rehash.log");
  HttpRequest from_folder = get(servers_->nginx->tls_url("/small"));
  from_folder.connection.ca_path = folder.string();
  const Fetched trusted = fetch(transport, from_folder);
  EXPECT_EQ(trusted.outcome.status, Status::Ok) << trusted.outcome.message;
  EXPECT_EQ(trusted.body, "hello\n");
}

TEST_F(ServersTest, ClientCertificateForMutualTls) {
  EXPECT_EQ(fetch(transport, tls_get("/client")).outcome.http_status, 403);
  HttpRequest with_certificate = tls_get("/client");
  with_certificate.connection.client_cert = servers_->client.cert.string();
  with_certificate.connection.client_key = servers_->client.key.string();
  const Fetched accepted = fetch(transport, with_certificate);
  EXPECT_EQ(accepted.outcome.http_status, 200) << accepted.outcome.message;
  EXPECT_NE(accepted.body.find("test client"), std::string::npos) << accepted.body;

  HttpRequest missing_key = tls_get("/client");
  missing_key.connection.client_cert = servers_->client.cert.string();
  missing_key.connection.client_key = (servers_->dir.path() / "no-such-key.pem").string();
  Transport fresh{engine_options()};  // the connection above would be reused
  const Fetched failed = fetch(fresh, missing_key);
  EXPECT_EQ(failed.outcome.status, Status::Failed);
  EXPECT_EQ(failed.outcome.failure, FailureKind::Tls) << failed.outcome.message;
}

TEST_F(ServersTest, RequestsGoThroughTheConfiguredProxyOnly) {
  orvane::test::ForwardProxy proxy;
  // The proxy resolves names: the engine asks its resolver for none. Shared, because resolver
  // threads may outlive the engine.
  auto lookups = std::make_shared<std::atomic<int>>(0);
  TransportOptions options;
  options.resolver = [lookups](const std::string&) {
    ++*lookups;
    return std::vector<std::string>{"127.0.0.1"};
  };
  Transport proxied(engine_options(options));
  const std::string plain_target =
      "http://localhost:" + std::to_string(servers_->nginx->plain_port()) + "/small";
  HttpRequest plain = get(plain_target);
  plain.connection.proxy = proxy.url();
  const Fetched via = fetch(proxied, plain);
  EXPECT_EQ(via.outcome.status, Status::Ok) << via.outcome.message;
  EXPECT_EQ(via.body, "hello\n");

  HttpRequest tunnelled = tls_get("/small");
  tunnelled.connection.proxy = proxy.url();
  const Fetched tls = fetch(proxied, tunnelled);
  EXPECT_EQ(tls.outcome.status, Status::Ok) << tls.outcome.message;
  EXPECT_EQ(tls.body, "hello\n");

  HttpRequest bypass = get(servers_->nginx->plain_url("/small"));
  bypass.connection.proxy = proxy.url();
  bypass.connection.no_proxy = "127.0.0.1";
  EXPECT_EQ(fetch(proxied, bypass).body, "hello\n");

  EXPECT_EQ(*lookups, 0);
  const auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].starts_with("GET " + plain_target + " HTTP/1.1\r\n")) << seen[0];
  EXPECT_TRUE(seen[1].starts_with(
      "CONNECT 127.0.0.1:" + std::to_string(servers_->nginx->tls_port()) + " HTTP/1.1\r\n"))
      << seen[1];
}

// One engine reuses one easy handle for these requests in turn: each must meet the server with
// its own trust, client identity and proxy, not the previous request's.
TEST_F(ServersTest, BackToBackRequestsKeepTheirOwnTlsAndProxySettings) {
  orvane::test::ForwardProxy proxy;
  HttpRequest with_certificate = tls_get("/client");
  with_certificate.connection.client_cert = servers_->client.cert.string();
  with_certificate.connection.client_key = servers_->client.key.string();
  HttpRequest unchecked = get(servers_->nginx->tls_url("/small"));
  unchecked.verify_peer = false;
  HttpRequest proxied = get(servers_->nginx->plain_url("/small"));
  proxied.connection.proxy = proxy.url();
  struct Case {
    const char* name;
    HttpRequest request;
    std::int32_t http_status;  // 0: fails before a response
    std::size_t proxied_so_far;
  };
  const std::vector<Case> cases = {
      {"client certificate", with_certificate, 200, 0},
      {"no client certificate", tls_get("/client"), 403, 0},
      {"checks off", unchecked, 200, 0},
      {"checks on, unknown authority", get(servers_->nginx->tls_url("/small")), 0, 0},
      {"through the proxy", proxied, 200, 1},
      {"direct", get(servers_->nginx->plain_url("/small")), 200, 1},
      {"client certificate again", with_certificate, 200, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Fetched got = fetch(transport, c.request);
    EXPECT_EQ(got.outcome.http_status, c.http_status) << got.outcome.message;
    if (c.http_status == 0) {
      EXPECT_EQ(got.outcome.failure, FailureKind::Tls);
    }
    EXPECT_EQ(proxy.requests().size(), c.proxied_so_far);
  }
}

TEST_F(ServersTest, NghttpdWithPriorKnowledge) {
  // libcurl 7.88 cannot reuse an h2c connection, so each check runs on a fresh engine.
  for (const char* path : {"/small.txt", "/big.txt"}) {
    Transport fresh(engine_options());
    HttpRequest request = get(servers_->nghttpd->url(path));
    request.version = VersionPolicy::Http2PriorKnowledge;
    const Fetched got = fetch(fresh, request);
    ASSERT_EQ(got.outcome.status, Status::Ok) << got.outcome.message;
    EXPECT_EQ(got.outcome.http_version, HttpVersion::Http2);
    EXPECT_EQ(got.heads.at(0).framing, BodyFraming::Stream);
    EXPECT_EQ(got.body, std::string(path) == "/big.txt" ? servers_->big : "hello\n");
  }
}

TEST_F(ServersTest, ManyConcurrentRequestsUnderAConnectionCap) {
  TransportOptions options;
  options.max_host_connections = 4;
  options.io_thread_count = 2;
  Transport capped(engine_options(options));
  auto completed = std::make_shared<std::atomic<int>>(0);
  auto ok = std::make_shared<std::atomic<int>>(0);
  std::vector<Operation> operations;
  for (int i = 0; i < 200; ++i) {
    Callbacks callbacks;
    callbacks.on_complete = [completed, ok](const Outcome& outcome) {
      ++*completed;
      if (outcome.status == Status::Ok && outcome.http_status == 200) ++*ok;
    };
    operations.push_back(
        capped.start(bounded(get(servers_->nginx->plain_url("/small"))), std::move(callbacks)));
  }
  for (auto& operation : operations) operation.join();
  EXPECT_EQ(*completed, 200);
  EXPECT_EQ(*ok, 200);
}

}  // namespace
}  // namespace vesk::transport::test
