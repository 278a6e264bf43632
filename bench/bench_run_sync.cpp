// The fixed cost of every blocking call: run_sync of a TransportWorker::submit
// (caller -> worker thread -> caller), against a bare thread hop through
// std::promise/std::future to a waiting thread. Run pinned (taskset -c 0) and
// unpinned; compare only within one run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "interfaces/run_sync.hpp"
#include "mcp/session/transport_errors.hpp"
#include "runtime/transport_worker.hpp"

namespace {

using orvane::json;

asio::awaitable<json, asio::any_io_executor> trivial() { co_return json(1); }

void BM_RunSyncSubmit(benchmark::State& state) {
  orvane::mcp::detail::TransportWorker worker(orvane::mcp::detail::client_shut_down_exception);
  for (auto _ : state) {
    benchmark::DoNotOptimize(orvane::async::run_sync<json>(worker.submit(trivial())));
  }
}
BENCHMARK(BM_RunSyncSubmit)->UseRealTime();

// A thread that waits for one task at a time.
class HopThread {
 public:
  HopThread() : thread_([this] { loop(); }) {}
  ~HopThread() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    ready_.notify_one();
    thread_.join();
  }
  void run(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      task_ = std::move(task);
    }
    ready_.notify_one();
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ready_.wait(lock, [this] { return done_ || task_; });
      if (done_) return;
      auto task = std::move(task_);
      task_ = nullptr;
      lock.unlock();
      task();
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable ready_;
  std::function<void()> task_;
  bool done_ = false;
  std::thread thread_;
};

void BM_PromiseFutureHop(benchmark::State& state) {
  HopThread hop;
  for (auto _ : state) {
    std::promise<json> promise;
    auto future = promise.get_future();
    hop.run([&promise] { promise.set_value(json(1)); });
    benchmark::DoNotOptimize(future.get());
  }
}
BENCHMARK(BM_PromiseFutureHop)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Prints the ratio of the two medians of this run.
  struct Reporter : benchmark::ConsoleReporter {
    std::map<std::string, std::vector<double>> ns;
    void ReportRuns(const std::vector<Run>& runs) override {
      ConsoleReporter::ReportRuns(runs);
      for (const Run& run : runs) {
        if (run.run_type == Run::RT_Iteration)
          ns[run.run_name.function_name].push_back(run.GetAdjustedRealTime());
      }
    }
    double median(const std::string& name) {
      auto& v = ns[name];
      std::sort(v.begin(), v.end());
      return v.empty() ? 0 : v[v.size() / 2];
    }
  } reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double submit = reporter.median("BM_RunSyncSubmit");
  const double hop = reporter.median("BM_PromiseFutureHop");
  if (submit > 0 && hop > 0) {
    std::printf("median ns: run_sync+submit %.0f, promise hop %.0f, ratio %.2f\n", submit, hop,
                submit / hop);
  }
  benchmark::Shutdown();
}
