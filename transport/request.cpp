/*
 * Checks a caller's HTTP request, turns it into a configured libcurl easy handle and carries it to
 * a single reported outcome. OperationState::setup() stores a failure instead of throwing, and
 * TransportCore::begin() reads that stored error, so setup has to run first. begin() arms the
 * deadline, then either starts a host lookup or adds the handle to the multi handle. Body bytes
 * arrive through write_cb(), which passes them on or pauses the transfer until resume(). The
 * endings meet in finish(), where a flag lets only the first one count.
 */
#include <arpa/inet.h>
#include <strings.h>

#include <asio/bind_executor.hpp>
#include <cctype>
#include <cstring>
#include <utility>

#include "transport/detail/transport_core.hpp"

namespace vesk::transport {

namespace {

// The sizes are compared first because strncasecmp is bounded by name alone and string_view data
// need not end in a NUL. "get" matches "GET", while "GETS" fails on size.
bool method_is(std::string_view method, std::string_view name) {
  return method.size() == name.size() && strncasecmp(method.data(), name.data(), name.size()) == 0;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) { return method_is(a, b); }

// RFC 9110 token characters; anything else in a method could split the request line.
bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (std::isalnum(c)) continue;
    // strchr also finds the terminating NUL of its search string, so a NUL byte in the text would
    // pass as a token character without the second test.
    if (std::strchr("!#$%&'*+-.^_`|~", c) == nullptr || c == '\0') return false;
  }
  return true;
}

// A name or value that could end the header line early or start a new one never reaches libcurl.
bool is_safe_header(const Header& header) {
  // The explicit length 4 keeps the NUL inside the search set; built from the bare literal, the
  // view would stop before it. A colon is refused in names only, since values such as "a:b" are
  // legal.
  if (header.name.empty() ||
      header.name.find_first_of(std::string_view(":\r\n\0", 4)) != std::string::npos)
    return false;
  return header.value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

// Headers libcurl would add on its own unless told to send none.
constexpr const char* suppressed_defaults[] = {"Accept", "User-Agent", "Expect", "Content-Type"};

// Takes over a string allocated by libcurl: it is copied first and then released with curl_free,
// so the caller must not use the pointer again. A null pointer is never handed to std::string.
std::string owned_text(char* text) {
  std::string result = text ? text : "";
  curl_free(text);
  return result;
}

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

}  // namespace

// The easy handle goes first because libcurl keeps using the caller's lists until the handle is
// cleaned up. After finish() the three pointers are already null, and freeing a null list does
// nothing.
OperationState::~OperationState() {
  if (easy) curl_easy_cleanup(easy);
  curl_slist_free_all(header_list);
  curl_slist_free_all(resolve_list);
}

void OperationState::record_error(std::string text, FailureKind kind, std::int32_t code) {
  setup_error = std::move(text);
  setup_failure = kind;
  setup_code = code;
}

// Does nothing once an error is stored, so a run of calls needs no check after each one and a
// later option cannot replace the message of the one that failed.
template <typename Value>
void OperationState::set_option(CURLoption option, Value value) {
  if (!setup_error.empty()) return;
  const CURLcode code = curl_easy_setopt(easy, option, value);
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
};
// One copy per thread, so reading and replacing it needs no lock.
thread_local ParsedUrl last_parsed_url;

}  // namespace

bool OperationState::parse_url(bool& https) {
  ParsedUrl& last = last_parsed_url;
  // The url is empty until a first parse succeeds, so an unused entry cannot match. A failed parse
  // leaves the entry as it was.
  if (!last.url.empty() && last.url == url) {
    host = last.host;
    port = last.port;
    https = last.https;
  } else if (parse_url_text(https)) {
    last.url = url;
    last.host = host;
    last.port = port;
    last.https = https;
  } else {
    return false;
  }
  in_addr v4{};
  // Address literals skip the resolver: an IPv6 host comes back from the URL parser in brackets,
  // and inet_pton returns 1 only for a full dotted IPv4 address. Anything else is treated as a
  // name, and begin() sends it to lookup().
  needs_lookup = !(host.starts_with("[") || inet_pton(AF_INET, host.c_str(), &v4) == 1);
  return true;
}

// Parses into locals and assigns host and port only when every part was read, so a failure leaves
// the members unchanged.
bool OperationState::parse_url_text(bool& https) {
  CURLU* parsed = curl_url();
  if (!parsed) return false;
  bool ok = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  char* text = nullptr;
  std::string parsed_host, parsed_port, scheme;
  // The && chain skips each later query after the first failure, so owned_text() only receives a
  // pointer that the query just before it has filled in.
  if (ok && (ok = curl_url_get(parsed, CURLUPART_HOST, &text, 0) == CURLUE_OK))
    parsed_host = owned_text(text);
  // CURLU_DEFAULT_PORT supplies the scheme's port when the URL names none, so an https URL without
  // a port yields "443".
  if (ok && (ok = curl_url_get(parsed, CURLUPART_PORT, &text, CURLU_DEFAULT_PORT) == CURLUE_OK))
    parsed_port = owned_text(text);
  if (ok && (ok = curl_url_get(parsed, CURLUPART_SCHEME, &text, 0) == CURLUE_OK))
    scheme = owned_text(text);
  curl_url_cleanup(parsed);
  if (!ok) return false;
  host = std::move(parsed_host);
  port = std::move(parsed_port);
  https = equals_ignoring_case(scheme, "https");
  return true;
}

bool OperationState::set_version_policy(bool https) {
  // libcurl formats its whole version text on every query; the features never change.
  static const long features = curl_version_info(CURLVERSION_NOW)->features;
  const bool has_http2 = (features & CURL_VERSION_HTTP2) != 0;
  const bool has_http3 = (features & CURL_VERSION_HTTP3) != 0;
  // With HTTP/2 support, 2TLS offers it during the TLS handshake and stays with HTTP/1.1 on plain
  // http.
  const long fallback = has_http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1;
  switch (version) {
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
      // Falls back without an error: a plain http URL or a libcurl built without HTTP/3 gets the
      // same setting as Auto. Http3Only below fails in both cases instead.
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
      // The request neither takes a pooled connection nor leaves its own behind for a later one.
      set_option(CURLOPT_FRESH_CONNECT, 1L);
      set_option(CURLOPT_FORBID_REUSE, 1L);
      break;
    default:
      break;
  }
  // Requests started together would each open a connection before any of them learned that the
  // server multiplexes; waiting lets them share the first HTTP/2 connection.
  const bool may_multiplex =
      version == VersionPolicy::Auto || version == VersionPolicy::PreferHttp3;
  if (https && has_http2 && may_multiplex) set_option(CURLOPT_PIPEWAIT, 1L);
  return true;
}

bool OperationState::set_method_and_body() {
  const bool get = method_is(method, "GET");
  const bool head_only = method_is(method, "HEAD");
  if (get || head_only) {
    if (!body.empty()) {
      record_error("GET and HEAD requests cannot carry a body");
      return false;
    }
    if (head_only) set_option(CURLOPT_NOBODY, 1L);
    return true;
  }
  const bool post = method_is(method, "POST");
  // POST has already matched a known name, so only other methods need the token check. An empty
  // method is refused here as well.
  if (!post && !is_token(method)) {
    record_error("invalid request method");
    return false;
  }
  // Other methods use libcurl's POST path to send the body, and CURLOPT_CUSTOMREQUEST then changes
  // only the word on the request line. A PUT with 10 bytes is a POST of 10 bytes that says PUT.
  set_option(CURLOPT_POST, 1L);
  // libcurl keeps this pointer without copying the data, so body must stay alive and unchanged
  // until the transfer ends. The explicit size lets it contain NUL bytes.
  set_option(CURLOPT_POSTFIELDS, body.data());
  set_option(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  if (!post) set_option(CURLOPT_CUSTOMREQUEST, method.c_str());
  return true;
}

bool OperationState::build_header_list() {
  auto append = [this](const std::string& line) {
    // On failure curl_slist_append returns null and leaves the old list intact. The result is
    // therefore tested before it replaces header_list, which keeps the old list reachable for
    // freeing.
    curl_slist* grown = curl_slist_append(header_list, line.c_str());
    if (!grown) {
      record_error("curl_slist_append failed");
      return false;
    }
    header_list = grown;
    return true;
  };
  for (const Header& header : headers) {
    if (!is_safe_header(header)) {
      record_error("invalid request header");
      return false;
    }
    // "Name;" is libcurl's spelling of a header with an empty value.
    if (!append(header.value.empty() ? header.name + ";" : header.name + ": " + header.value))
      return false;
  }
  const bool bodiless = method_is(method, "GET") || method_is(method, "HEAD");
  for (const char* name : suppressed_defaults) {
    // libcurl adds a Content-Type by itself only when it posts a body, so GET and HEAD have
    // nothing to suppress.
    if (bodiless && std::strcmp(name, "Content-Type") == 0) continue;
    bool given = false;
    // A header given by the caller in any letter case wins: with "user-agent" present, no
    // "User-Agent:" line is added that would tell libcurl to drop it.
    for (const Header& header : headers) given = given || equals_ignoring_case(header.name, name);
    if (!given && !append(std::string(name) + ":")) return false;
  }
  // libcurl stores the list pointer, not a copy, so the list has to outlive the easy handle.
  set_option(CURLOPT_HTTPHEADER, header_list);
  return true;
}

// Option strings such as the URL are copied by libcurl, but the callbacks receive this object's
// address, so it must not move or die while the handle is in use. Errors stay in setup_error until
// begin() reports them.
void OperationState::setup() {
  easy = curl_easy_init();
  if (!easy) {
    record_error("curl_easy_init failed");
    return;
  }
  set_option(CURLOPT_URL, url.c_str());
  bool https = false;
  if (setup_error.empty() && !parse_url(https)) record_error("invalid URL");

  set_option(CURLOPT_PROTOCOLS_STR, "http,https");
  set_option(CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for timeouts, which do not mix with a multithreaded program.
  set_option(CURLOPT_NOSIGNAL, 1L);
  set_option(CURLOPT_NOPROGRESS, 1L);
  set_option(CURLOPT_PROXY, "");
  // Lets code that holds only the easy handle get back to its OperationState.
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

  if (!set_version_policy(https)) return;
  if (!set_method_and_body()) return;
  if (!ca_file.empty()) set_option(CURLOPT_CAINFO, ca_file.c_str());
  if (!verify_peer) {
    set_option(CURLOPT_SSL_VERIFYPEER, 0L);
    set_option(CURLOPT_SSL_VERIFYHOST, 0L);
  }
  build_header_list();
}

// Returning the full byte count accepts the chunk. When on_data returns false, libcurl holds the
// chunk and delivers it again after resume(), so on_data sees the same bytes twice while
// take_body() counts them once.
size_t OperationState::write_cb(char* data, size_t size, size_t count, void* userdata) {
  auto* request = static_cast<OperationState*>(userdata);
  const size_t bytes = size * count;
  if (!request->callbacks.on_data) return request->take_body(bytes);
  try {
    if (request->callbacks.on_data(std::string_view(data, bytes))) return request->take_body(bytes);
  } catch (...) {
    // An exception must not unwind through libcurl's C frames, so it becomes a flag and a write
    // error; failure_for() uses the flag to report CallbackFailed.
    request->callback_threw = true;
    return CURL_WRITEFUNC_ERROR;
  }
  request->paused = true;
  request->core_ptr->note_pause(*request);
  return CURL_WRITEFUNC_PAUSE;
}

// Counts delivered body bytes; fails the write that completes a body framed by a refused
// length (see end_of_head).
size_t OperationState::take_body(size_t bytes) {
  // A negative length means that no limit applies. With a refused length of 5 and chunks of 3 and
  // 2 bytes, the first returns 3 and the second reaches 5 and fails the write, after on_data has
  // already had both.
  if (refused_length < 0) return bytes;
  body_taken += bytes;
  return body_taken >= static_cast<std::uint64_t>(refused_length) ? CURL_WRITEFUNC_ERROR : bytes;
}

void TransportCore::begin(std::shared_ptr<OperationState> request) {
  if (request->finished) return;
  if (stopped || !multi)
    return finish(request, Status::Cancelled, FailureKind::None, 0, "transport stopped");
  if (!request->setup_error.empty()) {
    const std::string text = request->setup_error;
    return finish(request, Status::Failed, request->setup_failure, request->setup_code,
                  text.c_str());
  }
  if (request->deadline != SteadyTime::max() &&
      std::chrono::steady_clock::now() >= request->deadline)
    return finish(request, Status::TimedOut, FailureKind::None, 0,
                  "deadline exceeded before start");
  // From here the map keeps the request alive until finish() erases it. The earlier exits call
  // finish() before this entry exists, and erasing a missing key is harmless.
  active.emplace(request.get(), request);
  if (request->deadline != SteadyTime::max()) {
    request->deadline_timer.emplace(io, request->deadline);
    // The handler holds references to both the core and the request, so neither can vanish while
    // the wait is pending. Cancelling sets ec and skips finish(); a handler that was already
    // queued as expired meets the finished flag instead.
    request->deadline_timer->async_wait(asio::bind_executor(
        strand, [self = shared_from_this(), request](const asio::error_code& ec) {
          if (!ec)
            self->finish(request, Status::TimedOut, FailureKind::None, 0, "deadline exceeded");
        }));
  }
  if (request->needs_lookup) return lookup(request);
  add_to_multi(request);
}

void TransportCore::add_to_multi(const std::shared_ptr<OperationState>& request) {
  // Checked again because a lookup may lie between begin() and this call, and the deadline can end
  // the request in the meantime.
  if (request->finished || stopped || !multi) return;
  if (curl_multi_add_handle(multi, request->easy) != CURLM_OK)
    return finish(request, Status::Failed, FailureKind::Other, 0, "curl_multi_add_handle failed");
  request->in_multi = true;
}

void TransportCore::resume(const std::shared_ptr<OperationState>& request) {
  if (request->finished || !request->paused || !multi) return;
  // Cleared before libcurl is called, since write_cb() can set it again inside curl_easy_pause;
  // clearing it afterwards would lose that new pause.
  request->paused = false;
  note_resume(*request);
  // libcurl may hand over the held chunk right here, and on_data may pause again.
  const CURLcode code = curl_easy_pause(request->easy, CURLPAUSE_CONT);
  if (code == CURLE_OK)
    on_timeout();
  else
    complete_from_curl(request, code);
}

// The request is taken by value so that it survives the erase from active below, which may drop
// the last other reference.
void TransportCore::finish(std::shared_ptr<OperationState> request, Status status,
                           FailureKind failure, std::int32_t code, const char* message) {
  OperationState& r = *request;
  if (r.finished) return;
  // Set before any other work, so a second ending, even one triggered from a callback below,
  // returns at once.
  r.finished = true;
  if (r.deadline_timer) {
    r.deadline_timer->cancel();
    r.deadline_timer.reset();
  }

  Outcome outcome;
  outcome.status = status;
  outcome.failure = failure;
  outcome.curl_code = code;
  outcome.message = message ? message : "";
  outcome.elapsed = std::chrono::steady_clock::now() - r.started_at;
  outcome.http_version = r.head.version;
  outcome.head_received = r.head_delivered;
  // The first attempt is the real send and the rest were refused by prereq_cb(): 2 attempts give
  // 1, and 0 attempts give 0 without wrapping below zero.
  outcome.refused_resends = r.send_attempts > 0 ? r.send_attempts - 1 : 0;

  // The figures are read while the handle still exists; it is destroyed further down.
  if (r.easy) {
    long response_code = 0;
    curl_off_t lookup_time = 0, connect_time = 0, pretransfer_time = 0, uploaded = 0;
    long http_version = 0;
    curl_easy_getinfo(r.easy, CURLINFO_RESPONSE_CODE, &response_code);
    curl_easy_getinfo(r.easy, CURLINFO_NAMELOOKUP_TIME_T, &lookup_time);
    curl_easy_getinfo(r.easy, CURLINFO_CONNECT_TIME_T, &connect_time);
    curl_easy_getinfo(r.easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer_time);
    curl_easy_getinfo(r.easy, CURLINFO_SIZE_UPLOAD_T, &uploaded);
    outcome.http_status = static_cast<std::int32_t>(response_code);
    outcome.bytes_sent = uploaded > 0 ? static_cast<std::uint64_t>(uploaded) : 0;
    outcome.reused_connection = r.reused_connection;
    // Tests run from the latest stage to the earliest, so the furthest point reached wins. A
    // request with a connect time but no send attempt, pretransfer time or status line is reported
    // as Connected.
    if (r.status_seen)
      outcome.stage = Stage::Responding;
    else if (r.send_attempts > 0 || pretransfer_time > 0)
      outcome.stage = Stage::Sending;
    else if (connect_time > 0)
      outcome.stage = Stage::Connected;
    else if (lookup_time > 0)
      outcome.stage = Stage::Resolved;
    if (outcome.http_version == HttpVersion::Unknown &&
        curl_easy_getinfo(r.easy, CURLINFO_HTTP_VERSION, &http_version) == CURLE_OK)
      outcome.http_version = version_from_curl(http_version);
  }

  if (r.in_multi) {
    // A handle has to leave the multi handle before it is cleaned up.
    if (multi) curl_multi_remove_handle(multi, r.easy);
    r.in_multi = false;
  }
  if (r.easy) {
    curl_easy_cleanup(r.easy);
    r.easy = nullptr;
  }
  curl_slist_free_all(r.header_list);
  r.header_list = nullptr;
  curl_slist_free_all(r.resolve_list);
  r.resolve_list = nullptr;

  if (r.needs_lookup) {
    // Removes the request from the waiters for its host, which also drops the reference held
    // there. The key is lower case, so differently written forms of one name share an entry.
    if (auto pending = pending_lookups.find(ascii_lower(r.host)); pending != pending_lookups.end())
      std::erase(pending->second.waiters, request);
  }
  if (r.fd != -1) {
    // The entry is erased only if it still belongs to this request, because the system can reuse a
    // closed descriptor number for another one.
    if (auto owner = fd_owner.find(r.fd); owner != fd_owner.end() && owner->second == &r)
      fd_owner.erase(owner);
  }
  note_resume(r);
  active.erase(&r);

  {
    // The outcome is stored before on_complete runs, and the lock is released first so that the
    // handler may take the same mutex.
    std::lock_guard lock(r.mutex);
    r.outcome = outcome;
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
    std::lock_guard lock(r.mutex);
    // Set under the mutex so that a waiter testing it under that lock cannot miss the
    // notification. It comes after on_complete, so a woken waiter knows the handler has returned.
    r.done = true;
  }
  r.completed.notify_all();
  // Destroyed only now, after the waiters were woken.
  released = Callbacks{};
}

}  // namespace vesk::transport
