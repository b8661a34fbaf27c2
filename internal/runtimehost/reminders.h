#pragma once
// Reminders: spoken "remind me in five minutes (to …)" requests, kept in a book that outlives the
// conversation host.
//
// Start-up makes one shared book (NewReminders) for the whole run of the program and every live
// runtime's host attaches to it, so a settings change that rebuilds the host keeps the armed
// reminders; the book is closed at shutdown. Each reminder is armed on a one-shot timer; when it
// falls due it moves to the due list and the attached host is told to offer it, which speaks the
// due reminders when the conversation is quiet. Reminders are not saved to disk.
//
// Threads: every operation takes the book's lock `mu` and may be called from any thread; the
// reminders' timers call `fire` on the clock's timer thread. The lock is never held while calling
// into the host (the owner is told after it is released). Lock order where both are held: the
// host's `lifeMu`, the host's `mu`, then this `mu`.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/i18n/sections_spoken.h"

namespace qv::runtimehost {

class hostLink;

inline constexpr int maxReminders = 10;  // armed and due together
inline constexpr Duration maxReminderSpan = hours(24);

struct reminder {
  uint64_t id = 0;  // from 1 up
  Time at;          // when it falls due
  Duration after{0};
  std::string thing;  // empty for a plain timer
};

class reminderBook : public std::enable_shared_from_this<reminderBook> {
 public:
  explicit reminderBook(Clock& clock);
  reminderBook(const reminderBook&) = delete;
  reminderBook& operator=(const reminderBook&) = delete;

  // The host told when a reminder falls due; detach clears it only if it is still that host.
  void attach(std::shared_ptr<hostLink> owner);
  void detach(const std::shared_ptr<hostLink>& owner);
  // errRemindersClosed, errReminderTooLong (over 24 h) or errTooManyReminders (10 armed and due).
  Error add(Duration after, std::string thing, reminder* out = nullptr);
  // The reminder's timer: moves it to the due list and tells the owner.
  void fire(uint64_t id);
  // Stops every armed reminder and forgets the due ones; how many there were.
  int cancelAll();
  // The due list, emptied.
  std::vector<reminder> takeDue();
  // Reminders that could not be spoken go back in front of the due list.
  void putBack(std::vector<reminder> list);
  bool hasDue();
  // Cancels everything; a closed book accepts and fires nothing.
  void close();

  Clock& clock() { return clk; }

 private:
  struct armedReminder {
    reminder r;
    std::unique_ptr<Timer> timer;
  };

  Clock& clk;

  std::mutex mu;
  std::shared_ptr<hostLink> owner;          // guarded by mu
  uint64_t next = 0;                        // guarded by mu
  std::map<uint64_t, armedReminder> armed;  // guarded by mu
  std::vector<reminder> due;                // guarded by mu, in the order they fell due
  bool closed = false;                      // guarded by mu
};

std::shared_ptr<reminderBook> newReminderBook(Clock& clock = RealClock());

// The shareable handle on a book.
class Reminders {
 public:
  Reminders() = default;
  explicit Reminders(std::shared_ptr<reminderBook> b) : book(std::move(b)) {}
  void Close() const {
    if (book) book->close();
  }
  std::shared_ptr<reminderBook> book;
};

Reminders NewReminders(Clock& clock = RealClock());

// What to say for due reminders at `now`: one line each (the thing, else the span the user
// asked for; "… ago" when a minute or more late), joined with the catalog's separator.
std::string reminderSpeech(const std::vector<reminder>& list, Time now,
                           const i18n::LocalText& local);

}  // namespace qv::runtimehost
