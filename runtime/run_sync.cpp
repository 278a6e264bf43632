#include "interfaces/run_sync.hpp"

namespace orvane::async {

template ORVANE_API bool run_sync<bool>(asio::awaitable<bool, asio::any_io_executor>,
                                        graph::CancelToken*);
template ORVANE_API json run_sync<json>(asio::awaitable<json, asio::any_io_executor>,
                                        graph::CancelToken*);
template ORVANE_API mcp::CallToolResult run_sync<mcp::CallToolResult>(
    asio::awaitable<mcp::CallToolResult, asio::any_io_executor>, graph::CancelToken*);

}  // namespace orvane::async
