#include "transport/detail/curl_result.hpp"

#include <string_view>

namespace vesk::transport {

namespace {

// libcurl's result codes in the caller's vocabulary.
FailureKind failure_for(CURLcode code, const OperationState& r) {
  const ResponseHeadParser& parser = r.response;
  const bool head = parser.complete();
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
      return FailureKind::Protocol;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
      return FailureKind::Resolve;
    case CURLE_COULDNT_CONNECT:
      return FailureKind::Connect;
    case CURLE_PARTIAL_FILE:
      return FailureKind::Truncated;
    case CURLE_WRITE_ERROR:
      if (r.report.callback_threw) return FailureKind::CallbackFailed;
      if (parser.limit_hit()) return FailureKind::HeadTooLarge;
      return FailureKind::Receive;
    case CURLE_OUT_OF_MEMORY:
      return parser.in_head() && !head ? FailureKind::HeadTooLarge : FailureKind::Other;
    case CURLE_SSL_CONNECT_ERROR:
      return FailureKind::Tls;
    case CURLE_ABORTED_BY_CALLBACK:
      return r.report.resend_refused ? FailureKind::ResendRefused : FailureKind::Other;
    case CURLE_RECV_ERROR:
      // libcurl also ends a head that outgrows its own total limit with this
      // code; that limit is several of its longest header lines, far more
      // than a connection reset inside a head has usually delivered.
      if (parser.in_head() && !head && parser.bytes() >= CURL_MAX_HTTP_HEADER)
        return FailureKind::HeadTooLarge;
      return head ? FailureKind::Truncated : FailureKind::Receive;
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2_STREAM:
      return head ? FailureKind::Truncated : FailureKind::Receive;
    case CURLE_SEND_ERROR:
      return FailureKind::Send;
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return FailureKind::Tls;
    case CURLE_HTTP3:
      return head ? FailureKind::Truncated : FailureKind::Protocol;
    case CURLE_QUIC_CONNECT_ERROR:
      return head ? FailureKind::Truncated : FailureKind::Connect;
    default:
      return FailureKind::Other;
  }
}

}  // namespace

std::string detailed_failure_text(CURLcode code, const OperationState& r, FailureKind failure) {
  if (failure != FailureKind::Tls && code != CURLE_PROXY && code != CURLE_COULDNT_RESOLVE_PROXY)
    return {};
  std::string text = curl_easy_strerror(code);
  // Which certificate check failed, in words a person can act on, with the host it was for.
  long verify = 0;
  if (r.setup.easy) curl_easy_getinfo(r.setup.easy, CURLINFO_SSL_VERIFYRESULT, &verify);
  const char* check = nullptr;
  switch (verify) {
    case 2:   // unable to get issuer certificate
    case 18:  // self-signed leaf
    case 19:  // self-signed certificate in the chain
    case 20:  // unable to get local issuer certificate
    case 21:  // unable to verify the first certificate
      check = "certificate issued by an unknown authority";
      break;
    case 9:
      check = "certificate is not yet valid";
      break;
    case 10:
      check = "certificate has expired";
      break;
    case 23:
      check = "certificate has been revoked";
      break;
    case 62:
      check = "certificate does not match the host name";
      break;
    default:
      // libcurl checks the name itself and says so only in its text.
      if (code == CURLE_PEER_FAILED_VERIFICATION &&
          std::string_view(r.setup.error_text).find("subject name") != std::string_view::npos)
        check = "certificate does not match the host name";
  }
  if (check) text = std::string("TLS certificate check failed for ") + r.setup.host + ": " + check;
  if (r.setup.error_text[0] != '\0') text += std::string(" (") + r.setup.error_text + ")";
  return text;
}

Completion completion_for(CURLcode code, const OperationState& r) {
  // The write error that closed a connection of refused framing; the framing decides below.
  if (code == CURLE_WRITE_ERROR && r.delivery.refused_length >= 0 && !r.report.callback_threw)
    code = CURLE_OK;
  if (code != CURLE_OK)
    return {Status::Failed, failure_for(code, r), code, curl_easy_strerror(code)};
  if (!r.response.complete())
    return {Status::Failed, FailureKind::Protocol, 0, "response ended without a head"};
  if (r.setup.version == VersionPolicy::Http3Only &&
      r.response.head().version != HttpVersion::Http3)
    return {Status::Failed, FailureKind::Protocol, CURLE_UNSUPPORTED_PROTOCOL,
            "HTTP/3-only exchange did not negotiate HTTP/3"};
  // Truncation of a close-delimited body cannot be told from its end.
  if (r.response.head().framing == BodyFraming::CloseDelimited)
    return {Status::Failed, FailureKind::Truncated, 0,
            "body delimited only by connection close is not a normal end"};
  return {};
}

}  // namespace vesk::transport
