#pragma once

#include <cstddef>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

#include "mcp/client_handlers.hpp"

namespace orvane::cli {

// One line of a call's progress, at most `width` columns, safe for a
// terminal: "[#####-----]  50%  1/2  message" with a known total, a spinner
// frame ("|", "/", "-", "\") with the progress and message otherwise.
std::string progress_text(const mcp::Progress& progress, std::size_t frame, std::size_t width);

// A server log message as one shown line (without the newline), safe for a
// terminal: "server LEVEL [LOGGER]: DATA", string data as it is, other data
// as compact JSON.
std::string log_text(const mcp::LogMessage& message);

// Standard error shared by the progress bar (redrawn in place with carriage
// returns, never escape sequences) and whole lines such as log messages,
// which are written above the bar. Called from the caller's thread (progress)
// and the session's event thread (logs, questions), so every write is locked.
class StatusLine {
 public:
  // Without `bar`, progress is not shown at all.
  StatusLine(std::ostream& out, bool bar, std::size_t width);

  void progress(const mcp::Progress& progress);
  // `line` must already be safe for a terminal.
  void line(std::string_view line);
  // Erases the bar, for good: a later progress update does not bring it back.
  void finish();
  // While a question is asked on the terminal, the bar is erased and stays
  // hidden; resume() shows it again.
  void pause();
  void resume();

 private:
  void erase_locked();
  void draw_locked();

  std::mutex mutex_;
  std::ostream& out_;
  const bool bar_;
  const std::size_t width_;
  std::string text_;         // the bar's current text, empty before the first update
  std::size_t columns_ = 0;  // columns the bar occupies on the terminal now
  std::size_t frame_ = 0;
  bool paused_ = false;
  bool finished_ = false;
};

// Columns of standard error when it is a terminal, else 80.
std::size_t terminal_columns();

}  // namespace orvane::cli
