#pragma once

#include <atomic>
#include <functional>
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
// `read_line` gives the next line without its newline; false at the end of input.
// When `stopped`, given, tells that the input ended because the command is
// ending (a signal, the timeout), the question is cancelled without a word:
// no one closed the input, and the command's own ending says why.
using LineReader = std::function<bool(std::string& line)>;
mcp::ElicitationResult ask_form(const mcp::ElicitationRequest& request, const LineReader& read_line,
                                std::ostream& out, const std::function<bool()>& stopped = {});

// Lines from a file descriptor (a terminal) that another thread can stop
// waiting for: once stop() is called, read_line reports the end of input, so
// that a question nobody answers does not hold up the end of the session.
class StoppableInput {
 public:
  explicit StoppableInput(int fd);
  ~StoppableInput();
  StoppableInput(const StoppableInput&) = delete;
  StoppableInput& operator=(const StoppableInput&) = delete;

  bool read_line(std::string& line);
  void stop();
  bool stopped() const { return stopped_.load(); }

 private:
  int fd_;
  int wake_[2] = {-1, -1};  // a pipe: its read end becomes readable on stop()
  std::atomic<bool> stopped_{false};
  std::string pending_;  // read past the last line returned
};

// Accepts with every default of the form; declines when a required field has
// no default, naming it in `why`.
mcp::ElicitationResult answer_with_defaults(const mcp::ElicitationRequest& request,
                                            std::string& why);

}  // namespace orvane::cli
