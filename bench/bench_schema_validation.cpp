// Output-schema validation of a realistic tool result: an array of records
// with eight typed properties, one of them a nested object. Reports JSON
// values checked per second; the per-value rate must not fall as the array
// grows (validation is linear in the size of the value).
#include <benchmark/benchmark.h>

#include <string>

#include "mcp/features/schema_validation.hpp"

namespace {

using orvane::json;

json record_schema() {
  return json::parse(R"({
    "type": "object",
    "required": ["id", "name", "score", "active", "tags", "kind", "owner"],
    "additionalProperties": false,
    "properties": {
      "id": {"type": "integer", "minimum": 0},
      "name": {"type": "string"},
      "score": {"type": "number"},
      "active": {"type": "boolean"},
      "tags": {"type": "array", "items": {"type": "string"}},
      "note": {"type": ["string", "null"]},
      "kind": {"type": "string", "enum": ["file", "directory", "link"]},
      "owner": {
        "type": "object",
        "required": ["id", "name"],
        "properties": {"id": {"type": "integer"}, "name": {"type": "string"}}
      }
    }
  })");
}

json result_schema() {
  json schema = {{"type", "object"}, {"required", {"results"}}};
  schema["properties"]["results"] = {{"type", "array"}, {"items", record_schema()}};
  return schema;
}

json make_result(int records) {
  static const char* kinds[] = {"file", "directory", "link"};
  json results = json::array();
  for (int i = 0; i < records; ++i) {
    json record = {
        {"id", i},
        {"name", "entry-" + std::to_string(i)},
        {"score", i * 0.25},
        {"active", i % 2 == 0},
        {"tags", {"alpha", "beta"}},
        {"note", i % 3 == 0 ? json(nullptr) : json("n" + std::to_string(i))},
        {"kind", kinds[i % 3]},
        {"owner", {{"id", i % 17}, {"name", "user-" + std::to_string(i % 17)}}},
    };
    results.push_back(std::move(record));
  }
  return {{"results", std::move(results)}};
}

// Number of JSON values (every node, containers included) in `value`.
std::size_t count_values(const json& value) {
  std::size_t n = 1;
  if (value.is_structured()) {
    for (const json& child : value) n += count_values(child);
  }
  return n;
}

void BM_ValidateToolResult(benchmark::State& state) {
  const json schema = result_schema();
  const json value = make_result(static_cast<int>(state.range(0)));
  const std::size_t values = count_values(value);
  for (auto _ : state) {
    orvane::mcp::validate_against_schema(value, schema, "$ ");
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * values));
  state.counters["records/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * state.range(0)), benchmark::Counter::kIsRate);
  state.counters["values"] = static_cast<double>(values);
}
BENCHMARK(BM_ValidateToolResult)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
