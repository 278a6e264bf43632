#pragma once

#include <nlohmann/json.hpp>

namespace orvane {

// The engine's JSON value. Parse failures throw orvane::json::parse_error,
// derived from orvane::json::exception.
using json = nlohmann::json;

}  // namespace orvane
