#pragma once

// Shared by the MCP fuzz targets: a failed property names itself and stops the run, so that
// libFuzzer keeps the input as a crash.

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "interfaces/json.hpp"

namespace orvane::fuzz {

[[noreturn]] inline void property_failed(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "property failed: %s %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

inline void check(bool holds, const char* what, std::string_view detail = {}) {
  if (!holds) property_failed(what, detail);
}

// Nesting depth of arrays and objects (a scalar is 0, "[]" is 1), without recursion so that
// it can measure values too deep for the library's own recursive operations.
inline std::size_t json_depth(const json& root) {
  std::size_t deepest = 0;
  std::vector<std::pair<const json*, std::size_t>> pending{{&root, 0}};
  while (!pending.empty()) {
    auto [value, depth] = pending.back();
    pending.pop_back();
    if (!value->is_structured()) continue;
    ++depth;
    if (depth > deepest) deepest = depth;
    for (const json& child : *value) pending.emplace_back(&child, depth);
  }
  return deepest;
}

}  // namespace orvane::fuzz
