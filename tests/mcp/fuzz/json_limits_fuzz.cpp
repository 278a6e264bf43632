// libFuzzer target for the depth-bounded parse of peer JSON. The first byte chooses the depth
// bound (mostly small, so that short inputs reach it); the rest is the text. The parse must
// either throw json::parse_error (and nothing else), for text the library rejects, that holds a
// NUL byte or that nests beyond the bound, or return the library's own value, within the bound,
// that survives serialising and parsing again unchanged. The text's UTF-8 repair is well-formed
// UTF-8, needs no repair itself, leaves well-formed text alone, and comes out the same when
// the text is fed in two pieces cut anywhere.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/session/json_limits.hpp"
#include "tests/mcp/fuzz/fuzz_check.hpp"

using orvane::json;
using orvane::fuzz::check;
using orvane::fuzz::json_depth;
using orvane::mcp::detail::max_json_depth;
using orvane::mcp::detail::parse_json_bounded;

namespace {

void check_repair(std::string_view text, std::uint8_t control) {
  const std::optional<std::string> repaired = orvane::mcp::detail::utf8_repaired(text);
  const std::string whole = repaired.value_or(std::string(text));
  check(!orvane::mcp::detail::utf8_repaired(whole), "the repaired text needs repair");
  check(!repaired || *repaired != text, "a repair changed nothing");
  std::string pieces;
  const orvane::mcp::detail::Utf8Repair::Sink sink = [&](std::string_view piece, bool) {
    pieces.append(piece);
  };
  orvane::mcp::detail::Utf8Repair repair;
  const std::size_t cut = text.empty() ? 0 : control % (text.size() + 1);
  repair.feed(text.substr(0, cut), sink);
  repair.feed(text.substr(cut), sink);
  repair.finish(sink);
  check(pieces == whole, "repair in two pieces differs from the whole", pieces);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t bound = bytes[0] == 0xFF ? max_json_depth : bytes[0] % 16;
  const std::string_view text(reinterpret_cast<const char*>(bytes + 1), size - 1);

  // The library's unbounded parse as the reference; it builds deep values without recursion.
  // Its lexer stops at a NUL byte, which valid JSON never holds, so such text counts as
  // rejected.
  check_repair(text, bytes[0]);

  const json reference = json::parse(text.begin(), text.end(), nullptr, false);
  const bool has_nul = text.find('\0') != std::string_view::npos;
  const bool reference_ok = !reference.is_discarded() && !has_nul;

  json value;
  try {
    value = parse_json_bounded(text, bound);
  } catch (const json::parse_error&) {
    check(!reference_ok || json_depth(reference) > bound,
          "text the library takes, within the bound, was rejected");
    return 0;
  }
  // Every other exception escapes and ends the run as a crash.

  check(reference_ok, "text the library rejects was accepted");
  const std::size_t depth = json_depth(value);
  check(depth <= bound, "accepted value nests beyond the bound");
  check(value == reference, "value differs from the library's parse");

  const std::string dumped = value.dump();
  const json again = parse_json_bounded(dumped, depth);
  check(again == value, "value changed after serialising and parsing again");
  check(again.dump() == dumped, "serialised text changed after a round trip");
  return 0;
}
