#include "runtime/deadline_list.hpp"

#include <system_error>
#include <utility>

namespace orvane::mcp::detail {

void DeadlineList::Entry::leave() noexcept {
  if (list_ != nullptr) list_->remove(*this);
}

DeadlineList::DeadlineList(asio::any_io_executor executor) : executor_(std::move(executor)) {}

DeadlineList::~DeadlineList() {
  for (auto& listed : entries_) listed.second->list_ = nullptr;
}

void DeadlineList::add(Entry& entry, time_point deadline) {
  entry.leave();
  if (deadline == time_point::max()) return;
  entry.position_ = entries_.emplace(deadline, &entry);
  entry.list_ = this;
  if (!stopped_ && deadline < armed_for_) arm(deadline);
}

void DeadlineList::remove(Entry& entry) noexcept {
  entries_.erase(entry.position_);
  entry.list_ = nullptr;
  if ((stopped_ || release_when_empty_) && entries_.empty()) disarm();
}

void DeadlineList::drop_timer() noexcept {
  stopped_ = true;
  armed_for_ = time_point::max();
  timer_.reset();
  executor_ = asio::any_io_executor();
}

void DeadlineList::stop() {
  stopped_ = true;
  if (entries_.empty()) disarm();
}

void DeadlineList::arm(time_point when) {
  if (!timer_) timer_.emplace(executor_);
  armed_for_ = when;
  // Re-arming cancels the wait in flight, whose handler then does nothing.
  timer_->expires_at(when);
  timer_->async_wait([this](const std::error_code& error) {
    if (!error) on_timer();
  });
}

void DeadlineList::on_timer() {
  armed_for_ = time_point::max();
  const time_point now = std::chrono::steady_clock::now();
  // Each entry leaves before it hears of its deadline, which may end other calls.
  while (!entries_.empty() && entries_.begin()->first <= now) {
    Entry& due = *entries_.begin()->second;
    remove(due);
    due.deadline_reached();
  }
  if (!stopped_ && !entries_.empty()) arm(entries_.begin()->first);
}

void DeadlineList::disarm() noexcept {
  armed_for_ = time_point::max();
  if (!timer_) return;
  try {
    timer_->cancel();
  } catch (...) {
    // A timer that cannot be cancelled fires later and finds nothing listed.
  }
}

}  // namespace orvane::mcp::detail
