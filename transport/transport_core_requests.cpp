#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <utility>

#include "transport/detail/curl_result.hpp"
#include "transport/detail/transport_core.hpp"

namespace vesk::transport {

namespace {

HttpVersion version_from_curl(long version) {
  switch (version) {
    case CURL_HTTP_VERSION_1_0:
      return HttpVersion::Http1_0;
    case CURL_HTTP_VERSION_1_1:
      return HttpVersion::Http1_1;
    case CURL_HTTP_VERSION_2_0:
      return HttpVersion::Http2;
    case CURL_HTTP_VERSION_3:
      return HttpVersion::Http3;
    default:
      return HttpVersion::Unknown;
  }
}

// What libcurl knows about the transfer: status, timings, bytes sent and, when the head did not
// say, the version. The highest stage that applies is reported.
void read_transfer_info(const OperationState& r, Outcome& outcome) {
  CURL* easy = r.setup.easy;
  long response_code = 0;
  curl_off_t lookup_time = 0, connect_time = 0, pretransfer_time = 0, uploaded = 0;
  long http_version = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response_code);
  curl_easy_getinfo(easy, CURLINFO_NAMELOOKUP_TIME_T, &lookup_time);
  curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connect_time);
  curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer_time);
  curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &uploaded);
  outcome.http_status = static_cast<std::int32_t>(response_code);
  outcome.bytes_sent = uploaded > 0 ? static_cast<std::uint64_t>(uploaded) : 0;
  outcome.reused_connection = r.report.reused_connection;
  if (r.response.status_seen())
    outcome.stage = Stage::Responding;
  else if (r.report.send_attempts > 0 || pretransfer_time > 0)
    outcome.stage = Stage::Sending;
  else if (connect_time > 0)
    outcome.stage = Stage::Connected;
  else if (lookup_time > 0)
    outcome.stage = Stage::Resolved;
  if (outcome.http_version == HttpVersion::Unknown &&
      curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &http_version) == CURLE_OK)
    outcome.http_version = version_from_curl(http_version);
}

Outcome assemble_outcome(const OperationState& r, const Completion& end) {
  Outcome outcome;
  outcome.status = end.status;
  outcome.failure = end.failure;
  outcome.curl_code = end.code;
  outcome.message = end.message ? end.message : "";
  if (end.status == Status::Failed && end.code != 0 && r.setup.easy) {
    std::string detail = detailed_failure_text(static_cast<CURLcode>(end.code), r, end.failure);
    if (!detail.empty()) outcome.message = std::move(detail);
  }
  outcome.elapsed = std::chrono::steady_clock::now() - r.report.started_at;
  outcome.http_version = r.response.head().version;
  outcome.head_received = r.response.complete();
  outcome.refused_resends = r.report.send_attempts > 0 ? r.report.send_attempts - 1 : 0;
  if (r.setup.easy) read_transfer_info(r, outcome);
  return outcome;
}

// Stores the outcome for join(), runs on_complete, then wakes the waiters. The callbacks are
// destroyed only after that, so join() never waits on a callback's destructor.
void deliver_outcome(OperationState& r, const Outcome& outcome) {
  Report& report = r.report;
  {
    std::lock_guard lock(report.mutex);
    report.outcome = outcome;
  }
  if (r.callbacks.on_complete) {
    try {
      r.callbacks.on_complete(outcome);
    } catch (...) {
      // The request is over; a failing completion handler has nobody left to tell.
    }
  }
  Callbacks released = std::move(r.callbacks);
  r.callbacks = Callbacks{};
  {
    std::lock_guard lock(report.mutex);
    report.done = true;
  }
  report.completed.notify_all();
  released = Callbacks{};
}

// The engine whose on_complete runs on this thread now, and whether a request begun from it is
// still beginning.
thread_local const TransportCore* completing_core = nullptr;
thread_local bool beginning_inline = false;

}  // namespace

// A request started from an on_complete (the next call of a loop, say) would otherwise wait for
// a trip through the reactor. on_complete runs on the strand outside any libcurl call, so the
// request begins in the same turn, as soon as that on_complete has returned: begun inside
// start() it could complete there too, and run its on_complete while its starter is still in
// start() (holding a lock, say). Only one level deep: a request that fails at once completes
// through on_complete again, which then posts its successor instead of recursing.
bool TransportCore::begin_inline(const std::shared_ptr<OperationState>& request) {
  if (completing_core != this || beginning_inline) return false;
  inline_begins.push_back(request);
  return true;
}

void TransportCore::begin_started_inline() {
  if (inline_begins.empty() || beginning_inline) return;
  beginning_inline = true;
  struct Done {
    ~Done() { beginning_inline = false; }
  } done;
  std::vector<std::shared_ptr<OperationState>> started;
  started.swap(inline_begins);
  for (const auto& request : started) begin(request);
}

void TransportCore::post_begin(std::shared_ptr<OperationState> request) {
  if (context_gone.load(std::memory_order_acquire)) {
    // Nothing runs the engine any more: the request ends here, on the caller's thread.
    std::lock_guard lock(gone_mutex);
    return finish(std::move(request), Status::Cancelled, FailureKind::None, 0, "transport stopped");
  }
  if (!own_io) begins_posted.fetch_add(1, std::memory_order_acq_rel);
  post_step([self = shared_from_this(), request = std::move(request)] {
    if (!self->own_io) self->begins_posted.fetch_sub(1, std::memory_order_acq_rel);
    self->begin(request);
  });
}

void TransportCore::post_cancel(std::shared_ptr<OperationState> request) {
  post_step([weak = weak_from_this(), request = std::move(request)] {
    if (auto self = weak.lock())
      self->finish(request, Status::Cancelled, FailureKind::None, 0, "cancelled");
  });
}

void TransportCore::post_resume(std::shared_ptr<OperationState> request) {
  post_step([weak = weak_from_this(), request = std::move(request)] {
    if (auto self = weak.lock()) self->resume(request);
  });
}

void TransportCore::begin(const std::shared_ptr<OperationState>& request) {
  if (request->ending.finished) return;
  if (stopped) return finish(request, Status::Cancelled, FailureKind::None, 0, "transport stopped");
  if (active.empty()) close_if_idle_too_long();
  if (!multi) open_multi();  // closed while the engine was idle
  if (!multi)
    return finish(request, Status::Failed, FailureKind::Other, 0, "curl_multi_init failed");
  const RequestSetup& setup = request->setup;
  if (!setup.error.empty()) {
    const std::string text = setup.error;
    return finish(request, Status::Failed, setup.failure, setup.code, text.c_str());
  }
  Ending& ending = request->ending;
  if (ending.deadline != SteadyTime::max() && std::chrono::steady_clock::now() >= ending.deadline)
    return finish(request, Status::TimedOut, FailureKind::None, 0,
                  "deadline exceeded before start");
  if (active.empty() && !own_io)
    busy.emplace(asio::prefer(base, asio::execution::outstanding_work.tracked));
  active.emplace(request.get(), request);
  if (ending.deadline != SteadyTime::max()) watch_deadline(*request);
  if (setup.needs_lookup) return lookup(request);
  add_to_multi(request);
}

void TransportCore::add_to_multi(const std::shared_ptr<OperationState>& request) {
  if (request->ending.finished || stopped || !multi) return;
  // Adding a transfer asks for a timeout of 0, which starts it; under drive() that happens now.
  drive([&] {
    if (curl_multi_add_handle(multi, request->setup.easy) != CURLM_OK)
      return finish(request, Status::Failed, FailureKind::Other, 0, "curl_multi_add_handle failed");
    request->setup.in_multi = true;
  });
}

void TransportCore::resume(const std::shared_ptr<OperationState>& request) {
  if (request->ending.finished || !request->delivery.paused || !multi) return;
  request->delivery.paused = false;
  note_resume(*request);
  // libcurl may hand over the held chunk right here, and on_data may pause again.
  const CURLcode code = curl_easy_pause(request->setup.easy, CURLPAUSE_CONT);
  if (code == CURLE_OK)
    on_timeout();
  else
    complete_from_curl(request, code);
}

void TransportCore::complete_from_curl(const std::shared_ptr<OperationState>& request,
                                       CURLcode code) {
  if (retry_on_fresh_connection(request, code)) return;
  const Completion end = completion_for(code, *request);
  finish(request, end.status, end.failure, end.code, end.message);
}

// Nothing was sent on the stale connection (the check runs before the request goes out), so
// running the request again cannot repeat it. Only once: a new connection is never stale.
bool TransportCore::retry_on_fresh_connection(const std::shared_ptr<OperationState>& request,
                                              CURLcode code) {
  Report& report = request->report;
  if (code != CURLE_ABORTED_BY_CALLBACK || !report.stale_connection || report.fresh_connection ||
      !multi)
    return false;
  report.stale_connection = false;
  report.fresh_connection = true;
  RequestSetup& setup = request->setup;
  curl_multi_remove_handle(multi, setup.easy);
  setup.in_multi = false;
  curl_easy_setopt(setup.easy, CURLOPT_FRESH_CONNECT, 1L);
  add_to_multi(request);
  return true;
}

void TransportCore::finish(std::shared_ptr<OperationState> request, Status status,
                           FailureKind failure, std::int32_t code, const char* message) {
  OperationState& r = *request;
  if (r.ending.finished) return;
  r.ending.finished = true;
  if (r.ending.awaiting_deadline) {
    deadlines.erase({r.ending.deadline, &r});
    r.ending.awaiting_deadline = false;
  }
  // Read before the easy handle goes away.
  const Outcome outcome = assemble_outcome(r, Completion{status, failure, code, message});
  release_transfer(r, status == Status::Ok);
  forget(request);
  {
    const TransportCore* outer = completing_core;
    completing_core = this;
    struct Restore {
      const TransportCore* outer;
      ~Restore() { completing_core = outer; }
    } restore{outer};
    deliver_outcome(r, outcome);
  }
  begin_started_inline();
}

void TransportCore::watch_deadline(OperationState& request) {
  deadlines.emplace(request.ending.deadline, &request);
  request.ending.awaiting_deadline = true;
  if (!deadline_timer_armed || request.ending.deadline < deadline_timer_due)
    arm_deadline_timer(request.ending.deadline);
}

void TransportCore::arm_deadline_timer(SteadyTime due) {
  if (stopped) return;
  deadline_timer_armed = true;
  deadline_timer_due = due;
  // Re-arming cancels the earlier wait, whose handler then returns without a change.
  deadline_timer->expires_at(due);
  deadline_timer->async_wait(
      asio::bind_executor(*strand, [self = shared_from_this()](const asio::error_code& ec) {
        if (!ec) self->on_deadline_timer();
      }));
}

void TransportCore::on_deadline_timer() {
  deadline_timer_armed = false;
  if (stopped) return;
  const SteadyTime now = std::chrono::steady_clock::now();
  while (!deadlines.empty() && deadlines.begin()->first <= now) {
    OperationState* due = deadlines.begin()->second;
    auto found = active.find(due);
    if (found == active.end()) {
      // Not reachable: finish() unlists every request it ends. Unlisted here all the same, so
      // that the loop always ends.
      due->ending.awaiting_deadline = false;
      deadlines.erase(deadlines.begin());
      continue;
    }
    finish(found->second, Status::TimedOut, FailureKind::None, 0, "deadline exceeded");
  }
  // A request begun from a completion above may have armed the timer for a later deadline.
  if (!deadlines.empty() &&
      (!deadline_timer_armed || deadlines.begin()->first < deadline_timer_due))
    arm_deadline_timer(deadlines.begin()->first);
}

// Detaches the easy handle and keeps it for a later request or frees it, with the lists libcurl
// was given.
void TransportCore::release_transfer(OperationState& r, bool reusable) {
  RequestSetup& setup = r.setup;
  if (setup.in_multi) {
    if (multi) curl_multi_remove_handle(multi, setup.easy);
    setup.in_multi = false;
  }
  if (setup.easy && reusable) {
    return_easy_handle(setup);
  } else if (setup.easy) {
    curl_easy_cleanup(setup.easy);
    setup.easy = nullptr;
  }
  curl_slist_free_all(setup.header_list);
  setup.header_list = nullptr;
  curl_slist_free_all(setup.resolve_list);
  setup.resolve_list = nullptr;
}

// Removes every reference the engine keeps to the request: a pending lookup's waiters, its
// socket's owner entry and read suppression, and the active table.
void TransportCore::forget(const std::shared_ptr<OperationState>& request) {
  OperationState& r = *request;
  if (r.setup.needs_lookup) {
    if (auto pending = pending_lookups.find(ascii_lower(r.setup.host));
        pending != pending_lookups.end())
      std::erase(pending->second.waiters, request);
  }
  if (r.delivery.fd != -1 && owner_of(r.delivery.fd) == &r) fd_owner[r.delivery.fd] = nullptr;
  note_resume(r);
  active.erase(&r);
  if (active.empty()) arm_idle_timer();
}

}  // namespace vesk::transport
