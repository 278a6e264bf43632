#include "mcp/session/lifecycle.hpp"

namespace orvane::mcp::detail {

Lifecycle::~Lifecycle() = default;

}  // namespace orvane::mcp::detail
