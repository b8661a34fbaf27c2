/*
 * Implements the reminder book and the text spoken for due reminders. `add` checks the limits,
 * then arms a one-shot timer on the book's clock. When the timer runs, `fire` moves the reminder
 * from `armed` to `due` under `mu`, then tells the owner after releasing the lock. The host drains
 * the list with `takeDue` and returns unspoken reminders with `putBack`. `cancelAll` and `close`
 * swap the armed map out under the lock and stop the timers after releasing it.
 */
#include "internal/runtimehost/reminders.h"

#include "internal/base/gofmt.h"
#include "internal/runtimehost/errors.h"
#include "internal/runtimehost/host.h"
#include "internal/runtimehost/utterances/durations.h"

namespace qv::runtimehost {

reminderBook::reminderBook(Clock& c) : clk(c) {}

std::shared_ptr<reminderBook> newReminderBook(Clock& clock) {
  return std::make_shared<reminderBook>(clock);
}

Reminders NewReminders(Clock& clock) { return Reminders(newReminderBook(clock)); }

void reminderBook::attach(std::shared_ptr<hostLink> o) {
  std::lock_guard<std::mutex> lock(mu);
  owner = std::move(o);
}

void reminderBook::detach(const std::shared_ptr<hostLink>& o) {
  std::lock_guard<std::mutex> lock(mu);
  if (owner == o) owner.reset();
}

Error reminderBook::add(Duration after, std::string thing, reminder* out) {
  std::lock_guard<std::mutex> lock(mu);
  if (closed) return errRemindersClosed;
  if (after > maxReminderSpan) return errReminderTooLong;
  // Armed and due reminders count together, so 9 armed plus 1 due waiting to be spoken already
  // blocks an eleventh.
  if (armed.size() + due.size() >= static_cast<size_t>(maxReminders)) return errTooManyReminders;
  uint64_t id = ++next;
  reminder r{.id = id, .at = clk.Now() + after, .after = after, .thing = std::move(thing)};
  // The timer holds only a weak reference, so a pending timer does not keep the book alive, and
  // once the book is gone the callback does nothing. `weak_from_this` needs the book to be owned
  // by a `shared_ptr`, as `newReminderBook` arranges; otherwise it is empty and the timer never
  // fires.
  std::weak_ptr<reminderBook> weak = weak_from_this();
  std::unique_ptr<Timer> timer = clk.AfterFunc(after, [weak, id] {
    if (std::shared_ptr<reminderBook> b = weak.lock()) b->fire(id);
  });
  // The copy for `out` is made before `r` is moved into the map.
  if (out != nullptr) *out = r;
  armed.emplace(id, armedReminder{.r = std::move(r), .timer = std::move(timer)});
  return nullptr;
}

void reminderBook::fire(uint64_t id) {
  std::shared_ptr<hostLink> tell;
  std::unique_ptr<Timer> spent;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (closed) return;
    auto it = armed.find(id);
    // This also covers a timer that ran after `cancelAll` or `close` removed its entry.
    if (it == armed.end()) return;  // cancelled
    due.push_back(std::move(it->second.r));
    // The spent timer is moved out so that it is destroyed at the end of the function, outside the
    // lock.
    spent = std::move(it->second.timer);
    armed.erase(it);
    tell = owner;
  }
  // The owner is told after the lock is released, which keeps the lock order that the host's own
  // locks come first.
  if (tell) tell->offerReminders();
}

int reminderBook::cancelAll() {
  std::map<uint64_t, armedReminder> stopped;
  int n;
  {
    std::lock_guard<std::mutex> lock(mu);
    n = static_cast<int>(armed.size() + due.size());
    stopped.swap(armed);
    due.clear();
  }
  // Stopping outside the lock lets a timer callback that is already waiting on `mu` go through; it
  // then finds no entry in `fire`.
  for (auto& [id, a] : stopped) a.timer->Stop();
  return n;
}

std::vector<reminder> reminderBook::takeDue() {
  std::lock_guard<std::mutex> lock(mu);
  return std::exchange(due, {});
}

void reminderBook::putBack(std::vector<reminder> list) {
  std::lock_guard<std::mutex> lock(mu);
  if (list.empty() || closed) return;
  // The returned list goes first, and reminders that fell due while it was out follow it, so the
  // oldest are spoken first.
  list.insert(list.end(), std::make_move_iterator(due.begin()), std::make_move_iterator(due.end()));
  due = std::move(list);
}

bool reminderBook::hasDue() {
  std::lock_guard<std::mutex> lock(mu);
  return !due.empty();
}

void reminderBook::close() {
  std::map<uint64_t, armedReminder> stopped;
  {
    std::lock_guard<std::mutex> lock(mu);
    closed = true;
    stopped.swap(armed);
    due.clear();
  }
  for (auto& [id, a] : stopped) a.timer->Stop();
}

std::string reminderSpeech(const std::vector<reminder>& list, Time now,
                           const i18n::LocalText& local) {
  std::string out;
  for (const reminder& r : list) {
    std::string line = r.thing.empty()
                           ? Sprintf(local.ReminderDueFmt, spokenDuration(r.after, local))
                           : Sprintf(local.ReminderDueThingFmt, r.thing);
    // `late` counts from when the reminder fell due, not from when it was set. Under a minute adds
    // nothing.
    Duration late = now - r.at;
    if (late >= minutes(1)) {
      // Truncates to whole minutes: 90 s late is said as 1 minute, and 2 h 5 min 59 s late as 2
      // hours 5 minutes.
      Duration whole = std::chrono::duration_cast<minutes>(late);
      line = Sprintf(local.ReminderLateFmt, line, spokenDuration(whole, local));
    }
    if (!out.empty()) out += local.Separator;
    out += line;
  }
  return out;
}

}  // namespace qv::runtimehost
