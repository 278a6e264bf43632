#include <strings.h>

#include "interfaces/async_http.hpp"

namespace orvane::async {

std::string_view HttpResponse::get_header(std::string_view name) const {
  for (const auto& [header, value] : headers)
    if (header.size() == name.size() && strncasecmp(header.data(), name.data(), name.size()) == 0)
      return value;
  return {};
}

}  // namespace orvane::async
