#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <string>

#include "transport/detail/operation_state.hpp"
#include "transport/transport.hpp"

namespace vesk::transport {

// How a request ends, as finish() reports it. The message is a static text or empty (null).
struct Completion {
  Status status = Status::Ok;
  FailureKind failure = FailureKind::None;
  std::int32_t code = 0;
  const char* message = nullptr;
};

// libcurl's result for a finished transfer, read together with what the request's callbacks
// observed, in the caller's vocabulary.
Completion completion_for(CURLcode code, const OperationState& request);

// For TLS and proxy failures, libcurl's text with what a person needs to act on it (the host and
// the certificate check that failed, libcurl's detail); empty for other failures.
std::string detailed_failure_text(CURLcode code, const OperationState& request,
                                  FailureKind failure);

}  // namespace vesk::transport
