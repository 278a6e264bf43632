// Event-stream framer throughput against a bare memchr line split of the same bytes.
//
// The stream is 64 MiB of JSON-RPC results in "data:" lines (some multi-line, some with
// multi-byte text), with ids, event types and comments, CRLF and LF mixed, fed in 16 KiB chunks.
// Both benchmarks run in one invocation; the closing line prints their median rates and ratio.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "transport/sse_framer.hpp"

namespace {

using vesk::transport::SseFrame;
using vesk::transport::SseFramer;
using vesk::transport::SseLimits;

constexpr std::size_t kStreamBytes = std::size_t{64} << 20;
constexpr std::size_t kChunkBytes = std::size_t{16} << 10;

struct Stream {
  std::string bytes;
  std::uint64_t events = 0;
  std::uint64_t data_bytes = 0;
};

class Rng {
 public:
  std::uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  std::uint64_t below(std::uint64_t n) { return next() % n; }

 private:
  std::uint64_t state_ = 0x9E3779B97F4A7C15ull;
};

Stream make_stream() {
  static const char* const kWords[] = {
      "tool",  "result", "file",     "search",  "matched",  "line",   "the",
      "of",    "and",    "function", "return",  "value",    "error",  "context",
      "héllo", "wörld",  "naïve",    "café",    "日本語",   "テスト", "—",
      "✓",     "→",      "😀",        "données", "Ελληνικά", "0x1F",   "path/to/src",
      "42",    "true",   "null",     "config",  "request",  "stream", "client",
  };
  constexpr std::size_t kWordCount = sizeof(kWords) / sizeof(kWords[0]);

  Stream stream;
  Rng rng;
  std::string& out = stream.bytes;
  out.reserve(kStreamBytes + 4096);
  for (std::uint64_t id = 1; out.size() < kStreamBytes; ++id) {
    const char* eol = rng.below(2) == 0 ? "\r\n" : "\n";
    std::string text;
    const std::size_t target = 50 + rng.below(1500);
    while (text.size() < target) {
      if (!text.empty()) text += ' ';
      text += kWords[rng.below(kWordCount)];
    }
    const std::string json = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                             R"(,"result":{"content":[{"type":"text","text":")" + text +
                             R"("}],"isError":false}})";
    std::string event;
    if (rng.below(20) == 0) event += std::string(": keep-alive") + eol;
    if (rng.below(4) == 0) event += std::string("event: message") + eol;
    if (rng.below(4) != 0) event += "id: " + std::to_string(id) + eol;
    std::string data;
    if (rng.below(10) == 0) {
      // A message split over two data lines.
      std::size_t cut = json.size() / 2;
      while ((static_cast<unsigned char>(json[cut]) & 0xC0) == 0x80) --cut;  // whole characters
      event += "data: " + json.substr(0, cut) + eol + "data: " + json.substr(cut) + eol;
      data = json.substr(0, cut) + "\n" + json.substr(cut);
    } else {
      event += "data: " + json + eol;
      data = json;
    }
    event += eol;
    // Stop before the limit so the stream ends on an event boundary.
    if (out.size() + event.size() > kStreamBytes) break;
    out += event;
    ++stream.events;
    stream.data_bytes += data.size();
  }
  return stream;
}

const Stream& stream() {
  static const Stream s = make_stream();
  return s;
}

void BM_MemchrLineSplit(benchmark::State& state) {
  const std::string& bytes = stream().bytes;
  for (auto _ : state) {
    std::uint64_t lines = 0;
    std::uint64_t line_bytes = 0;
    std::size_t partial = 0;
    for (std::size_t at = 0; at < bytes.size(); at += kChunkBytes) {
      const char* p = bytes.data() + at;
      const char* const end = p + std::min(kChunkBytes, bytes.size() - at);
      while (const void* hit = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
        const char* lf = static_cast<const char*>(hit);
        line_bytes += partial + static_cast<std::size_t>(lf - p);
        partial = 0;
        ++lines;
        p = lf + 1;
      }
      partial += static_cast<std::size_t>(end - p);
    }
    benchmark::DoNotOptimize(lines);
    benchmark::DoNotOptimize(line_bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_SseFramer(benchmark::State& state) {
  const Stream& s = stream();
  for (auto _ : state) {
    SseFramer framer(SseLimits{});
    std::uint64_t events = 0;
    std::uint64_t data_bytes = 0;
    const SseFramer::Callback count = [&](const SseFrame& frame) {
      ++events;
      data_bytes += frame.data.size();
      return true;
    };
    for (std::size_t at = 0; at < s.bytes.size(); at += kChunkBytes) {
      framer.feed(std::string_view(s.bytes).substr(at, kChunkBytes), count);
    }
    framer.finish();
    if (framer.error() != vesk::transport::SseError::None || events != s.events ||
        data_bytes != s.data_bytes) {
      state.SkipWithError("framer disagrees with the generated stream");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.bytes.size()));
}

BENCHMARK(BM_MemchrLineSplit)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_SseFramer)->Unit(benchmark::kMillisecond)->Repetitions(5);

// Prints the median rates of both benchmarks and the framer's share of the memchr rate.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Aggregate || run.aggregate_name != "median")
        continue;
      const auto rate = run.counters.find("bytes_per_second");
      if (rate != run.counters.end()) medians_[run.run_name.function_name] = rate->second.value;
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto memchr = medians_.find("BM_MemchrLineSplit");
    const auto framer = medians_.find("BM_SseFramer");
    if (memchr == medians_.end() || framer == medians_.end()) return;
    std::printf(
        "stream %.1f MiB, %llu events; median memchr split %.0f MB/s, framer %.0f MB/s, ratio "
        "%.2f\n",
        static_cast<double>(stream().bytes.size()) / (1 << 20),
        static_cast<unsigned long long>(stream().events), memchr->second / 1e6,
        framer->second / 1e6, framer->second / memchr->second);
  }

 private:
  std::map<std::string, double> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  stream();  // generate outside the timed runs
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
