#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "interfaces/export.hpp"
#include "interfaces/json.hpp"

namespace orvane::mcp::detail {

// The results a server marks cacheable ("ttlMs", protocol 2026-07-28), kept while fresh: those
// of tools/list, prompts/list, resources/list, resources/templates/list and resources/read,
// by method and the params that shape them (all but "_meta"; never for a request carrying
// "inputResponses" or "requestState"). A ttlMs that is absent, zero, negative or not an
// integer keeps nothing, so a 2025-11-25 server is always asked. A change notification drops
// what it makes stale. "private" results are kept only where the client has one
// authorization context for its whole life (allow_private); none is ever served to another
// session, since each session has its own cache.
//
// Threads: every member may be called from any thread; one mutex guards the entries.
class ORVANE_API ResultCache {
 public:
  using clock = std::chrono::steady_clock;

  // Bounds of what one session keeps; the least recently used entry goes first.
  static constexpr std::size_t max_entries = 256;
  static constexpr std::size_t max_bytes = 8 * 1024 * 1024;
  // A longer ttlMs is taken as this one.
  static constexpr std::chrono::hours max_ttl{24};

  // Off: nothing is kept or served. `allow_private`: the session's authorization cannot change
  // (stdio, or HTTP without OAuth and without a header provider).
  void configure(bool enabled, bool allow_private);
  bool enabled() const noexcept { return enabled_.load(std::memory_order_relaxed); }

  // The key of a request whose result may be kept; none for any other.
  static std::optional<std::string> key_of(const std::string& method, const json& params);

  // The result kept for `key` while it is fresh at `now`.
  std::optional<json> find(const std::string& key, clock::time_point now = clock::now());

  // Counts the change notifications seen: a result asked for before one arrived is not kept.
  std::uint64_t changes() const noexcept { return changes_.load(); }

  // Keeps `result` of the request of `key` (method, params), received at `now`, when it says
  // it stays fresh, and when no change notification arrived since `changes_before`.
  void store(const std::string& key, const std::string& method, const json& params,
             const json& result, std::uint64_t changes_before,
             clock::time_point now = clock::now());

  // A change notification: its list's results (list_changed) or its resource's reads
  // ("notifications/resources/updated") are dropped.
  void invalidate(const std::string& notification, const json& params);

  // Whether the caller is the first to ask: who must attach invalidate() to the dispatcher.
  bool claim_watch() noexcept { return !watched_.exchange(true); }

  std::size_t size() const;
  std::size_t bytes() const;

 private:
  struct Entry {
    std::string key;
    std::string method;
    std::string uri;  // resources/read
    json result;
    std::size_t bytes = 0;
    clock::time_point fresh_until;
  };
  void erase_locked(std::list<Entry>::iterator entry);

  std::atomic<bool> enabled_{true};
  std::atomic<bool> allow_private_{false};
  std::atomic<bool> watched_{false};
  std::atomic<std::uint64_t> changes_{0};
  mutable std::mutex mutex_;
  std::list<Entry> entries_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> by_key_;
  std::size_t bytes_ = 0;
};

}  // namespace orvane::mcp::detail
