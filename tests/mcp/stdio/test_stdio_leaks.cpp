// Many launch, exchange and shutdown cycles in one process leave no
// descriptor, thread, child or zombie behind.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include "tests/mcp/stdio/stdio_test_support.hpp"

namespace orvane::test {
namespace {

void cycle_once(int cycle) {
  // Alternate the two launch forms; the plain one starts its worker lazily.
  auto session = cycle % 2 == 0 ? spawn_session(server_config()) : spawn_session(server_argv());
  ASSERT_EQ(call(*session, request(1, "echo", {{"cycle", cycle}}))["result"]["cycle"], cycle);
  session->shutdown();
}

TEST(StdioLeaks, ThreeHundredCyclesLeaveNothingBehind) {
  // The first blocking call gives this thread the context that every later
  // one reuses, reactor descriptors included: counted from after it.
  // It also starts a thread, and with it ThreadSanitizer's own background
  // thread, which stays; a session's worker that outlives its session still shows.
  cycle_once(0);
  const std::size_t fds = fd_count();
  const std::size_t threads = thread_count();
  for (int cycle = 1; cycle < 300; ++cycle) {
    cycle_once(cycle);
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(fd_count(), fds);
  EXPECT_EQ(thread_count(), threads);
  int status = 0;
  errno = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "a child or zombie is left";
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace orvane::test
