// Resources, prompts, completion and tasks of ProtocolSession, as free
// functions. Listings page like tools/list; tasks are polled with the
// server's interval, each wait bounded by the caller's deadline and token.
#include "mcp/features/server_features.hpp"

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "mcp/features/schema_validation.hpp"
#include "mcp/session/transport_errors.hpp"

namespace orvane::mcp::detail {
namespace {

// T::from_json, worded as the session's own results are.
template <class T>
T parse_result(const json& result) {
  // Any exception from the parser is rewrapped as a Protocol failure, so a malformed answer
  // reaches callers as MCPTransportError whatever from_json threw. The original text stays at the
  // end of the message.
  try {
    return T::from_json(result);
  } catch (const std::exception& e) {
    throw MCPTransportError(MCPFailure::Protocol, std::string("MCP invalid result: ") + e.what(),
                            0);
  }
}

// Initialization is awaited before each request, so no function built on this needs an earlier
// call to set the session up. Both awaits share one absolute deadline, so time spent initializing
// is taken from the request. The token is copied for the first await and moved only into the last.
asio::awaitable<json, asio::any_io_executor> request(ProtocolSession& session, std::string method,
                                                     json params, Deadline deadline,
                                                     CancelTokenPtr cancel) {
  co_await session.initialize_async(DEFAULT_CLIENT_NAME, deadline, cancel);
  co_return co_await session.rpc_call_async(std::move(method), std::move(params), deadline,
                                            std::move(cancel));
}

json cursor_params(const std::optional<std::string>& cursor) {
  // Starts as an object because a default-constructed json is null; without a cursor the params
  // are then {} and not null.
  json params = json::object();
  if (cursor) params["cursor"] = *cursor;  // an empty cursor is sent as such
  return params;
}

json single_param(const char* key, std::string value) {
  json params = json::object();
  params[key] = std::move(value);
  return params;
}

// Fetches one page. The cursor is optional by value because the coroutine keeps it in its own
// frame, which outlives the arguments of the non-coroutine wrappers below. A page that does not
// parse ends as a Protocol failure through parse_result.
template <class Page>
asio::awaitable<Page, asio::any_io_executor> fetch_page(ProtocolSession& session,
                                                        std::string method,
                                                        std::optional<std::string> cursor,
                                                        Deadline deadline, CancelTokenPtr cancel) {
  json answer = co_await request(session, std::move(method), cursor_params(cursor), deadline,
                                 std::move(cancel));
  co_return parse_result<Page>(answer);
}

// Every page of a listing, in order, under one deadline.
template <class Page, class Item>
asio::awaitable<std::vector<Item>, asio::any_io_executor> fetch_all(ProtocolSession& session,
                                                                    std::string method,
                                                                    std::vector<Item> Page::*items,
                                                                    Deadline deadline,
                                                                    CancelTokenPtr cancel) {
  // Items gathered so far live only in this frame, so a failure on a later page discards them all:
  // callers get the complete listing or an exception.
  std::vector<Item> all;
  std::optional<std::string> cursor;
  // Counts pages from 1, so at the limit check `pages` equals the number already fetched. Method,
  // cursor and token are copied on each turn because the next turn needs them again.
  for (std::size_t pages = 1;; ++pages) {
    Page page = co_await fetch_page<Page>(session, method, cursor, deadline, cancel);
    for (Item& item : page.*items) all.push_back(std::move(item));
    // Only an absent cursor ends the listing; an empty string still counts as a cursor and is sent
    // back. This test comes before the limit check, so a listing of exactly max_list_pages pages
    // succeeds.
    if (!page.next_cursor) co_return all;
    // Catches a server that hands back the cursor just sent, which would fetch the same page
    // again. Only the previous cursor is compared: answers of A, A stop here on the second page,
    // while A, B, A, B run on until the page limit ends them.
    if (cursor && *cursor == *page.next_cursor) {
      throw std::runtime_error("MCP " + method + " returned the same nextCursor repeatedly");
    }
    if (pages == max_list_pages) {
      throw std::runtime_error("MCP " + method + " exceeded the limit of " +
                               std::to_string(max_list_pages) + " pages");
    }
    // Must follow the comparison above, which needs the old cursor beside the new one.
    cursor = std::move(page.next_cursor);
  }
}

json task_id_params(std::string task_id) { return single_param("taskId", std::move(task_id)); }

json string_map(const std::map<std::string, std::string>& values) {
  // An empty map gives {} and not null. The callers below leave the member out altogether when
  // their map is empty.
  json out = json::object();
  for (const auto& [key, value] : values) out[key] = value;
  return out;
}

// The same name_or_uri field is sent under "name" for a prompt and under "uri" for every other
// kind, with "type" telling the server which one to read.
json reference_json(const CompletionReference& ref) {
  json out = json::object();
  if (ref.kind == CompletionReference::Kind::Prompt) {
    out["type"] = "ref/prompt";
    out["name"] = ref.name_or_uri;
  } else {
    out["type"] = "ref/resource";
    out["uri"] = ref.name_or_uri;
  }
  return out;
}

// "tools/call" with the task member; the server's answer unparsed.
asio::awaitable<json, asio::any_io_executor> task_call(ProtocolSession& session, std::string name,
                                                       json arguments,
                                                       std::optional<std::int64_t> ttl_ms,
                                                       Deadline deadline, CancelTokenPtr cancel) {
  // Initialization has to finish before the check below, since accepts_tool_tasks reads the
  // capabilities from the initialize result. That is why this awaits the two steps itself and does
  // not go through request().
  co_await session.initialize_async(DEFAULT_CLIENT_NAME, deadline, cancel);
  // The protocol forbids task-augmenting a server that did not declare it.
  if (!accepts_tool_tasks(session)) {
    throw std::runtime_error("MCP server does not accept tools/call as a task");
  }
  json params = json::object();
  params["name"] = std::move(name);
  params["arguments"] = std::move(arguments);
  // The "task" object is sent even without a ttl, because its presence is what asks for a task.
  // With a ttl of 60000 the params carry "task": {"ttl": 60000}; without one, "task": {}.
  params["task"] = json::object();
  if (ttl_ms) params["task"]["ttl"] = *ttl_ms;
  co_return co_await session.rpc_call_async("tools/call", std::move(params), deadline,
                                            std::move(cancel));
}

// The server's interval is held between the two bounds, so it can neither make the client poll too
// fast nor stall it for long. The default is used as it is, without clamping. Returning by value
// matters: std::clamp gives back a reference that may point to the temporary built here.
std::chrono::milliseconds poll_interval(const Task& task) {
  if (!task.poll_interval_ms) return default_task_poll_interval;
  return std::clamp(std::chrono::milliseconds(*task.poll_interval_ms), min_task_poll_interval,
                    max_task_poll_interval);
}

// Sleeps `interval`, or less when the deadline comes first or the token is
// cancelled, which then throw as a request's bounds do. The token is checked
// every slice instead of subscribed to, so that this wait leaves nothing in
// the awaiting coroutine's cancellation state for the next request to meet.
asio::awaitable<void, asio::any_io_executor> pause(std::chrono::milliseconds interval,
                                                   Deadline deadline, CancelTokenPtr cancel) {
  // Upper bound on how long a cancelled token goes unnoticed during a wait, apart from scheduling
  // delay.
  constexpr std::chrono::milliseconds slice{20};
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // With the deadline 30 ms away and an interval of 50 ms, `end` is the deadline: the loop sleeps
  // 20 ms, then 10 ms, then throws. With a distant deadline it sleeps 20, 20 and 10 ms and
  // returns.
  const Deadline end = std::min(deadline, std::chrono::steady_clock::now() + interval);
  for (;;) {
    // Checked before the first sleep too, so a token that is already cancelled throws without any
    // wait.
    if (cancel && cancel->is_cancelled()) throw cancelled_error();
    const auto now = std::chrono::steady_clock::now();
    // Must come before the test against `end`. When the deadline cuts the interval short the two
    // are equal, and the other order would return normally instead of reporting the timeout.
    if (now >= deadline) throw deadline_elapsed_error();
    if (now >= end) co_return;
    timer.expires_at(std::min(end, now + slice));
    try {
      co_await timer.async_wait(asio::use_awaitable);
    } catch (const std::system_error&) {
      throw cancelled_error();  // the awaiting coroutine was cancelled
    }
  }
}

// Polls until the task ends or needs input.
asio::awaitable<Task, asio::any_io_executor> wait_for_task(ProtocolSession& session,
                                                           std::string task_id, Deadline deadline,
                                                           CancelTokenPtr cancel) {
  // Asks before it pauses, so a task that has already ended costs one request and no wait. The
  // interval is taken anew from each answer, so the server can change its pace. Apart from the
  // return below, only an exception leaves the loop, such as a failed request, the deadline or
  // cancellation.
  for (;;) {
    Task task = co_await get_task_async(session, task_id, deadline, cancel);
    if (is_terminal(task.status) || task.status == TaskStatus::InputRequired) co_return task;
    co_await pause(poll_interval(task), deadline, cancel);
  }
}

void check_listed_schema(const ProtocolSession& session, const std::string& name,
                         const CallToolResult& result) {
  const auto& metadata = session.get_metadata();
  // The schema is copied out under the lock and applied after it is released, because validation
  // can be long and would otherwise hold up other users of the metadata.
  json schema;
  {
    std::lock_guard lock(metadata->mutex);
    auto it = metadata->output_schemas.find(name);
    // A tool with no recorded output schema is accepted unchecked.
    if (it == metadata->output_schemas.end()) return;
    schema = it->second;
  }
  check_structured_content(result, schema);
}

}  // namespace

// Needs a session that has been initialized, as task_call ensures. Capabilities of
// {"tasks":{"requests":{"tools":{"call":{}}}}} give true; a missing step or a null "call" gives
// false. The contains() test must stay first, because at() throws on a path that does not resolve.
bool accepts_tool_tasks(const ProtocolSession& session) {
  const json capabilities = session.get_initialize_result().capabilities;
  const json::json_pointer path("/tasks/requests/tools/call");
  return capabilities.contains(path) && !capabilities.at(path).is_null();
}

asio::awaitable<ListResourcesPage, asio::any_io_executor> list_resources_async(
    ProtocolSession& session, std::optional<std::string> cursor, Deadline deadline,
    CancelTokenPtr cancel) {
  // This is a plain function that returns the inner awaitable, and nothing is sent until that is
  // awaited. The session is held by reference, so it must outlive the awaitable. The other
  // one-line list functions work the same way.
  return fetch_page<ListResourcesPage>(session, "resources/list", std::move(cursor), deadline,
                                       std::move(cancel));
}

asio::awaitable<std::vector<Resource>, asio::any_io_executor> list_all_resources_async(
    ProtocolSession& session, Deadline deadline, CancelTokenPtr cancel) {
  // The member pointer lets the compiler deduce both the page and the item type, and tells
  // fetch_all which vector to collect.
  return fetch_all(session, "resources/list", &ListResourcesPage::resources, deadline,
                   std::move(cancel));
}

asio::awaitable<ListResourceTemplatesPage, asio::any_io_executor> list_resource_templates_async(
    ProtocolSession& session, std::optional<std::string> cursor, Deadline deadline,
    CancelTokenPtr cancel) {
  return fetch_page<ListResourceTemplatesPage>(session, "resources/templates/list",
                                               std::move(cursor), deadline, std::move(cancel));
}

asio::awaitable<std::vector<ResourceTemplate>, asio::any_io_executor>
list_all_resource_templates_async(ProtocolSession& session, Deadline deadline,
                                  CancelTokenPtr cancel) {
  return fetch_all(session, "resources/templates/list",
                   &ListResourceTemplatesPage::resource_templates, deadline, std::move(cancel));
}

asio::awaitable<ReadResourceResult, asio::any_io_executor> read_resource_async(
    ProtocolSession& session, std::string uri, Deadline deadline, CancelTokenPtr cancel) {
  // Awaited outside the try block, so transport and server errors keep their own wording and only
  // parsing failures are reworded.
  json answer = co_await request(session, "resources/read", single_param("uri", std::move(uri)),
                                 deadline, std::move(cancel));
  try {
    co_return ReadResourceResult::from_json(answer);
  } catch (const std::length_error&) {
    throw MCPTransportError(MCPFailure::Protocol,
                            "MCP resources/read contents exceed the limit of " +
                                std::to_string(max_resource_bytes) + " bytes",
                            0);
  } catch (const std::exception& e) {
    throw MCPTransportError(MCPFailure::Protocol, std::string("MCP invalid result: ") + e.what(),
                            0);
  }
}

asio::awaitable<void, asio::any_io_executor> subscribe_resource_async(ProtocolSession& session,
                                                                      std::string uri,
                                                                      Deadline deadline,
                                                                      CancelTokenPtr cancel) {
  // The answer is dropped unparsed; completing without an exception is the only sign of success.
  co_await request(session, "resources/subscribe", single_param("uri", std::move(uri)), deadline,
                   std::move(cancel));
}

asio::awaitable<void, asio::any_io_executor> unsubscribe_resource_async(ProtocolSession& session,
                                                                        std::string uri,
                                                                        Deadline deadline,
                                                                        CancelTokenPtr cancel) {
  co_await request(session, "resources/unsubscribe", single_param("uri", std::move(uri)), deadline,
                   std::move(cancel));
}

asio::awaitable<ListPromptsPage, asio::any_io_executor> list_prompts_async(
    ProtocolSession& session, std::optional<std::string> cursor, Deadline deadline,
    CancelTokenPtr cancel) {
  return fetch_page<ListPromptsPage>(session, "prompts/list", std::move(cursor), deadline,
                                     std::move(cancel));
}

asio::awaitable<std::vector<Prompt>, asio::any_io_executor> list_all_prompts_async(
    ProtocolSession& session, Deadline deadline, CancelTokenPtr cancel) {
  return fetch_all(session, "prompts/list", &ListPromptsPage::prompts, deadline, std::move(cancel));
}

asio::awaitable<GetPromptResult, asio::any_io_executor> get_prompt_async(
    ProtocolSession& session, std::string name, std::map<std::string, std::string> arguments,
    Deadline deadline, CancelTokenPtr cancel) {
  json params = single_param("name", std::move(name));
  // Without arguments the member is omitted, not sent as {}.
  if (!arguments.empty()) params["arguments"] = string_map(arguments);
  json answer =
      co_await request(session, "prompts/get", std::move(params), deadline, std::move(cancel));
  co_return parse_result<GetPromptResult>(answer);
}

asio::awaitable<CompleteResult, asio::any_io_executor> complete_async(
    ProtocolSession& session, CompletionReference ref, std::string argument, std::string value,
    std::map<std::string, std::string> context, Deadline deadline, CancelTokenPtr cancel) {
  json params = json::object();
  // Completing "py" for argument "lang" of prompt "p" sends "ref": {"type": "ref/prompt", "name":
  // "p"} and "argument": {"name": "lang", "value": "py"}. Values already chosen for other
  // arguments go under "context", which is left out when there are none.
  params["ref"] = reference_json(ref);
  params["argument"] = json::object();
  params["argument"]["name"] = std::move(argument);
  params["argument"]["value"] = std::move(value);
  if (!context.empty()) {
    params["context"] = json::object();
    params["context"]["arguments"] = string_map(context);
  }
  json answer = co_await request(session, "completion/complete", std::move(params), deadline,
                                 std::move(cancel));
  co_return parse_result<CompleteResult>(answer);
}

asio::awaitable<CreateTaskResult, asio::any_io_executor> call_tool_task_async(
    ProtocolSession& session, std::string name, json arguments, std::optional<std::int64_t> ttl_ms,
    Deadline deadline, CancelTokenPtr cancel) {
  // Returns as soon as the server has answered the call, without waiting for the task; the caller
  // follows it with the task functions below.
  json answer = co_await task_call(session, std::move(name), std::move(arguments), ttl_ms, deadline,
                                   std::move(cancel));
  co_return parse_result<CreateTaskResult>(answer);
}

asio::awaitable<Task, asio::any_io_executor> get_task_async(ProtocolSession& session,
                                                            std::string task_id, Deadline deadline,
                                                            CancelTokenPtr cancel) {
  json answer = co_await request(session, "tasks/get", task_id_params(std::move(task_id)), deadline,
                                 std::move(cancel));
  co_return parse_result<Task>(answer);
}

asio::awaitable<Task, asio::any_io_executor> cancel_task_async(ProtocolSession& session,
                                                               std::string task_id,
                                                               Deadline deadline,
                                                               CancelTokenPtr cancel) {
  // Waits for the server's answer and returns the task as reported there, unlike the posted
  // cancellation in tool_result_by_task_async.
  json answer = co_await request(session, "tasks/cancel", task_id_params(std::move(task_id)),
                                 deadline, std::move(cancel));
  co_return parse_result<Task>(answer);
}

asio::awaitable<ListTasksPage, asio::any_io_executor> list_tasks_async(
    ProtocolSession& session, std::optional<std::string> cursor, Deadline deadline,
    CancelTokenPtr cancel) {
  return fetch_page<ListTasksPage>(session, "tasks/list", std::move(cursor), deadline,
                                   std::move(cancel));
}

asio::awaitable<json, asio::any_io_executor> get_task_result_async(ProtocolSession& session,
                                                                   std::string task_id,
                                                                   Deadline deadline,
                                                                   CancelTokenPtr cancel) {
  // The id is copied here because the result request below needs it again. Waiting and fetching
  // the result share one deadline.
  const Task task = co_await wait_for_task(session, task_id, deadline, cancel);
  // Only a cancelled task stops here. Any other status that ends the wait, InputRequired included,
  // goes on to "tasks/result", and that payload is returned unparsed.
  if (task.status == TaskStatus::Cancelled) throw std::runtime_error("MCP task was cancelled");
  co_return co_await request(session, "tasks/result", task_id_params(std::move(task_id)), deadline,
                             std::move(cancel));
}

asio::awaitable<json, asio::any_io_executor> tool_result_by_task_async(ProtocolSession& session,
                                                                       std::string name,
                                                                       json arguments,
                                                                       Deadline deadline,
                                                                       CancelTokenPtr cancel) {
  // Outside the try block below, since until this answer arrives there is no task id to cancel.
  json answer = co_await task_call(session, std::move(name), std::move(arguments), std::nullopt,
                                   deadline, cancel);
  // Not made a task after all: this is already the tool's result.
  if (!answer.contains("task")) co_return answer;
  const CreateTaskResult created = parse_result<CreateTaskResult>(answer);
  try {
    // The co_await has to be inside the try for the handler to see failures of the wait. The id is
    // copied because the handler needs it again.
    co_return co_await get_task_result_async(session, created.task.task_id, deadline,
                                             std::move(cancel));
  } catch (const MCPTransportError& e) {
    // A call given up leaves no task of its own running at the server.
    if (e.failure() == MCPFailure::Timeout || e.failure() == MCPFailure::Cancelled) {
      // Posted and not awaited: C++ forbids co_await inside a handler, and the caller's deadline
      // or token is already used up. Other failures, such as Protocol, leave the task alone.
      session.post_request("tasks/cancel", task_id_params(created.task.task_id));
    }
    // Rethrows the original exception, so the caller still sees the timeout or cancellation
    // itself.
    throw;
  }
}

asio::awaitable<CallToolResult, asio::any_io_executor> call_tool_as_task_async(
    ProtocolSession& session, std::string name, json arguments, Deadline deadline,
    CancelTokenPtr cancel) {
  // The name is copied, not moved, because the schema lookup after the await still needs it. The
  // payload has the same form whether the server made a task or answered at once, so one parse
  // serves both.
  json payload = co_await tool_result_by_task_async(session, name, std::move(arguments), deadline,
                                                    std::move(cancel));
  CallToolResult result = parse_result<CallToolResult>(payload);
  // Runs before the return, so structured content that breaks the recorded schema surfaces as an
  // exception and never as a result.
  check_listed_schema(session, name, result);
  co_return result;
}

}  // namespace orvane::mcp::detail
