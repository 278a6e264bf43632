/*
 * Forks a server binary, waits until its loopback ports accept connections, and ends it again from
 * a destructor. The server classes pick free ports, write or pass the configuration, then hand the
 * command line to ServerProcess, so a finished constructor means the server can be used.
 * Certificates come from running openssl to completion first, because nginx reads those files at
 * startup. Failures surface as exceptions that carry the program's log text. A temporary folder
 * has to outlive the servers that write into it, so declare it before them.
 */
#pragma once

// Real HTTP servers (nginx, nghttpd) started on loopback for a test, with their configuration,
// pid files and logs in a private temporary folder, and stopped by their pid.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vesk::transport::test {

namespace fs = std::filesystem;

// Owns one uniquely named folder and deletes it with all its contents on destruction. Copying is
// disabled because two owners would remove the same path.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, and the
    // string holds the real folder name afterwards.
    std::string pattern = (fs::temp_directory_path() / "vesk-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Replaces any existing content; binary mode keeps line ends exactly as given.
inline void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A file that cannot be opened gives an empty string, so error paths can quote a log that was
// never created.
inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Absolute path of a required program; throws with a clear message when it is not installed.
inline std::string require_program(const std::string& name) {
  // The folders are tried in this order and the first executable match wins, regardless of PATH.
  // The sbin folders are listed because servers are often installed there and an ordinary user's
  // PATH may omit them.
  for (const char* dir :
       {"/usr/sbin", "/usr/bin", "/usr/local/sbin", "/usr/local/bin", "/sbin", "/bin"}) {
    const fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  throw std::runtime_error(name + " is not installed (scripts/setup.sh installs it)");
}

// Binding with port 0 makes the kernel choose an unused port; getsockname then reads the choice
// back in network byte order.
inline std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// One connection attempt, closed at once, serves as the readiness probe; a refused connection
// returns false.
inline bool port_accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// Runs a program to completion with its output in a log file; throws when it fails.
inline void run_program(const std::vector<std::string>& argv, const fs::path& log) {
  // Single quotes keep an argument such as "/CN=test client" in one piece through the shell. An
  // argument must therefore not contain a single quote itself.
  std::string command;
  for (const auto& arg : argv) command += "'" + arg + "' ";
  command += "> '" + log.string() + "' 2>&1";
  if (std::system(command.c_str()) != 0)
    throw std::runtime_error("failed: " + command + "\n" + read_file(log));
}

// One server process, started in the foreground and stopped by its pid.
class ServerProcess {
 public:
  // argv[0] must be a full path, as require_program returns, since execv does not search PATH.
  // Returns only once every listed port accepts.
  ServerProcess(const std::vector<std::string>& argv, const fs::path& log,
                std::vector<std::uint16_t> ports) {
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      // Standard output and error both go to the log, truncated first so that it holds this run
      // alone.
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(out, 2);
      std::vector<char*> args;
      for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
      // execv needs a null pointer to mark the end of the argument list.
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    // One deadline covers all ports together: if the first takes 8 seconds, about 2 remain for the
    // second.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (std::uint16_t port : ports) {
      while (!port_accepts(port)) {
        int status = 0;
        // A child that has already exited, including one whose execv failed with 127, is noticed
        // here instead of after the full wait. This call also reaps it, so the pid is dropped
        // before throwing.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          throw std::runtime_error(argv[0] + " exited at start:\n" + read_file(log));
        }
        if (std::chrono::steady_clock::now() > give_up) {
          // The destructor does not run when a constructor throws, so the child has to be stopped
          // explicitly.
          stop();
          throw std::runtime_error(argv[0] + " did not start listening:\n" + read_file(log));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }
  ~ServerProcess() { stop(); }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Asks with SIGTERM, allows 5 seconds, then forces the end with SIGKILL. Calling it again does
  // nothing.
  void stop() {
    // kill treats 0 and negative pids as groups of processes, so the -1 marker must never reach
    // it.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    // Zero means the child is still running; any other result ends the loop, with the child reaped
    // on success.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > give_up) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
  }

 private:
  // Positive only while a child is running and not yet reaped.
  pid_t pid_ = -1;
};

// A self-signed certificate for 127.0.0.1 and localhost; the certificate doubles as CA file.
struct Certificate {
  fs::path cert;
  fs::path key;
};

inline Certificate make_certificate(const fs::path& dir) {
  Certificate made{dir / "cert.pem", dir / "key.pem"};
  run_program({require_program("openssl"), "req", "-x509", "-newkey", "ec", "-pkeyopt",
               "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", made.key.string(), "-out",
               made.cert.string(), "-days", "2", "-subj", "/CN=localhost", "-addext",
               "subjectAltName=IP:127.0.0.1,DNS:localhost"},
              dir / "openssl.log");
  return made;
}

// A client certificate for mutual TLS, issued by `issuer` (the test certificate, which is its own
// authority).
inline Certificate make_client_certificate(const fs::path& dir, const Certificate& issuer) {
  Certificate made{dir / "client.pem", dir / "client-key.pem"};
  // Issuing takes two steps: the first run creates the key and a signing request, the second signs
  // that request with the issuer's key.
  const fs::path request = dir / "client.csr";
  run_program({require_program("openssl"), "req", "-new", "-newkey", "ec", "-pkeyopt",
               "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", made.key.string(), "-out",
               request.string(), "-subj", "/CN=test client"},
              dir / "openssl-client.log");
  run_program({require_program("openssl"), "x509", "-req", "-in", request.string(), "-CA",
               issuer.cert.string(), "-CAkey", issuer.key.string(), "-CAcreateserial", "-out",
               made.cert.string(), "-days", "2"},
              dir / "openssl-sign.log");
  return made;
}

// nginx with one plain HTTP/1.1 server and, when a certificate is given, one HTTP/2-over-TLS
// server, both serving `root` plus a fixed small answer at /small and `extra_locations`.
class Nginx {
 public:
  // `tls_extra` goes into the TLS server only.
  Nginx(const fs::path& dir, const fs::path& root, const Certificate* tls = nullptr,
        const std::string& extra_locations = "", const std::string& tls_extra = "")
      : plain_port_(free_port()), tls_port_(tls ? free_port() : 0) {
    const std::string d = dir.string();
    // Foreground, single-process mode keeps the forked pid the one that serves, so signalling it
    // stops nginx. The pid file, logs and temporary paths all point into `dir`, so nothing needs
    // write access to system folders.
    std::string conf =
        "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + d + "/nginx.pid;\n" +
        "error_log " + d + "/error.log warn;\nevents { worker_connections 1024; }\nhttp {\n" +
        "  access_log off;\n  default_type application/octet-stream;\n" +
        "  keepalive_requests 1000000;\n  keepalive_timeout 60s;\n" + "  client_body_temp_path " +
        d + "/client_body;\n  proxy_temp_path " + d + "/proxy;\n" + "  fastcgi_temp_path " + d +
        "/fastcgi;\n  uwsgi_temp_path " + d + "/uwsgi;\n" + "  scgi_temp_path " + d + "/scgi;\n";
    // Shared by both servers, so a test can compare the same paths over either protocol. nginx
    // turns the \n left in the quoted text into a line feed, making the /small body 6 bytes.
    const std::string locations = "    root " + root.string() +
                                  ";\n    location = /small { return 200 \"hello\\n\"; }\n" +
                                  extra_locations;
    conf += "  server {\n    listen 127.0.0.1:" + std::to_string(plain_port_) + ";\n" + locations +
            "  }\n";
    if (tls) {
      conf += "  server {\n    listen 127.0.0.1:" + std::to_string(tls_port_) + " ssl http2;\n" +
              "    ssl_certificate " + tls->cert.string() + ";\n    ssl_certificate_key " +
              tls->key.string() + ";\n" + tls_extra + locations + "  }\n";
    }
    conf += "}\n";
    write_file(dir / "nginx.conf", conf);
    // With a certificate both ports are awaited, otherwise just the plain one.
    std::vector<std::uint16_t> ports{plain_port_};
    if (tls) ports.push_back(tls_port_);
    // Created last because the configuration file must exist before nginx starts. -e sets the
    // error log before that file is read.
    process_ = std::make_unique<ServerProcess>(
        std::vector<std::string>{require_program("nginx"), "-e", d + "/error.log", "-p", d, "-c",
                                 d + "/nginx.conf"},
        dir / "nginx.out", ports);
  }

  std::string plain_url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(plain_port_) + path;
  }
  // Needs a certificate to have been given; without one the port is 0. The address matches the IP
  // entry in make_certificate's output.
  std::string tls_url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(tls_port_) + path;
  }
  std::uint16_t plain_port() const { return plain_port_; }
  std::uint16_t tls_port() const { return tls_port_; }

 private:
  std::uint16_t plain_port_;
  std::uint16_t tls_port_;
  std::unique_ptr<ServerProcess> process_;
};

// nghttpd speaking HTTP/2 with prior knowledge over plain TCP.
class Nghttpd {
 public:
  Nghttpd(const fs::path& dir, const fs::path& root) : port_(free_port()) {
    // The port is both the final command argument and the one ServerProcess polls.
    process_ = std::make_unique<ServerProcess>(
        std::vector<std::string>{require_program("nghttpd"), "--no-tls", "-a", "127.0.0.1", "-d",
                                 root.string(), std::to_string(port_)},
        dir / "nghttpd.log", std::vector<std::uint16_t>{port_});
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  std::uint16_t port_;
  std::unique_ptr<ServerProcess> process_;
};

}  // namespace vesk::transport::test
