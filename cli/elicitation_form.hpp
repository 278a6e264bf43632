#pragma once

#include <istream>
#include <ostream>
#include <string>

#include "mcp/client_handlers.hpp"

namespace orvane::cli {

// Asks for each field of a form-mode question on `out`, reading the answers
// from `in` a line at a time. Shown first: the server's message; then per
// field its title, description, choices and default, all escaped. Enter takes
// the default and skips an optional field without one; a boolean is y or n,
// a number is checked against its type and range, a choice is given by value
// (several separated by commas), a string against its length and format, and
// a wrong answer is asked again. End of input, or an empty required field
// without a default, declines; a required field of a kind that cannot be
// answered here declines too.
mcp::ElicitationResult ask_form(const mcp::ElicitationRequest& request, std::istream& in,
                                std::ostream& out);

// Accepts with every default of the form; declines when a required field has
// no default, naming it in `why`.
mcp::ElicitationResult answer_with_defaults(const mcp::ElicitationRequest& request,
                                            std::string& why);

}  // namespace orvane::cli
