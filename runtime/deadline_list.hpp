#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>

#include "interfaces/export.hpp"

namespace orvane::mcp::detail {

// The deadlines of the calls running on one executor, watched by one timer:
// armed for the earliest deadline listed when it was armed, and re-armed only
// when it fires or an earlier deadline joins. A call that ends only leaves
// the list, so a call costs no timer operation of its own unless its deadline
// is the earliest; the timer, woken for a call that has left, finds nothing
// due and re-arms for the next.
//
// Threads: every member runs on the executor's thread, which must not run
// handlers concurrently (before that thread starts and after it has ended,
// the thread that starts or stops it stands in). The timer is made on the
// first deadline, so an executor whose calls have none gets no timer at all.
class ORVANE_API DeadlineList {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  // A listed call. It leaves the list before the list calls deadline_reached(),
  // and must leave it (leave()) before it is destroyed.
  class Entry {
   public:
    // Its deadline has passed.
    virtual void deadline_reached() = 0;
    // Takes the entry off its list, if it is on one.
    void leave() noexcept;
    bool listed() const noexcept { return list_ != nullptr; }

   protected:
    Entry() = default;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry() = default;

   private:
    friend class DeadlineList;
    DeadlineList* list_ = nullptr;
    std::multimap<time_point, Entry*>::iterator position_;
  };

  explicit DeadlineList(asio::any_io_executor executor);
  DeadlineList(const DeadlineList&) = delete;
  DeadlineList& operator=(const DeadlineList&) = delete;
  // Entries still listed are taken off, so that their later leave() touches nothing.
  ~DeadlineList();

  // Lists `entry` until `deadline`; time_point::max() lists nothing. An
  // entry already listed moves to the new deadline. A deadline already past
  // is reached from the timer's handler, never inline.
  void add(Entry& entry, time_point deadline);

  // No deadline arms the timer any more, and the timer is cancelled as soon
  // as the list is empty, so that it no longer keeps the executor's loop
  // running. Entries listed still reach their deadlines while the timer is
  // armed for them. Idempotent.
  void stop();

  // From now on the timer is also cancelled whenever the list becomes empty, so that an
  // idle list never keeps the executor's loop running; each call whose deadline was the
  // earliest then costs a cancellation as well.
  void release_when_empty() noexcept { release_when_empty_ = true; }
  // Destroys the timer and forgets the executor, whose context is going away; entries stay
  // listed but reach no deadline. Also stops the list.
  void drop_timer() noexcept;

  // When the timer is armed for; time_point::max() while it is not armed.
  time_point armed_for() const noexcept { return armed_for_; }
  std::size_t size() const noexcept { return entries_.size(); }

 private:
  void remove(Entry& entry) noexcept;
  void arm(time_point when);
  void on_timer();
  void disarm() noexcept;

  asio::any_io_executor executor_;
  std::optional<asio::steady_timer> timer_;
  time_point armed_for_ = time_point::max();
  bool stopped_ = false;
  bool release_when_empty_ = false;
  std::multimap<time_point, Entry*> entries_;
};

}  // namespace orvane::mcp::detail
