/*
 * Lists resources and resource templates, reads a resource and switches its update subscription on
 * or off, each as an awaitable with a blocking twin run through run_operation. Listings go
 * straight to the shared paging helpers, while a read decodes its own answer so that oversized
 * contents get their own error. Subscribing and unsubscribing first await the session, then choose
 * between the listen stream's filter and a plain request. The session is held by reference and
 * must outlive an awaitable made from it.
 */
#include "mcp/features/resources.hpp"

#include <stdexcept>
#include <utility>

#include "mcp/features/paging.hpp"
#include "mcp/features/subscriptions.hpp"

namespace orvane::mcp::detail {
namespace {

// The params shared by read, subscribe and unsubscribe, which name the resource by its URI alone.
json uri_params(std::string uri) {
  json params = json::object();
  params["uri"] = std::move(uri);
  return params;
}

}  // namespace

asio::awaitable<ListResourcesPage, asio::any_io_executor> list_resources_async(
    ProtocolSession& session, std::optional<std::string> cursor, CallOptions options) {
  return operation_result<ListResourcesPage>(session, "resources/list", cursor_params(cursor),
                                             std::move(options));
}

ListResourcesPage list_resources(ProtocolSession& session, std::optional<std::string> cursor,
                                 CallOptions options) {
  return run_operation(list_resources_async(session, std::move(cursor), std::move(options)));
}

asio::awaitable<std::vector<Resource>, asio::any_io_executor> list_all_resources_async(
    ProtocolSession& session, CallOptions options) {
  // Page type, item type and member pointer must agree: the pager takes Resource items out of
  // ListResourcesPage::resources.
  return list_every_page<ListResourcesPage, Resource>(
      session, "resources/list", &ListResourcesPage::resources, std::move(options));
}

std::vector<Resource> list_all_resources(ProtocolSession& session, CallOptions options) {
  return run_operation(list_all_resources_async(session, std::move(options)));
}

asio::awaitable<ListResourceTemplatesPage, asio::any_io_executor> list_resource_templates_async(
    ProtocolSession& session, std::optional<std::string> cursor, CallOptions options) {
  return operation_result<ListResourceTemplatesPage>(session, "resources/templates/list",
                                                     cursor_params(cursor), std::move(options));
}

ListResourceTemplatesPage list_resource_templates(ProtocolSession& session,
                                                  std::optional<std::string> cursor,
                                                  CallOptions options) {
  return run_operation(
      list_resource_templates_async(session, std::move(cursor), std::move(options)));
}

asio::awaitable<std::vector<ResourceTemplate>, asio::any_io_executor>
list_all_resource_templates_async(ProtocolSession& session, CallOptions options) {
  return list_every_page<ListResourceTemplatesPage, ResourceTemplate>(
      session, "resources/templates/list", &ListResourceTemplatesPage::resource_templates,
      std::move(options));
}

std::vector<ResourceTemplate> list_all_resource_templates(ProtocolSession& session,
                                                          CallOptions options) {
  return run_operation(list_all_resource_templates_async(session, std::move(options)));
}

asio::awaitable<ReadResourceResult, asio::any_io_executor> read_resource_async(
    ProtocolSession& session, std::string uri, CallOptions options) {
  // Awaited outside the try, so that a failed request keeps its own error and only decoding
  // failures are translated below.
  json answer = co_await operation_request(session, "resources/read", uri_params(std::move(uri)),
                                           std::move(options));
  try {
    co_return ReadResourceResult::from_json(answer);
  } catch (const std::length_error&) {
    // std::length_error also derives from std::exception, so its handler has to stand first;
    // behind the general one it would never run and the message would not name the limit.
    throw MCPTransportError(MCPFailure::Protocol,
                            "MCP resources/read contents exceed the limit of " +
                                std::to_string(max_resource_bytes) + " bytes",
                            0);
  } catch (const std::exception& e) {
    throw invalid_result_error(e);
  }
}

ReadResourceResult read_resource(ProtocolSession& session, std::string uri, CallOptions options) {
  return run_operation(read_resource_async(session, std::move(uri), std::move(options)));
}

asio::awaitable<void, asio::any_io_executor> subscribe_resource_async(ProtocolSession& session,
                                                                      std::string uri,
                                                                      CallOptions options) {
  // The session must be ready before the check below, since its protocol version decides the path.
  // Deadline and cancel are read here while options is still whole; it is moved from only in the
  // branch taken.
  co_await session.ready_async(options.deadline, options.cancel);
  // 2026-07-28 has no resources/subscribe: the listen stream's filter names the URIs.
  if (Subscriptions::modern(session)) {
    co_await session.subscriptions().change(session, std::move(uri), true, std::move(options));
    // Leaving here matters: uri and options are already moved from, and falling through would send
    // a second request with what is left of them.
    co_return;
  }
  co_await operation_request(session, "resources/subscribe", uri_params(std::move(uri)),
                             std::move(options));
}

void subscribe_resource(ProtocolSession& session, std::string uri, CallOptions options) {
  run_operation(subscribe_resource_async(session, std::move(uri), std::move(options)));
}

asio::awaitable<void, asio::any_io_executor> unsubscribe_resource_async(ProtocolSession& session,
                                                                        std::string uri,
                                                                        CallOptions options) {
  co_await session.ready_async(options.deadline, options.cancel);
  if (Subscriptions::modern(session)) {
    // false takes the URI out of the listen stream's filter, where subscribing passes true to put
    // it in.
    co_await session.subscriptions().change(session, std::move(uri), false, std::move(options));
    co_return;
  }
  // Reached only when the check above is false, so uri and options have not been moved from yet.
  co_await operation_request(session, "resources/unsubscribe", uri_params(std::move(uri)),
                             std::move(options));
}

void unsubscribe_resource(ProtocolSession& session, std::string uri, CallOptions options) {
  run_operation(unsubscribe_resource_async(session, std::move(uri), std::move(options)));
}

}  // namespace orvane::mcp::detail
