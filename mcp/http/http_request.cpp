// Request building: the fixed headers of each kind of request, the session's own, the
// provider's and the lifecycle's, and the authorizer's token.
#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "interfaces/deadline.hpp"
#include "mcp/http/http_transport.hpp"
#include "mcp/http/http_transport_parts.hpp"
#include "runtime/bounded_wait.hpp"

namespace orvane::mcp::detail {

using namespace http_parts;

HttpTransport::PreparedRequest HttpTransport::prepare_unauthorized(RequestKind kind,
                                                                   std::string_view last_event_id,
                                                                   const MessageHeaders* stamped) {
  check_open();
  if (fixed_headers_error_) std::rethrow_exception(fixed_headers_error_);
  const bool message = kind == RequestKind::Request || kind == RequestKind::Notification;
  PreparedRequest out;
  out.options = base_options_;
  switch (kind) {
    case RequestKind::Request:
    case RequestKind::Resume:
      // The reader bounds what it keeps: a JSON body whole, an event stream per event.
      out.options.max_body_bytes = std::numeric_limits<std::size_t>::max();
      break;
    case RequestKind::Stream:
      out.options.timeout_ms = 0;  // the stream lasts as long as the session
      out.options.max_body_bytes = std::numeric_limits<std::size_t>::max();
      break;
    case RequestKind::End:
      out.options.timeout_ms = delete_timeout.count();
      break;
    case RequestKind::Notification:
      break;
  }
  const async::HeaderList& fixed = message ? message_headers_ : stream_headers_;
  decltype(config_.header_provider) provider;
  {
    std::lock_guard lock(state_mutex_);
    out.headers.reserve(fixed.size() + 4);
    out.headers.insert(out.headers.end(), fixed.begin(), fixed.end());
    out.carried_session = !session_id_.empty();
    out.session_lost = session_lost_;
    if (out.carried_session) {
      out.session_id = session_id_;
      out.headers.emplace_back("Mcp-Session-Id", session_id_);
    }
    if (!protocol_version_.empty())
      out.headers.emplace_back("MCP-Protocol-Version", protocol_version_);
    if (config_.header_provider) provider = config_.header_provider;
  }
  if (provider) {
    auto provided = provider();
    out.headers.insert(out.headers.end(), std::make_move_iterator(provided.begin()),
                       std::make_move_iterator(provided.end()));
  }
  if (stamped) out.headers.insert(out.headers.end(), stamped->begin(), stamped->end());
  if (!last_event_id.empty()) out.headers.emplace_back("Last-Event-ID", last_event_id);
  check_open();
  // The fixed part was checked once; what came from the server or the
  // provider is checked on every request.
  validate_headers(out.headers, fixed.size());
  return out;
}

asio::awaitable<HttpTransport::PreparedRequest, asio::any_io_executor> HttpTransport::prepare(
    RequestKind kind, time_point deadline, std::shared_ptr<graph::CancelToken> caller_token,
    std::string_view last_event_id, const MessageHeaders* stamped) {
  PreparedRequest out = prepare_unauthorized(kind, last_event_id, stamped);
  const char* method = kind == RequestKind::End                                     ? "DELETE"
                       : kind == RequestKind::Stream || kind == RequestKind::Resume ? "GET"
                                                                                    : "POST";
  if (authorizer_) co_await authorize(out.headers, method, deadline, std::move(caller_token));
  co_return out;
}

asio::awaitable<void, asio::any_io_executor> HttpTransport::authorize(
    async::HeaderList& headers, std::string method, time_point deadline,
    std::shared_ptr<graph::CancelToken> caller_token) {
  if (!authorizer_) co_return;
  async::HeaderList added = co_await authorizer_->authorization_headers(
      std::move(method), proof_target(), deadline, std::move(caller_token));
  headers.insert(headers.end(), std::make_move_iterator(added.begin()),
                 std::make_move_iterator(added.end()));
}

std::string HttpTransport::proof_target() const {
  // A DPoP proof names the URL requested, whose path may have had "/mcp" completed.
  const std::size_t scheme_end = url_.find("//");
  std::string target =
      url_.substr(0, url_.find('/', scheme_end == std::string::npos ? 0 : scheme_end + 2));
  target += request_path_;
  return target;
}

void HttpTransport::check_challenge(const async::HttpResponse& response) const {
  if (!authorizer_ || (response.status != 401 && response.status != 403)) return;
  AuthorizationChallenge challenge{
      response.status, {}, std::string(response.get_header("dpop-nonce"))};
  for (const auto& [name, value] : response.headers) {
    if (name != "www-authenticate") continue;
    if (!challenge.www_authenticate.empty()) challenge.www_authenticate += ", ";
    challenge.www_authenticate += value;
  }
  throw challenge;
}

}  // namespace orvane::mcp::detail
