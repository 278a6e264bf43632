/*
 * Empty defaults let a transport override just the controls it needs, besides the mandatory
 * reset().
 */
#include "mcp/session/session_controls.hpp"

namespace orvane::mcp::detail {

SessionControls::~SessionControls() = default;

void SessionControls::listen() {}

void SessionControls::negotiated_version(const std::string&) {}

void SessionControls::end_session() {}

}  // namespace orvane::mcp::detail
