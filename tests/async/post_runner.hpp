#pragma once

// Runs async_post calls as coroutines on a private io_context on the test thread and keeps
// what each call gave and where it resumed.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "interfaces/async_http.hpp"
#include "transport/transport.hpp"

namespace orvane::async::test {

using Call =
    std::function<asio::awaitable<HttpResponse, asio::any_io_executor>(asio::any_io_executor)>;

struct Result {
  std::optional<HttpResponse> response;
  std::exception_ptr error;
  std::chrono::milliseconds elapsed{0};
  bool resumed_on_own_executor = false;
};

inline asio::awaitable<void, asio::any_io_executor> run_one(Call call, Result& result,
                                                            asio::io_context& context) {
  const auto started = std::chrono::steady_clock::now();
  try {
    result.response = co_await call(co_await asio::this_coro::executor);
  } catch (...) {
    result.error = std::current_exception();
  }
  result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  result.resumed_on_own_executor =
      context.get_executor().running_in_this_thread() && !vesk::transport::on_io_thread();
}

// `count` copies of the call at once on one context.
inline std::vector<Result> run_calls(const Call& call, int count = 1) {
  asio::io_context context;
  std::vector<Result> results(count);
  for (auto& result : results)
    asio::co_spawn(context, run_one(call, result, context), asio::detached);
  // Every call is bounded by its own timeout; run() waits for all of them, since a frame still
  // running would otherwise write into `results` after they are gone.
  context.run();
  return results;
}

inline Result run_call(const Call& call) { return run_calls(call).front(); }

// The errno of a std::system_error of the system category; -1 for anything else.
inline int error_number(const Result& result, std::string* what = nullptr) {
  if (!result.error) return 0;
  try {
    std::rethrow_exception(result.error);
  } catch (const std::system_error& error) {
    if (what) *what = error.what();
    return error.code().category() == std::system_category() ? error.code().value() : -1;
  } catch (...) {
  }
  return -1;
}

}  // namespace orvane::async::test
