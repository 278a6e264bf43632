// The client's side of "input_required": every kind of input request answered through the
// handlers, the retry's params, the rejected shapes with their texts, the round bound.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "interfaces/mcp_types.hpp"
#include "mcp/features/input_required.hpp"

namespace orvane::mcp::detail {
namespace {

// Checks how an "input_required" result is validated and turned into the params of the retried
// request. The handlers built here give fixed answers that echo part of each request, and the
// request constants below supply one sample of each kind, so the tests can compare the whole retry
// with an expected object. Validation comes first, then the check that every requested kind has a
// handler, and only then do handlers run; several tests count handler calls to hold that order.
// The last test covers the counter that limits how many rounds one request may take.
ClientHandlers all_handlers() {
  ClientHandlers handlers;
  handlers.elicitation = [](const ElicitationRequest& request) {
    ElicitationResult result;
    result.action = ElicitationResult::Action::Accept;
    result.content = {{"name", "octocat:" + request.message}};
    return result;
  };
  handlers.sampling = [](const SamplingRequest& request) {
    SamplingResult result;
    result.content = {{"type", "text"}, {"text", "Paris/" + std::to_string(request.max_tokens)}};
    result.model = "m1";
    result.stop_reason = "endTurn";
    return result;
  };
  handlers.roots = [] { return std::vector<Root>{{"file:///work", std::string("work")}}; };
  return handlers;
}

// The form has two properties, but the handler fills in only "name". "team" is left to its schema
// default, "core", which must show up in the response.
const json form_request = {{"method", "elicitation/create"},
                           {"params",
                            {{"mode", "form"},
                             {"message", "who?"},
                             {"requestedSchema",
                              {{"type", "object"},
                               {"properties",
                                {{"name", {{"type", "string"}}},
                                 {"team", {{"type", "string"}, {"default", "core"}}}}}}}}}};
// The elicitation handler accepts whatever it is given, yet the expected response to this URL
// request is a decline, so its accept is not what goes into the retry.
const json url_request = {
    {"method", "elicitation/create"},
    {"params", {{"mode", "url"}, {"message", "connect"}, {"url", "https://example.com/c"}}}};
// The limit of 100 comes back in the sampling handler's text as "Paris/100", which shows that
// maxTokens reached the handler.
const json sampling_request = {
    {"method", "sampling/createMessage"},
    {"params",
     {{"messages",
       json::array({{{"role", "user"}, {"content", {{"type", "text"}, {"text", "?"}}}}})},
      {"maxTokens", 100}}}};
// Has no params at all, which is valid for this method; params that are present but not an object
// are rejected in the table further down.
const json roots_request = {{"method", "roots/list"}};

json input_required(json requests) {
  return {{"resultType", "input_required"}, {"inputRequests", std::move(requests)}};
}

// Runs the call and returns its error text, requiring the Protocol failure kind on the way.
// Exceptions of other types pass through and fail the test, and a call that succeeds gives "(no
// failure)", so that the comparison in the caller fails with a readable message.
std::string failure_text(const std::function<void()>& run) {
  try {
    run();
  } catch (const MCPTransportError& error) {
    EXPECT_EQ(error.failure(), MCPFailure::Protocol);
    return error.what();
  }
  return "(no failure)";
}

TEST(InputRetryParams, AnswersEveryKindUnderItsKeyAndKeepsTheParams) {
  // The params already hold responses and a state from an earlier round. The retry must replace
  // the first and drop the second, while name, arguments and _meta pass through unchanged.
  const json params = {{"name", "deploy"},
                       {"arguments", {{"x", 1}}},
                       {"_meta", {{"k", "v"}}},
                       {"inputResponses", {{"old", {{"action", "cancel"}}}}},
                       {"requestState", "previous round"}};
  const json result = input_required({{"form", form_request},
                                      {"link", url_request},
                                      {"llm", sampling_request},
                                      {"dirs", roots_request}});

  const json retry = input_retry_params(all_handlers(), "tools/call", params, result);

  const json expected = {
      {"name", "deploy"},
      {"arguments", {{"x", 1}}},
      {"_meta", {{"k", "v"}}},
      {"inputResponses",
       {// The schema's default fills the property the user left out.
        {"form", {{"action", "accept"}, {"content", {{"name", "octocat:who?"}, {"team", "core"}}}}},
        {"link", {{"action", "decline"}}},
        {"llm",
         {{"role", "assistant"},
          {"content", {{"type", "text"}, {"text", "Paris/100"}}},
          {"model", "m1"},
          {"stopReason", "endTurn"}}},
        {"dirs", {{"roots", json::array({{{"uri", "file:///work"}, {"name", "work"}}})}}}}}};
  // No requestState in the result: none in the retry, not even the previous round's.
  EXPECT_EQ(retry, expected) << retry.dump();
}

TEST(InputRetryParams, EchoesRequestStateExactlyAndSendsNoResponsesWithoutRequests) {
  std::string large(200 * 1024, 'x');
  // Overwrites every 97th byte, from index 0 on, with i % 128: index 0 gives a NUL, 97 gives 'a',
  // 194 gives 66, 'B'. As 97 and 128 share no factor, all values from 0 to 127 occur. They stay
  // below 128 so that the string is valid UTF-8, without which dump() would throw.
  for (std::size_t i = 0; i < large.size(); i += 97) large[i] = static_cast<char>(i % 128);
  // Raw JSON texts, so that the parser produces the awkward contents: outer spaces, an embedded
  // NUL, a surrogate pair, JSON inside a string, and an empty state, which must be echoed and not
  // treated as absent.
  const char* odd_texts[] = {
      R"({"resultType":"input_required","requestState":"  a\u0000b\"c\\\/\ud83d\ude00\t\n  "})",
      R"({"resultType":"input_required","requestState":"{\"k\": [1, 2 ,3]}   "})",
      R"({"resultType":"input_required","requestState":""})",
  };
  std::vector<json> results;
  for (const char* text : odd_texts) results.push_back(json::parse(text));
  results.push_back({{"resultType", "input_required"}, {"requestState", large}});

  for (const json& result : results) {
    const json retry =
        input_retry_params(ClientHandlers{}, "resources/read", {{"uri", "a://b"}}, result);
    // Compares the stored strings by reference, with their full length, so a state cut off at its
    // embedded NUL would not pass.
    EXPECT_EQ(retry.at("requestState").get_ref<const std::string&>(),
              result.at("requestState").get_ref<const std::string&>());
    EXPECT_EQ(retry.at("requestState").dump(), result.at("requestState").dump());
    // With no inputRequests in the result there is nothing to answer, so the member is left out
    // and not sent as an empty object. This is also why empty handlers are enough here.
    EXPECT_FALSE(retry.contains("inputResponses"));
    EXPECT_EQ(retry.at("uri"), "a://b");
  }
}

TEST(InputRetryParams, AnUndeclaredKindFailsTheCall) {
  const struct {
    const char* kind;
    json request;
  } cases[] = {{"elicitation/create", form_request},
               {"elicitation/create", url_request},
               {"sampling/createMessage", sampling_request},
               {"roots/list", roots_request}};
  for (const auto& c : cases) {
    EXPECT_EQ(failure_text([&] {
                input_retry_params(ClientHandlers{}, "prompts/get", json::object(),
                                   input_required({{"k", c.request}}));
              }),
              std::string("MCP input_required result has input request \"k\" for ") + c.kind +
                  ", which this client did not declare")
        << c.kind;
  }
}

// All kinds are checked before the first handler is called. If each request were checked just
// before it was answered, "a" would already have been put to the user when "b" failed, and asked
// would be 1.
TEST(InputRetryParams, NoHandlerRunsWhenAnyKindIsUndeclared) {
  int asked = 0;
  ClientHandlers handlers;
  handlers.elicitation = [&asked](const ElicitationRequest&) {
    ++asked;
    return ElicitationResult{};
  };
  // "a" sorts first and is declared; "b" is not.
  EXPECT_EQ(failure_text([&] {
              input_retry_params(handlers, "tools/call", json::object(),
                                 input_required({{"a", form_request}, {"b", roots_request}}));
            }),
            "MCP input_required result has input request \"b\" for roots/list, which this "
            "client did not declare");
  EXPECT_EQ(asked, 0);
}

TEST(InputRetryParams, NullMembersReadAsAbsent) {
  // The null inputRequests needs no handler and yields no inputResponses, while the new state "s"
  // takes the place of "old".
  const json retry = input_retry_params(
      ClientHandlers{}, "tools/call", {{"requestState", "old"}},
      {{"resultType", "input_required"}, {"inputRequests", nullptr}, {"requestState", "s"}});
  EXPECT_EQ(retry, (json{{"requestState", "s"}}));
  // With both members null the result counts as having neither, and is refused with the same text
  // as one that lacks them.
  EXPECT_EQ(failure_text([&] {
              check_input_required("tools/call", {{"resultType", "input_required"},
                                                  {"inputRequests", nullptr},
                                                  {"requestState", nullptr}});
            }),
            "MCP input_required result has neither inputRequests nor requestState");
}

// An exception from a handler must reach the caller with its own type and exact text, not wrapped
// in a transport error. The first request has already been answered by then, and no retry params
// are returned.
TEST(InputRetryParams, AHandlersFailureFailsTheCallAsItself) {
  ClientHandlers handlers = all_handlers();
  handlers.sampling = [](const SamplingRequest&) -> SamplingResult {
    throw std::runtime_error("user refused sampling");
  };
  try {
    input_retry_params(handlers, "tools/call", json::object(),
                       input_required({{"a", form_request}, {"b", sampling_request}}));
    FAIL() << "no failure";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "user refused sampling");
  }
}

TEST(CheckInputRequired, RejectsMalformedResultsWithTheirTexts) {
  const std::string prefix = "MCP input_required result ";
  json too_many = json::object();
  // The loop runs up to and including the limit, which makes one request too many: 17 where 16 are
  // allowed.
  for (std::size_t i = 0; i <= max_input_requests; ++i)
    too_many["k" + std::to_string(i)] = roots_request;
  // Each row breaks one rule and gives the text that follows the common prefix. The unknown-method
  // row has control characters in both key and method and expects them escaped, so that a server
  // can't put them raw into the message. The rows for bad params expect the request parser's own
  // text after the key.
  const struct {
    const char* what;
    const char* method;
    json result;
    std::string message;  // after the prefix
  } cases[] = {
      {"method that cannot take input", "tools/list", input_required({{"k", roots_request}}),
       "answers tools/list, which cannot take input"},
      {"no resultType",
       "tools/call",
       {{"requestState", "s"}},
       "has no resultType \"input_required\""},
      {"complete",
       "tools/call",
       {{"resultType", "complete"}, {"requestState", "s"}},
       "has no resultType \"input_required\""},
      {"neither member",
       "tools/call",
       {{"resultType", "input_required"}},
       "has neither inputRequests nor requestState"},
      {"empty requests, no state", "tools/call", input_required(json::object()),
       "has neither inputRequests nor requestState"},
      {"requests not an object", "tools/call", input_required(json::array()),
       "has an inputRequests that is not an object"},
      {"state not a string",
       "tools/call",
       {{"resultType", "input_required"}, {"requestState", 7}},
       "has a requestState that is not a string"},
      {"state too large",
       "tools/call",
       {{"resultType", "input_required"},
        {"requestState", std::string(max_request_state_bytes + 1, 's')}},
       "has a requestState over 1048576 bytes"},
      {"too many requests", "tools/call", input_required(too_many),
       "has more than 16 input requests"},
      {"key too long", "tools/call", input_required({{std::string(257, 'k'), roots_request}}),
       "has an input request key longer than 256 bytes"},
      {"request not an object", "tools/call", input_required({{"k", 1}}),
       "has input request \"k\" that is not an object"},
      {"no method", "tools/call", input_required({{"k", {{"params", json::object()}}}}),
       "has input request \"k\" without a method"},
      {"unknown method, escaped", "tools/call", input_required({{"k\n", {{"method", "ping\x1b"}}}}),
       "has input request \"k\\x0a\" for unknown method \"ping\\x1b\""},
      {"form without schema", "tools/call",
       input_required({{"k", {{"method", "elicitation/create"}, {"params", {{"message", "m"}}}}}}),
       "has input request \"k\" with bad params: MCP elicitation request has no requestedSchema "
       "object"},
      {"url without url", "tools/call",
       input_required(
           {{"k",
             {{"method", "elicitation/create"}, {"params", {{"mode", "url"}, {"message", "m"}}}}}}),
       "has input request \"k\" with bad params: MCP URL elicitation request has no url"},
      {"sampling without maxTokens", "tools/call",
       input_required(
           {{"k",
             {{"method", "sampling/createMessage"}, {"params", {{"messages", json::array()}}}}}}),
       "has input request \"k\" with bad params: MCP sampling request has no integer maxTokens"},
      {"roots with array params", "tools/call",
       input_required({{"k", {{"method", "roots/list"}, {"params", json::array()}}}}),
       "has input request \"k\" with bad params: MCP roots params must be an object"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure_text([&] { check_input_required(c.method, c.result); }), prefix + c.message)
        << c.what;
    // The retry checks first: no handler runs for a malformed result.
    int asked = 0;
    // The counter sits in the roots handler because the rows that carry a well-formed request,
    // such as the one with too many or the one with an overlong key, use roots requests.
    ClientHandlers counting = all_handlers();
    counting.roots = [&asked] {
      ++asked;
      return std::vector<Root>{};
    };
    // The retry must fail with the same text as the check alone, so callers see one message
    // whichever function they go through.
    EXPECT_EQ(
        failure_text([&] { input_retry_params(counting, c.method, json::object(), c.result); }),
        prefix + c.message)
        << c.what;
    EXPECT_EQ(asked, 0) << c.what;
  }
}

TEST(CheckInputRequired, AcceptsTheMinimalShapes) {
  EXPECT_NO_THROW(
      check_input_required("tools/call", {{"resultType", "input_required"}, {"requestState", ""}}));
  // An empty string is a valid key; only the length limit of 256 bytes applies to it.
  EXPECT_NO_THROW(check_input_required("prompts/get", input_required({{"", roots_request}})));
  json sixteen = json::object();
  // Stops one short of the loop in the rejecting test, giving keys k0 to k15: exactly 16 requests,
  // the largest number that passes.
  for (std::size_t i = 0; i < max_input_requests; ++i)
    sixteen["k" + std::to_string(i)] = roots_request;
  EXPECT_NO_THROW(check_input_required("resources/read", input_required(sixteen)));
  // Params that are not an object are the caller's mistake and not the server's, so they raise
  // std::invalid_argument instead of a protocol failure. The result passed here is valid, which
  // leaves the params as the only cause.
  EXPECT_THROW(
      input_retry_params(all_handlers(), "tools/call", json::array(), input_required(sixteen)),
      std::invalid_argument);
}

// Only an object whose resultType is the string "input_required" counts. A number in its place, a
// missing member or an array gives false and must not throw, so the function can be asked about a
// result of unknown shape.
TEST(IsInputRequired, ReadsTheResultType) {
  EXPECT_TRUE(is_input_required({{"resultType", "input_required"}}));
  EXPECT_FALSE(is_input_required({{"resultType", "complete"}}));
  EXPECT_FALSE(is_input_required(json::object()));
  EXPECT_FALSE(is_input_required({{"resultType", 1}}));
  EXPECT_FALSE(is_input_required(json::array()));
}

TEST(InputRounds, AllowsTenRoundsAndRefusesTheEleventh) {
  InputRounds rounds;
  for (int i = 0; i < max_input_rounds; ++i) rounds.next();
  EXPECT_EQ(rounds.done(), 10);
  // The refused call must not advance the counter: done() is still 10 afterwards.
  EXPECT_EQ(failure_text([&] { rounds.next(); }),
            "MCP server asked for input more than 10 times for one request");
  EXPECT_EQ(rounds.done(), 10);
  // The constructor takes the number of rounds already done, so a count can be carried on: from 9
  // the tenth round is allowed, from 10 the next one is refused.
  EXPECT_NO_THROW(InputRounds(9).next());
  EXPECT_THROW(InputRounds(10).next(), MCPTransportError);
}

}  // namespace
}  // namespace orvane::mcp::detail
