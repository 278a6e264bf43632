// Output-schema validation of hostile pairs: a tool advertises a schema of
// up to one message (16 MiB of text) and answers with a result of up to one
// message, shaped so that comparing every schema entry with every value
// element would take hours. Each pair is parsed as the client parses a
// peer's JSON, then validated; the figure is the median validation time of
// a few runs (CPU time of the validating thread, and wall time), which must
// stay under 1 s whether the pair passes or is refused.
//
// Usage: schema_hostile_bench [runs]   (default 3)
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "interfaces/mcp_types.hpp"
#include "mcp/features/schema_validation.hpp"
#include "mcp/session/json_limits.hpp"

namespace {

using orvane::json;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMessageBytes = 16 * 1024 * 1024;

struct Pair {
  std::string schema;
  std::string result;  // the structured content
};

// "[" + item(0) + "," + item(1) ... + "]" while it fits in `limit` bytes.
std::string array_text(std::size_t limit, const std::function<std::string(std::size_t)>& item) {
  std::string text = "[";
  for (std::size_t i = 0;; ++i) {
    const std::string next = item(i);
    if (text.size() + next.size() + 2 > limit) break;
    if (i > 0) text += ',';
    text += next;
  }
  text += ']';
  return text;
}

std::string items_schema(const std::string& keyword, const std::string& value) {
  return R"({"type":"array","items":{")" + keyword + R"(":)" + value + "}}";
}

// A large "enum" of numbers; every element of the result is its last one.
Pair enum_of_numbers() {
  std::size_t count = 0;
  Pair pair;
  pair.schema = items_schema("enum", array_text(kMessageBytes - 64, [&](std::size_t i) {
                               count = i;
                               return std::to_string(i);
                             }));
  const std::string last = std::to_string(count - 1);
  pair.result = array_text(kMessageBytes, [&](std::size_t) { return last; });
  return pair;
}

// Candidates of 512 numbers that differ only in the last one: a pairwise
// comparison walks each candidate to its end.
Pair enum_of_long_arrays() {
  std::string prefix = "[";
  for (int i = 0; i < 511; ++i) prefix += "7,";
  std::size_t count = 0;
  Pair pair;
  pair.schema = items_schema("enum", array_text(kMessageBytes - 64, [&](std::size_t i) {
                               count = i;
                               return prefix + std::to_string(i) + "]";
                             }));
  const std::string last = prefix + std::to_string(count - 1) + "]";
  pair.result = array_text(kMessageBytes, [&](std::size_t) { return last; });
  return pair;
}

// Strings of 4 KiB that differ only at their end.
Pair enum_of_long_strings() {
  const std::string prefix(4096, 'x');
  std::size_t count = 0;
  Pair pair;
  pair.schema = items_schema("enum", array_text(kMessageBytes - 64, [&](std::size_t i) {
                               count = i;
                               return '"' + prefix + std::to_string(i) + '"';
                             }));
  const std::string last = '"' + prefix + std::to_string(count - 1) + '"';
  pair.result = array_text(kMessageBytes, [&](std::size_t) { return last; });
  return pair;
}

// One required key named over and over; many objects holding it.
Pair repeated_required() {
  Pair pair;
  pair.schema =
      items_schema("required", array_text(kMessageBytes - 64, [](std::size_t) { return "\"a\""; }));
  pair.result = array_text(kMessageBytes, [](std::size_t) { return R"({"a":1})"; });
  return pair;
}

// A "type" array that repeats a name that never matches before one that does.
Pair repeated_type() {
  Pair pair;
  std::string names = array_text(kMessageBytes - 64, [](std::size_t) { return "\"string\""; });
  names.insert(names.size() - 1, ",\"integer\"");
  pair.schema = items_schema("type", names);
  pair.result = array_text(kMessageBytes, [](std::size_t) { return "1"; });
  return pair;
}

// Very many listed properties against very many empty objects.
Pair many_properties() {
  std::string properties = "{";
  for (std::size_t i = 0; properties.size() < kMessageBytes - 128; ++i) {
    if (i > 0) properties += ',';
    properties += "\"p" + std::to_string(i) + R"(":{"type":"integer"})";
  }
  properties += '}';
  Pair pair;
  pair.schema = items_schema("properties", properties);
  pair.result = array_text(kMessageBytes, [](std::size_t) { return "{}"; });
  return pair;
}

// A "const" at each of 200 levels, each holding the rest of the chain, and
// a result repeating the whole chain: every level compares its rest again,
// quadratic in the depth. Refused by the work bound.
Pair const_chain() {
  std::string value = "1";
  std::string schema = R"({"const":1})";
  for (int level = 0; level < 200; ++level) {
    value = "[" + value + "]";
    schema = R"({"const":)" + value + R"(,"items":)" + schema + "}";
  }
  Pair pair;
  pair.schema = R"({"type":"array","items":)" + schema + "}";
  pair.result = array_text(kMessageBytes, [&](std::size_t) { return value; });
  return pair;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU time of this thread: the figure that matters on a shared machine.
double thread_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void run_case(const char* name, Pair (*make)(), int runs) {
  const Pair pair = make();
  const auto parse_start = Clock::now();
  const json schema = orvane::mcp::detail::parse_json_bounded(pair.schema);
  orvane::mcp::CallToolResult result;
  result.structured_content = orvane::mcp::detail::parse_json_bounded(pair.result);
  const double parse_seconds = seconds_since(parse_start);

  std::vector<double> wall;
  std::vector<double> cpu;
  std::string outcome;
  for (int run = 0; run < runs; ++run) {
    const auto start = Clock::now();
    const double cpu_start = thread_cpu_seconds();
    try {
      orvane::mcp::check_structured_content(result, schema);
      outcome = "passed";
    } catch (const std::exception& e) {
      outcome = std::string("refused: ") + e.what();
    }
    cpu.push_back(thread_cpu_seconds() - cpu_start);
    wall.push_back(seconds_since(start));
  }
  std::sort(wall.begin(), wall.end());
  std::sort(cpu.begin(), cpu.end());
  if (outcome.size() > 60) outcome = outcome.substr(0, 60) + "...";
  std::printf("%-21s %5.1f MiB %5.1f MiB %7.3f s %8.3f s %7.3f s  %s\n", name,
              static_cast<double>(pair.schema.size()) / (1024 * 1024),
              static_cast<double>(pair.result.size()) / (1024 * 1024), parse_seconds,
              cpu[cpu.size() / 2], wall[wall.size() / 2], outcome.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  std::printf("%-21s %9s %9s %9s %10s %9s  %s\n", "case", "schema", "result", "parse", "check cpu",
              "wall", "outcome (check: median of runs)");
  run_case("enum of numbers", enum_of_numbers, runs);
  run_case("enum of long arrays", enum_of_long_arrays, runs);
  run_case("enum of long strings", enum_of_long_strings, runs);
  run_case("repeated required", repeated_required, runs);
  run_case("repeated type", repeated_type, runs);
  run_case("many properties", many_properties, runs);
  run_case("const chain", const_chain, runs);
}
