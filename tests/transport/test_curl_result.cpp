// The map from libcurl's result codes to failure kinds: every code the engine names, with the
// response head not begun, begun and cut inside, or delivered, and what the callbacks observed.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transport/detail/curl_result.hpp"
#include "transport/detail/operation_state.hpp"

namespace vesk::transport {
namespace {

// How far the response head got before libcurl gave up.
enum class Head { None, Inside, Large, Delivered };

void receive(OperationState& request, Head head) {
  request.response = ResponseHeadParser("POST", 1 << 20);
  if (head == Head::None) return;
  request.response.take_line("HTTP/1.1 200 OK\r\n");
  if (head == Head::Large) {
    // Past libcurl's own limit for a whole head, still inside it.
    const std::string line = "x-fill: " + std::string(1000, 'a') + "\r\n";
    while (request.response.bytes() < CURL_MAX_HTTP_HEADER) request.response.take_line(line);
  } else {
    request.response.take_line("content-length: 5\r\n");
  }
  if (head == Head::Delivered) request.response.take_line("\r\n");
}

struct Case {
  CURLcode code;
  FailureKind none;       // no head begun
  FailureKind inside;     // cut inside the head
  FailureKind delivered;  // after the whole head
};

TEST(CurlResultMap, EveryMappedCodeBeforeInsideAndAfterTheHead) {
  using F = FailureKind;
  const Case cases[] = {
      {CURLE_UNSUPPORTED_PROTOCOL, F::Protocol, F::Protocol, F::Protocol},
      {CURLE_WEIRD_SERVER_REPLY, F::Protocol, F::Protocol, F::Protocol},
      {CURLE_HTTP2, F::Protocol, F::Protocol, F::Protocol},
      {CURLE_COULDNT_RESOLVE_PROXY, F::Resolve, F::Resolve, F::Resolve},
      {CURLE_COULDNT_RESOLVE_HOST, F::Resolve, F::Resolve, F::Resolve},
      {CURLE_COULDNT_CONNECT, F::Connect, F::Connect, F::Connect},
      {CURLE_PARTIAL_FILE, F::Truncated, F::Truncated, F::Truncated},
      {CURLE_WRITE_ERROR, F::Receive, F::Receive, F::Receive},
      {CURLE_OUT_OF_MEMORY, F::Other, F::HeadTooLarge, F::Other},
      {CURLE_SSL_CONNECT_ERROR, F::Tls, F::Tls, F::Tls},
      {CURLE_ABORTED_BY_CALLBACK, F::Other, F::Other, F::Other},
      {CURLE_RECV_ERROR, F::Receive, F::Receive, F::Truncated},
      {CURLE_GOT_NOTHING, F::Receive, F::Receive, F::Truncated},
      {CURLE_HTTP2_STREAM, F::Receive, F::Receive, F::Truncated},
      {CURLE_SEND_ERROR, F::Send, F::Send, F::Send},
      {CURLE_SSL_CERTPROBLEM, F::Tls, F::Tls, F::Tls},
      {CURLE_SSL_CIPHER, F::Tls, F::Tls, F::Tls},
      {CURLE_PEER_FAILED_VERIFICATION, F::Tls, F::Tls, F::Tls},
      {CURLE_SSL_CACERT_BADFILE, F::Tls, F::Tls, F::Tls},
      {CURLE_SSL_ISSUER_ERROR, F::Tls, F::Tls, F::Tls},
      {CURLE_SSL_PINNEDPUBKEYNOTMATCH, F::Tls, F::Tls, F::Tls},
      {CURLE_SSL_INVALIDCERTSTATUS, F::Tls, F::Tls, F::Tls},
      {CURLE_HTTP3, F::Protocol, F::Protocol, F::Truncated},
      {CURLE_QUIC_CONNECT_ERROR, F::Connect, F::Connect, F::Truncated},
      // Anything else, a proxy failure for one, keeps libcurl's code under Other.
      {CURLE_PROXY, F::Other, F::Other, F::Other},
      {CURLE_OPERATION_TIMEDOUT, F::Other, F::Other, F::Other},
  };
  for (const Case& c : cases) {
    for (const auto& [head, expected] :
         {std::pair{Head::None, c.none}, std::pair{Head::Inside, c.inside},
          std::pair{Head::Delivered, c.delivered}}) {
      SCOPED_TRACE(std::string(curl_easy_strerror(c.code)) + ", head " +
                   std::to_string(static_cast<int>(head)));
      OperationState request;
      receive(request, head);
      const Completion end = completion_for(c.code, request);
      EXPECT_EQ(end.status, Status::Failed);
      EXPECT_EQ(end.failure, expected);
      EXPECT_EQ(end.code, c.code);
      EXPECT_STREQ(end.message, curl_easy_strerror(c.code));
    }
  }
}

// What the request's callbacks saw decides between kinds that libcurl reports with one code.
TEST(CurlResultMap, ObservationsRefineTheCode) {
  using F = FailureKind;
  struct Refined {
    const char* name;
    CURLcode code;
    Head head;
    void (*observe)(OperationState&);
    FailureKind expected;
  };
  const Refined cases[] = {
      {"callback threw", CURLE_WRITE_ERROR, Head::Delivered,
       [](OperationState& r) { r.report.callback_threw = true; }, F::CallbackFailed},
      {"callback threw under a refused length", CURLE_WRITE_ERROR, Head::Delivered,
       [](OperationState& r) {
         r.report.callback_threw = true;
         r.delivery.refused_length = 5;
       },
       F::CallbackFailed},
      {"head limit", CURLE_WRITE_ERROR, Head::Inside,
       [](OperationState& r) {
         r.response = ResponseHeadParser("POST", 8);
         r.response.take_line("HTTP/1.1 200 OK\r\n");
       },
       F::HeadTooLarge},
      {"resend refused", CURLE_ABORTED_BY_CALLBACK, Head::None,
       [](OperationState& r) { r.report.resend_refused = true; }, F::ResendRefused},
      {"libcurl's own head limit", CURLE_RECV_ERROR, Head::Large, [](OperationState&) {},
       F::HeadTooLarge},
  };
  for (const Refined& c : cases) {
    SCOPED_TRACE(c.name);
    OperationState request;
    receive(request, c.head);
    c.observe(request);
    const Completion end = completion_for(c.code, request);
    EXPECT_EQ(end.status, Status::Failed);
    EXPECT_EQ(end.failure, c.expected);
    EXPECT_EQ(end.code, c.code);
  }
}

// A refused Content-Length closes the connection with a write error; the framing of the head
// then decides, as for a transfer that ended normally.
TEST(CurlResultMap, EndsWithoutALibcurlFailure) {
  struct Ended {
    const char* name;
    CURLcode code;
    std::vector<const char*> head;
    Status status;
    FailureKind failure;
    const char* message;
  };
  const Ended cases[] = {
      {"ok",
       CURLE_OK,
       {"HTTP/1.1 200 OK\r\n", "content-length: 0\r\n", "\r\n"},
       Status::Ok,
       FailureKind::None,
       nullptr},
      {"no head",
       CURLE_OK,
       {},
       Status::Failed,
       FailureKind::Protocol,
       "response ended without a head"},
      {"close delimited",
       CURLE_OK,
       {"HTTP/1.1 200 OK\r\n", "\r\n"},
       Status::Failed,
       FailureKind::Truncated,
       "body delimited only by connection close is not a normal end"},
      {"refused length",
       CURLE_WRITE_ERROR,
       {"HTTP/1.1 200 OK\r\n", "content-length: 0\r\n", "\r\n"},
       Status::Ok,
       FailureKind::None,
       nullptr},
  };
  for (const Ended& c : cases) {
    SCOPED_TRACE(c.name);
    OperationState request;
    request.response = ResponseHeadParser("POST", 1 << 20);
    for (const char* line : c.head) request.response.take_line(line);
    if (c.code == CURLE_WRITE_ERROR) request.delivery.refused_length = 0;
    const Completion end = completion_for(c.code, request);
    EXPECT_EQ(end.status, c.status);
    EXPECT_EQ(end.failure, c.failure);
    if (c.message)
      EXPECT_STREQ(end.message, c.message);
    else
      EXPECT_EQ(end.message, nullptr);
  }
}

}  // namespace
}  // namespace vesk::transport
