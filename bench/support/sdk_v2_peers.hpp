#pragma once

// The SDK v2 peers of the benchmarks: its server (tests/servers/node/sdk_v2_server.mjs, which
// speaks both protocol eras) and its client (bench/node/sdk_v2_client_bench.mjs). Either may be
// missing on a machine without the npm packages; the benchmark then says so and skips that part.
#include <filesystem>
#include <string>
#include <vector>

#include "bench/support/call_rates.hpp"
#include "tests/support/node_servers.hpp"

#ifndef ORVANE_SDK_V2_CLIENT_BENCH
#error "ORVANE_SDK_V2_CLIENT_BENCH must name bench/node/sdk_v2_client_bench.mjs"
#endif

namespace orvane::bench {

inline std::string sdk_v2_server_script() {
  return test::node_servers_dir() + "/sdk_v2_server.mjs";
}

// Why the SDK v2 server cannot run here, or empty when it can.
inline std::string sdk_v2_server_missing() {
  namespace fs = std::filesystem;
  if (!fs::exists(sdk_v2_server_script())) return sdk_v2_server_script() + " is missing";
  const fs::path modules =
      fs::path(test::node_servers_dir()) / "node_modules" / "@modelcontextprotocol";
  for (const char* package : {"server", "node"}) {
    if (!fs::exists(modules / package / "package.json")) {
      return std::string("npm package @modelcontextprotocol/") + package +
             " is missing: run scripts/setup.sh";
    }
  }
  return {};
}

// Why the SDK v2 client cannot run here, or empty when it can.
inline std::string sdk_v2_client_missing() {
  const std::filesystem::path script = ORVANE_SDK_V2_CLIENT_BENCH;
  if (!std::filesystem::exists(script.parent_path() / "node_modules" / "@modelcontextprotocol" /
                               "client" / "package.json")) {
    return "npm package @modelcontextprotocol/client is missing: npm install in " +
           script.parent_path().string();
  }
  return {};
}

// The SDK v2 client pinned to `era` ("2026-07-28", "legacy" or "auto") making `sequential`
// calls, then `concurrent` with 64 in flight, against `target`: a URL, or "--stdio -- COMMAND".
inline CallRates sdk_v2_client_rates(const std::string& era, const std::string& target,
                                     int sequential, int concurrent) {
  return sdk_client_rates(test::node_program() + " " + ORVANE_SDK_V2_CLIENT_BENCH + " --era " +
                          era + " --tool echo --arguments '{\"text\":\"hello\"}' --sequential " +
                          std::to_string(sequential) + " --concurrent " +
                          std::to_string(concurrent) + " --warmup 50 --max-seconds 5 " + target);
}

}  // namespace orvane::bench
