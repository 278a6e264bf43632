#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "interfaces/export.hpp"
#include "interfaces/json.hpp"
#include "mcp/client_handlers.hpp"

namespace orvane::mcp::detail {

// Routes every message a transport receives: a response (no "method") to the waiter of its id,
// a request to its handler, a notification to its listeners. One per session; its transport
// calls deliver() for each message, whether it came on stdout, in a POST's JSON body, on a
// POST's event stream or on the GET stream.
//
// Threads: deliver(), expect() and forget() may run on any thread, concurrently; deliver()
// never blocks on user code. A waiter's AnswerHandler runs inside deliver(), on the
// transport's thread, and must only hand the answer on. Handlers and listeners run on the
// dispatcher's own event thread, started on the first message that needs one, one at a time
// in arrival order; progress callbacks are posted to the executor of the call that asked for
// them. Answers to server requests go back through the bound sender.
class ORVANE_API Dispatcher {
 public:
  using AnswerHandler = std::function<void(json response)>;

  // Queued listener and handler work beyond which notifications are dropped and requests are
  // answered with an error, so that a flood cannot grow memory without end.
  static constexpr std::size_t max_queued_events = 4096;

  explicit Dispatcher(ClientHandlers handlers = {});
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;
  ~Dispatcher();

  // Sends an answer to a server request without waiting (the session's transport's post()).
  using Sender = std::function<void(json message)>;
  void bind(Sender sender);

  // The next response with `id` goes to `handler` (once), until forget(id).
  void expect(std::int64_t id, AnswerHandler handler);
  void forget(std::int64_t id);

  // Routes one received message; anything that is not a JSON-RPC object is dropped, and a
  // request whose method is not a string is refused (-32600) when its id can be read.
  void deliver(json message);

  // A message that arrived damaged (its text not UTF-8) and was read with the damage
  // replaced: a request whose id can be read is refused as a parse error (-32700), a
  // notification is dropped, and an answer is not delivered: its integer id is returned, so
  // that its transport fails that call alone.
  std::optional<std::int64_t> deliver_damaged(const json& message);

  // "notifications/progress" with `token` reach `callback` on `executor` until unwatched.
  void watch_progress(const json& token, asio::any_io_executor executor,
                      std::function<void(const Progress&)> callback);
  void unwatch_progress(const json& token);

  const ClientHandlers& handlers() const noexcept { return handlers_; }
  // The "capabilities" of "initialize": exactly those with a handler.
  json capabilities() const;
  // True once "notifications/tools/list_changed" arrived; cleared by the next listing.
  bool tools_changed() const noexcept { return tools_changed_.load(); }
  void clear_tools_changed() noexcept { tools_changed_.store(false); }

  // The subscriptions/listen stream of request `id` (2026-07-28), in place of the GET stream:
  // from now on a notification that carries a subscription id
  // (_meta["io.modelcontextprotocol/subscriptionId"]) other than `id` is dropped, and so is
  // one of `id` before its "notifications/subscriptions/acknowledged", whose params go to
  // `on_acknowledged` inside deliver() (it must only hand them on).
  void listen_under(std::int64_t id, std::function<void(const json& params)> on_acknowledged);
  // The stream of `id` ended: notifications carrying it are dropped too.
  void stop_listening(std::int64_t id);

  // Sees every change notification (the list_changed ones and "notifications/resources/
  // updated") inside deliver(), before any listener: for what the session keeps of results.
  using ChangeWatcher = std::function<void(const std::string& method, const json& params)>;
  void watch_changes(ChangeWatcher watcher);

  // The event thread's executor (the thread started if need be), for the session's own
  // long-lived work; none once shut down. `stop` runs first thing in shutdown(), so that
  // such work ends before the thread is joined.
  std::optional<asio::any_io_executor> event_executor(std::function<void()> stop);

  // Stops the event thread after the work running on it; later messages that need it are
  // dropped (requests are answered with an error while a transport is bound). Idempotent.
  void shutdown();

 private:
  struct ProgressWatch {
    asio::any_io_executor executor;
    std::shared_ptr<std::function<void(const Progress&)>> callback;
    std::shared_ptr<std::atomic<std::size_t>> queued;  // posted, not yet run
  };

  void on_request(const std::string& method, json id, json params);
  void on_notification(const std::string& method, json params);
  // Whether a notification goes on to its listeners under the listen stream's rules; takes
  // the stream's acknowledgement itself.
  bool admits(const std::string& method, const json& params);
  // Runs `work` on the event thread; false when it is stopped or full.
  bool run_event(std::function<void()> work);
  void answer(json id, json result);
  void answer_error(json id, int code, std::string message);
  void send(json message);

  const ClientHandlers handlers_;
  std::mutex mutex_;  // guards everything below but the atomics
  Sender sender_;
  std::unordered_map<std::int64_t, AnswerHandler> waiting_;
  std::map<std::string, ProgressWatch> progress_;  // by the token's JSON text
  std::shared_ptr<asio::io_context> events_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> events_guard_;
  std::thread events_thread_;
  // Cleared by a shutdown from the event thread itself: the events still queued then run as
  // nothing, without touching this dispatcher, while the loop finishes the requests it has in
  // flight (their completions hold the loop's context, which must outlive them).
  std::shared_ptr<std::atomic<bool>> events_open_ = std::make_shared<std::atomic<bool>>(true);
  bool stopped_ = false;
  // The listen stream's request id and whether it was acknowledged; any id once listened.
  std::optional<std::int64_t> listen_id_;
  bool listen_acknowledged_ = false;
  bool listened_ = false;
  std::function<void(const json&)> on_acknowledged_;
  ChangeWatcher change_watcher_;
  std::vector<std::function<void()>> stops_;
  std::atomic<std::size_t> queued_{0};
  std::atomic<bool> tools_changed_{false};
};

}  // namespace orvane::mcp::detail
