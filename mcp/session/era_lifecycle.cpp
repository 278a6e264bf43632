// Choosing the protocol revision a server speaks, and keeping to it.
#include "mcp/session/era_lifecycle.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "mcp/session/lifecycle_2025_11_25.hpp"
#include "mcp/session/protocol_session.hpp"
#include "mcp/session/transport_errors.hpp"

namespace orvane {
namespace mcp {

// Decides whether a server is talked to under the 2025-11-25 or the 2026-07-28 revision, then
// routes lifecycle calls to the object for that revision. The first ready() or initialize() finds
// no verdict and runs choose_async, which follows the setting and ends in legacy_async or
// modern_async; both record the verdict in choice_ under mutex_. Requests are stamped with an
// epoch whose top bit tells the revision, so results and failures are routed by how the request
// was sent, not by the current verdict. on_failure may clear the verdict through drop_verdict, and
// the next operation then chooses afresh.
const char* protocol_era_name(ProtocolEra era) noexcept {
  switch (era) {
    case ProtocolEra::Auto:
      return "auto";
    case ProtocolEra::Legacy_2025_11_25:
      return "2025-11-25";
    case ProtocolEra::Modern_2026_07_28:
      return "2026-07-28";
    default:
      return "default";
  }
}

namespace detail {
namespace {

// Marks a request stamped under 2026-07-28; 2025-11-25 epochs count handshakes from 0.
constexpr std::uint64_t modern_mark = std::uint64_t{1} << 63;
// How long a server that stays silent on "server/discover" is given before it counts as one of
// the 2025 era.
constexpr std::chrono::seconds probe_limit{5};

bool speaks(const std::vector<std::string>& versions, std::string_view version) {
  return std::find(versions.begin(), versions.end(), version) != versions.end();
}

// True when at least one listed version is among supported_protocol_versions. An empty list gives
// false, so a server that names no version does not lead to "initialize" in choose_async.
bool speaks_legacy(const std::vector<std::string>& versions) {
  return std::any_of(versions.begin(), versions.end(), [](const std::string& version) {
    return std::find(supported_protocol_versions.begin(), supported_protocol_versions.end(),
                     version) != supported_protocol_versions.end();
  });
}

// Joins the versions for an error text, such as "2025-06-18, 2025-11-25", or gives "none" for an
// empty list. The strings come from the server, so each goes through escaped_for_message before it
// enters the text.
std::string listed(const std::vector<std::string>& versions) {
  std::string text;
  for (const std::string& version : versions) {
    if (!text.empty()) text += ", ";
    text += escaped_for_message(version, 32);
  }
  return text.empty() ? std::string("none") : text;
}

// Replaces the server's MCPError with an MCPTransportError of kind Protocol that names the
// versions of both sides. It does not return, so callers need no branch after it.
[[noreturn]] void throw_no_common_version(const MCPError& refusal) {
  throw MCPTransportError(MCPFailure::Protocol,
                          "MCP server supports none of this client's protocol versions (it "
                          "supports " +
                              listed(refusal.supported_versions()) + "; this client speaks " +
                              MODERN_PROTOCOL_VERSION + " and " +
                              std::string(supported_protocol_versions.front()) + ")",
                          0);
}

// A refusal of "initialize" that only a server of the 2026-07-28 revision gives.
bool modern_refusal(const MCPError& e) {
  // -32601 is JSON-RPC's "method not found": a server without "initialize" gives it with kind
  // Other. Any other code of kind Other, such as -32602, gives false, and choose_async then passes
  // the error to its caller.
  return e.kind() != MCPErrorKind::Other || e.code() == -32601;
}

std::string code_text(int code) { return "(" + std::to_string(code) + ")"; }

bool is_probe(const json& message) {
  const auto method = message.find("method");
  // A message without a method, such as a response, is not a probe.
  if (method == message.end()) return false;
  // Compared as a string: comparing a json with a literal builds a json of it first.
  const std::string* name = method->get_ptr<const std::string*>();
  // get_ptr yields null when the method is not a string, so the pointer is tested before it is
  // read.
  return name && *name == "server/discover";
}

}  // namespace

// Members are initialised in the order the class declares them: controls_ copies the pointer
// before held_ moves from the parameter, and held_ exists before legacy_ receives it. legacy_ thus
// resets through the holding wrapper, while this class's own resets through controls_ bypass it.
// With null controls held_ is null too, hence the checks before its use.
EraLifecycle::EraLifecycle(ProtocolEra setting, std::shared_ptr<SessionControls> controls,
                           DiscoverProbe probe, time_point first_bound, bool one_process)
    : setting_(setting),
      controls_(controls),
      held_(controls ? std::make_shared<HeldControls>(std::move(controls)) : nullptr),
      probe_(std::move(probe)),
      first_bound_(first_bound),
      one_process_(one_process),
      legacy_(held_),
      modern_(!one_process) {}

// During a hold the reset is only noted, and several of them collapse into one. Outside a hold it
// goes straight to inner_, after mutex_ is released.
void EraLifecycle::HeldControls::reset() {
  {
    std::lock_guard lock(mutex_);
    if (holding_) {
      held_reset_ = true;
      return;
    }
  }
  inner_->reset();
}

void EraLifecycle::HeldControls::hold() {
  std::lock_guard lock(mutex_);
  holding_ = true;
  // no
  held_reset_ = false;
}

// Reads and clears both flags under the lock, then runs the noted reset after unlocking, so inner_
// is not called with mutex_ held. With `forward` false the noted reset is forgotten.
void EraLifecycle::HeldControls::release(bool forward) {
  bool reset = false;
  {
    std::lock_guard lock(mutex_);
    reset = forward && held_reset_;
    holding_ = false;
    held_reset_ = false;
  }
  if (reset) inner_->reset();
}

std::optional<ProtocolChoice> EraLifecycle::choice() const {
  std::lock_guard lock(mutex_);
  return choice_;
}

bool EraLifecycle::modern() const {
  // A pinned setting counts before there is a verdict, so even the first request of such a client
  // is stamped as 2026-07-28.
  if (setting_ == ProtocolEra::Modern_2026_07_28) return true;
  std::lock_guard lock(mutex_);
  return choice_ && choice_->era == ProtocolEra::Modern_2026_07_28;
}

// Without a verdict, choosing also does the handshake or discovery, so the session is made ready
// by the same call and `asker` is not consulted. With one, the chosen revision's lifecycle decides
// what is left to do.
asio::awaitable<void, asio::any_io_executor> EraLifecycle::ready(ProtocolSession& core,
                                                                 ReadyFor asker,
                                                                 time_point deadline,
                                                                 CancelTokenPtr cancel) {
  std::optional<ProtocolChoice> chosen = choice();
  if (!chosen) {
    std::string client_name;
    {
      // The name is copied out so that the metadata lock is gone before the co_await; a lock held
      // across a suspension could block other users of the metadata.
      std::lock_guard lock(core.get_metadata()->mutex);
      client_name = core.get_metadata()->client_name;
    }
    co_await choose_async(core, std::move(client_name), deadline, std::move(cancel));
  } else if (chosen->era == ProtocolEra::Modern_2026_07_28) {
    co_await modern_.ready(core, asker, deadline, std::move(cancel));
  } else {
    co_await legacy_.ready(core, asker, deadline, std::move(cancel));
  }
}

asio::awaitable<bool, asio::any_io_executor> EraLifecycle::initialize(ProtocolSession& core,
                                                                      std::string client_name,
                                                                      time_point deadline,
                                                                      CancelTokenPtr cancel) {
  std::optional<ProtocolChoice> chosen = choice();
  if (!chosen) {
    // choose_async reports failure by throwing, so coming back from it means the session was
    // initialised.
    co_await choose_async(core, std::move(client_name), deadline, std::move(cancel));
    co_return true;
  }
  if (chosen->era == ProtocolEra::Modern_2026_07_28)
    co_return co_await modern_.initialize(core, std::move(client_name), deadline,
                                          std::move(cancel));
  co_return co_await legacy_.initialize(core, std::move(client_name), deadline, std::move(cancel));
}

asio::awaitable<void, asio::any_io_executor> EraLifecycle::choose_async(ProtocolSession& core,
                                                                        std::string client_name,
                                                                        time_point deadline,
                                                                        CancelTokenPtr cancel) {
  // first_bound_ applies only here, while there is no verdict. If the caller allows 60 seconds but
  // the first bound is 10 seconds away, the whole choice, fallback included, has 10.
  const time_point bound = std::min(deadline, first_bound_);
  switch (setting_) {
    // A pinned era has no fallback: whatever the attempt throws reaches the caller.
    case ProtocolEra::Legacy_2025_11_25:
      co_await legacy_async(core, std::move(client_name), "pinned", bound, std::move(cancel));
      co_return;
    case ProtocolEra::Modern_2026_07_28:
      co_await modern_async(core, std::move(client_name), "pinned", std::nullopt, bound,
                            std::move(cancel));
      co_return;
    case ProtocolEra::Auto:
      break;
    default: {
      // "initialize" first: a 2025 server pays nothing for the choice.
      std::optional<MCPError> refused;
      // The hold must start before the attempt, because a failed handshake resets the transport
      // and the 2026-07-28 attempt below may still need it. Each way out of the try block releases
      // it.
      if (held_) held_->hold();
      try {
        // The name and the token are passed as copies because modern_async may need them
        // afterwards.
        co_await legacy_async(core, client_name, "initialize answered", bound, cancel);
        if (held_) held_->release(true);
        co_return;
      } catch (const MCPError& e) {
        // When the refusal points to the other era the noted reset is dropped and the transport
        // stays usable. For other errors the attempt has simply failed, and the reset runs before
        // the rethrow.
        if (held_) held_->release(!modern_refusal(e));
        if (!modern_refusal(e)) throw;
        if (e.kind() == MCPErrorKind::UnsupportedProtocolVersion) {
          const std::vector<std::string> supported = e.supported_versions();
          // An empty list proves nothing about the server, so it does not stop the attempt under
          // 2026-07-28.
          if (!supported.empty() && !speaks(supported, MODERN_PROTOCOL_VERSION))
            throw_no_common_version(e);
        }
        // Kept for use after the handler, since C++ does not allow co_await inside a catch block.
        refused = e;
      } catch (const HandshakeAnsweredLaterRevision&) {
        // A server of 2026-07-28 that answers "initialize" all the same, in its own revision.
        if (held_) held_->release(false);
      } catch (...) {
        if (held_) held_->release(true);
        throw;
      }
      // A refusal with -32601 ends up in the verdict as "initialize refused (-32601),
      // server/discover answered".
      const std::string how = refused ? "initialize refused " + code_text(refused->code())
                                      : std::string("initialize answered 2026-07-28");
      co_await modern_async(core, std::move(client_name), how + ", server/discover answered",
                            std::nullopt, bound, std::move(cancel));
      co_return;
    }
  }

  // Auto: the probe first. A result or a 2026-07-28 refusal means that era; any other error,
  // or silence within the probe's limit, the 2025 one.
  const time_point probe_bound = std::min(bound, std::chrono::steady_clock::now() + probe_limit);
  std::optional<json> discovered;
  std::string refusal;
  bool modern_refused = false;
  try {
    if (probe_) {
      discovered = co_await probe_(probe_bound, cancel);
    } else {
      // Sent on the session itself when no separate probe was given. There is no verdict yet, so
      // stamp() has to recognise this request by its method.
      CallOptions options;
      options.deadline = probe_bound;
      options.cancel = cancel;
      discovered = co_await core.call_for_lifecycle_async("server/discover", json::object(),
                                                          std::move(options));
    }
  } catch (const MCPError& e) {
    if (refused_although_spoken(e)) {
      // It lists the version asked for: this era, asked once more.
      modern_refused = true;
      refusal =
          "server/discover refused (-32022, it supports " + listed(e.supported_versions()) + ")";
    } else if (e.kind() == MCPErrorKind::UnsupportedProtocolVersion) {
      // A server of this era that does not serve 2026-07-28: only a 2025 revision it names
      // leads to "initialize".
      if (!speaks_legacy(e.supported_versions())) throw_no_common_version(e);
      refusal =
          "server/discover refused (-32022, it supports " + listed(e.supported_versions()) + ")";
    } else if (e.kind() != MCPErrorKind::Other) {
      // Any other specific kind is not treated as a sign of the 2025 era, so it goes to the caller
      // instead of leading to "initialize".
      throw;
    } else {
      refusal = "server/discover refused " + code_text(e.code());
    }
  } catch (const MCPTransportError& e) {
    // Cancellation, closing and the end of the overall bound stop the whole choice. A timeout
    // before `bound` can only be the probe's own limit, and falls through to the 2025 era.
    const bool caller_bound =
        e.failure() == MCPFailure::Cancelled || e.failure() == MCPFailure::Closed ||
        (e.failure() == MCPFailure::Timeout && std::chrono::steady_clock::now() >= bound);
    if (caller_bound) throw;
    refusal = e.failure() == MCPFailure::Timeout ? "server/discover unanswered"
              : e.failure() == MCPFailure::HttpStatus
                  ? "server/discover refused (HTTP " + std::to_string(e.status()) + ")"
                  : "server/discover failed";
  }
  if (discovered || modern_refused) {
    // Named before the await: a temporary of a conditional inside one is freed twice by GCC 12.
    std::string how = modern_refused ? refusal + ", " : std::string();
    how += "server/discover answered";
    // After a refusal `discovered` is empty, which makes modern_async send its own request; after
    // an answered probe the result is handed on and not asked for again.
    co_await modern_async(core, std::move(client_name), std::move(how), std::move(discovered),
                          bound, std::move(cancel));
    co_return;
  }
  // The probe may have left protocol state behind (a session id of a 2025 server's refusal).
  if (controls_ && !one_process_) controls_->reset();
  co_await legacy_async(core, std::move(client_name), refusal + ", initialize answered", bound,
                        std::move(cancel));
}

asio::awaitable<void, asio::any_io_executor> EraLifecycle::legacy_async(ProtocolSession& core,
                                                                        std::string client_name,
                                                                        std::string how,
                                                                        time_point deadline,
                                                                        CancelTokenPtr cancel) {
  // Throws on failure, so no verdict is recorded unless the handshake succeeded.
  co_await legacy_.initialize(core, std::move(client_name), deadline, std::move(cancel));
  std::string version;
  {
    // The version is the one the server answered, which may be older than the one asked for. This
    // lock ends before mutex_ is taken, so the two are not held together.
    std::lock_guard lock(core.get_metadata()->mutex);
    version = core.get_metadata()->initialize_result.protocol_version;
  }
  std::lock_guard lock(mutex_);
  // A concurrent caller's verdict of the other era stands: its session is the one committed.
  if (!choice_)
    choice_ = ProtocolChoice{ProtocolEra::Legacy_2025_11_25, std::move(version), std::move(how)};
}

asio::awaitable<void, asio::any_io_executor> EraLifecycle::modern_async(
    ProtocolSession& core, std::string client_name, std::string how, std::optional<json> discovered,
    time_point deadline, CancelTokenPtr cancel) {
  {
    std::lock_guard lock(core.get_metadata()->mutex);
    // Stored before any request because ready() reads the name back from the metadata if the
    // verdict is dropped and the era has to be chosen again.
    core.get_metadata()->client_name = std::move(client_name);
  }
  if (!discovered)
    discovered = co_await Lifecycle_2026_07_28::discover_request(core, deadline, std::move(cancel));
  {
    std::lock_guard lock(mutex_);
    // An existing verdict is kept, along with its account of how it was reached.
    if (!choice_)
      choice_ = ProtocolChoice{ProtocolEra::Modern_2026_07_28, MODERN_PROTOCOL_VERSION, how};
  }
  // The verdict precedes the commit, so a commit that throws has to withdraw it; otherwise later
  // calls would skip choose_async and rely on a discovery that was not committed.
  try {
    modern_.commit_discovery(core, *discovered);
  } catch (...) {
    std::lock_guard lock(mutex_);
    choice_.reset();
    throw;
  }
}

// Before a verdict an unpinned client follows the 2025-11-25 rule.
bool EraLifecycle::must_ready_first(const ProtocolSession& core) const {
  return !modern() && legacy_.must_ready_first(core);
}

void EraLifecycle::stamp(ProtocolSession& core, OutgoingRequest& request) {
  // The probe goes under 2026-07-28 whatever the verdict, as only that revision knows it.
  if (modern() || is_probe(request.message)) {
    modern_.stamp(core, request);
    // Set after modern_.stamp so that the mark is what the epoch finally holds; the result and
    // failure handlers route by it.
    request.epoch = modern_mark;
    return;
  }
  legacy_.stamp(core, request);
}

std::optional<json> EraLifecycle::on_result(ProtocolSession& core, const SentRequest& sent,
                                            const json& result) {
  // A legacy epoch such as 3 has the top bit clear and goes to legacy_. The verdict is not
  // consulted, since it may have changed while the request was under way.
  if (sent.epoch & modern_mark) return modern_.on_result(core, sent, result);
  return legacy_.on_result(core, sent, result);
}

bool EraLifecycle::needs_input(const SentRequest& sent, const json& result) const {
  // Only 2026-07-28 asks for input in a result; a 2025 server's requests come on their own.
  return (sent.epoch & modern_mark) != 0 && modern_.needs_input(sent, result);
}

asio::awaitable<json, asio::any_io_executor> EraLifecycle::on_input(ProtocolSession& core,
                                                                    SentRequest sent, json result,
                                                                    time_point deadline,
                                                                    CancelTokenPtr cancel) {
  // Needs no look at the epoch, because needs_input is true only for requests that carry the mark.
  return modern_.on_input(core, std::move(sent), std::move(result), deadline, std::move(cancel));
}

// The lifecycle the request was sent under gets the first try at recovery, and a result from it is
// returned as it is. Only when it has none, and the era is not pinned, is the failure examined for
// signs of the other era. Even then the result is empty: the verdict is dropped, but the failed
// request is not sent again from here.
asio::awaitable<std::optional<json>, asio::any_io_executor> EraLifecycle::on_failure(
    ProtocolSession& core, SentRequest sent, std::exception_ptr failure, time_point deadline,
    CancelTokenPtr cancel) {
  const bool was_modern = (sent.epoch & modern_mark) != 0;
  std::optional<json> again;
  if (was_modern) {
    // `failure` is passed as a copy because it is rethrown below to find its type.
    again = co_await modern_.on_failure(core, sent, failure, deadline, cancel);
  } else {
    again = co_await legacy_.on_failure(core, sent, failure, deadline, cancel);
  }
  if (again || setting_ == ProtocolEra::Modern_2026_07_28 ||
      setting_ == ProtocolEra::Legacy_2025_11_25)
    co_return again;
  // The server no longer speaks the era it was found to: the next operation chooses again.
  bool other_era = false;
  try {
    std::rethrow_exception(failure);
  } catch (const MCPError& e) {
    // The test depends on the era of the request. A 2026-07-28 request is taken as misdirected on
    // code -32000; a 2025 one on an error of a specific kind, which modern_refusal also reads as a
    // sign of the later revision.
    other_era = was_modern ? e.code() == -32000 : e.kind() != MCPErrorKind::Other;
  } catch (const MCPTransportError& e) {
    // HTTP 400 or 404 counts only for requests sent under 2026-07-28; for a 2025 request these
    // statuses leave the verdict in place.
    other_era = was_modern && e.failure() == MCPFailure::HttpStatus &&
                (e.status() == 400 || e.status() == 404);
  } catch (...) {
  }
  if (other_era) drop_verdict(core);
  co_return std::nullopt;
}

void EraLifecycle::drop_verdict(ProtocolSession& core) {
  {
    std::lock_guard lock(mutex_);
    // When several requests fail together, one that finds the verdict already gone leaves the
    // transport and the session state alone.
    if (!choice_) return;
    choice_.reset();
  }
  // Clears the old era's transport state before the next choice. A single-process server is left
  // out, because its reset would end the process.
  if (controls_ && !one_process_) controls_->reset();
  const std::shared_ptr<ClientMetadata>& metadata = core.get_metadata();
  {
    std::lock_guard lock(metadata->mutex);
    // Only a ready session is sent back: a handshake under way keeps its claim, and a shut-down
    // session stays shut down.
    if (metadata->state == SessionState::Initialized) metadata->state = SessionState::Uninitialized;
  }
  // Called after the lock is released, as commit_initialize_result does, so that callers waiting
  // for a state change look again.
  metadata->notify_state_changed();
}

// Without a verdict or a pinned 2026-07-28 setting modern() is false, so both lifecycles are
// closed.
void EraLifecycle::close(ProtocolSession& core) {
  // 2026-07-28 has no session to end (no DELETE).
  if (!modern()) legacy_.close(core);
  modern_.close(core);
}

}  // namespace detail
}  // namespace mcp
}  // namespace orvane
