#include <strings.h>

#include <algorithm>

#include "transport/detail/transport_core.hpp"

namespace vesk::transport {

namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

HttpVersion version_token(std::string_view token) {
  if (token == "HTTP/1.0") return HttpVersion::Http1_0;
  if (token == "HTTP/1.1") return HttpVersion::Http1_1;
  if (token == "HTTP/2") return HttpVersion::Http2;
  if (token == "HTTP/3") return HttpVersion::Http3;
  return HttpVersion::Unknown;
}

// Digits from the start of the first three characters; a malformed code yields what came before.
std::int32_t status_code(std::string_view rest) {
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  std::int32_t value = 0;
  for (char c : rest.substr(0, 3)) {
    if (c < '0' || c > '9') break;
    value = value * 10 + (c - '0');
  }
  return value;
}

// 18 digits always fit in 64 bits; longer values are not a usable length.
constexpr std::size_t max_length_digits = 18;

bool is_length_piece(std::string_view piece) {
  return !piece.empty() && piece.size() <= max_length_digits &&
         std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string result(text);
  for (char& c : result)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return result;
}

BodyFraming classify_framing(std::string_view method, const ResponseHead& head) {
  const bool multiplexed = head.version == HttpVersion::Http2 || head.version == HttpVersion::Http3;
  if (method.size() == 4 && strncasecmp(method.data(), "HEAD", 4) == 0)
    return multiplexed ? BodyFraming::Stream : BodyFraming::None;
  if (multiplexed) return BodyFraming::Stream;
  if (head.status == 204 || head.status == 304) return BodyFraming::None;

  bool has_encoding = false;
  std::string encodings;
  bool has_length = false;
  bool length_valid = true;
  std::string_view first_length;
  for (const Header& header : head.headers) {
    if (header.name == "transfer-encoding") {
      if (has_encoding) encodings += ',';
      encodings += ascii_lower(header.value);
      has_encoding = true;
    } else if (header.name == "content-length") {
      has_length = true;
      std::string_view rest = header.value;
      while (true) {
        const auto comma = rest.find(',');
        const std::string_view piece = trim(rest.substr(0, comma));
        if (!is_length_piece(piece))
          length_valid = false;
        else if (first_length.empty())
          first_length = piece;
        else if (piece != first_length)
          length_valid = false;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
  }
  if (has_encoding) {
    const auto comma = encodings.rfind(',');
    const std::string_view last =
        trim(comma == std::string::npos ? std::string_view(encodings)
                                        : std::string_view(encodings).substr(comma + 1));
    return last == "chunked" ? BodyFraming::Chunked : BodyFraming::CloseDelimited;
  }
  if (has_length && length_valid) return BodyFraming::ContentLength;
  return BodyFraming::CloseDelimited;
}

size_t OperationState::header_cb(char* data, size_t size, size_t count, void* userdata) {
  auto* request = static_cast<OperationState*>(userdata);
  const size_t bytes = size * count;
  // Trailers and anything after the final head are neither parsed nor counted.
  if (request->head_delivered) return bytes;
  request->header_bytes += bytes;
  if (request->header_bytes > request->max_header_bytes) {
    request->head_limit_hit = true;
    return 0;
  }
  const std::string_view raw(data, bytes);
  ResponseHead& head = request->head;
  if (!raw.empty() && (raw.front() == ' ' || raw.front() == '\t')) {
    const std::string_view folded = trim(raw);
    if (folded.empty()) return request->end_of_head(bytes);
    if (request->in_head && !head.headers.empty()) {
      std::string& value = head.headers.back().value;
      if (!value.empty()) value += ' ';
      value.append(folded);
    }
    return bytes;
  }
  const std::string_view line = trim(raw);
  if (line.empty()) return request->end_of_head(bytes);
  if (line.size() >= 5 && line.starts_with("HTTP/")) {
    head.version = HttpVersion::Unknown;
    head.framing = BodyFraming::None;
    head.status = 0;
    head.headers.clear();
    // Typical heads carry about ten fields; one allocation instead of a growth series.
    head.headers.reserve(16);
    request->in_head = true;
    request->status_seen = true;
    const auto space = line.find(' ');
    head.version = version_token(line.substr(0, space));
    if (space != std::string_view::npos) head.status = status_code(line.substr(space + 1));
    return bytes;
  }
  if (!request->in_head) return bytes;
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return bytes;
  head.headers.push_back(
      Header{ascii_lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  return bytes;
}

size_t OperationState::end_of_head(size_t taken) {
  // Interim 1xx heads are dropped; the next status line discards their headers.
  if (!in_head || head.status < 200) {
    in_head = false;
    return taken;
  }
  head.framing = classify_framing(method, head);
  head_delivered = true;
  // libcurl reads some lengths refused here ("+5", "0, 5") and would keep the connection for
  // the next request with the boundary in doubt. The transfer then ends as an error once
  // libcurl's body is delivered, which makes libcurl close the connection.
  if (head.framing == BodyFraming::CloseDelimited) {
    curl_off_t length = -1;
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK)
      refused_length = length;
  }
  if (callbacks.on_head) {
    try {
      callbacks.on_head(head);
    } catch (...) {
      callback_threw = true;
      return 0;
    }
  }
  return refused_length == 0 ? 0 : taken;
}

// A request reaches the network at most once: libcurl's silent re-send on a connection that
// turned out dead becomes a failure the caller may retry knowingly.
int OperationState::prereq_cb(void* userdata, char*, char*, int, int) {
  auto* request = static_cast<OperationState*>(userdata);
  ++request->send_attempts;
  if (request->send_attempts == 1) {
    long new_connections = 1;
    if (curl_easy_getinfo(request->easy, CURLINFO_NUM_CONNECTS, &new_connections) != CURLE_OK)
      new_connections = 1;
    request->reused_connection = new_connections == 0;
    return CURL_PREREQFUNC_OK;
  }
  request->resend_refused = true;
  return CURL_PREREQFUNC_ABORT;
}

namespace {

// libcurl's result codes in the caller's vocabulary.
FailureKind failure_for(CURLcode code, const OperationState& r) {
  const bool head = r.head_delivered;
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
      if (r.callback_threw) return FailureKind::CallbackFailed;
      if (r.head_limit_hit) return FailureKind::HeadTooLarge;
      return FailureKind::Receive;
    case CURLE_OUT_OF_MEMORY:
      return r.in_head && !head ? FailureKind::HeadTooLarge : FailureKind::Other;
    case CURLE_SSL_CONNECT_ERROR:
      return FailureKind::Tls;
    case CURLE_ABORTED_BY_CALLBACK:
      return r.resend_refused ? FailureKind::ResendRefused : FailureKind::Other;
    case CURLE_RECV_ERROR:
      // libcurl also ends a head that outgrows its own total limit with this
      // code; that limit is several of its longest header lines, far more
      // than a connection reset inside a head has usually delivered.
      if (r.in_head && !head && r.header_bytes >= CURL_MAX_HTTP_HEADER)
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

void TransportCore::complete_from_curl(const std::shared_ptr<OperationState>& request,
                                       CURLcode code) {
  const OperationState& r = *request;
  // The write error that closed a connection of refused framing; the framing decides below.
  if (code == CURLE_WRITE_ERROR && r.refused_length >= 0 && !r.callback_threw) code = CURLE_OK;
  if (code != CURLE_OK)
    return finish(request, Status::Failed, failure_for(code, r), code, curl_easy_strerror(code));
  if (!r.head_delivered)
    return finish(request, Status::Failed, FailureKind::Protocol, 0,
                  "response ended without a head");
  if (r.version == VersionPolicy::Http3Only && r.head.version != HttpVersion::Http3)
    return finish(request, Status::Failed, FailureKind::Protocol, CURLE_UNSUPPORTED_PROTOCOL,
                  "HTTP/3-only exchange did not negotiate HTTP/3");
  // Truncation of a close-delimited body cannot be told from its end.
  if (r.head.framing == BodyFraming::CloseDelimited)
    return finish(request, Status::Failed, FailureKind::Truncated, 0,
                  "body delimited only by connection close is not a normal end");
  finish(request, Status::Ok, FailureKind::None, 0, nullptr);
}

}  // namespace vesk::transport
