// libFuzzer target for reading an event-stream response: the body is fed to the reader in
// chunks and the answer to one request id taken out. The first byte chooses the request id,
// the next two the line and event limits (0 leaves a limit at its default), the fourth the
// chunking; the rest is the body.
//
// Properties: the reader throws only MCPTransportError (Protocol, status 0) with one of its
// documented messages; whole and chunked feeding give the same outcome; and that outcome is
// the one a plain model gives: the body with ill-formed UTF-8 replaced by U+FFFD, framed by the
// byte-wise reference framer up to its first error; the first event whose data is a JSON
// object with the request's integer id and no method is the answer, or "not valid UTF-8" when
// a replacement went into it; else the error, else "no matching response".

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "interfaces/mcp_types.hpp"
#include "mcp/http/event_stream_reader.hpp"
#include "mcp/session/json_limits.hpp"
#include "tests/mcp/fuzz/fuzz_check.hpp"
#include "tests/transport/sse_reference.hpp"

namespace {

using orvane::json;
using orvane::fuzz::check;
using orvane::mcp::MCPFailure;
using orvane::mcp::MCPTransportError;
using vesk::transport::SseError;
using vesk::transport::SseLimits;

struct Outcome {
  std::optional<json> answer;
  std::string error;
  bool operator==(const Outcome&) const = default;
};

Outcome read(int id, SseLimits limits, const std::vector<std::string_view>& chunks) {
  orvane::mcp::detail::EventStreamReader reader(id, nullptr, limits);
  for (const std::string_view chunk : chunks) {
    if (!reader.feed(chunk)) break;
  }
  try {
    return {reader.take_response(), {}};
  } catch (const MCPTransportError& e) {
    check(e.failure() == MCPFailure::Protocol && e.status() == 0,
          "reader failed with a kind other than Protocol", e.what());
    return {std::nullopt, e.what()};
  }
}

bool answers(const std::string& data, int id) {
  if (data.empty()) return false;
  try {
    const json message = orvane::mcp::detail::parse_json_bounded(data);
    return message.is_object() && !message.contains("method") && message.contains("id") &&
           message["id"].is_number_integer() && message["id"] == id;
  } catch (const json::exception&) {
    return false;
  }
}

Outcome model(int id, SseLimits limits, std::string_view body) {
  vesk::transport::test::ReferenceFramer framer(limits);
  std::vector<vesk::transport::test::Event> events;
  std::vector<bool> damaged;  // per event: a replacement went in since the one before
  bool replaced_since = false;
  const orvane::mcp::detail::Utf8Repair::Sink piece = [&](std::string_view text, bool replaced) {
    if (replaced) replaced_since = true;
    for (const char c : text) {
      const std::size_t before = events.size();
      framer.feed(std::string_view(&c, 1), events, SIZE_MAX);
      if (events.size() > before) {
        damaged.push_back(replaced_since);
        replaced_since = false;
      }
    }
  };
  orvane::mcp::detail::Utf8Repair repair;
  repair.feed(body, piece);
  repair.finish(piece);
  // The end of the body ends a last event that lacks its blank line.
  piece("\n\n", false);
  framer.finish();
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (!answers(events[i].data, id)) continue;
    if (damaged[i] && events[i].data.find("\xEF\xBF\xBD") != std::string::npos)
      return {std::nullopt, "MCP SSE response is not valid UTF-8"};
    return {json::parse(events[i].data), {}};
  }
  switch (framer.error()) {
    case SseError::TooLarge:
      return {std::nullopt, "MCP SSE response exceeds the event size limit"};
    case SseError::InvalidUtf8:
      return {std::nullopt, "MCP SSE response is not valid UTF-8"};
    default:
      return {std::nullopt, "MCP SSE response had no JSON-RPC response matching the request id"};
  }
}

std::uint64_t limit_from(std::uint8_t control, std::uint64_t scale, std::uint64_t open) {
  return control == 0 ? open : control * scale;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < 4) return 0;
  const int id = bytes[0] % 4;
  const SseLimits defaults;
  SseLimits limits;
  limits.max_line = limit_from(bytes[1], 3, defaults.max_line);
  limits.max_event = limit_from(bytes[2], 7, defaults.max_event);
  const std::string_view body(reinterpret_cast<const char*>(bytes + 4), size - 4);

  std::vector<std::string_view> chunks;
  std::uint32_t state = bytes[3] * 2654435761u + 1;
  const std::size_t max_chunk = (bytes[3] & 1) ? 5 : 200;
  for (std::size_t at = 0; at < body.size();) {
    state = state * 1664525u + 1013904223u;
    const std::size_t len = std::min<std::size_t>(body.size() - at, (state >> 8) % max_chunk + 1);
    chunks.push_back(body.substr(at, len));
    at += len;
  }

  const Outcome chunked = read(id, limits, chunks);
  check(read(id, limits, {body}) == chunked, "whole and chunked feeding differ");
  if (chunked.answer) {
    check(chunked.answer->is_object() && chunked.answer->value("id", json()) == id,
          "the answer does not carry the request id");
  }
  const Outcome expected = model(id, limits, body);
  check(chunked == expected, "the reader differs from the model",
        chunked.answer ? chunked.answer->dump() : chunked.error);
  return 0;
}
