// Results kept per ttlMs: the cache's own rules as tables, then a client against the scripted
// 2026-07-28 server (listen_test_server.cpp), whose listings name how often they were asked.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "mcp/client.hpp"
#include "mcp/session/result_cache.hpp"

namespace orvane::mcp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using detail::ResultCache;

const json no_params = json::object();

// Puts ttlMs and its neighbours beside an empty listing, as the cache reads them from the result
// itself.
json result_with(const char* members) {
  json result = json::parse(members);
  result["tools"] = json::array();
  return result;
}

// Time is passed in: a row is stored at now and looked up at now + later, so nothing sleeps.
// Freshness is half-open: with ttlMs 1000 the entry is served at 999 ms and gone at 1000 ms. A ttl
// of 999999999999 ms would last over 31 years, yet nothing is expected after 25 hours, so a cap
// cuts it shorter.
TEST(ResultCache, KeepsWhatTheResultSaysStaysFresh) {
  const auto now = ResultCache::clock::now();
  struct Case {
    const char* what;
    const char* members;
    bool allow_private;
    std::chrono::milliseconds later;
    bool served;
  };
  const Case cases[] = {
      {"fresh", R"({"ttlMs":1000})", false, 999ms, true},
      {"stale at its ttl", R"({"ttlMs":1000})", false, 1000ms, false},
      {"ttl 0", R"({"ttlMs":0})", false, 0ms, false},
      {"ttl absent (a 2025 server)", R"({})", false, 0ms, false},
      {"ttl negative", R"({"ttlMs":-5})", false, 0ms, false},
      {"ttl not an integer", R"({"ttlMs":"1000"})", false, 0ms, false},
      {"ttl past the cap", R"({"ttlMs":999999999999})", false, 25h, false},
      {"complete", R"({"ttlMs":1000,"resultType":"complete"})", false, 0ms, true},
      {"input required", R"({"ttlMs":1000,"resultType":"input_required"})", false, 0ms, false},
      {"public", R"({"ttlMs":1000,"cacheScope":"public"})", false, 0ms, true},
      {"private, authorization may change", R"({"ttlMs":1000,"cacheScope":"private"})", false, 0ms,
       false},
      {"private, one authorization", R"({"ttlMs":1000,"cacheScope":"private"})", true, 0ms, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResultCache cache;
    cache.configure(true, c.allow_private);
    const std::string key = *ResultCache::key_of("tools/list", no_params);
    // changes() is read at the moment of storing, so no change can have overtaken the result and
    // the row's own settings decide.
    cache.store(key, "tools/list", no_params, result_with(c.members), cache.changes(), now);
    EXPECT_EQ(cache.find(key, now + c.later).has_value(), c.served);
  }
}

// key_of returns an optional: requests with equal keys share a result, and no key means the result
// is not cached. _meta is left out of the key, as a progress token differs between requests
// without changing the answer, while cursor and uri are part of it.
TEST(ResultCache, KeysByMethodAndTheParamsThatShapeTheResult) {
  const json cursor = {{"cursor", "2"}};
  const json meta_only = {{"_meta", {{"progressToken", 7}}}};
  EXPECT_EQ(ResultCache::key_of("tools/list", no_params),
            ResultCache::key_of("tools/list", meta_only));
  EXPECT_NE(ResultCache::key_of("tools/list", no_params),
            ResultCache::key_of("tools/list", cursor));
  EXPECT_NE(ResultCache::key_of("tools/list", no_params),
            ResultCache::key_of("prompts/list", no_params));
  EXPECT_NE(ResultCache::key_of("resources/read", {{"uri", "a"}}),
            ResultCache::key_of("resources/read", {{"uri", "b"}}));
  // These methods get no key at all. The same goes for a resources/read that carries requestState
  // or inputResponses.
  for (const char* method : {"tools/call", "prompts/get", "server/discover", "completion/complete"})
    EXPECT_FALSE(ResultCache::key_of(method, no_params)) << method;
  EXPECT_FALSE(ResultCache::key_of("resources/read", {{"uri", "a"}, {"requestState", "s"}}));
  EXPECT_FALSE(ResultCache::key_of("resources/read", {{"uri", "a"}, {"inputResponses", {}}}));
}

TEST(ResultCache, ChangeNotificationsDropWhatTheyMakeStale) {
  const auto now = ResultCache::clock::now();
  const std::vector<std::pair<std::string, json>> requests = {
      {"tools/list", no_params},
      {"prompts/list", no_params},
      {"resources/list", no_params},
      {"resources/templates/list", no_params},
      {"resources/read", {{"uri", "file:///a"}}},
      {"resources/read", {{"uri", "file:///b"}}},
  };
  struct Case {
    const char* notification;
    json params;
    std::vector<bool> kept;  // per request above
  };
  const Case cases[] = {
      {"notifications/tools/list_changed", json(), {false, true, true, true, true, true}},
      {"notifications/prompts/list_changed", json(), {true, false, true, true, true, true}},
      {"notifications/resources/list_changed", json(), {true, true, false, false, true, true}},
      {"notifications/resources/updated",
       {{"uri", "file:///a"}},
       {true, true, true, true, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.notification);
    // Left unconfigured: by default a fresh result is kept.
    ResultCache cache;
    for (const auto& [method, params] : requests) {
      cache.store(*ResultCache::key_of(method, params), method, params,
                  result_with(R"({"ttlMs":60000})"), cache.changes(), now);
    }
    cache.invalidate(c.notification, c.params);
    for (std::size_t i = 0; i < requests.size(); ++i) {
      const auto& [method, params] = requests[i];
      EXPECT_EQ(cache.find(*ResultCache::key_of(method, params), now).has_value(), c.kept[i])
          << method << " " << params.dump();
    }
  }
}

TEST(ResultCache, AnAnswerOvertakenByAChangeIsNotKept) {
  ResultCache cache;
  const std::string key = *ResultCache::key_of("tools/list", no_params);
  // Stands for the moment a request is sent. The invalidation then moves the count on, even with
  // an empty cache, so store() sees an older count and drops the answer, which may predate the
  // change.
  const std::uint64_t before = cache.changes();
  cache.invalidate("notifications/tools/list_changed", json());
  cache.store(key, "tools/list", no_params, result_with(R"({"ttlMs":60000})"), before);
  EXPECT_FALSE(cache.find(key));
}

TEST(ResultCache, BoundedInEntriesAndBytesLeastRecentlyUsedFirst) {
  const auto now = ResultCache::clock::now();
  ResultCache cache;
  const auto key = [](std::size_t i) {
    return *ResultCache::key_of("resources/read", {{"uri", std::to_string(i)}});
  };
  // Runs to max_entries inclusive, one more than fits, so one entry must go. Looking up entry 0
  // after each later store keeps it recent and leaves entry 1 as the oldest. The same now is used
  // throughout, so recency follows the order of use and not the clock.
  for (std::size_t i = 0; i <= ResultCache::max_entries; ++i) {
    const json params = {{"uri", std::to_string(i)}};
    cache.store(key(i), "resources/read", params, result_with(R"({"ttlMs":60000})"),
                cache.changes(), now);
    if (i == 0) continue;
    // Entry 0 stays in use; entry 1 becomes the least recently used.
    ASSERT_TRUE(cache.find(key(0), now));
  }
  EXPECT_EQ(cache.size(), ResultCache::max_entries);
  EXPECT_TRUE(cache.find(key(0), now));
  EXPECT_FALSE(cache.find(key(1), now));

  json big = result_with(R"({"ttlMs":60000})");
  // Four paddings of a third of max_bytes cannot fit together, so at least the oldest, key 1000,
  // has to go while key 1003 stays.
  big["padding"] = std::string(ResultCache::max_bytes / 3, 'x');
  for (std::size_t i = 0; i < 4; ++i)
    cache.store(key(1000 + i), "resources/read", {{"uri", "x"}}, big, cache.changes(), now);
  EXPECT_LE(cache.bytes(), ResultCache::max_bytes);
  EXPECT_FALSE(cache.find(key(1000), now));
  EXPECT_TRUE(cache.find(key(1003), now));
  // Larger than the whole cache by itself, so it is not kept at all.
  big["padding"] = std::string(ResultCache::max_bytes, 'x');
  cache.store(key(2000), "resources/read", {{"uri", "y"}}, big, cache.changes(), now);
  EXPECT_FALSE(cache.find(key(2000), now));
}

TEST(ResultCache, OffKeepsNothing) {
  ResultCache cache;
  // Private results are allowed here, so the switch alone must stop the store; a size of 0 shows
  // that nothing is held, not just hidden.
  cache.configure(false, true);
  const std::string key = *ResultCache::key_of("tools/list", no_params);
  cache.store(key, "tools/list", no_params, result_with(R"({"ttlMs":60000})"), cache.changes());
  EXPECT_FALSE(cache.find(key));
  EXPECT_EQ(cache.size(), 0u);
}

// The process id keeps parallel test runs apart, and removing a leftover file makes the counts
// start from zero.
fs::path record_path(const std::string& name) {
  fs::path path = fs::temp_directory_path() /
                  ("orvane_cache_" + std::to_string(::getpid()) + "_" + name + ".jsonl");
  fs::remove(path);
  return path;
}

std::size_t requests_of(const fs::path& path, const std::string& method) {
  std::size_t count = 0;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // Parsing without exceptions turns a half-written last line into a discarded value, which is
    // not an object and is skipped. A missing file gives a count of 0.
    const json message = json::parse(line, nullptr, false);
    if (message.is_object() && message.value("method", "") == method) ++count;
  }
  return count;
}

StdioClientConfig cached_config(const fs::path& record, std::vector<std::string> extra = {}) {
  StdioClientConfig config;
  config.argv = {ORVANE_LISTEN_TEST_SERVER, "--record=" + record.string()};
  config.argv.insert(config.argv.end(), extra.begin(), extra.end());
  config.protocol = ProtocolEra::Modern_2026_07_28;
  return config;
}

bool eventually(const std::function<bool()>& done) {
  // Waits up to 500 times 10 ms, about 5 seconds. done() is asked once more for the result, so it
  // must stay true once it is true.
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

// asked is the number of requests the server saw after two identical calls: 1 if the second came
// from the cache, 2 if not. A private result is reused here, unlike in a cache configured with
// allow_private false.
TEST(ResultCacheClient, EachListingIsServedAgainWhileFreshUnlessSwitchedOff) {
  struct Case {
    const char* what;
    std::vector<std::string> server;
    bool cache_results;
    std::size_t asked;
  };
  const Case cases[] = {
      {"fresh", {"--ttl=60000"}, true, 1},
      {"switched off", {"--ttl=60000"}, false, 2},
      {"no ttlMs", {}, true, 2},
      {"ttl 0", {"--ttl=0"}, true, 2},
      {"private over stdio", {"--ttl=60000", "--scope=private"}, true, 1},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path record = record_path("list" + std::to_string(row++));
    StdioClientConfig config = cached_config(record, c.server);
    config.cache_results = c.cache_results;
    MCPClient client(config);
    for (const char* method :
         {"tools/list", "prompts/list", "resources/list", "resources/templates/list"}) {
      for (int i = 0; i < 2; ++i) {
        if (std::string(method) == "tools/list") client.list_tools();
        if (std::string(method) == "prompts/list") client.list_prompts();
        if (std::string(method) == "resources/list") client.list_resources();
        if (std::string(method) == "resources/templates/list") client.list_resource_templates();
      }
      EXPECT_EQ(requests_of(record, method), c.asked) << method;
    }
    client.read_resource("file:///a");
    // The text carries the server's count of readings, so v1 on the second call means it came from
    // the cache.
    EXPECT_EQ(client.read_resource("file:///a").contents.at(0).text,
              c.asked == 1 ? "file:///a v1" : "file:///a v2");
    EXPECT_EQ(requests_of(record, "resources/read"), c.asked);
  }
}

TEST(ResultCacheClient, ACachedListingStillFeedsTheOutputSchemas) {
  const fs::path record = record_path("schemas");
  MCPClient client(cached_config(record, {"--ttl=60000"}));
  client.list_tools();
  // Served from the cache, as the count of 1 shows; the output schemas must still be in force
  // afterwards.
  const ListToolsPage again = client.list_tools();
  EXPECT_EQ(requests_of(record, "tools/list"), 1u);
  EXPECT_EQ(again.tools.at(0).name, "t1");
  // The tool's output schema came with the listing: its broken structured content is refused.
  EXPECT_ANY_THROW(client.call_tool_result("typed", json::object()));
}

TEST(ResultCacheClient, ChangeNotificationsOnTheListenStreamMakeTheNextCallAsk) {
  const fs::path record = record_path("invalidate");
  // Declared before the client, so the counters outlive it and the handlers that hold references
  // to them. Being atomic, they can be counted up on another thread than the one that polls.
  std::atomic<int> tools_changed{0};
  std::atomic<int> updated{0};
  StdioClientConfig config = cached_config(record, {"--ttl=60000"});
  config.handlers.on_tools_changed = [&tools_changed] { ++tools_changed; };
  config.handlers.on_resource_updated = [&updated](const std::string&) { ++updated; };
  MCPClient client(config);
  EXPECT_EQ(client.list_tools().tools.at(0).name, "t1");
  client.subscribe_resource("file:///a");
  EXPECT_EQ(client.read_resource("file:///a").contents.at(0).text, "file:///a v1");
  EXPECT_EQ(client.read_resource("file:///b").contents.at(0).text, "file:///b v1");
  EXPECT_EQ(client.list_tools().tools.at(0).name, "t1");

  // Has the server send both notifications. Tool calls are not cached, so this one does reach the
  // server.
  client.call_tool_result(
      "emit",
      {{"notifications",
        {{{"method", "notifications/tools/list_changed"}},
         {{"method", "notifications/resources/updated"}, {"params", {{"uri", "file:///a"}}}}}}});
  // Notifications arrive in their own time; without this wait the next call could still be served
  // from the cache. The test also relies on the stale entries being dropped by the time a handler
  // counts.
  ASSERT_TRUE(eventually([&] { return tools_changed.load() == 1 && updated.load() == 1; }));
  EXPECT_EQ(client.list_tools().tools.at(0).name, "t2");
  EXPECT_EQ(client.read_resource("file:///a").contents.at(0).text, "file:///a v2");
  EXPECT_EQ(client.read_resource("file:///b").contents.at(0).text, "file:///b v1");
}

}  // namespace
}  // namespace orvane::mcp
