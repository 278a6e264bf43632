// libFuzzer target for the event-stream framer. The first four input bytes choose the limits
// and the chunking; the rest is the stream. Feeding it whole, in the chosen chunks and to the
// byte-wise model must give the same events, error and state.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "tests/transport/sse_reference.hpp"

namespace {

using vesk::transport::SseLimits;
using vesk::transport::test::run_framer;
using vesk::transport::test::run_reference;
using vesk::transport::test::Trace;

// 0 leaves a limit open; other values give small limits that the stream can reach.
std::uint64_t limit_from(std::uint8_t control, std::uint64_t scale) {
  return control == 0 ? UINT64_MAX : (control - 1) * scale;
}

bool same_result(const Trace& a, const Trace& b) {
  return a.events == b.events && a.error == b.error && a.closed == b.closed && a.fed == b.fed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < 4) return 0;
  const SseLimits limits{limit_from(bytes[0], 3), limit_from(bytes[1], 5),
                         limit_from(bytes[2], 17)};
  const std::string_view stream(reinterpret_cast<const char*>(bytes + 4), size - 4);

  // Chunk lengths from a small generator seeded by the fourth byte: short chunks split
  // sequences and line ends, long ones reach the block-wise scan.
  std::vector<std::string_view> chunks;
  std::uint32_t state = bytes[3] * 2654435761u + 1;
  const std::size_t max_chunk = (bytes[3] & 1) ? 7 : 300;
  for (std::size_t at = 0; at < stream.size();) {
    state = state * 1664525u + 1013904223u;
    const std::size_t len = std::min<std::size_t>(stream.size() - at, (state >> 8) % max_chunk + 1);
    chunks.push_back(stream.substr(at, len));
    at += len;
  }

  const Trace whole = run_framer({stream}, limits);
  const Trace split = run_framer(chunks, limits);
  const Trace model = run_reference(chunks, limits);
  if (!same_result(whole, split) || !(split == model)) __builtin_trap();
  return 0;
}
