#pragma once

#include <cstdint>
#include <string>

#include "interfaces/export.hpp"

namespace orvane::mcp {

// Which protocol revision a client speaks to its server.
enum class ProtocolEra : std::uint8_t {
  // "initialize" first, as a 2025-11-25 server expects; the 2026-07-28 revision's own
  // refusals of it (-32020, -32021, -32022, or "Method not found") switch to 2026-07-28.
  Default = 0,
  // "server/discover" first (over stdio on a throw-away copy of the server's process): a
  // result or a 2026-07-28 refusal means 2026-07-28, anything else "initialize".
  Auto = 1,
  // Only 2025-11-25 (and the older revisions it falls back to): the initialize handshake.
  Legacy_2025_11_25 = 2,
  // Only 2026-07-28: every request carries its version, capabilities and client info.
  Modern_2026_07_28 = 3,
};

// What a client chose, and how.
struct ProtocolChoice {
  // Legacy_2025_11_25 or Modern_2026_07_28.
  ProtocolEra era = ProtocolEra::Legacy_2025_11_25;
  // The revision the requests go under ("2025-11-25", "2026-07-28", or the older one a
  // 2025-era server answered).
  std::string version;
  // How it was chosen, for people: "pinned", "initialize answered", "initialize refused
  // (-32022), server/discover answered", "server/discover answered", "server/discover
  // refused (-32601), initialize answered", ...
  std::string how;
};

// "auto", "2025-11-25", "2026-07-28" or "default".
ORVANE_API const char* protocol_era_name(ProtocolEra era) noexcept;

}  // namespace orvane::mcp
