// The request path ("/mcp" completed unless the URL is used as given) and the
// header check every request goes through.
#include <stdexcept>
#include <string>

#include "mcp/http/http_transport.hpp"

namespace orvane::mcp::detail {

// The suffix goes on the path part: a query stays last, and a trailing slash
// is not doubled.
std::string request_path(const std::string& endpoint_path, bool as_given) {
  if (as_given) return endpoint_path.empty() ? "/" : endpoint_path;
  const std::size_t query_start = endpoint_path.find('?');
  std::string path = endpoint_path.substr(0, query_start);
  const std::string query =
      query_start == std::string::npos ? std::string() : endpoint_path.substr(query_start);
  const bool ends_in_mcp =
      path == "/mcp" || (path.size() >= 5 && path.compare(path.size() - 4, 4, "/mcp") == 0);
  if (path.empty() || path == "/") {
    path = "/mcp";
  } else if (!ends_in_mcp) {
    path += path.back() == '/' ? "mcp" : "/mcp";
  }
  return path + query;
}

void validate_headers(const std::vector<std::pair<std::string, std::string>>& headers,
                      std::size_t first) {
  const auto has_line_break = [](const std::string& text) {
    return text.find_first_of("\r\n") != std::string::npos;
  };
  for (std::size_t i = first; i < headers.size(); ++i) {
    const auto& [name, value] = headers[i];
    if (name.empty() || has_line_break(name) || has_line_break(value))
      throw std::invalid_argument("MCP header contains CR/LF or an empty name");
  }
}

}  // namespace orvane::mcp::detail
