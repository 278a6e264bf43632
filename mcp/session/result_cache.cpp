/*
 * Keeps results in a list ordered by recent use, with a map from request key to list node for
 * lookup. The key comes from key_of, find serves a fresh entry, and after a miss store takes the
 * answer together with the value changes() had before the request was sent. Lookup, insertion and
 * invalidation share mutex_. The map must hold one iterator per list node and bytes_ the sum of
 * the entries' sizes, so single entries are removed through erase_locked.
 */
#include "mcp/session/result_cache.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace orvane::mcp::detail {
namespace {

bool cacheable_method(const std::string& method) {
  return method == "tools/list" || method == "prompts/list" || method == "resources/list" ||
         method == "resources/templates/list" || method == "resources/read";
}

// The lists a list_changed notification makes stale.
bool stale_after(const std::string& notification, const std::string& method) {
  if (notification == "notifications/tools/list_changed") return method == "tools/list";
  if (notification == "notifications/prompts/list_changed") return method == "prompts/list";
  if (notification == "notifications/resources/list_changed")
    return method == "resources/list" || method == "resources/templates/list";
  return false;
}

// How long a result says it stays fresh; none when it keeps nothing.
std::optional<std::chrono::milliseconds> ttl_of(const json& result) {
  const auto ttl = result.find("ttlMs");
  if (ttl == result.end()) return std::nullopt;
  std::int64_t ms = 0;
  if (ttl->is_number_unsigned()) {
    // A value above the signed maximum would not survive the cast as a positive number, so it is
    // clamped here and then cut to max_ttl below.
    const auto value = ttl->get<std::uint64_t>();
    ms = value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(value);
  } else if (ttl->is_number_integer()) {
    ms = ttl->get<std::int64_t>();
  } else {
    return std::nullopt;
  }
  if (ms <= 0) return std::nullopt;
  // max_ttl of 24 hours is 86400000 ms: a ttlMs of 90000000 becomes 86400000, while 5000 stays
  // 5000.
  const std::int64_t most = std::chrono::milliseconds(ResultCache::max_ttl).count();
  return std::chrono::milliseconds(std::min(ms, most));
}

}  // namespace

void ResultCache::configure(bool enabled, bool allow_private) {
  enabled_.store(enabled);
  allow_private_.store(allow_private);
  if (!enabled) {
    std::lock_guard lock(mutex_);
    entries_.clear();
    by_key_.clear();
    bytes_ = 0;
  }
}

std::optional<std::string> ResultCache::key_of(const std::string& method, const json& params) {
  if (!cacheable_method(method)) return std::nullopt;
  // Params that are not an object count as empty, so tools/list with null and with {} share one
  // key.
  json shaping = params.is_object() ? params : json::object();
  if (shaping.contains("inputResponses") || shaping.contains("requestState")) return std::nullopt;
  shaping.erase("_meta");
  // Object members are dumped in key order: equal params give equal keys.
  return method + '\n' + shaping.dump();
}

std::optional<json> ResultCache::find(const std::string& key, clock::time_point now) {
  if (!enabled()) return std::nullopt;
  std::lock_guard lock(mutex_);
  const auto found = by_key_.find(key);
  if (found == by_key_.end()) return std::nullopt;
  const auto entry = found->second;
  // An entry is already stale at the exact instant of fresh_until. Expiry is checked only on
  // lookup, so until then an expired entry still counts towards size() and bytes().
  if (now >= entry->fresh_until) {
    erase_locked(entry);
    return std::nullopt;
  }
  // Splicing moves the node without invalidating iterators, so by_key_ needs no update.
  entries_.splice(entries_.begin(), entries_, entry);
  return entry->result;
}

void ResultCache::store(const std::string& key, const std::string& method, const json& params,
                        const json& result, std::uint64_t changes_before, clock::time_point now) {
  if (!enabled() || !result.is_object()) return;
  const auto type = result.find("resultType");
  // A result without resultType is treated as complete.
  if (type != result.end() && *type != "complete") return;
  const std::optional<std::chrono::milliseconds> ttl = ttl_of(result);
  if (!ttl) return;
  const auto scope = result.find("cacheScope");
  if (scope != result.end() && *scope == "private" && !allow_private_.load()) return;
  // Measured before the lock is taken, so serializing a large result does not hold up other
  // callers.
  const std::size_t size = result.dump().size();
  if (size > max_bytes) return;
  Entry entry;
  entry.key = key;
  entry.method = method;
  if (method == "resources/read" && params.is_object()) {
    const auto uri = params.find("uri");
    if (uri != params.end() && uri->is_string()) entry.uri = uri->get<std::string>();
  }
  entry.result = result;
  entry.bytes = size;
  entry.fresh_until = now + *ttl;
  // invalidate raises the count under this same mutex, so a change is either seen by the
  // comparison below or comes later and finds the entry in the list.
  std::lock_guard lock(mutex_);
  // A change seen while the request was out may postdate this answer.
  if (changes_.load() != changes_before) return;
  // The old entry must go before the new one is mapped, because erase_locked removes the map slot
  // by key.
  if (const auto old = by_key_.find(key); old != by_key_.end()) erase_locked(old->second);
  entries_.push_front(std::move(entry));
  by_key_[key] = entries_.begin();
  bytes_ += size;
  // A 257th entry pushes out the tail. The new entry survives, since it sits at the front and its
  // size alone fits max_bytes.
  while (entries_.size() > max_entries || bytes_ > max_bytes)
    erase_locked(std::prev(entries_.end()));
}

void ResultCache::invalidate(const std::string& notification, const json& params) {
  std::lock_guard lock(mutex_);
  // Raised for every notification, even one that drops nothing, so any answer still on its way is
  // not kept.
  changes_.fetch_add(1);
  std::string uri;
  if (notification == "notifications/resources/updated" && params.is_object()) {
    const auto it = params.find("uri");
    if (it != params.end() && it->is_string()) uri = it->get<std::string>();
  }
  for (auto entry = entries_.begin(); entry != entries_.end();) {
    const auto next = std::next(entry);
    const bool stale = stale_after(notification, entry->method) ||
                       (entry->method == "resources/read" && !uri.empty() && entry->uri == uri);
    if (stale) erase_locked(entry);
    entry = next;
  }
}

// The caller holds mutex_. The list node goes last because its size and key are read first.
void ResultCache::erase_locked(std::list<Entry>::iterator entry) {
  bytes_ -= entry->bytes;
  by_key_.erase(entry->key);
  entries_.erase(entry);
}

std::size_t ResultCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::size_t ResultCache::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

}  // namespace orvane::mcp::detail
