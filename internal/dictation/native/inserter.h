#pragma once
// The inserter of the desktop: dictation's `Inserter` over the `Shims`.
//
// `Insert` tries accessibility first, which counts the text as in only when it saw the field
// change across the write. A write the application did not answer in time, or whose field could
// not be read on both sides of it, may still have been carried out: the field is read back within
// the deadline, and only a field read back unchanged is pasted into; one that cannot be read back
// fails with `ErrUnconfirmed`, so that no text is ever typed twice. A field read back changed
// holds the text: a selection that the text was to replace is deleted then, while the field still
// holds the selected words where they were, and is otherwise left beside the text with
// `ErrUnconfirmed`, so that the user looks. Where the field does not take the text that way it
// pastes: the user's clipboard is saved, the text copied, Ctrl+V posted, and the landing checked
// by watching the field's fingerprint. A paste that landed gives the clipboard back at once; one
// that cannot be checked (the field's text is unreadable, or its reads got no answer in time and
// never showed the paste) gives it back `restoreDelay` later on a thread of its own, so the
// application has read the pasted text first; one that did not land leaves the dictated text on
// the clipboard. A restore never writes over something copied after the paste.
//
// The user's clipboard is given back whole or not touched at all: when its owner cannot give
// every type in time, nothing is pasted. The text is then typed key by key through a keyboard of
// the program's own where the desktop offers one, else the insert fails with `ErrClipboardBusy`
// and the dictation ends "kept", the text in the history. A context's deadline bounds the
// retries of a slow accessibility bus and the wait for a slow clipboard owner together; without
// one, an insert gets `deliverBudget` and a front-application question `frontBudget`.
//
// Threads: every call is safe from any thread. Insertions are serialised, the late restore
// included: an `Insert` waits until the previous one has given the clipboard back, so an
// overlapping deliver-again can never save the dictated text as the user's clipboard. The
// late-restore thread is joined by `Close` (which restores at once) and by the destructor; the
// inserter holds the shims, so that thread never outlives them.
//
// Locks: `insertMu` serialises `Insert`, `Wait` and `Close` and guards the pending restore; the
// restore thread takes no lock of the inserter.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "internal/dictation/deliver.h"
#include "internal/dictation/native/shims.h"

namespace qv::dictation::native {

// The inserter's own failures; `Deliver` takes them as other errors and copies the text.
inline constinit const Sentinel ErrClipboardRefused{"native: the clipboard refused the text"};
inline constinit const Sentinel ErrPasteFailed{"native: the paste could not be synthesized"};

// How long after an unchecked paste the clipboard is given back.
inline constexpr Duration restoreDelay = std::chrono::milliseconds(400);
// How often a field that does not answer in time is read before a write (each read is bounded
// by the shims, the pause between is `pastePollInterval`), and after a write that was not
// answered, within the delivery's deadline.
inline constexpr int beforeReadTries = 3;
inline constexpr int readBackTries = 40;
// How long the front application may be asked for when the caller gives no deadline (a
// dictation beginning): a slow accessibility bus is asked again within it.
inline constexpr Duration frontBudget = std::chrono::seconds(2);

struct Options {
  std::shared_ptr<native::Shims> Shims;  // required
  // Clock of the late restore; the real clock when null.
  qv::Clock* Clock = nullptr;
  // The landing check's pause; a real sleep when empty.
  std::function<void(Duration)> Pause;
};

class NativeInserter final : public dictation::Inserter {
 public:
  explicit NativeInserter(Options opts);
  ~NativeInserter() override;
  NativeInserter(const NativeInserter&) = delete;
  NativeInserter& operator=(const NativeInserter&) = delete;

  // `Trusted` of the shims.
  bool Permitted(const Context& ctx) override;
  // `FrontApp` of the shims.
  std::string FrontApp(const Context& ctx) override;
  Insertion Insert(const Context& ctx, std::string_view text) override;
  // Fails with "native: the clipboard refused the text".
  Error Copy(const Context& ctx, std::string_view text) override;

  // Blocks until no late restore is pending.
  void Wait();
  // Gives a pending late restore's clipboard back now and joins its thread. Later inserts still
  // work; their late restores run at their time again.
  void Close();

 private:
  // Joins the pending late restore; `now` makes it give the clipboard back at once.
  void finishRestoreLocked(bool now);
  void startLateRestoreLocked(int64_t written);
  // When a call with `ctx` must be done: its deadline, else `fallback` from now.
  Deadline deadlineOf(const Context& ctx, Duration fallback);
  // The field's fingerprint, read up to `tries` times (with a pause between) while the
  // application does not answer in time, never past `until`.
  int64_t readField(Element el, Deadline until, int tries);
  // Types the text without the clipboard, which could not be saved whole.
  Insertion typeInstead(std::string_view text, Element el, int64_t before, Receipt receipt);

  Options opts_;
  qv::Clock& clock_;
  std::mutex insertMu_;
  std::shared_ptr<Event> restoreDue_;  // guarded by insertMu_: set when the restore should run
  std::jthread restoreThread_;         // guarded by insertMu_
};

std::unique_ptr<NativeInserter> New(Options opts);

}  // namespace qv::dictation::native
