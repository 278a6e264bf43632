#pragma once

#include <asio/any_io_executor.hpp>
#include <optional>

#include "transport/transport.hpp"

namespace orvane::async::detail {

// Starts a request on the process's one HTTP engine, created on first use, so that keep-alive
// connections and HTTP/2 streams are shared by every call. Empty once the engine was shut down
// at process exit. With an engine executor, on the engine of that executor's context instead;
// empty once that context has shut down. Callable from any thread.
std::optional<vesk::transport::Operation> start_on_shared_engine(
    vesk::transport::HttpRequest request, vesk::transport::Callbacks callbacks,
    const asio::any_io_executor& engine_executor = {});

}  // namespace orvane::async::detail
