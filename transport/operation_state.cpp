#include <arpa/inet.h>
#include <strings.h>

#include <cctype>
#include <cstring>
#include <utility>

#include "transport/detail/transport_core.hpp"

namespace vesk::transport {

namespace {

bool method_is(std::string_view method, std::string_view name) {
  return method.size() == name.size() && strncasecmp(method.data(), name.data(), name.size()) == 0;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) { return method_is(a, b); }

// RFC 9110 token characters; anything else in a method could split the request line.
bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (std::isalnum(c)) continue;
    if (std::strchr("!#$%&'*+-.^_`|~", c) == nullptr || c == '\0') return false;
  }
  return true;
}

// A name or value that could end the header line early or start a new one never reaches libcurl.
bool is_safe_header(const Header& header) {
  if (header.name.empty() ||
      header.name.find_first_of(std::string_view(":\r\n\0", 4)) != std::string::npos)
    return false;
  return header.value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

// Headers libcurl would add on its own unless told to send none.
constexpr const char* suppressed_defaults[] = {"Accept", "User-Agent", "Expect", "Content-Type"};

std::string owned_text(char* text) {
  std::string result = text ? text : "";
  curl_free(text);
  return result;
}

}  // namespace

bool method_is_bodiless(std::string_view method) {
  return method_is(method, "GET") || method_is(method, "HEAD");
}

OperationState::~OperationState() {
  if (setup.easy) curl_easy_cleanup(setup.easy);
  curl_slist_free_all(setup.header_list);
  curl_slist_free_all(setup.resolve_list);
}

void OperationState::record_error(std::string text, FailureKind kind, std::int32_t code) {
  setup.error = std::move(text);
  setup.failure = kind;
  setup.code = code;
}

template <typename Value>
void OperationState::set_option(CURLoption option, Value value) {
  if (!setup.error.empty()) return;
  const CURLcode code = curl_easy_setopt(setup.easy, option, value);
  if (code != CURLE_OK)
    record_error(std::string("curl_easy_setopt failed: ") + curl_easy_strerror(code));
}

namespace {

// The last URL parsed on this thread: callers usually send many requests to one endpoint.
struct ParsedUrl {
  std::string url;
  std::string host;
  std::string port;
  bool https = false;
  bool address_literal = false;  // the host is an IPv4 or bracketed IPv6 address
};

bool is_address_literal(const std::string& host) {
  in_addr v4{};
  return host.starts_with("[") || inet_pton(AF_INET, host.c_str(), &v4) == 1;
}
thread_local ParsedUrl last_parsed_url;

}  // namespace

bool OperationState::parse_url(bool& https) {
  ParsedUrl& last = last_parsed_url;
  if (!last.url.empty() && last.url == setup.url) {
    setup.host = last.host;
    setup.port = last.port;
    https = last.https;
  } else if (parse_url_text(https)) {
    last.url = setup.url;
    last.host = setup.host;
    last.port = setup.port;
    last.https = https;
    last.address_literal = is_address_literal(setup.host);
  } else {
    return false;
  }
  // Through a proxy the name is the proxy's to resolve: it may know names this machine does not.
  setup.needs_lookup = setup.connection.proxy.empty() && !last.address_literal;
  return true;
}

bool OperationState::parse_url_text(bool& https) {
  CURLU* parsed = curl_url();
  if (!parsed) return false;
  bool ok = curl_url_set(parsed, CURLUPART_URL, setup.url.c_str(), 0) == CURLUE_OK;
  char* text = nullptr;
  std::string parsed_host, parsed_port, scheme;
  if (ok && (ok = curl_url_get(parsed, CURLUPART_HOST, &text, 0) == CURLUE_OK))
    parsed_host = owned_text(text);
  if (ok && (ok = curl_url_get(parsed, CURLUPART_PORT, &text, CURLU_DEFAULT_PORT) == CURLUE_OK))
    parsed_port = owned_text(text);
  if (ok && (ok = curl_url_get(parsed, CURLUPART_SCHEME, &text, 0) == CURLUE_OK))
    scheme = owned_text(text);
  curl_url_cleanup(parsed);
  if (!ok) return false;
  setup.host = std::move(parsed_host);
  setup.port = std::move(parsed_port);
  https = equals_ignoring_case(scheme, "https");
  return true;
}

bool OperationState::set_version_policy(bool https) {
  // libcurl formats its whole version text on every query; the features never change.
  static const long features = curl_version_info(CURLVERSION_NOW)->features;
  const bool has_http2 = (features & CURL_VERSION_HTTP2) != 0;
  const bool has_http3 = (features & CURL_VERSION_HTTP3) != 0;
  const long fallback = has_http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1;
  switch (setup.version) {
    case VersionPolicy::Auto:
      set_option(CURLOPT_HTTP_VERSION, fallback);
      break;
    case VersionPolicy::Http1_1:
      set_option(CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_1_1});
      break;
    case VersionPolicy::Http2PriorKnowledge:
      set_option(CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE});
      break;
    case VersionPolicy::PreferHttp3:
      set_option(CURLOPT_HTTP_VERSION, https && has_http3 ? long{CURL_HTTP_VERSION_3} : fallback);
      break;
    case VersionPolicy::Http3Only:
      if (!https) {
        record_error("HTTP/3-only requires HTTPS", FailureKind::Protocol,
                     CURLE_UNSUPPORTED_PROTOCOL);
        return false;
      }
      if (!has_http3) {
        record_error("linked libcurl lacks HTTP/3", FailureKind::Protocol,
                     CURLE_UNSUPPORTED_PROTOCOL);
        return false;
      }
      set_option(CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_3ONLY});
      set_option(CURLOPT_FRESH_CONNECT, 1L);
      set_option(CURLOPT_FORBID_REUSE, 1L);
      break;
    default:
      break;
  }
  // Requests started together would each open a connection before any of them learned that the
  // server multiplexes; waiting lets them share the first HTTP/2 connection.
  const bool may_multiplex =
      setup.version == VersionPolicy::Auto || setup.version == VersionPolicy::PreferHttp3;
  if (https && has_http2 && may_multiplex) set_option(CURLOPT_PIPEWAIT, 1L);
  return true;
}

bool OperationState::set_method_and_body() {
  const bool get = method_is(setup.method, "GET");
  const bool head_only = method_is(setup.method, "HEAD");
  if (get || head_only) {
    if (!setup.body.empty()) {
      record_error("GET and HEAD requests cannot carry a body");
      return false;
    }
    if (head_only) set_option(CURLOPT_NOBODY, 1L);
    return true;
  }
  const bool post = method_is(setup.method, "POST");
  if (!post && !is_token(setup.method)) {
    record_error("invalid request method");
    return false;
  }
  set_option(CURLOPT_POST, 1L);
  set_option(CURLOPT_POSTFIELDS, setup.body.data());
  set_option(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(setup.body.size()));
  if (!post) set_option(CURLOPT_CUSTOMREQUEST, setup.method.c_str());
  return true;
}

bool OperationState::build_header_list() {
  // A reused handle may bring the list its last request sent, built from the same lines.
  if (setup.header_list) {
    set_option(CURLOPT_HTTPHEADER, setup.header_list);
    return true;
  }
  auto append = [this](const std::string& line) {
    curl_slist* grown = curl_slist_append(setup.header_list, line.c_str());
    if (!grown) {
      record_error("curl_slist_append failed");
      return false;
    }
    setup.header_list = grown;
    return true;
  };
  for (const Header& header : setup.headers) {
    if (!is_safe_header(header)) {
      record_error("invalid request header");
      return false;
    }
    // "Name;" is libcurl's spelling of a header with an empty value.
    if (!append(header.value.empty() ? header.name + ";" : header.name + ": " + header.value))
      return false;
  }
  const bool bodiless = method_is_bodiless(setup.method);
  for (const char* name : suppressed_defaults) {
    if (bodiless && std::strcmp(name, "Content-Type") == 0) continue;
    bool given = false;
    for (const Header& header : setup.headers)
      given = given || equals_ignoring_case(header.name, name);
    if (!given && !append(std::string(name) + ":")) return false;
  }
  set_option(CURLOPT_HTTPHEADER, setup.header_list);
  return true;
}

void OperationState::configure() {
  setup.easy = core_ptr->take_easy_handle(setup.headers, method_is_bodiless(setup.method),
                                          setup.header_list);
  if (!setup.easy) {
    record_error("curl_easy_init failed");
    return;
  }
  set_option(CURLOPT_URL, setup.url.c_str());
  bool https = false;
  if (setup.error.empty() && !parse_url(https)) record_error("invalid URL");

  set_option(CURLOPT_PROTOCOLS_STR, "http,https");
  set_option(CURLOPT_FOLLOWLOCATION, 0L);
  set_option(CURLOPT_NOSIGNAL, 1L);
  set_option(CURLOPT_NOPROGRESS, 1L);
  // Only the proxy and exceptions the caller names (an empty list is none); libcurl would
  // otherwise read the environment's.
  set_option(CURLOPT_PROXY, setup.connection.proxy.c_str());
  set_option(CURLOPT_NOPROXY, setup.connection.no_proxy.c_str());
  // The proxy's answer to CONNECT is not the response.
  set_option(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set_option(CURLOPT_ERRORBUFFER, setup.error_text);
  set_option(CURLOPT_PRIVATE, static_cast<void*>(this));
  set_option(CURLOPT_HEADERFUNCTION, &OperationState::header_cb);
  set_option(CURLOPT_HEADERDATA, static_cast<void*>(this));
  set_option(CURLOPT_WRITEFUNCTION, &OperationState::write_cb);
  set_option(CURLOPT_WRITEDATA, static_cast<void*>(this));
  set_option(CURLOPT_PREREQFUNCTION, &OperationState::prereq_cb);
  set_option(CURLOPT_PREREQDATA, static_cast<void*>(this));
  set_option(CURLOPT_OPENSOCKETFUNCTION, &TransportCore::open_socket_cb);
  set_option(CURLOPT_OPENSOCKETDATA, static_cast<void*>(core_ptr));
  set_option(CURLOPT_CLOSESOCKETFUNCTION, &TransportCore::close_socket_cb);
  set_option(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(core_ptr));
  set_option(CURLOPT_MAXAGE_CONN, static_cast<long>(core_ptr->idle_connection_seconds()));

  if (!set_version_policy(https)) return;
  if (!set_method_and_body()) return;
  if (!setup.ca_file.empty()) set_option(CURLOPT_CAINFO, setup.ca_file.c_str());
  const ConnectionSettings& connection = setup.connection;
  if (!connection.ca_path.empty()) set_option(CURLOPT_CAPATH, connection.ca_path.c_str());
  if (!connection.client_cert.empty()) set_option(CURLOPT_SSLCERT, connection.client_cert.c_str());
  if (!connection.client_key.empty()) set_option(CURLOPT_SSLKEY, connection.client_key.c_str());
  if (!connection.key_password.empty())
    set_option(CURLOPT_KEYPASSWD, connection.key_password.c_str());
  if (!setup.verify_peer) {
    set_option(CURLOPT_SSL_VERIFYPEER, 0L);
    set_option(CURLOPT_SSL_VERIFYHOST, 0L);
  }
  build_header_list();
}

size_t OperationState::write_cb(char* data, size_t size, size_t count, void* userdata) {
  auto* request = static_cast<OperationState*>(userdata);
  const size_t bytes = size * count;
  if (!request->callbacks.on_data) return request->take_body(bytes);
  try {
    if (request->callbacks.on_data(std::string_view(data, bytes))) return request->take_body(bytes);
  } catch (...) {
    request->report.callback_threw = true;
    return CURL_WRITEFUNC_ERROR;
  }
  request->delivery.paused = true;
  request->core_ptr->note_pause(*request);
  return CURL_WRITEFUNC_PAUSE;
}

size_t OperationState::header_cb(char* data, size_t size, size_t count, void* userdata) {
  auto* request = static_cast<OperationState*>(userdata);
  const size_t bytes = size * count;
  switch (request->response.take_line(std::string_view(data, bytes))) {
    case ResponseHeadParser::Step::LimitReached:
      return 0;  // libcurl ends the transfer with its write error
    case ResponseHeadParser::Step::FinalHead:
      return request->deliver_head() ? bytes : 0;
    case ResponseHeadParser::Step::Continue:
      break;
  }
  return bytes;
}

bool OperationState::deliver_head() {
  // libcurl reads some lengths refused here ("+5", "0, 5") and would keep the connection for
  // the next request with the boundary in doubt. The transfer then ends as an error once
  // libcurl's body is delivered, which makes libcurl close the connection.
  if (response.head().framing == BodyFraming::CloseDelimited) {
    curl_off_t length = -1;
    if (curl_easy_getinfo(setup.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK)
      delivery.refused_length = length;
  }
  if (callbacks.on_head) {
    try {
      callbacks.on_head(response.head());
    } catch (...) {
      report.callback_threw = true;
      return false;
    }
  }
  return delivery.refused_length != 0;
}

// Counts delivered body bytes; fails the write that completes a body framed by a refused
// length (see deliver_head).
size_t OperationState::take_body(size_t bytes) {
  if (delivery.refused_length < 0) return bytes;
  delivery.body_taken += bytes;
  return delivery.body_taken >= static_cast<std::uint64_t>(delivery.refused_length)
             ? CURL_WRITEFUNC_ERROR
             : bytes;
}

// A request reaches the network at most once: libcurl's silent re-send on a connection that
// turned out dead becomes a failure the caller may retry knowingly.
int OperationState::prereq_cb(void* userdata, char*, char* local_ip, int, int local_port) {
  auto* request = static_cast<OperationState*>(userdata);
  Report& report = request->report;
  if (report.send_attempts == 0 && !report.fresh_connection &&
      request->core_ptr->reused_connection_is_stale(local_ip, local_port)) {
    report.stale_connection = true;
    return CURL_PREREQFUNC_ABORT;
  }
  ++report.send_attempts;
  if (report.send_attempts == 1) {
    long new_connections = 1;
    if (curl_easy_getinfo(request->setup.easy, CURLINFO_NUM_CONNECTS, &new_connections) != CURLE_OK)
      new_connections = 1;
    report.reused_connection = new_connections == 0;
    return CURL_PREREQFUNC_OK;
  }
  report.resend_refused = true;
  return CURL_PREREQFUNC_ABORT;
}

}  // namespace vesk::transport
