// Many launch, exchange and shutdown cycles in one process leave no
// descriptor, thread, child or zombie behind.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include "tests/mcp/stdio/stdio_test_support.hpp"

namespace orvane::test {
namespace {

TEST(StdioLeaks, ThreeHundredCyclesLeaveNothingBehind) {
  // ThreadSanitizer starts a background thread of its own when the first
  // thread is created and keeps it; the baseline is taken after that, so a
  // session's worker that outlives its session still shows.
  std::thread([] {}).join();
  const std::size_t fds = fd_count();
  const std::size_t threads = thread_count();
  for (int cycle = 0; cycle < 300; ++cycle) {
    // Alternate the two launch forms; the plain one starts its worker lazily.
    auto session =
        cycle % 2 == 0 ? StdioSession::spawn(server_config()) : StdioSession::spawn(server_argv());
    ASSERT_EQ(call(*session, request(1, "echo", {{"cycle", cycle}}))["result"]["cycle"], cycle);
    session->shutdown();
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
