#include "cli/status_line.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "cli/terminal_text.hpp"

namespace orvane::cli {
namespace {

constexpr std::size_t kBarCells = 20;
constexpr const char* kSpinner[] = {"|", "/", "-", "\\"};

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Escaped text is valid UTF-8; each character counts as one column.
std::size_t columns_of(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return !is_continuation(c); }));
}

std::string first_columns(std::string text, std::size_t columns) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_continuation(text[i])) continue;
    if (seen++ == columns) {
      text.resize(i);
      break;
    }
  }
  return text;
}

// Whole numbers without a fraction, others as printf's %g.
std::string number_text(double value) {
  char buffer[32];
  if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 1e15) {
    std::snprintf(buffer, sizeof buffer, "%.0f", value);
  } else {
    std::snprintf(buffer, sizeof buffer, "%g", value);
  }
  return buffer;
}

}  // namespace

std::string progress_text(const mcp::Progress& progress, std::size_t frame, std::size_t width) {
  std::string text;
  const bool known = progress.total && std::isfinite(*progress.total) && *progress.total > 0 &&
                     std::isfinite(progress.progress);
  if (known) {
    const double share = std::clamp(progress.progress / *progress.total, 0.0, 1.0);
    const auto filled = static_cast<std::size_t>(share * kBarCells);
    char percent[8];
    std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(share * 100));
    text = "[" + std::string(filled, '#') + std::string(kBarCells - filled, '-') + "] " + percent +
           "  " + number_text(progress.progress) + "/" + number_text(*progress.total);
  } else {
    text =
        std::string(kSpinner[frame % std::size(kSpinner)]) + " " + number_text(progress.progress);
  }
  // One line: the message's own line breaks are escaped too.
  if (progress.message && !progress.message->empty())
    text += "  " + terminal_line(*progress.message);
  return first_columns(std::move(text), width);
}

std::string log_text(const mcp::LogMessage& message) {
  std::string text = "server " + terminal_line(message.level);
  if (message.logger) text += " [" + terminal_line(*message.logger) + "]";
  const std::string data = message.data.is_string()
                               ? message.data.get<std::string>()
                               : message.data.dump(-1, ' ', false, json::error_handler_t::replace);
  return text + ": " + terminal_text(data);
}

StatusLine::StatusLine(std::ostream& out, bool bar, std::size_t width)
    : out_(out), bar_(bar), width_(std::max<std::size_t>(width, 2) - 1) {}

void StatusLine::progress(const mcp::Progress& progress) {
  if (!bar_) return;
  std::lock_guard lock(mutex_);
  if (finished_) return;
  text_ = progress_text(progress, frame_++, width_);
  if (!paused_) draw_locked();
}

void StatusLine::line(std::string_view line) {
  std::lock_guard lock(mutex_);
  erase_locked();
  out_ << line << '\n';
  if (!paused_ && !finished_) draw_locked();
  out_.flush();
}

void StatusLine::finish() {
  std::lock_guard lock(mutex_);
  erase_locked();
  finished_ = true;
}

void StatusLine::pause() {
  std::lock_guard lock(mutex_);
  erase_locked();
  paused_ = true;
}

void StatusLine::resume() {
  std::lock_guard lock(mutex_);
  paused_ = false;
  if (!finished_) draw_locked();
}

void StatusLine::erase_locked() {
  if (columns_ == 0) return;
  out_ << '\r' << std::string(columns_, ' ') << '\r';
  out_.flush();
  columns_ = 0;
}

// Spaces cover what is left of a longer earlier text.
void StatusLine::draw_locked() {
  if (text_.empty()) return;
  const std::size_t columns = columns_of(text_);
  out_ << '\r' << text_;
  if (columns < columns_) out_ << std::string(columns_ - columns, ' ');
  out_.flush();
  columns_ = std::max(columns, columns_);
}

std::size_t terminal_columns() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

}  // namespace orvane::cli
