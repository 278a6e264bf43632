#pragma once

#include <string>
#include <string_view>

#include "interfaces/json.hpp"

namespace orvane::cli {

// Text from a server (or echoed from the command line) made harmless to show
// on a terminal: newline (also as CR LF), tab and printable characters pass;
// every other C0 control and DEL become "\xNN", C1 controls (U+0080..U+009F)
// and the bidirectional formatting characters become "\uNNNN", and each byte
// that is not part of valid UTF-8 becomes "\xNN". Every human-readable print
// of such text goes through here.
std::string terminal_text(std::string_view text);

// As terminal_text, but newline and tab are escaped too: for a value quoted
// inside a one-line message, where a line break would hide where it ends.
std::string terminal_line(std::string_view text);

// `value` in single quotes, escaped by terminal_line: how messages name a value.
std::string quoted_value(std::string_view value);

// `value` as exact JSON, indented by two spaces, safe for a terminal: bytes
// that are not valid UTF-8 read as U+FFFD (never an exception), and the
// characters terminal_text escapes are written as JSON "\uNNNN" escapes, so
// the text still parses to the same value.
std::string terminal_json(const json& value);

}  // namespace orvane::cli
