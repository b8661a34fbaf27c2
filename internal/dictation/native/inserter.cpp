#include "internal/dictation/native/inserter.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace qv::dictation::native {

namespace {

// Gives an element back on every way out of `Insert`.
class ElementHold {
 public:
  ElementHold(Shims& shims, Element e) : shims_(shims), e_(e) {}
  ~ElementHold() {
    if (e_ != noElement) shims_.ReleaseElement(e_);
  }
  ElementHold(const ElementHold&) = delete;
  ElementHold& operator=(const ElementHold&) = delete;

 private:
  Shims& shims_;
  Element e_;
};

}  // namespace

NativeInserter::NativeInserter(Options opts)
    : opts_(std::move(opts)), clock_(opts_.Clock ? *opts_.Clock : RealClock()) {
  if (!opts_.Pause) opts_.Pause = [](Duration d) { std::this_thread::sleep_for(d); };
}

NativeInserter::~NativeInserter() { Close(); }

bool NativeInserter::Permitted(const Context&) { return opts_.Shims->Trusted(); }

std::string NativeInserter::FrontApp(const Context& ctx) {
  return opts_.Shims->FrontApp(deadlineOf(ctx, frontBudget));
}

Deadline NativeInserter::deadlineOf(const Context& ctx, Duration fallback) {
  Duration left = fallback;
  if (std::optional<Time> d = ctx.Deadline()) left = std::max(Duration::zero(), *d - clock_.Now());
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(left);
}

Error NativeInserter::Copy(const Context&, std::string_view text) {
  if (!opts_.Shims->Copy(text)) return ErrClipboardRefused;
  return nullptr;
}

Insertion NativeInserter::Insert(const Context& ctx, std::string_view text) {
  std::lock_guard<std::mutex> lock(insertMu_);
  // The previous paste must have its clipboard back before this one saves the clipboard.
  finishRestoreLocked(false);
  Shims& shims = *opts_.Shims;
  const Deadline until = deadlineOf(ctx, deliverBudget);

  // The field as it was before anything is written: what a write that was not answered and a
  // paste are both checked against.
  Element el = shims.FocusedElement(until);
  ElementHold hold(shims, el);
  const int64_t before = el != noElement ? readField(el, until, beforeReadTries) : -1;

  // The text goes into the element just found and read; only without one is the focused element
  // looked for again.
  std::optional<SelectionLeft> left;
  const InsertCode code = el != noElement ? shims.InsertInto(el, text, &left)
                                          : shims.InsertSelected(text, until, &left);
  switch (code) {
    case InsertCode::Inserted:
      return {Method::Accessibility, {}, nullptr};
    case InsertCode::Secure:
      return {Method::None, {}, ErrSecureInput};
    case InsertCode::Untrusted:
      return {Method::None, {}, ErrUntrusted};
    case InsertCode::Unanswered: {
      // The write may have been carried out: only a field read back unchanged lets the paste
      // run, as the application answers the read only after the write.
      const int64_t now = before >= 0 ? readField(el, until, readBackTries) : -1;
      if (now >= 0 && now != before) {
        // The text went in beside the selection it was to replace, which is deleted now, as
        // long as the field still holds those words where they were; one that changed
        // otherwise keeps both, and the user is told to look.
        if (left && !shims.DeleteSelectionLeft(el, *left, text)) {
          return {Method::Accessibility,
                  {},
                  Wrap(ErrUnconfirmed, "native: the selected words were left beside the text")};
        }
        return {Method::Accessibility, {}, nullptr};
      }
      if (now < 0) return {Method::Accessibility, {}, ErrUnconfirmed};
      break;
    }
    case InsertCode::NotInserted:
    case InsertCode::Failed:
      break;
  }

  // Only a paste or typed keys carry a receipt, so the field's role is asked for only now.
  Receipt receipt;
  if (el != noElement) receipt.Focus = shims.ElementRole(el);
  receipt.Value = before >= 0;
  if (shims.ClipboardSave(until) == SaveCode::Incomplete) {
    return typeInstead(text, el, before, std::move(receipt));
  }
  if (!shims.Copy(text)) return {Method::None, std::move(receipt), ErrClipboardRefused};
  if (!shims.Paste()) return {Method::None, std::move(receipt), ErrPasteFailed};
  int64_t written = shims.PasteboardChange();

  if (before < 0) {
    // Nothing to watch: give the application time to read the pasted text first.
    startLateRestoreLocked(written);
    return {Method::Paste, std::move(receipt), nullptr};
  }
  switch (PasteLanded(
      before, [&] { return shims.ElementFingerprint(el); }, opts_.Pause)) {
    case Landing::NotLanded:
      // The dictated text stays on the clipboard for the user to paste by hand.
      return {Method::Paste, std::move(receipt), ErrNotLanded};
    case Landing::Unchecked:
      // A field too busy to answer may not have read the clipboard yet either.
      startLateRestoreLocked(written);
      return {Method::Paste, std::move(receipt), nullptr};
    case Landing::Landed:
      break;
  }
  shims.RestorePasteboard(written);
  return {Method::Paste, std::move(receipt), nullptr};
}

int64_t NativeInserter::readField(Element el, Deadline until, int tries) {
  int64_t v = fingerprintNoAnswer;
  for (int i = 0; i < tries; ++i) {
    if (i > 0) {
      if (std::chrono::steady_clock::now() + pastePollInterval >= until) break;
      opts_.Pause(pastePollInterval);
    }
    v = opts_.Shims->ElementFingerprint(el);
    if (v != fingerprintNoAnswer) break;
  }
  return v;
}

Insertion NativeInserter::typeInstead(std::string_view text, Element el, int64_t before,
                                      Receipt receipt) {
  Shims& shims = *opts_.Shims;
  if (!shims.TypeText(text)) return {Method::None, std::move(receipt), ErrClipboardBusy};
  if (before >= 0 && PasteLanded(
                         before, [&] { return shims.ElementFingerprint(el); }, opts_.Pause) ==
                         Landing::NotLanded) {
    return {Method::None, std::move(receipt), ErrClipboardBusy};
  }
  return {Method::Typed, std::move(receipt), nullptr};
}

void NativeInserter::Wait() {
  std::lock_guard<std::mutex> lock(insertMu_);
  finishRestoreLocked(false);
}

void NativeInserter::Close() {
  std::lock_guard<std::mutex> lock(insertMu_);
  finishRestoreLocked(true);
}

void NativeInserter::finishRestoreLocked(bool now) {
  if (!restoreThread_.joinable()) return;
  if (now) restoreDue_->Set();
  restoreThread_.join();
  restoreDue_.reset();
}

void NativeInserter::startLateRestoreLocked(int64_t written) {
  auto due = std::make_shared<Event>();
  std::shared_ptr<Timer> timer = clock_.AfterFunc(restoreDelay, [due] { due->Set(); });
  restoreDue_ = due;
  restoreThread_ = std::jthread([shims = opts_.Shims, due, timer, written] {
    due->Wait();
    shims->RestorePasteboard(written);
  });
}

std::unique_ptr<NativeInserter> New(Options opts) {
  return std::make_unique<NativeInserter>(std::move(opts));
}

}  // namespace qv::dictation::native
