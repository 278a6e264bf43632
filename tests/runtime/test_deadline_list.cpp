/*
 * Tests DeadlineList, which serves many entries' deadlines from a single timer on an asio
 * executor. Entries join through add(), drop out through leave(), and hear of their deadline while
 * the io_context runs, so a test can inspect armed_for() before anything fires. Each test declares
 * the context first, then the list, then the entries, so that entries are destroyed while the list
 * they leave still exists.
 */
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "runtime/deadline_list.hpp"

namespace {

using namespace std::chrono_literals;
using orvane::mcp::detail::DeadlineList;
using Clock = std::chrono::steady_clock;

// Records when it hears of its deadline; may take another entry off the
// list as it does, as a call's end can.
struct Recorder final : DeadlineList::Entry {
  char name = '?';
  std::vector<char>* fired = nullptr;
  Recorder* removes = nullptr;
  void deadline_reached() override {
    fired->push_back(name);
    // This runs while the list is handing out deadlines, so it checks that another entry may leave
    // in the middle of that.
    if (removes != nullptr) removes->leave();
  }
  // An entry may still be listed when its case ends, as after a stop, so it leaves before its
  // memory goes.
  ~Recorder() { leave(); }
};

enum class Op { Add, Leave, Stop };
// Negative offsets are real inputs here (-20 is a deadline already past), so the marker for no
// deadline is the smallest int rather than -1.
constexpr int no_deadline = std::numeric_limits<int>::min();
struct Step {
  Op op;
  char entry = 0;
  int at_ms = 0;  // Add: the deadline, from the case's start; negative is past
};

TEST(DeadlineList, OneTimerFollowsTheEarliestDeadline) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::optional<int> armed_ms;  // what the timer is armed for after the steps
    std::string fired;            // entries in the order they heard of their deadline
    // The key is the entry that fires, the value the one it takes off: {'a', 'b'} with both due at
    // 30 ms gives "a" and never "b".
    std::map<char, char> removes_on_fire = {};
    std::size_t left = 0;  // still listed once the loop has run out of work
  };
  const std::vector<Case> cases = {
      {"different deadlines fire in deadline order",
       {{Op::Add, 'c', 90}, {Op::Add, 'a', 30}, {Op::Add, 'b', 60}},
       30,
       "abc"},
      {"an earlier deadline re-arms, a later one does not",
       {{Op::Add, 'a', 90}, {Op::Add, 'b', 30}, {Op::Add, 'c', 120}},
       30,
       "bac"},
      {"equal deadlines all fire", {{Op::Add, 'a', 30}, {Op::Add, 'b', 30}}, 30, "ab"},
      {"no deadline lists nothing", {{Op::Add, 'a', no_deadline}}, std::nullopt, ""},
      {"a call that leaves does not re-arm and never fires",
       {{Op::Add, 'a', 30}, {Op::Add, 'b', 60}, {Op::Leave, 'a'}},
       30,
       "b"},
      {"leaving the only entry keeps the timer until it fires",
       {{Op::Add, 'a', 30}, {Op::Leave, 'a'}},
       30,
       ""},
      {"a listed entry moves to its new deadline",
       {{Op::Add, 'a', 90}, {Op::Add, 'b', 60}, {Op::Add, 'a', 30}},
       30,
       "ab"},
      {"a deadline already past fires from the timer",
       {{Op::Add, 'b', 30}, {Op::Add, 'a', -20}},
       -20,
       "ab"},
      {"an entry that ends another due one takes it off first",
       {{Op::Add, 'a', 30}, {Op::Add, 'b', 30}, {Op::Add, 'c', 60}},
       30,
       "ac",
       {{'a', 'b'}}},
      {"stopped: what is armed still fires, nothing re-arms",
       {{Op::Add, 'a', 30}, {Op::Add, 'b', 60}, {Op::Stop}},
       30,
       "a",
       {},
       1},
      {"stopped and empty: the timer is cancelled",
       {{Op::Add, 'a', 30'000}, {Op::Leave, 'a'}, {Op::Stop}},
       std::nullopt,
       ""},
      {"stopped: the last entry to leave cancels the timer",
       {{Op::Add, 'a', 30'000}, {Op::Stop}, {Op::Leave, 'a'}},
       std::nullopt,
       ""},
      {"stopped: a new deadline does not arm",
       {{Op::Stop}, {Op::Add, 'a', 30}},
       std::nullopt,
       "",
       {},
       1},
  };
  for (const Case& c : cases) {
    asio::io_context context;
    DeadlineList list(context.get_executor());
    std::vector<char> fired;
    // Map nodes do not move, so the addresses held by the list and by removes stay valid.
    std::map<char, Recorder> entries;
    for (char name : std::string("abc")) {
      entries[name].name = name;
      entries[name].fired = &fired;
    }
    for (const auto& [from, to] : c.removes_on_fire) entries[from].removes = &entries[to];
    // Every offset in a case counts from this one instant, so two entries added at 30 get exactly
    // equal deadlines.
    const Clock::time_point start = Clock::now();
    const auto at = [&](int ms) { return start + std::chrono::milliseconds(ms); };
    for (const Step& step : c.steps) {
      switch (step.op) {
        case Op::Add:
          // Adding an entry that is already listed moves it: 'a' goes from 90 to 30 and then fires
          // ahead of 'b' at 60.
          list.add(entries[step.entry],
                   step.at_ms == no_deadline ? Clock::time_point::max() : at(step.at_ms));
          break;
        case Op::Leave:
          entries[step.entry].leave();
          break;
        case Op::Stop:
          list.stop();
          break;
      }
    }
    EXPECT_TRUE(fired.empty()) << c.name << ": deadlines are reached from the timer, never inline";
    std::optional<int> armed_ms;
    // A list with no armed timer reports time_point::max(), which becomes nullopt for the
    // comparison.
    if (list.armed_for() != Clock::time_point::max()) {
      armed_ms = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(list.armed_for() - start).count());
    }
    EXPECT_EQ(armed_ms, c.armed_ms) << c.name;
    const Clock::time_point ran = Clock::now();
    // run_for() returns early once no work is left, so 5 s is only a ceiling. A 30'000 ms timer
    // that was not cancelled would use all of it and leave the context unstopped.
    context.run_for(5s);
    EXPECT_TRUE(context.stopped()) << c.name << ": the loop ran out of work";
    EXPECT_LT(Clock::now() - ran, 2s) << c.name;
    EXPECT_EQ(std::string(fired.begin(), fired.end()), c.fired) << c.name;
    EXPECT_EQ(list.size(), c.left) << c.name;
  }
}

TEST(DeadlineList, EachEntryFiresNoEarlierThanItsDeadline) {
  asio::io_context context;
  DeadlineList list(context.get_executor());
  struct Timed final : DeadlineList::Entry {
    Clock::time_point deadline, heard;
    void deadline_reached() override { heard = Clock::now(); }
    ~Timed() { leave(); }
  };
  // The vector gets its full size at once, because the list refers to the elements and they must
  // not move.
  std::vector<Timed> calls(40);
  const Clock::time_point start = Clock::now();
  // Interleaved so that earlier deadlines keep joining after later ones.
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // Even entries count down (200, 190, ... 10) and odd ones count up (5, 15, ... 195). The
    // arithmetic is unsigned, so 200 - 5 * i needs an even i of at most 40.
    const auto offset = std::chrono::milliseconds(i % 2 == 0 ? 200 - 5 * i : 5 * i);
    calls[i].deadline = start + offset;
    list.add(calls[i], calls[i].deadline);
  }
  // Entries 3, 10, 17, 24, 31 and 38 leave before the loop runs.
  for (std::size_t i = 3; i < calls.size(); i += 7) calls[i].leave();
  context.run_for(5s);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // Picks out the same entries again; i >= 3 comes first because i - 3 would wrap for smaller
    // values. Their heard must still be the default time point.
    if (i >= 3 && (i - 3) % 7 == 0) {
      EXPECT_EQ(calls[i].heard, Clock::time_point()) << "left the list: " << i;
      continue;
    }
    EXPECT_GE(calls[i].heard, calls[i].deadline) << i;
    EXPECT_LT(calls[i].heard - calls[i].deadline, 1s) << i;
  }
  EXPECT_EQ(list.size(), 0u);
}

}  // namespace

namespace {

// Released when empty, a list whose calls have all left holds nothing on the loop: run()
// returns at once although the deadlines were seconds away; one still listed fires.
TEST(DeadlineList, ReleasedWhenEmptyLeavesTheLoopFreeBetweenCalls) {
  asio::io_context context;
  DeadlineList list(context.get_executor());
  list.release_when_empty();
  std::vector<char> fired;
  Recorder a, b;
  a.name = 'a';
  b.name = 'b';
  a.fired = b.fired = &fired;
  list.add(a, Clock::now() + 10s);
  list.add(b, Clock::now() + 20s);
  a.leave();
  EXPECT_NE(list.armed_for(), Clock::time_point::max());  // b is still listed
  b.leave();
  EXPECT_EQ(list.armed_for(), Clock::time_point::max());
  const auto started = Clock::now();
  context.run_for(5s);
  EXPECT_TRUE(context.stopped());
  EXPECT_LT(Clock::now() - started, 1s);

  list.add(a, Clock::now() + 20ms);  // armed again by the next call
  // The earlier run_for() ran out of work and left the context stopped; without restart() the next
  // one would return at once and 'a' would not fire.
  context.restart();
  context.run_for(5s);
  EXPECT_EQ(fired, std::vector<char>{'a'});
}

}  // namespace
