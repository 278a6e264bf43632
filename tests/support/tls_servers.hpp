#pragma once

// HTTPS in front of a plain-HTTP MCP server for tests: a certificate authority made by openssl,
// one nginx (TLS and HTTP/2) whose ports each show one trust case, and a forward proxy that
// records what went through it. Everything on loopback, in a private temporary folder.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/transport/server_fixture.hpp"
#include "tests/transport/wire_server.hpp"

namespace orvane::test {

namespace tls_fs = std::filesystem;

struct Pem {
  tls_fs::path cert;
  tls_fs::path key;
};

// A private certificate authority and the certificates it issues.
class TestAuthority {
 public:
  explicit TestAuthority(const tls_fs::path& dir) : dir_(dir) {
    using vesk::transport::test::require_program;
    using vesk::transport::test::run_program;
    root_ = {dir / "ca.pem", dir / "ca.key"};
    run_program({require_program("openssl"),
                 "req",
                 "-x509",
                 "-newkey",
                 "ec",
                 "-pkeyopt",
                 "ec_paramgen_curve:prime256v1",
                 "-nodes",
                 "-keyout",
                 root_.key.string(),
                 "-out",
                 root_.cert.string(),
                 "-days",
                 "2",
                 "-subj",
                 "/CN=Orvane Test CA",
                 "-addext",
                 "basicConstraints=critical,CA:TRUE",
                 "-addext",
                 "keyUsage=critical,keyCertSign,cRLSign"},
                dir / "openssl-ca.log");
    // The same authority as a folder of hashed names, for ca_path.
    tls_fs::create_directories(folder());
    tls_fs::copy_file(root_.cert, folder() / "ca.pem");
    run_program({require_program("openssl"), "rehash", folder().string()},
                dir / "openssl-rehash.log");
  }

  const tls_fs::path& cert() const { return root_.cert; }
  tls_fs::path folder() const { return dir_ / "ca-folder"; }

  // A certificate named `name` with `extensions` (openssl extension lines); valid for `days`,
  // which may be negative for one that has already expired.
  Pem issue(const std::string& name, const std::string& extensions, int days = 2) const {
    using vesk::transport::test::require_program;
    using vesk::transport::test::run_program;
    const Pem made{dir_ / (name + ".pem"), dir_ / (name + ".key")};
    const tls_fs::path request = dir_ / (name + ".csr");
    const tls_fs::path extension_file = dir_ / (name + ".ext");
    vesk::transport::test::write_file(extension_file, extensions);
    run_program({require_program("openssl"), "req", "-new", "-newkey", "ec", "-pkeyopt",
                 "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", made.key.string(), "-out",
                 request.string(), "-subj", "/CN=" + name},
                dir_ / ("openssl-" + name + ".log"));
    run_program(
        {require_program("openssl"), "x509", "-req", "-in", request.string(), "-CA",
         root_.cert.string(), "-CAkey", root_.key.string(), "-CAcreateserial", "-out",
         made.cert.string(), "-days", std::to_string(days), "-extfile", extension_file.string()},
        dir_ / ("openssl-sign-" + name + ".log"));
    return made;
  }

  Pem issue_server(const std::string& name, const std::string& alt_names, int days = 2) const {
    return issue(name,
                 "subjectAltName=" + alt_names +
                     "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n",
                 days);
  }

  Pem issue_client(const std::string& name) const {
    return issue(name, "basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n");
  }

 private:
  tls_fs::path dir_;
  Pem root_;
};

// The trust case each port of TlsFront shows.
enum class Front {
  Trusted,            // certificate for 127.0.0.1 and localhost from the authority
  OtherName,          // certificate for other.invalid only
  Expired,            // expired certificate for 127.0.0.1
  ClientCertificate,  // trusted, and requires a client certificate from the authority
};

// nginx with TLS and HTTP/2 on one port per Front, passing every request on to `upstream`
// (an http://127.0.0.1:PORT/PATH URL). Its access log has one line per request:
// "PORT PROTOCOL METHOD URI CLIENT-SUBJECT".
class TlsFront {
 public:
  TlsFront(const tls_fs::path& dir, const TestAuthority& authority, const std::string& upstream) {
    using vesk::transport::test::free_port;
    const auto authority_end = upstream.find('/', upstream.find("://") + 3);
    origin_ = upstream.substr(0, authority_end);
    path_ = authority_end == std::string::npos ? "/" : upstream.substr(authority_end);
    const std::map<Front, Pem> certificates{
        {Front::Trusted, authority.issue_server("front", "IP:127.0.0.1,DNS:localhost")},
        {Front::OtherName, authority.issue_server("other", "DNS:other.invalid")},
        {Front::Expired, authority.issue_server("expired", "IP:127.0.0.1,DNS:localhost", -1)},
        {Front::ClientCertificate, authority.issue_server("mutual", "IP:127.0.0.1")},
    };
    const std::string d = dir.string();
    std::string conf =
        "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + d + "/nginx.pid;\n" +
        "error_log " + d + "/error.log warn;\nevents { worker_connections 256; }\nhttp {\n" +
        "  log_format fronts '$server_port $server_protocol $request_method $uri "
        "$ssl_client_s_dn';\n" +
        "  access_log " + d + "/access.log fronts;\n" + "  client_body_temp_path " + d +
        "/client_body;\n  proxy_temp_path " + d + "/proxy;\n" + "  fastcgi_temp_path " + d +
        "/fastcgi;\n  uwsgi_temp_path " + d + "/uwsgi;\n" + "  scgi_temp_path " + d + "/scgi;\n";
    std::vector<std::uint16_t> ports;
    for (const auto& [front, pem] : certificates) {
      const std::uint16_t port = free_port();
      ports_[front] = port;
      ports.push_back(port);
      conf += "  server {\n    listen 127.0.0.1:" + std::to_string(port) + " ssl http2;\n" +
              "    ssl_certificate " + pem.cert.string() + ";\n    ssl_certificate_key " +
              pem.key.string() + ";\n";
      if (front == Front::ClientCertificate) {
        conf += "    ssl_verify_client on;\n    ssl_client_certificate " +
                authority.cert().string() + ";\n";
      }
      // Unbuffered, so that event streams pass as they come.
      conf += "    location / {\n      proxy_pass " + origin_ +
              ";\n      proxy_http_version 1.1;\n      proxy_set_header Connection \"\";\n" +
              "      proxy_buffering off;\n    }\n  }\n";
    }
    conf += "}\n";
    vesk::transport::test::write_file(dir / "nginx.conf", conf);
    access_log_ = dir / "access.log";
    process_ = std::make_unique<vesk::transport::test::ServerProcess>(
        std::vector<std::string>{vesk::transport::test::require_program("nginx"), "-e",
                                 d + "/error.log", "-p", d, "-c", d + "/nginx.conf"},
        dir / "nginx.out", ports);
  }

  std::uint16_t port(Front front) const { return ports_.at(front); }
  // The upstream's path behind `front`, on 127.0.0.1 or another name for the same address.
  std::string url(Front front, const std::string& host = "127.0.0.1") const {
    return "https://" + host + ":" + std::to_string(port(front)) + path_;
  }

  // The access log lines of `front`'s port.
  std::vector<std::string> log_lines(Front front) const {
    std::vector<std::string> lines;
    std::istringstream log(vesk::transport::test::read_file(access_log_));
    const std::string prefix = std::to_string(port(front)) + " ";
    for (std::string line; std::getline(log, line);) {
      if (line.rfind(prefix, 0) == 0) lines.push_back(line);
    }
    return lines;
  }

 private:
  std::string origin_;
  std::string path_;
  std::map<Front, std::uint16_t> ports_;
  tls_fs::path access_log_;
  std::unique_ptr<vesk::transport::test::ServerProcess> process_;
};

// A forward proxy on loopback: CONNECT tunnels to 127.0.0.1, and absolute-form requests
// (plain http:// through a proxy) passed on one per connection. Records every request head
// it read from a client.
class ForwardProxy {
 public:
  ForwardProxy() : server_([](vesk::transport::test::WireServer::Connection& c) { serve(c); }) {}
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  std::string host_port() const { return "127.0.0.1:" + std::to_string(server_.port()); }
  std::vector<std::string> requests() const { return server_.requests(); }

 private:
  static int connect_to(const std::string& authority) {
    const auto colon = authority.rfind(':');
    if (colon == std::string::npos) return -1;
    std::string host = authority.substr(0, colon);
    if (host == "localhost") host = "127.0.0.1";
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(authority.substr(colon + 1))));
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) return -1;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  static void serve(vesk::transport::test::WireServer::Connection& c) {
    const std::string head = c.read_request();
    const auto target_start = head.find(' ') + 1;
    const auto target_end = head.find(' ', target_start);
    if (head.empty() || target_end == std::string::npos) return;
    const std::string target = head.substr(target_start, target_end - target_start);
    if (head.starts_with("CONNECT ")) {
      const int upstream = connect_to(target);
      if (upstream < 0) {
        c.send("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
        return;
      }
      if (c.send("HTTP/1.1 200 Connection established\r\n\r\n")) c.relay(upstream);
      ::close(upstream);
      return;
    }
    // "METHOD http://HOST:PORT/PATH HTTP/1.1": on to the origin in origin form, one request.
    if (!target.starts_with("http://")) return;
    const auto path_start = target.find('/', 7);
    const int upstream = connect_to(target.substr(7, path_start - 7));
    if (upstream < 0) {
      c.send("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    const auto line_end = head.find("\r\n");
    const std::string forwarded =
        head.substr(0, target_start) +
        (path_start == std::string::npos ? "/" : target.substr(path_start)) +
        head.substr(target_end, line_end - target_end) + "\r\nConnection: close" +
        head.substr(line_end);
    if (::send(upstream, forwarded.data(), forwarded.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(forwarded.size())) {
      c.relay(upstream);
    }
    ::close(upstream);
  }

  vesk::transport::test::WireServer server_;
};

}  // namespace orvane::test
