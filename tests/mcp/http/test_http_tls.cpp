// The MCP client over HTTPS: the SDK's server behind nginx (TLS, HTTP/2) with a private
// certificate authority, client certificates, a forward proxy, and the settings refused at
// construction.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "mcp/client.hpp"
#include "tests/support/failure_of.hpp"
#include "tests/support/node_servers.hpp"
#include "tests/support/tls_servers.hpp"

namespace {

namespace fs = std::filesystem;
using orvane::json;
using orvane::mcp::MCPClient;
using orvane::mcp::MCPClientConfig;
using orvane::test::failure_of;
using orvane::test::ForwardProxy;
using orvane::test::Front;
using orvane::test::NodeHttpServer;
using orvane::test::NodeServerKind;
using orvane::test::Pem;
using orvane::test::TestAuthority;
using orvane::test::TlsFront;
using vesk::transport::test::TempDir;

// Handshake and one typed call; the failure's message, or "" when both worked.
std::string session_failure(const std::string& url, const MCPClientConfig& config) {
  // Runs one whole session inside failure_of, so a throw from the construction, the handshake, the
  // call or the shutdown ends up as the returned text. The config is passed on unchanged, which
  // lets a test vary one setting and compare the outcome.
  return failure_of([&] {
    MCPClient client(url, config);
    client.initialize("orvane-tls-test");
    json arguments = {{"a", 2}, {"b", 3}};
    const auto sum = client.call_tool_result("add", arguments);
    // A wrong result has to throw, because exceptions are what this helper reports: 2 and 3 must
    // come back as the structured content {"sum": 5}.
    if (sum.structured_content != json({{"sum", 5}})) throw std::runtime_error("wrong sum");
    client.shutdown();
  });
}

// What the tests expect from session_failure when nothing was thrown. The text is not empty, so
// success is checked by comparing with it, not by testing for an empty string.
constexpr const char* kWorked = "<no exception>";

// Keeps one certificate authority, one Node server and one nginx front for the whole suite instead
// of starting them per test. The front's logs are shared too, so a count taken from them may
// include lines from another test.
class HttpTls : public testing::Test {
 protected:
  // The order follows the dependencies: the authority and the extra files live under dir_, the
  // client certificate comes from the authority, and the front needs the authority and the
  // server's URL.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    authority_ = new TestAuthority(dir_->path());
    client_ = new Pem(authority_->issue_client("client"));
    // Certificate and key in one file, as the key setting allows.
    vesk::transport::test::write_file(dir_->path() / "client-both.pem",
                                      vesk::transport::test::read_file(client_->cert) +
                                          vesk::transport::test::read_file(client_->key));
    // The file exists and can be read, so it is wrong by its content alone, unlike the missing
    // paths used in the construction test.
    vesk::transport::test::write_file(dir_->path() / "garbage.key", "not a key\n");
    // libcurl reuses a connection for a different key of the same certificate file: a copy
    // under another name makes the garbage key's session connect afresh.
    fs::copy_file(client_->cert, dir_->path() / "client-copy.pem");
    server_ = new NodeHttpServer(NodeServerKind::SdkJson);
    fs::create_directories(dir_->path() / "nginx");
    front_ = new TlsFront(dir_->path() / "nginx", *authority_, server_->url());
  }
  // Reverses the order of creation: the front goes before the server it forwards to, and the
  // folder goes last, after the objects that were given paths in it.
  static void TearDownTestSuite() {
    delete front_;
    delete server_;
    delete client_;
    delete authority_;
    delete dir_;
  }

  // The private authority is the one change from the defaults. Without it a session with the front
  // fails its certificate check, as the "system store only" row shows.
  static MCPClientConfig trusting() {
    MCPClientConfig config;
    config.tls.ca_file = authority_->cert().string();
    return config;
  }
  // Builds the path without creating or checking anything, so it serves for missing.pem as well as
  // for files written during setup.
  static fs::path file(const std::string& name) { return dir_->path() / name; }

  // These are static because SetUpTestSuite runs without a fixture object, and pointers because
  // construction has to wait until then.
  static inline TempDir* dir_ = nullptr;
  static inline TestAuthority* authority_ = nullptr;
  static inline Pem* client_ = nullptr;
  static inline NodeHttpServer* server_ = nullptr;
  static inline TlsFront* front_ = nullptr;
};

TEST_F(HttpTls, TrustAndClientCertificates) {
  struct Case {
    const char* what;
    Front front;
    std::function<void(MCPClientConfig&)> configure;
    std::vector<std::string> failure;  // all in the message; empty when the calls work
  };
  const std::string ca = authority_->cert().string();
  // Rows differ from a neighbour in one thing: the same CA file works on Trusted but fails on
  // OtherName and Expired, and the development switch turns the name mismatch into a success. The
  // lambdas hold ca by reference, so it has to outlive the table.
  const Case cases[] = {
      {"authority from a file", Front::Trusted, [&](auto& c) { c.tls.ca_file = ca; }, {}},
      {"authority from a hashed folder",
       Front::Trusted,
       [&](auto& c) { c.tls.ca_path = authority_->folder().string(); },
       {}},
      {"system store only",
       Front::Trusted,
       [](auto&) {},
       {"TLS certificate check failed for 127.0.0.1",
        "certificate issued by an unknown authority"}},
      {"development switch",
       Front::Trusted,
       [](auto& c) { c.tls.insecure_skip_verify = true; },
       {}},
      {"certificate for another name",
       Front::OtherName,
       [&](auto& c) { c.tls.ca_file = ca; },
       {"TLS certificate check failed for 127.0.0.1", "certificate does not match the host name"}},
      {"development switch, another name",
       Front::OtherName,
       [](auto& c) { c.tls.insecure_skip_verify = true; },
       {}},
      {"expired certificate",
       Front::Expired,
       [&](auto& c) { c.tls.ca_file = ca; },
       {"TLS certificate check failed for 127.0.0.1", "certificate has expired"}},
      {"client certificate and key",
       Front::ClientCertificate,
       [&](auto& c) {
         c.tls.ca_file = ca;
         c.tls.client_cert = client_->cert.string();
         c.tls.client_key = client_->key.string();
       },
       {}},
      {"client certificate with its key in the same file",
       Front::ClientCertificate,
       [&](auto& c) {
         c.tls.ca_file = ca;
         // The key setting stays unset here, so the key has to be found in the certificate file.
         c.tls.client_cert = file("client-both.pem").string();
       },
       {}},
      {"no client certificate",
       Front::ClientCertificate,
       [&](auto& c) { c.tls.ca_file = ca; },
       {"400"}},
      {"key that is no key",
       Front::ClientCertificate,
       [&](auto& c) {
         // The authority and the certificate are good, which leaves the key as the cause; the
         // message has to contain the key file's path.
         c.tls.ca_file = ca;
         c.tls.client_cert = file("client-copy.pem").string();
         c.tls.client_key = file("garbage.key").string();
       },
       {file("garbage.key").string()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh config per row keeps one row's settings from leaking into the next.
    MCPClientConfig config;
    c.configure(config);
    const std::string failure = session_failure(front_->url(c.front), config);
    if (c.failure.empty()) {
      EXPECT_EQ(failure, kWorked);
    } else {
      EXPECT_NE(failure, kWorked);
      // Fragments are searched for instead of comparing the whole text, so the wording around them
      // is free: the row without a client certificate needs just "400" somewhere.
      for (const std::string& part : c.failure)
        EXPECT_NE(failure.find(part), std::string::npos) << failure;
    }
  }

  // Every request that reached the server came over HTTP/2 (the calls, and each session's
  // DELETE at its end), with the client's identity where one was asked for.
  const auto trusted = front_->log_lines(Front::Trusted);
  // The three are the rows with the CA file, the hashed folder and the development switch. A lower
  // bound tolerates lines from other tests, and stopping here keeps the loop below from passing on
  // an empty log.
  ASSERT_GE(trusted.size(), 9u);  // three sessions of at least three requests
  for (const std::string& line : trusted) {
    // The protocol and the method are matched together, so a line with HTTP/1.1 or with a GET fits
    // neither pattern and fails.
    EXPECT_TRUE(line.find(" HTTP/2.0 POST ") != std::string::npos ||
                line.find(" HTTP/2.0 DELETE ") != std::string::npos)
        << line;
  }
  // One line with the name is enough, since the row without a client certificate addresses the
  // same front and has no identity to show.
  bool identified = false;
  for (const std::string& line : front_->log_lines(Front::ClientCertificate)) {
    identified = identified || line.find("CN=client") != std::string::npos;
  }
  EXPECT_TRUE(identified);
}

// Sets environment variables for one scope: the library must not read them.
class ScopedEnvironment {
 public:
  // A variable that already exists is overwritten. An empty list leaves the environment as it is.
  explicit ScopedEnvironment(const std::vector<std::pair<std::string, std::string>>& values) {
    for (const auto& [name, value] : values) {
      ::setenv(name.c_str(), value.c_str(), 1);
      names_.push_back(name);
    }
  }
  ~ScopedEnvironment() {
    for (const std::string& name : names_) ::unsetenv(name.c_str());
  }

 private:
  std::vector<std::string> names_;
};

TEST_F(HttpTls, ProxyAndItsExceptions) {
  // The start that a tunnel request to this front must have. The check below is a prefix match, so
  // whatever follows the port is left open.
  const std::string tunnel = "CONNECT 127.0.0.1:" + std::to_string(front_->port(Front::Trusted));
  // "PROXY" stands for the row's proxy URL.
  struct Case {
    const char* what;
    std::string proxy;
    std::string no_proxy;
    std::vector<std::pair<std::string, std::string>> environment;
    bool through_proxy;
  };
  const Case cases[] = {
      {"through the proxy", "PROXY", "", {}, true},
      {"host excepted", "PROXY", "127.0.0.1", {}, false},
      {"one of several excepted", "PROXY", "example.invalid, 127.0.0.1", {}, false},
      {"everything excepted", "PROXY", "*", {}, false},
      {"another host excepted", "PROXY", "localhost", {}, true},
      {"the environment's proxy is not read", "", "", {{"https_proxy", "PROXY"}}, false},
      {"the environment's exceptions are not read",
       "PROXY",
       "",
       {{"no_proxy", "127.0.0.1"}, {"NO_PROXY", "127.0.0.1"}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A proxy of its own per row: the engine keeps tunnels open and reuses them.
    const ForwardProxy proxy;
    // Compares the whole text: "PROXY" becomes this row's proxy URL, while "" and other values
    // pass unchanged. The table cannot hold the URL itself, because the proxy does not exist until
    // the row runs.
    const auto fill = [&](const std::string& text) { return text == "PROXY" ? proxy.url() : text; };
    std::vector<std::pair<std::string, std::string>> variables;
    for (const auto& [name, value] : c.environment) variables.emplace_back(name, fill(value));
    // Set before the client is constructed and kept until the row ends, so the variables are in
    // place for the whole session.
    const ScopedEnvironment environment(variables);
    MCPClientConfig config = trusting();
    config.proxy = fill(c.proxy);
    config.no_proxy = c.no_proxy;
    // The session must work in every row, by either route, so success alone does not tell which
    // one was taken; the proxy's own record below does.
    EXPECT_EQ(session_failure(front_->url(Front::Trusted), config), kWorked);
    const auto seen = proxy.requests();
    EXPECT_EQ(seen.empty(), !c.through_proxy);
    for (const std::string& request : seen) EXPECT_TRUE(request.starts_with(tunnel)) << request;
  }
}

TEST_F(HttpTls, SettingsRefusedAtConstruction) {
  fs::create_directories(file("folder"));
  const std::string missing = file("missing.pem").string();
  const std::string folder = file("folder").string();
  // An existing, readable file for the rows that need one whatever it contains: as a path that is
  // not a folder, as a certificate and as a key.
  const std::string ca = authority_->cert().string();
  const std::string proxy_error =
      "MCP proxy URL must be http://, https://, socks4://, socks4a://, socks5:// or socks5h:// "
      "with a host";
  struct Case {
    const char* what;
    std::function<void(MCPClientConfig&)> configure;
    std::string error;
  };
  const Case cases[] = {
      {"CA file missing", [&](auto& c) { c.tls.ca_file = missing; },
       "MCP TLS CA file cannot be read: " + missing + ": No such file or directory"},
      {"CA file is a folder", [&](auto& c) { c.tls.ca_file = folder; },
       "MCP TLS CA file cannot be read: " + folder + ": not a file"},
      {"CA folder is a file", [&](auto& c) { c.tls.ca_path = ca; },
       "MCP TLS CA folder cannot be read: " + ca + ": not a folder"},
      {"client certificate missing", [&](auto& c) { c.tls.client_cert = missing; },
       "MCP TLS client certificate cannot be read: " + missing + ": No such file or directory"},
      {"client key missing",
       [&](auto& c) {
         // The certificate path is readable, so the refusal has to be about the key.
         c.tls.client_cert = ca;
         c.tls.client_key = missing;
       },
       "MCP TLS client key cannot be read: " + missing + ": No such file or directory"},
      {"key without certificate", [&](auto& c) { c.tls.client_key = ca; },
       "MCP TLS client key given without a client certificate"},
      {"proxy of an unknown scheme", [](auto& c) { c.proxy = "ftp://127.0.0.1:21"; }, proxy_error},
      {"proxy without a scheme", [](auto& c) { c.proxy = "127.0.0.1:3128"; }, proxy_error},
      {"proxy without a host", [](auto& c) { c.proxy = "http://"; }, proxy_error},
      {"proxy with a space", [](auto& c) { c.proxy = "http://proxy .invalid"; }, proxy_error},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MCPClientConfig config;
    c.configure(config);
    // Nothing beyond the constructor is called, so the refusal must come before any handshake. An
    // exception of another type is not caught here and fails the test.
    try {
      MCPClient client(front_->url(Front::Trusted), config);
      ADD_FAILURE() << "constructed";
    } catch (const std::invalid_argument& error) {
      // The whole message is compared, which pins the path and the reason as well as the setting's
      // name.
      EXPECT_EQ(std::string(error.what()), c.error);
    }
  }
}

}  // namespace
