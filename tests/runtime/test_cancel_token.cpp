/*
 * Checks how a cancel token spreads cancellation: through its flag and stop token, down to forked
 * children, and as an asio signal emitted on a bound executor. The signal tests install a handler
 * in the token's slot, bind the token to an io_context and cancel it, then run the context by
 * hand. Emissions are posted, so a count means something only after that run. The last test
 * repeats bind, cancel and unbind across threads.
 */
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "interfaces/cancel_token.hpp"

namespace {

using orvane::graph::CancelExecutorLease;
using orvane::graph::CancelledException;
using orvane::graph::CancelToken;

// Counts emissions that reach a handler installed in the token's signal.
struct EmissionCounter {
  // The handler captures this, so the counter must stay at its address and outlive any emission.
  // Other cancellation types are not counted.
  explicit EmissionCounter(CancelToken& token) {
    token.signal().slot().assign([this](asio::cancellation_type type) {
      if (type == asio::cancellation_type::all) ++count;
    });
  }
  int count = 0;
};

TEST(CancelToken, ExceptionTextUsesEmDash) {
  CancelledException e("run_sync entry");
  EXPECT_STREQ(e.what(), "orvane: run cancelled \xE2\x80\x94 run_sync entry");
  auto token = std::make_shared<CancelToken>();
  EXPECT_NO_THROW(token->throw_if_cancelled("x"));
  token->cancel();
  EXPECT_THROW(token->throw_if_cancelled("x"), CancelledException);
}

TEST(CancelToken, CancelReachesDescendantsOnlyThroughLiveParents) {
  auto root = std::make_shared<CancelToken>();
  auto child = root->fork();
  auto sibling = root->fork();
  auto grandchild = child->fork();

  sibling->cancel();
  EXPECT_TRUE(sibling->is_cancelled());
  EXPECT_FALSE(root->is_cancelled());
  EXPECT_FALSE(child->is_cancelled());

  root->cancel();
  EXPECT_TRUE(child->is_cancelled());
  EXPECT_TRUE(grandchild->is_cancelled());

  // Once the middle token is gone its children are no longer reached.
  auto root2 = std::make_shared<CancelToken>();
  auto middle = root2->fork();
  auto orphan = middle->fork();
  // This was the only strong reference: neither root2 nor orphan keeps the middle token alive, so
  // the path from root2 to orphan is cut.
  middle.reset();
  root2->cancel();
  EXPECT_FALSE(orphan->is_cancelled());
}

TEST(CancelToken, ForkOfCancelledTokenIsCancelledAndStopCallbacksRunOnce) {
  auto token = std::make_shared<CancelToken>();
  int callbacks = 0;
  // Registered before the cancel, so the callback runs inside the first cancel(). The second finds
  // the stop already requested and runs nothing.
  std::stop_callback callback(token->get_stop_token(), [&] { ++callbacks; });
  token->cancel();
  token->cancel();
  EXPECT_EQ(callbacks, 1);
  EXPECT_TRUE(token->fork()->is_cancelled());
}

TEST(CancelToken, DestroyedChildrenAreSkippedAndPruned) {
  auto root = std::make_shared<CancelToken>();
  std::weak_ptr<CancelToken> gone;
  // Each fork is held only by a temporary that dies at the end of the statement, so the root is
  // left with 100 expired children.
  for (int i = 0; i < 100; ++i) gone = root->fork();
  EXPECT_TRUE(gone.expired());
  auto kept = root->fork();  // prunes the 100 expired entries
  root->cancel();
  EXPECT_TRUE(kept->is_cancelled());
}

TEST(CancelToken, CancelWhileBoundEmitsOnTheStrand) {
  asio::io_context context;
  // The parent is a temporary and is gone after this line; the forked token must work without it.
  auto token = std::make_shared<CancelToken>()->fork();
  EmissionCounter counter(*token);
  auto strand = token->bind_executor(context.get_executor());
  ASSERT_TRUE(strand);
  token->cancel();
  EXPECT_EQ(counter.count, 0) << "emission must be posted, never inline";
  context.run();
  EXPECT_EQ(counter.count, 1);
  token->cancel();  // no second emission
  // Without the restart the stopped context would report 0 handlers even if the second cancel had
  // queued one.
  context.restart();
  EXPECT_EQ(context.poll(), 0u);
}

TEST(CancelToken, BindOnCancelledTokenPostsOneEmissionAndEmptyBindPostsNothing) {
  asio::io_context context;
  auto token = std::make_shared<CancelToken>();  // not forked: no keep-alive
  token->cancel();
  EmissionCounter counter(*token);
  // An empty executor yields an empty result and leaves the token unbound, so the later bind to
  // the real context still delivers the one emission.
  EXPECT_FALSE(token->bind_executor(asio::any_io_executor()));
  EXPECT_EQ(context.poll(), 0u);
  EXPECT_TRUE(token->bind_executor(context.get_executor()));
  context.restart();
  context.run();
  EXPECT_EQ(counter.count, 1);
}

TEST(CancelToken, StaleEmissionsAreIgnoredAfterUnbindOrRebind) {
  asio::io_context context;
  auto parent = std::make_shared<CancelToken>();
  auto token = parent->fork();
  EmissionCounter counter(*token);
  token->bind_executor(context.get_executor());
  token->cancel();                               // posts an emission for the first binding
  token->bind_executor(context.get_executor());  // rebind: posts one for the new generation
  context.run();
  // Two emissions were queued, one per binding, but the rebind made the first one stale. The count
  // is therefore 1, not 2.
  EXPECT_EQ(counter.count, 1);

  auto other = parent->fork();
  EmissionCounter other_counter(*other);
  other->bind_executor(context.get_executor());
  other->cancel();
  {
    CancelExecutorLease lease(other.get(), other);  // unbinds before the task runs
  }
  context.restart();
  context.run();
  EXPECT_EQ(other_counter.count, 0);
  EXPECT_FALSE(other->signal().slot().has_handler()) << "unbind clears the slot";
}

TEST(CancelToken, PostedEmissionKeepsForkedTokenAlive) {
  asio::io_context context;
  auto parent = std::make_shared<CancelToken>();
  std::weak_ptr<CancelToken> weak;
  {
    auto token = parent->fork();
    weak = token;
    token->bind_executor(context.get_executor());
    // Once this block ends the test holds only the weak pointer. What keeps the token alive is the
    // queued handler, and running it releases the token.
    token->cancel();
  }
  EXPECT_FALSE(weak.expired()) << "the pending emission holds the token";
  context.run();
  EXPECT_TRUE(weak.expired());
}

// Cancel races binds, unbinds and emissions on another thread; bounded in
// iterations. Meant to be run under ThreadSanitizer as well.
TEST(CancelToken, ConcurrentCancelBindAndUnbindStress) {
  constexpr int kIterations = 2000;
  asio::io_context context;
  // Keeps run() from returning whenever the queue is empty between iterations.
  auto guard = asio::make_work_guard(context);
  std::thread runner([&] { context.run(); });
  std::atomic<int> emissions{0};

  for (int i = 0; i < kIterations; ++i) {
    auto root = std::make_shared<CancelToken>();
    auto token = root->fork();
    std::thread binder([&, token] {
      auto strand = token->bind_executor(context.get_executor());
      // As in run_sync: the handler is installed on the strand, and the
      // unbind happens once the work there has finished.
      std::promise<void> installed;
      asio::post(strand, [token, &emissions, &installed] {
        token->signal().slot().assign([&emissions](asio::cancellation_type) { ++emissions; });
        installed.set_value();
      });
      // Blocks until the handler is in the slot. The lease is created after that, and its unbind
      // at the end of the lambda cannot overtake the installation.
      installed.get_future().wait();
      CancelExecutorLease lease(token.get(), token);
    });
    // Adds children that expire at once while cancel() may be walking the same list.
    std::thread forker([root] {
      for (int k = 0; k < 4; ++k) root->fork();
    });
    // Nothing orders this against the binder, so it can land before the bind, while bound or after
    // the unbind. That is why the number of emissions is only reported, while the cancelled flag
    // is checked every time.
    root->cancel();
    binder.join();
    forker.join();
    EXPECT_TRUE(token->is_cancelled());
  }
  // Gives up the guard only after the last iteration, so run() can finish what is queued and
  // return for the join.
  guard.reset();
  runner.join();
  SUCCEED() << emissions.load() << " emissions";
}

}  // namespace
