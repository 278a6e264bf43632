// libFuzzer target for server URLs: the endpoint splitter, the request-path rule and the header
// check. The whole input is tried as a URL; split at 0x01 bytes it is also a header list of
// alternating names and values.
//
// Properties: the splitter throws only std::invalid_argument with one of its documented
// messages; what it accepts has a host, a canonical port and a path that is empty or starts with
// "/", and written out again as a URL splits to the same endpoint. The request path always
// starts with "/", ends its path part in "/mcp", keeps the query and is stable when applied to
// its own result. The header check rejects exactly an empty name or a CR or LF anywhere.

#include <array>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "interfaces/async_http.hpp"
#include "mcp/http/http_transport.hpp"
#include "tests/mcp/fuzz/fuzz_check.hpp"

namespace {

using orvane::async::AsyncEndpoint;
using orvane::async::split_async_endpoint;
using orvane::fuzz::check;
using orvane::mcp::detail::request_path;
using orvane::mcp::detail::validate_headers;

constexpr std::array<std::string_view, 8> kSplitMessages = {
    "unsupported HTTP endpoint scheme",
    "HTTP endpoint base URL must not contain a query or fragment",
    "HTTP endpoint base URL must not contain a fragment",
    "invalid HTTP endpoint authority",
    "invalid bracketed HTTP endpoint host",
    "invalid HTTP endpoint port",
    "IPv6 HTTP endpoint hosts must use brackets",
    "HTTP endpoint host is empty",
};

bool same(const AsyncEndpoint& a, const AsyncEndpoint& b) {
  return a.host == b.host && a.port == b.port && a.path == b.path && a.tls == b.tls;
}

bool canonical_port(const std::string& port) {
  if (port.empty() || port.size() > 5 || port[0] == '0') return false;
  for (const char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return std::stoul(port) <= 65535;
}

bool wants_tls(const std::string& url) {
  const std::size_t end = url.find("://");
  if (end == std::string::npos) return false;
  std::string scheme = url.substr(0, end);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "https";
}

// The endpoint written out as a URL with every part explicit.
std::string compose(const AsyncEndpoint& endpoint) {
  const bool bracket = endpoint.host.find(':') != std::string::npos || endpoint.host[0] == '[';
  std::string url = endpoint.tls ? "https://" : "http://";
  url += bracket ? "[" + endpoint.host + "]" : endpoint.host;
  return url + ":" + endpoint.port + endpoint.path;
}

void check_split(const std::string& url) {
  AsyncEndpoint endpoint;
  try {
    endpoint = split_async_endpoint(url);
  } catch (const std::invalid_argument& e) {
    bool known = false;
    for (const std::string_view message : kSplitMessages) known = known || message == e.what();
    check(known, "split threw an undocumented message:", e.what());
    return;
  }
  check(!endpoint.host.empty(), "accepted endpoint has no host");
  check(endpoint.host.find_first_of("/?#@") == std::string::npos, "host holds a URL delimiter",
        endpoint.host);
  check(canonical_port(endpoint.port), "port is not canonical", endpoint.port);
  check(endpoint.path.empty() || endpoint.path[0] == '/', "path does not start with /");
  check(endpoint.path.find('#') == std::string::npos, "path holds a fragment");
  check(endpoint.tls == wants_tls(url), "TLS flag does not follow the scheme");

  const std::string composed = compose(endpoint);
  AsyncEndpoint again;
  try {
    again = split_async_endpoint(composed);
  } catch (const std::invalid_argument& e) {
    orvane::fuzz::property_failed("recomposed URL was rejected:", composed);
  }
  check(same(again, endpoint), "recomposed URL splits differently:", composed);

  const std::string target = request_path(endpoint.path);
  check(!target.empty() && target[0] == '/', "request path does not start with /", target);
}

void check_request_path(const std::string& path) {
  const std::string target = request_path(path);
  check(!target.empty() && target[0] == '/', "request path does not start with /", target);
  const std::size_t query = path.find('?');
  const std::size_t target_query = target.find('?');
  const std::string_view query_text =
      query == std::string::npos ? std::string_view() : std::string_view(path).substr(query);
  const std::string_view target_query_text = target_query == std::string::npos
                                                 ? std::string_view()
                                                 : std::string_view(target).substr(target_query);
  check(target_query_text == query_text, "request path changed the query", target);
  const std::string_view target_path = std::string_view(target).substr(0, target_query);
  check(target_path.ends_with("/mcp"), "request path does not end in /mcp", target);
  // The path part is kept and at most "/mcp" added; after a trailing slash only "mcp".
  const std::string_view path_part = std::string_view(path).substr(0, query);
  check(target_path.starts_with(path_part), "request path dropped part of the path", target);
  check(target_path.size() - path_part.size() <= (path_part.ends_with('/') ? 3u : 4u),
        "request path added more than the suffix", target);
  check(request_path(target) == target, "request path is not stable", target);
}

void check_headers(std::string_view input) {
  std::vector<std::pair<std::string, std::string>> headers;
  bool bad = false;
  for (std::size_t at = 0; at <= input.size();) {
    const std::size_t name_end = std::min(input.find('\x01', at), input.size());
    const std::size_t value_end = name_end == input.size()
                                      ? name_end
                                      : std::min(input.find('\x01', name_end + 1), input.size());
    std::string name(input.substr(at, name_end - at));
    std::string value(name_end == input.size()
                          ? std::string_view()
                          : input.substr(name_end + 1, value_end - name_end - 1));
    bad = bad || name.empty() || name.find_first_of("\r\n") != std::string::npos ||
          value.find_first_of("\r\n") != std::string::npos;
    headers.emplace_back(std::move(name), std::move(value));
    at = value_end + 1;
  }
  try {
    validate_headers(headers);
    check(!bad, "a header with an empty name or a line break passed");
  } catch (const std::invalid_argument& e) {
    check(bad, "well-formed headers were rejected");
    check(std::string_view(e.what()) == "MCP header contains CR/LF or an empty name",
          "header check threw an undocumented message:", e.what());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(bytes), size);
  check_split(input);
  // Endpoint paths are empty or start with "/"; the rule is tried on any such text.
  if (input.empty() || input[0] == '/') check_request_path(input);
  check_headers(input);
  return 0;
}
