// Socket numbers and the reactor: the engine's servers run in this process, so a number that
// libcurl closes goes straight to the next accepted connection or socket.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/epoll.h>

#include <atomic>
#include <thread>

#include "tests/transport/engine_mode.hpp"
#include "tests/transport/fetch.hpp"
#include "tests/transport/wire_server.hpp"
#include "transport/transport.hpp"

namespace {

// Every deregistration the engine makes must name a descriptor that is open and registered: one
// that fails was made on a number after libcurl had closed it, where it would have acted on
// whatever file holds the number now.
std::atomic<int> failed_deregistrations{0};

}  // namespace

extern "C" __attribute__((visibility("default"))) int epoll_ctl(int epoll_fd, int op, int fd,
                                                                epoll_event* event) noexcept {
  using Real = int (*)(int, int, int, epoll_event*);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "epoll_ctl"));
  const int result = real(epoll_fd, op, fd, event);
  if (result != 0 && op == EPOLL_CTL_DEL) ++failed_deregistrations;
  return result;
}

namespace vesk::transport::test {
namespace {

using namespace std::chrono_literals;

// Cancelled and completed transfers, with connections kept, closed by the server and cut by the
// cancellation. A watch left under a closed number would also be taken by the next socket libcurl
// opens with it, which then never reports (its request times out).
TEST(TransportSockets, ClosedSocketNumbersAreNeverTouchedAgain) {
  TransportOptions options;
  options.io_thread_count = 2;
  Transport transport(engine_options(options));
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  WireServer kept(WireServer::keep_alive(reply));
  WireServer closing(WireServer::reply_and_close(
      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"));
  WireServer silent(WireServer::silent());
  const int failed_before = failed_deregistrations;
  int completed = 0;
  for (int round = 0; round < 150; ++round) {
    Operation operations[] = {transport.start(bounded(get(kept.url())), {}),
                              transport.start(bounded(get(closing.url())), {}),
                              transport.start(bounded(get(silent.url())), {})};
    std::this_thread::sleep_for(std::chrono::microseconds((round % 7) * 60));
    operations[round % 2].cancel();
    std::this_thread::sleep_for(std::chrono::microseconds((round % 5) * 100));
    operations[2].cancel();
    for (Operation& operation : operations) {
      const Outcome outcome = operation.join();
      ASSERT_TRUE(outcome.status == Status::Ok || outcome.message == "cancelled")
          << "round " << round << ": " << outcome.message;
      completed += outcome.status == Status::Ok;
    }
  }
  EXPECT_GT(completed, 0);
  EXPECT_EQ(failed_deregistrations - failed_before, 0);
  for (const WireServer* server : {&kept, &closing}) {
    const Fetched fetched = fetch(transport, get(server->url()));
    EXPECT_EQ(fetched.outcome.status, Status::Ok) << fetched.outcome.message;
    EXPECT_EQ(fetched.body, "ok");
  }
}

}  // namespace
}  // namespace vesk::transport::test
