#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "interfaces/export.hpp"
#include "interfaces/mcp_types.hpp"
#include "mcp/protocol_era.hpp"
#include "mcp/session/lifecycle.hpp"
#include "mcp/session/lifecycle_2025_11_25.hpp"
#include "mcp/session/lifecycle_2026_07_28.hpp"
#include "mcp/session/session_controls.hpp"

namespace orvane::mcp::detail {

// "server/discover" sent elsewhere than on the session's own transport (stdio: a throw-away
// copy of the server's process, since a 2025-era server may exit on an unknown first
// request): its result, or its failure.
using DiscoverProbe = std::function<asio::awaitable<json, asio::any_io_executor>(
    Lifecycle::time_point deadline, Lifecycle::CancelTokenPtr cancel)>;

// The lifecycle of a client that speaks both revisions: it chooses one by its ProtocolEra
// setting when the session is first made ready, keeps that verdict for the client's lifetime
// (one server process or one HTTP origin), and hands everything to that revision's lifecycle.
// A request that fails the way a server of the other era refuses drops the verdict: the next
// operation chooses again.
//
// Threads: as every Lifecycle; the verdict is guarded by a mutex of its own, set before the
// session it belongs to is committed, so that no caller sees a ready session without it.
class ORVANE_API EraLifecycle final : public Lifecycle {
 public:
  // `controls`: the transport's session state, for 2025-11-25 (may be null). `probe`: how Auto
  // sends its "server/discover"; none sends it on the session itself. `first_bound`: a bound
  // of everything until the first verdict (a stdio server's startup window), or max().
  // `one_process`: the server is one process (stdio), whose controls end it on reset(), and
  // which reads tool arguments from the body alone (no "Mcp-Param-*" headers).
  EraLifecycle(ProtocolEra setting, std::shared_ptr<SessionControls> controls,
               DiscoverProbe probe = {}, time_point first_bound = time_point::max(),
               bool one_process = false);

  asio::awaitable<void, asio::any_io_executor> ready(ProtocolSession& core, ReadyFor asker,
                                                     time_point deadline,
                                                     CancelTokenPtr cancel) override;
  asio::awaitable<bool, asio::any_io_executor> initialize(ProtocolSession& core,
                                                          std::string client_name,
                                                          time_point deadline,
                                                          CancelTokenPtr cancel) override;
  bool must_ready_first(const ProtocolSession& core) const override;
  void stamp(ProtocolSession& core, OutgoingRequest& request) override;
  std::optional<json> on_result(ProtocolSession& core, const SentRequest& sent,
                                const json& result) override;
  bool needs_input(const SentRequest& sent, const json& result) const override;
  asio::awaitable<json, asio::any_io_executor> on_input(ProtocolSession& core, SentRequest sent,
                                                        json result, time_point deadline,
                                                        CancelTokenPtr cancel) override;
  asio::awaitable<std::optional<json>, asio::any_io_executor> on_failure(
      ProtocolSession& core, SentRequest sent, std::exception_ptr failure, time_point deadline,
      CancelTokenPtr cancel) override;
  void close(ProtocolSession& core) override;

  // The verdict; none before the session was first made ready.
  std::optional<ProtocolChoice> choice() const;
  // Whether requests go under 2026-07-28 (chosen or pinned).
  bool modern() const;
  Lifecycle_2026_07_28& modern_lifecycle() noexcept { return modern_; }

 private:
  asio::awaitable<void, asio::any_io_executor> choose_async(ProtocolSession& core,
                                                            std::string client_name,
                                                            time_point deadline,
                                                            CancelTokenPtr cancel);
  asio::awaitable<void, asio::any_io_executor> legacy_async(ProtocolSession& core,
                                                            std::string client_name,
                                                            std::string how, time_point deadline,
                                                            CancelTokenPtr cancel);
  asio::awaitable<void, asio::any_io_executor> modern_async(
      ProtocolSession& core, std::string client_name, std::string how,
      std::optional<json> discovered, time_point deadline, CancelTokenPtr cancel);
  void drop_verdict(ProtocolSession& core);

  // The transport's controls as the 2025-11-25 lifecycle sees them: while "initialize" is tried
  // first, the reset of its failure (which ends a stdio session) waits for the verdict, since
  // a server of the other era is then spoken to on the same transport.
  class HeldControls final : public SessionControls {
   public:
    explicit HeldControls(std::shared_ptr<SessionControls> inner) : inner_(std::move(inner)) {}
    void listen() override { inner_->listen(); }
    void negotiated_version(const std::string& version) override {
      inner_->negotiated_version(version);
    }
    void reset() override;
    void end_session() override { inner_->end_session(); }
    void hold();
    // Ends the hold; the reset asked for meanwhile runs now when `forward`.
    void release(bool forward);

   private:
    const std::shared_ptr<SessionControls> inner_;
    std::mutex mutex_;
    bool holding_ = false;
    bool held_reset_ = false;
  };

  const ProtocolEra setting_;
  const std::shared_ptr<SessionControls> controls_;
  const std::shared_ptr<HeldControls> held_;
  const DiscoverProbe probe_;
  const time_point first_bound_;
  const bool one_process_;
  Lifecycle_2025_11_25 legacy_;
  Lifecycle_2026_07_28 modern_;
  mutable std::mutex mutex_;
  std::optional<ProtocolChoice> choice_;  // guarded by mutex_
};

}  // namespace orvane::mcp::detail
