#include "mcp/http/connection_config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvane::mcp::detail {

namespace {

void require_readable(const char* what, const std::string& path, bool folder) {
  if (path.empty()) return;
  struct stat info {};
  const char* problem = nullptr;
  if (::stat(path.c_str(), &info) != 0 || ::access(path.c_str(), R_OK) != 0)
    problem = std::strerror(errno);
  else if (folder && !S_ISDIR(info.st_mode))
    problem = "not a folder";
  else if (!folder && !S_ISREG(info.st_mode))
    problem = "not a file";
  if (problem)
    throw std::invalid_argument(std::string("MCP ") + what + " cannot be read: " + path + ": " +
                                problem);
}

void require_proxy_url(const std::string& proxy) {
  if (proxy.empty()) return;
  const auto separator = proxy.find("://");
  std::string scheme = proxy.substr(0, separator);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const bool known = scheme == "http" || scheme == "https" || scheme == "socks4" ||
                     scheme == "socks4a" || scheme == "socks5" || scheme == "socks5h";
  const bool has_host =
      separator != std::string::npos && separator + 3 < proxy.size() && proxy[separator + 3] != '/';
  bool plain = true;
  for (unsigned char c : proxy) plain = plain && c > 0x20 && c < 0x7f;
  if (!known || !has_host || !plain)
    throw std::invalid_argument(
        "MCP proxy URL must be http://, https://, socks4://, socks4a://, socks5:// or "
        "socks5h:// with a host");
}

}  // namespace

void check_connection_config(const MCPClientConfig& config) {
  const TlsConfig& tls = config.tls;
  require_readable("TLS CA file", tls.ca_file, false);
  require_readable("TLS CA folder", tls.ca_path, true);
  require_readable("TLS client certificate", tls.client_cert, false);
  require_readable("TLS client key", tls.client_key, false);
  if (!tls.client_key.empty() && tls.client_cert.empty())
    throw std::invalid_argument("MCP TLS client key given without a client certificate");
  require_proxy_url(config.proxy);
}

void apply_connection_config(const MCPClientConfig& config, async::RequestOptions& options) {
  options.tls = config.tls;
  options.proxy = config.proxy;
  options.no_proxy = config.no_proxy;
}

AuthorizerSettings authorizer_settings(const MCPClientConfig& config) {
  return {config.timeout_ms, config.tls, config.proxy, config.no_proxy, config.executor};
}

}  // namespace orvane::mcp::detail
