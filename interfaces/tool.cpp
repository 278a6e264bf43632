/*
 * Lets blocking code call a tool whose work is a coroutine, by running that coroutine on an
 * io_context made for the call.
 */
#include "interfaces/tool.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <exception>
#include <optional>

namespace orvane {

Tool::~Tool() = default;

std::string AsyncTool::execute(const json& arguments) {
  asio::io_context context;
  std::optional<std::string> result;
  std::exception_ptr failure;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void, asio::any_io_executor> {
        try {
          result = co_await execute_async(arguments);
        } catch (...) {
          // asio::detached drops a coroutine's exception, so it is carried out to the caller here.
          failure = std::current_exception();
        }
      },
      asio::detached);
  context.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

}  // namespace orvane
