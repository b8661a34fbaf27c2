#pragma once
// Delivery of a finished dictation into the front application.
//
// `Deliver` decides how the text reaches the user and carries the decision out through an
// `Inserter`: typed into the focused field (by accessibility, or pasted with the user's clipboard
// put back afterwards), or, when it cannot or must not be typed, left on the clipboard for the
// user to paste. It never fails: the `Outcome` says what happened. `PasteLanded` is the check
// that a synthetic paste showed up in the field, written against a sampler and a pause so that it
// needs nothing of the platform.
//
// Threads: `Deliver` runs on the thread that finishes a dictation or on a deliver-again job; it
// blocks in the inserter's calls (each bounded by the inserter) and holds no lock of its own.
// Everything here is safe to call from any thread; the inserter decides how concurrent calls are
// ordered.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace qv::dictation {

// The inserter refused because secure input is on (a password prompt or a screen locker holds
// the keyboard); nothing was typed.
inline constinit const Sentinel ErrSecureInput{"dictation: secure input field"};
// The program may not type into other applications.
inline constinit const Sentinel ErrUntrusted{
    "dictation: no permission to type into other applications"};
// A paste was synthesised but the field's text did not change.
inline constinit const Sentinel ErrNotLanded{"dictation: the field did not take the text"};
// The user's clipboard could not be saved whole (its owner did not answer for every type in
// time), so it was left alone, and the text could not be typed without it either.
inline constinit const Sentinel ErrClipboardBusy{
    "dictation: the clipboard could not be saved whole"};
// The text was sent to the field, which did not answer in time whether it took it, nor could be
// read back before the deadline: it may be there, so nothing is pasted over it.
inline constinit const Sentinel ErrUnconfirmed{
    "dictation: the field did not confirm the text in time"};

// What became of one dictation. The first eight and the last are decided by delivery; the three
// between by the lane's processing before any delivery. The texts are stored in the dictation
// history. "kept": the text reached neither the field nor the clipboard, which was left as the
// user had it; the dictation history holds it.
enum class Outcome {
  Inserted,
  Copied,
  Unpermitted,
  Lost,
  NotLanded,
  Blocked,
  TargetChanged,
  Empty,
  TranslationFailed,
  TranslationUnavailable,
  ProcessingCancelled,
  Kept,
};

// "inserted", "copied", "unpermitted", "lost", "not-landed", "blocked", "target-changed",
// "empty", "translation-failed", "translation-unavailable", "processing-cancelled", "kept".
std::string_view OutcomeText(Outcome o);
// The outcome with that exact text, if any.
std::optional<Outcome> ParseOutcome(std::string_view text);

// How the text reached the user; `None` when it did not. `Typed`: key by key through a keyboard
// of the program's own, where the clipboard could not be used.
enum class Method { None, Accessibility, Paste, Clipboard, Typed };

// "", "accessibility", "paste", "clipboard", "typed".
std::string_view MethodText(Method m);
std::optional<Method> ParseMethod(std::string_view text);

// What a paste left to show for itself. Only the paste path fills it.
struct Receipt {
  std::string Focus;   // role of the element focused at the paste ("AXTextArea"), or empty
  bool Value = false;  // the element's text could be read before the paste, so landing was checked

  bool operator==(const Receipt&) const = default;
};

// The answer of `Inserter::Insert`: the method tried and its receipt, and why it failed.
struct Insertion {
  dictation::Method Method = dictation::Method::None;
  dictation::Receipt Receipt;
  Error Err;  // null, ErrSecureInput, ErrUntrusted, ErrNotLanded (with method and receipt),
              // ErrClipboardBusy (with the receipt), ErrUnconfirmed (with the method), or a
              // failure of the attempt
};

// Typing into the front application. Each call takes a context, which an inserter may ignore;
// the desktop one takes the context's deadline as the time it may spend retrying a slow
// accessibility bus and waiting for a slow clipboard owner (its single calls are bounded).
class Inserter {
 public:
  virtual ~Inserter() = default;
  // Whether the program may type into other applications.
  virtual bool Permitted(const Context& ctx) = 0;
  // The identifier of the front application (a desktop-file id or an executable name); empty
  // when it cannot be told.
  virtual std::string FrontApp(const Context& ctx) = 0;
  // Types the text into the focused field.
  virtual Insertion Insert(const Context& ctx, std::string_view text) = 0;
  // Replaces the clipboard's contents with the text as plain text.
  virtual Error Copy(const Context& ctx, std::string_view text) = 0;
};

// The result of `Deliver`.
struct Delivery {
  dictation::Outcome Outcome = dictation::Outcome::Empty;
  dictation::Method Method = dictation::Method::None;
  dictation::Receipt Receipt;

  bool operator==(const Delivery&) const = default;
};

// Delivers `text` into the front application when it is still `startedApp` (the application the
// dictation began in, or the one stored with a history record; an empty one never matches).
// In order: a blank text is "empty"; without permission the text is copied as "unpermitted"
// before the front application is asked; an unknown front application gives "copied" and
// another one "target-changed" (nothing is typed into an application the user switched to);
// otherwise the text is inserted, and a refusal or failure of the insert leaves it on the
// clipboard as "not-landed", "blocked", "unpermitted" or "copied". A copy that fails makes any
// of those "lost". An insert that could neither save the user's clipboard whole nor type the
// text without it ends "kept": the clipboard stays as the user had it, and the text is only in
// the dictation history. A text the field may have taken without saying so is never typed
// again: it is left on the clipboard as "copied", for the user to paste only if it is missing.
Delivery Deliver(const Context& ctx, Inserter& inserter, std::string_view text,
                 std::string_view startedApp);

// The time one delivery may take in all, the lane's deadline for it: a slow accessibility bus
// is asked again and a slow clipboard owner waited for within it.
inline constexpr Duration deliverBudget = std::chrono::seconds(10);

// The landing check's rounds and their pause: at most 500 ms in all.
inline constexpr int pastePollTries = 10;
inline constexpr Duration pastePollInterval = std::chrono::milliseconds(50);

// A sample of the field that got no answer in time (a busy machine): it says nothing of the
// field, unlike one of -1, a field that can no longer be read.
inline constexpr int64_t sampleNoAnswer = -2;

// What the landing check found. `Unchecked`: the field did not answer every time and never
// showed the paste, which may still be on its way.
enum class Landing { Landed, NotLanded, Unchecked };

// Whether a paste showed up: up to `pastePollTries` rounds of `pause(pastePollInterval)` and then
// `sample()`. A sample of -1 (the field can no longer be read) or different from `before` means
// it landed; `sampleNoAnswer` decides nothing.
Landing PasteLanded(int64_t before, const std::function<int64_t()>& sample,
                    const std::function<void(Duration)>& pause);

}  // namespace qv::dictation
