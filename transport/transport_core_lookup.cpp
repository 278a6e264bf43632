#include <algorithm>
#include <asio/post.hpp>

#include "transport/detail/transport_core.hpp"

namespace vesk::transport {

void TransportCore::lookup(const std::shared_ptr<OperationState>& request) {
  const std::string key = ascii_lower(request->setup.host);
  if (auto cached = dns_cache.find(key); cached != dns_cache.end()) {
    if (std::chrono::steady_clock::now() < cached->second.expires)
      return apply_addrs_and_add(request, cached->second.addresses);
    dns_cache.erase(cached);
  }
  PendingLookup& pending = pending_lookups[key];
  pending.waiters.push_back(request);
  if (pending.in_flight) return;  // coalesced with the lookup already running
  pending.in_flight = true;
  auto task = [weak = weak_from_this(), pool = resolver_pool, key] {
    std::vector<std::string> addresses;
    try {
      addresses = pool->resolve()(key);
    } catch (...) {
      addresses.clear();
    }
    auto core = weak.lock();
    if (!core) return;
    // The posted step holds the core only weakly: after shutdown it is dropped unrun.
    core->post_step([weak, key, addresses = std::move(addresses)]() mutable {
      if (auto core = weak.lock()) core->on_resolved(key, std::move(addresses));
    });
  };
  switch (resolver_pool->submit(std::move(task))) {
    case ResolverPool::Submitted::Accepted:
      return;
    case ResolverPool::Submitted::RefusedStopping:
      pending_lookups.erase(key);
      return finish(request, Status::Cancelled, FailureKind::None, 0, "transport shutdown");
    case ResolverPool::Submitted::RefusedBroken:
      pending_lookups.erase(key);
      // Reported with libcurl's code for a failed initialisation.
      return finish(request, Status::Failed, FailureKind::Other, CURLE_FAILED_INIT,
                    "resolver scheduling failed");
  }
}

void TransportCore::on_resolved(const std::string& key, std::vector<std::string> addresses) {
  auto pending = pending_lookups.find(key);
  if (pending == pending_lookups.end()) return;
  auto waiters = std::move(pending->second.waiters);
  pending_lookups.erase(pending);
  // Empty results are never cached, so the next request tries again.
  if (!addresses.empty())
    dns_cache[key] = DnsEntry{
        addresses, std::chrono::steady_clock::now() +
                       std::chrono::seconds(std::max<std::int64_t>(0, options.dns_ttl_seconds))};
  for (auto& waiter : waiters) {
    if (waiter->ending.finished) continue;
    if (addresses.empty())
      finish(waiter, Status::Failed, FailureKind::Resolve, CURLE_COULDNT_RESOLVE_HOST,
             "name resolution failed");
    else
      apply_addrs_and_add(waiter, addresses);
  }
}

void TransportCore::apply_addrs_and_add(const std::shared_ptr<OperationState>& request,
                                        const std::vector<std::string>& addresses) {
  std::string list;
  for (const std::string& address : addresses) {
    if (address.empty()) continue;
    if (!list.empty()) list += ',';
    if (address.find(':') != std::string::npos && !address.starts_with("["))
      list += "[" + address + "]";
    else
      list += address;
  }
  // The host keeps its spelling from the URL so that libcurl matches the override.
  const std::string line = request->setup.host + ":" + request->setup.port + ":" + list;
  curl_slist* override_list = curl_slist_append(nullptr, line.c_str());
  if (!override_list ||
      curl_easy_setopt(request->setup.easy, CURLOPT_RESOLVE, override_list) != CURLE_OK) {
    curl_slist_free_all(override_list);
    return finish(request, Status::Failed, FailureKind::Other, 0,
                  "could not install resolved addresses");
  }
  request->setup.resolve_list = override_list;
  add_to_multi(request);
}

}  // namespace vesk::transport
