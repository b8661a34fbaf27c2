/*
 * Tests `NativeInserter` over scripted shims: each `Shims` call is logged, and the call sequence,
 * pause count, field reads and final clipboard restore are compared with what each path should
 * produce. `FakeShims` answers from fixed fields and a list of field fingerprints. `FieldShims`
 * layers an in-memory `FakeField` on top, so that inserts, selection deletions and pastes really
 * change text. The tests drive `Insert` directly or through `Deliver`, then move a fake clock past
 * `restoreDelay` and call `Wait`, so that any late restore shows up in the log before the checks
 * end.
 */
#include "internal/dictation/native/inserter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "internal/base/sync.h"
#include "internal/base/utf8.h"
#include "internal/dictation/native/text_insert_testing.h"
#include "internal/testing/fake_clock.h"

namespace qv::dictation::native {
namespace {

using namespace std::chrono_literals;

// Every call lands in one shared log, which outlives the shims so that a test can see what
// happened after they were destroyed.
struct Log {
  // Taken by `Add` and `Take`, which may run on the late-restore thread as well as the test
  // thread.
  std::mutex mu;
  std::vector<std::string> calls;  // guarded by mu
  void Add(std::string call) {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back(std::move(call));
  }
  // Returns every call logged since the last `Take` and leaves the log empty, so each check sees
  // only the calls made after the previous one.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mu);
    return std::exchange(calls, {});
  }
};

// Shims that answer from a script.
class FakeShims : public Shims {
 public:
  explicit FakeShims(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  // Logging its own destruction lets a test check that a restore was logged before the shims went
  // away.
  ~FakeShims() override { log_->Add("destroyed"); }

  InsertCode code = InsertCode::NotInserted;
  Element element = 7;
  std::string role = "AXTextField";
  // `ElementFingerprint` indexes this list by the number of reads so far, clamped to the last
  // entry. `{839, 839, 901}` therefore reads 839, 839, then 901 on every later read.
  std::vector<int64_t> fingerprints = {839};  // the first read, then each sample; last repeats
  bool copyOK = true;
  bool pasteOK = true;
  SaveCode saved = SaveCode::Saved;
  bool typeOK = false;
  // Each successful `Copy` increments this count. Starting from 41, one insert's copy makes it 42,
  // which is why a restore after one paste is logged as "restore:42".
  std::atomic<int64_t> change{41};
  // Set by `RestorePasteboard`, so a test can wait on another thread for the late restore to
  // happen.
  Event restored;
  // The deadline of the last call that took one.
  std::atomic<Deadline> until{};

  bool Trusted() override { return true; }
  TrustRequest RequestTrusted() override { return {true, TrustGap::None}; }
  // Records the deadline it was given, for the deadline test to compare against the expected
  // budget.
  std::string FrontApp(Deadline u) override {
    until = u;
    return "org.example.Editor";
  }
  Element FocusedElement(Deadline u) override {
    until = u;
    log_->Add("focused");
    return element;
  }
  std::string ElementRole(Element e) override {
    log_->Add("role:" + std::to_string(e));
    return role;
  }
  int64_t ElementFingerprint(Element) override {
    // Reads past the end of the script keep returning the last value. This is what models a field
    // that never changes, or never answers again.
    int64_t v = fingerprints[std::min(reads_, fingerprints.size() - 1)];
    ++reads_;
    return v;
  }
  void ReleaseElement(Element e) override { log_->Add("release:" + std::to_string(e)); }
  // Used when there is no focused element. It is logged as "insert:" without an element, unlike
  // `InsertInto`'s "insert@7:".
  InsertCode InsertSelected(std::string_view text, Deadline u,
                            std::optional<SelectionLeft>* left) override {
    until = u;
    log_->Add("insert:" + std::string(text));
    if (left) left->reset();
    return code;
  }
  InsertCode InsertInto(Element e, std::string_view text,
                        std::optional<SelectionLeft>* left) override {
    log_->Add("insert@" + std::to_string(e) + ":" + std::string(text));
    if (left) left->reset();
    return code;
  }
  // Always returns false, so any path that deletes a left-over selection is exercised only by
  // `FieldShims`.
  bool DeleteSelectionLeft(Element e, const SelectionLeft& s, std::string_view) override {
    log_->Add("delete-left:" + std::to_string(e) + ":" + std::to_string(s.Start) + "-" +
              std::to_string(s.End));
    return false;
  }
  // `saved` picks the outcome: `Saved`, `Empty`, or `Incomplete`, which sends the inserter to
  // `TypeText`.
  SaveCode ClipboardSave(Deadline u) override {
    until = u;
    log_->Add("save");
    return saved;
  }
  bool TypeText(std::string_view text) override {
    log_->Add("type:" + std::string(text));
    return typeOK;
  }
  bool Copy(std::string_view text) override {
    log_->Add("copy:" + std::string(text));
    // The change count advances only when the copy is accepted, so a refused copy leaves nothing
    // for a restore to match.
    if (copyOK) ++change;
    return copyOK;
  }
  bool Paste() override {
    log_->Add("paste");
    return pasteOK;
  }
  int64_t PasteboardChange() override { return change.load(); }
  // Logs the change count it was handed, which identifies which copy the restore answers to.
  void RestorePasteboard(int64_t c) override {
    log_->Add("restore:" + std::to_string(c));
    restored.Set();
  }
  Frame FocusedFrame() override { return {}; }
  void MakeNonKeyWindow(uintptr_t) override {}

  // The count of fingerprint reads, checked against the pauses.
  size_t Reads() const { return reads_; }

 protected:
  std::shared_ptr<Log> log_;

 private:
  size_t reads_ = 0;
};

// Members are destroyed in reverse order, so `inserter`, declared last, goes first. Its restore
// thread is therefore joined before the clock and the pause counter it uses are destroyed.
struct Fixture {
  std::shared_ptr<Log> log = std::make_shared<Log>();
  std::shared_ptr<FakeShims> shims = std::make_shared<FakeShims>(log);
  testing::FakeClock clock;
  std::atomic<int> pauses{0};
  // `Pause` is replaced so the landing and read-back loops take no real time and their pauses can
  // be counted.
  std::unique_ptr<NativeInserter> inserter = New({
      .Shims = shims,
      .Clock = &clock,
      .Pause =
          [this](Duration d) {
            // Every pause the inserter asks for is expected to be 50ms.
            EXPECT_EQ(d, 50ms);
            ++pauses;
          },
  });
};

TEST(NativeInserterTest, Paths) {
  // One scripted run of `Insert(Background(), "hi")`. Defaults are focused element 7, a field
  // reading 839 forever, an accepted copy and paste, a saved clipboard and no keyboard.
  struct Case {
    const char* name;
    InsertCode code;
    Element element = 7;
    std::vector<int64_t> fingerprints = {839};
    bool copyOK = true;
    bool pasteOK = true;
    SaveCode saved = SaveCode::Saved;
    bool typeOK = false;
    Method method;
    Receipt receipt;
    const Sentinel* err;
    std::vector<std::string> calls;
    int pauses = 0;
    // When left at -1 and `pauses` is above zero, the expected reads are one read before the write
    // plus one after each pause. For example, `{839, 839, 839, 901}` with 3 pauses lands on the
    // fourth read.
    int reads = -1;     // the field's reads when not one more than the pauses
    // A paste whose receipt's `Value` is false is also expected to restore late (see the check
    // after the loop).
    bool late = false;  // the clipboard comes back late though the field was read before
  };
  // In the cases that never land ("not landed", "typing never showed", "checks get no answer"),
  // the landing is polled across 10 pauses. In the "answered late and never again" case, the field
  // is read once before the write and `readBackTries` times after it, with one fewer pause between
  // those reads.
  const std::vector<Case> cases = {
      {.name = "accessibility took it",
       .code = InsertCode::Inserted,
       .method = Method::Accessibility,
       .receipt = {},
       .err = nullptr,
       .calls = {"focused", "insert@7:hi", "release:7"}},
      {.name = "secure input",
       .code = InsertCode::Secure,
       .method = Method::None,
       .receipt = {},
       .err = &ErrSecureInput,
       .calls = {"focused", "insert@7:hi", "release:7"}},
      {.name = "no permission",
       .code = InsertCode::Untrusted,
       .method = Method::None,
       .receipt = {},
       .err = &ErrUntrusted,
       .calls = {"focused", "insert@7:hi", "release:7"}},
      {.name = "pasted and landed on the third poll: clipboard back at once",
       .code = InsertCode::NotInserted,
       .fingerprints = {839, 839, 839, 901},
       .method = Method::Paste,
       .receipt = {"AXTextField", true},
       .err = nullptr,
       .calls = {"focused", "insert@7:hi", "role:7", "save", "copy:hi", "paste", "restore:42",
                 "release:7"},
       .pauses = 3},
      {.name = "accessibility failed, the paste landed",
       .code = InsertCode::Failed,
       .fingerprints = {0, 5},
       .method = Method::Paste,
       .receipt = {"AXTextField", true},
       .err = nullptr,
       .calls = {"focused", "insert@7:hi", "role:7", "save", "copy:hi", "paste", "restore:42",
                 "release:7"},
       .pauses = 1},
      {.name = "not landed: the dictated text stays on the clipboard",
       .code = InsertCode::NotInserted,
       .fingerprints = {839},
       .method = Method::Paste,
       .receipt = {"AXTextField", true},
       .err = &ErrNotLanded,
       .calls = {"focused", "insert@7:hi", "role:7", "save", "copy:hi", "paste", "release:7"},
       .pauses = 10},
      {.name = "the clipboard refuses the text",
       .code = InsertCode::NotInserted,
       .copyOK = false,
       .method = Method::None,
       .receipt = {"AXTextField", true},
       .err = &ErrClipboardRefused,
       .calls = {"focused", "insert@7:hi", "role:7", "save", "copy:hi", "release:7"}},
      {.name = "the paste cannot be synthesised",
       .code = InsertCode::NotInserted,
       .pasteOK = false,
       .method = Method::None,
       .receipt = {"AXTextField", true},
       .err = &ErrPasteFailed,
       .calls = {"focused", "insert@7:hi", "role:7", "save", "copy:hi", "paste", "release:7"}},
      {.name = "an empty clipboard is pasted over and nothing is lost",
       .code = InsertCode::NotInserted,
       .fingerprints = {839, 901},
       .saved = SaveCode::Empty,
       .method = Method::Paste,
       .receipt = {"AXTextField", true},
       .err = nullptr,
       .calls = {"focused", "insert@7:hi", "role:7", "save", "copy:hi", "paste", "restore:42",
                 "release:7"},
       .pauses = 1},
      {.name = "clipboard not saved whole: typed instead, the clipboard untouched",
       .code = InsertCode::NotInserted,
       .fingerprints = {839, 839, 901},
       .saved = SaveCode::Incomplete,
       .typeOK = true,
       .method = Method::Typed,
       .receipt = {"AXTextField", true},
       .err = nullptr,
       .calls = {"focused", "insert@7:hi", "role:7", "save", "type:hi", "release:7"},
       .pauses = 2},
      {.name = "clipboard not saved whole, typed into an unreadable field",
       .code = InsertCode::NotInserted,
       .element = noElement,
       .saved = SaveCode::Incomplete,
       .typeOK = true,
       .method = Method::Typed,
       .receipt = {"", false},
       .err = nullptr,
       .calls = {"focused", "insert:hi", "save", "type:hi"}},
      {.name = "clipboard not saved whole and no keyboard of our own: kept",
       .code = InsertCode::NotInserted,
       .saved = SaveCode::Incomplete,
       .method = Method::None,
       .receipt = {"AXTextField", true},
       .err = &ErrClipboardBusy,
       .calls = {"focused", "insert@7:hi", "role:7", "save", "type:hi", "release:7"}},
      {.name = "clipboard not saved whole and the typing never showed: kept",
       .code = InsertCode::NotInserted,
       .saved = SaveCode::Incomplete,
       .typeOK = true,
       .method = Method::None,
       .receipt = {"AXTextField", true},
       .err = &ErrClipboardBusy,
       .calls = {"focused", "insert@7:hi", "role:7", "save", "type:hi", "release:7"},
       .pauses = 10},
      {.name = "a field slow to answer before the write is read again",
       .code = InsertCode::NotInserted,
       .fingerprints = {fingerprintNoAnswer, 839, 839, 901},
       .method = Method::Paste,
       .receipt = {"AXTextField", true},
       .err = nullptr,
       .calls = {"focused", "insert@7:hi", "role:7", "save", "copy:hi", "paste", "restore:42",
                 "release:7"},
       .pauses = 3},
      // The application carried the write out but answered after the bus gave up on it.
      {.name = "a write answered late that went in: read back, never pasted",
       .code = InsertCode::Unanswered,
       .fingerprints = {839, fingerprintNoAnswer, fingerprintNoAnswer, 901},
       .method = Method::Accessibility,
       .receipt = {},
       .err = nullptr,
       .calls = {"focused", "insert@7:hi", "release:7"},
       .pauses = 2,
       .reads = 4},
      {.name = "a write answered late that did not go in: read back unchanged, then pasted",
       .code = InsertCode::Unanswered,
       .fingerprints = {839, 839, 839, 901},
       .method = Method::Paste,
       .receipt = {"AXTextField", true},
       .err = nullptr,
       .calls = {"focused", "insert@7:hi", "role:7", "save", "copy:hi", "paste", "restore:42",
                 "release:7"},
       .pauses = 2,
       .reads = 4},
      {.name = "a write answered late and the field never again: unconfirmed, not pasted",
       .code = InsertCode::Unanswered,
       .fingerprints = {839, fingerprintNoAnswer},
       .method = Method::Accessibility,
       .receipt = {},
       .err = &ErrUnconfirmed,
       .calls = {"focused", "insert@7:hi", "release:7"},
       .pauses = readBackTries - 1,
       .reads = 1 + readBackTries},
      {.name = "a write answered late into a field unreadable before: unconfirmed, not pasted",
       .code = InsertCode::Unanswered,
       .fingerprints = {-1},
       .method = Method::Accessibility,
       .receipt = {},
       .err = &ErrUnconfirmed,
       .calls = {"focused", "insert@7:hi", "release:7"}},
      {.name = "a write answered late, the field unreadable after it: unconfirmed, not pasted",
       .code = InsertCode::Unanswered,
       .fingerprints = {839, -1},
       .method = Method::Accessibility,
       .receipt = {},
       .err = &ErrUnconfirmed,
       .calls = {"focused", "insert@7:hi", "release:7"},
       .reads = 2},
      {.name = "a paste whose checks get no answer in time: unchecked, restore later",
       .code = InsertCode::NotInserted,
       .fingerprints = {839, 839, fingerprintNoAnswer},
       .method = Method::Paste,
       .receipt = {"AXTextField", true},
       .err = nullptr,
       .calls = {"focused", "insert@7:hi", "role:7", "save", "copy:hi", "paste", "release:7"},
       .pauses = 10,
       .late = true},
      {.name = "no element: unchecked paste, restore later",
       .code = InsertCode::NotInserted,
       .element = noElement,
       .method = Method::Paste,
       .receipt = {"", false},
       .err = nullptr,
       .calls = {"focused", "insert:hi", "save", "copy:hi", "paste"}},
      {.name = "unreadable element: unchecked paste, restore later",
       .code = InsertCode::NotInserted,
       .fingerprints = {-1},
       .method = Method::Paste,
       .receipt = {"AXTextField", false},
       .err = nullptr,
       .calls = {"focused", "insert@7:hi", "role:7", "save", "copy:hi", "paste", "release:7"}},
  };
  // Each case gets a fresh `Fixture`, so change counts, reads and pauses start from zero. That is
  // why every restore expected here is "restore:42".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.shims->code = c.code;
    f.shims->element = c.element;
    f.shims->fingerprints = c.fingerprints;
    f.shims->copyOK = c.copyOK;
    f.shims->pasteOK = c.pasteOK;
    f.shims->saved = c.saved;
    f.shims->typeOK = c.typeOK;
    // The pass-through `Background()` context carries no deadline, so the insert runs under
    // `deliverBudget`.
    Insertion got = f.inserter->Insert(Background(), "hi");
    EXPECT_EQ(MethodText(got.Method), MethodText(c.method));
    EXPECT_EQ(got.Receipt, c.receipt);
    if (c.err) {
      EXPECT_TRUE(Is(got.Err, *c.err)) << got.Err.Text();
    } else {
      EXPECT_FALSE(got.Err) << got.Err.Text();
    }
    EXPECT_EQ(f.log->Take(), c.calls);
    EXPECT_EQ(f.pauses.load(), c.pauses);
    // The read-back cases set `reads` explicitly because a write answered late adds reads that are
    // not tied one-to-one to pauses.
    if (c.reads >= 0) {
      EXPECT_EQ(f.shims->Reads(), static_cast<size_t>(c.reads));
    } else if (c.pauses > 0) {
      EXPECT_EQ(f.shims->Reads(), static_cast<size_t>(c.pauses) + 1);
    }
    // Any late restore waits for its delay, then gives back what this paste's copy left.
    f.clock.Advance(restoreDelay);
    f.inserter->Wait();
    // A late restore is expected when the case says so, or when a paste could not be checked
    // because its receipt's `Value` is false, as with no element or an unreadable one.
    bool late = c.late || (c.method == Method::Paste && !c.receipt.Value);
    EXPECT_EQ(f.log->Take(),
              late ? std::vector<std::string>{"restore:42"} : std::vector<std::string>{});
  }
}

// Shims whose focused element is a field held in memory: the insert and the deletion of a
// selection it left run the real judgement of text_insert.h over it, and a paste puts the copied
// text over the field's selection, as Ctrl+V does. The inserter's own reads of the field (its
// fingerprint) answer from a script.
class FieldShims : public FakeShims {
 public:
  using FakeShims::FakeShims;

  FakeField field;
  // Indexed by the order of `ElementFingerprint` calls. A true entry returns `fingerprintNoAnswer`
  // for that read; reads past the end always answer.
  std::vector<bool> lateFingerprints;  // by the inserter's read of the field: no answer in time
  // What the user does to the field once the write has been sent, before it is read back.
  std::function<void(std::string&)> meanwhile;

  InsertCode InsertInto(Element e, std::string_view text,
                        std::optional<SelectionLeft>* left) override {
    log_->Add("insert@" + std::to_string(e) + ":" + std::string(text));
    // Runs the same `InsertText` judgement over the in-memory field. That includes how the field
    // answers, whether it takes the text, and what selection it reports as left.
    const InsertCode c = InsertText(field, std::string(text), left);
    // Runs after the write has been applied, so the user's edit lands between the write and the
    // inserter's read-back.
    if (meanwhile) meanwhile(field.text);
    return c;
  }
  // The fingerprint is computed from the field's current text, so any write, deletion or paste
  // changes it.
  int64_t ElementFingerprint(Element) override {
    const size_t i = fingerprintReads_++;
    if (i < lateFingerprints.size() && lateFingerprints[i]) return fingerprintNoAnswer;
    return Fingerprint(field.text);
  }
  bool DeleteSelectionLeft(Element, const SelectionLeft& s, std::string_view text) override {
    log_->Add("delete-left");
    return native::DeleteSelectionLeft(field, s, text);
  }
  // Remembers the copied text so that `Paste` can put it into the field, as a real clipboard
  // would.
  bool Copy(std::string_view text) override {
    clip_ = text;
    return FakeShims::Copy(text);
  }
  bool Paste() override {
    // With no selection, the paste goes in at the caret as an empty range.
    const TextRange at = field.selection.value_or(TextRange{field.caret, field.caret});
    // `bytesTo` converts the field's positions, which count UTF-16 units or characters depending
    // on `utf16`, into byte offsets in the UTF-8 text before the replace.
    const size_t from = field.bytesTo(at.Start);
    const size_t to = field.bytesTo(at.End);
    field.text.replace(from, to - from, clip_);
    field.selection.reset();
    return FakeShims::Paste();
  }

 private:
  size_t fingerprintReads_ = 0;
  std::string clip_;
};

// A dictation over a selection replaces it, also when the field answers the write, or the read
// after it, too late to tell whether the text went in: once the field is read back with the text
// in it, the selection goes, as long as its words are still where they were. A field changed
// otherwise meanwhile, or whose selected words were never read, keeps both, and the outcome tells
// the user to look; a write that did not go in keeps the selection for the paste to go over.
TEST(NativeInserterTest, ASelectionIsReplacedAlsoAfterAWriteAnsweredLate) {
  // One dictation of "seven" through `Deliver`, over a field that starts with "two" selected in
  // "one two three".
  struct Case {
    const char* name;
    // The field as the user left it: its text, its selection ("two") and its units.
    std::string text = "one two three";
    // {4, 7} covers "two", counted in whichever units the field uses.
    TextRange selection = {4, 7};
    bool utf16 = false;  // counts UTF-16 units, as a Qt field does
    WriteAnswer answer = WriteAnswer::Done;
    bool takes = true;
    // These concern the field's own text reads inside `InsertText`, unlike `lateFingerprints`,
    // which cover the inserter's fingerprint reads.
    std::vector<bool> lateReads = {};  // the insert's own reads of the field's text
    bool lateSelection = false;        // the field does not say in time what is selected
    std::function<void(std::string&)> meanwhile = nullptr;
    std::string outcome;
    std::string method;
    std::string field;
    std::vector<std::string> calls;
    // Counts how many times the whole text was read, as tallied by `FakeField`.
    int reads;  // of the field's whole text
  };
  // In the "copied" cases the left selection could not be deleted. The text stays beside "two",
  // and `Deliver` then copies "seven", which is logged after the release.
  const std::vector<Case> cases = {
      {.name = "answered in time: replaced at once, read on both sides of the write only",
       .outcome = "inserted",
       .method = "accessibility",
       .field = "one seven three",
       .calls = {"focused", "insert@7:seven", "release:7"},
       .reads = 2},
      {.name = "the write answered late: the words still there go once the text is seen",
       .answer = WriteAnswer::Unanswered,
       .outcome = "inserted",
       .method = "accessibility",
       .field = "one seven three",
       .calls = {"focused", "insert@7:seven", "delete-left", "release:7"},
       .reads = 2},
      {.name = "the read after the write answered late: the same",
       .lateReads = {false, true},
       .outcome = "inserted",
       .method = "accessibility",
       .field = "one seven three",
       .calls = {"focused", "insert@7:seven", "delete-left", "release:7"},
       .reads = 3},
      {.name = "the user typed before the selection meanwhile: both kept, look again",
       .answer = WriteAnswer::Unanswered,
       .meanwhile = [](std::string& t) { t.insert(0, "x"); },
       .outcome = "copied",
       .method = "clipboard",
       .field = "xone twoseven three",
       .calls = {"focused", "insert@7:seven", "delete-left", "release:7", "copy:seven"},
       .reads = 2},
      {.name = "the selected words never read: both kept, look again",
       .lateReads = {true},
       .outcome = "copied",
       .method = "clipboard",
       .field = "one twoseven three",
       .calls = {"focused", "insert@7:seven", "delete-left", "release:7", "copy:seven"},
       .reads = 2},
      {.name = "the write answered late and dropped: the selection kept and pasted over",
       .answer = WriteAnswer::Unanswered,
       .takes = false,
       .outcome = "inserted",
       .method = "paste",
       .field = "one seven three",
       .calls = {"focused", "insert@7:seven", "role:7", "save", "copy:seven", "paste", "restore:42",
                 "release:7"},
       .reads = 1},
      {.name = "what is selected not told in time: nothing written, the paste goes over it",
       .lateSelection = true,
       .outcome = "inserted",
       .method = "paste",
       .field = "one seven three",
       .calls = {"focused", "insert@7:seven", "role:7", "save", "copy:seven", "paste", "restore:42",
                 "release:7"},
       .reads = 1},
      // A Qt field counts UTF-16 units, in which an emoji is two; a GTK field counts characters.
      {.name = "an emoji before the words, a field of UTF-16 units, the write answered late",
       .text = "\U0001F600 one two three",
       .selection = {7, 10},
       .utf16 = true,
       .answer = WriteAnswer::Unanswered,
       .outcome = "inserted",
       .method = "accessibility",
       .field = "\U0001F600 one seven three",
       .calls = {"focused", "insert@7:seven", "delete-left", "release:7"},
       .reads = 2},
      {.name = "an emoji in the words, a field of UTF-16 units, the read after the write late",
       .text = "one t\U0001F600o three",
       .selection = {4, 8},
       .utf16 = true,
       .lateReads = {false, true},
       .outcome = "inserted",
       .method = "accessibility",
       .field = "one seven three",
       .calls = {"focused", "insert@7:seven", "delete-left", "release:7"},
       .reads = 3},
      {.name = "an emoji before the words, a field of characters, the write answered late",
       .text = "\U0001F600 one two three",
       .selection = {6, 9},
       .answer = WriteAnswer::Unanswered,
       .outcome = "inserted",
       .method = "accessibility",
       .field = "\U0001F600 one seven three",
       .calls = {"focused", "insert@7:seven", "delete-left", "release:7"},
       .reads = 2},
      {.name = "an emoji typed before the words meanwhile, a field of UTF-16 units: both kept",
       .text = "\U0001F600 one two three",
       .selection = {7, 10},
       .utf16 = true,
       .answer = WriteAnswer::Unanswered,
       .meanwhile = [](std::string& t) { t.insert(0, "\U0001F600"); },
       .outcome = "copied",
       .method = "clipboard",
       .field = "\U0001F600\U0001F600 one twoseven three",
       .calls = {"focused", "insert@7:seven", "delete-left", "release:7", "copy:seven"},
       .reads = 2},
  };
  // Each case builds its own shims and inserter so that the field's state and read counts do not
  // carry over.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<Log>();
    auto shims = std::make_shared<FieldShims>(log);
    shims->field.text = c.text;
    shims->field.selection = c.selection;
    shims->field.utf16 = c.utf16;
    shims->field.answer = c.answer;
    shims->field.takes = c.takes;
    shims->field.lateReads = c.lateReads;
    shims->field.lateSelection = c.lateSelection;
    shims->meanwhile = c.meanwhile;
    testing::FakeClock clock;
    std::unique_ptr<NativeInserter> inserter =
        New({.Shims = shims, .Clock = &clock, .Pause = [](Duration) {}});
    // Runs the whole delivery rather than `Insert` alone, so that an `ErrUnconfirmed` result
    // becomes a "copied" outcome with the text on the clipboard.
    Delivery d = Deliver(Background(), *inserter, "seven", "org.example.Editor");
    EXPECT_EQ(OutcomeText(d.Outcome), c.outcome);
    EXPECT_EQ(MethodText(d.Method), c.method);
    EXPECT_EQ(shims->field.text, c.field);
    EXPECT_EQ(log->Take(), c.calls);
    EXPECT_EQ(shims->field.reads, c.reads);
  }
}

// With no element, the paste cannot be checked, so the clipboard must come back exactly
// `restoreDelay` after the insert on the fake clock.
TEST(NativeInserterTest, LateRestoreWaitsForItsDelay) {
  Fixture f;
  f.shims->element = noElement;
  ASSERT_FALSE(f.inserter->Insert(Background(), "hi").Err);
  f.log->Take();
  f.clock.Advance(restoreDelay - 1ms);
  // 1ms short of the delay, the restore must still be pending; 50ms of real time is given for a
  // wrong restore to show.
  EXPECT_FALSE(f.shims->restored.WaitFor(50ms)) << "restored before the delay";
  f.clock.Advance(1ms);
  EXPECT_TRUE(f.shims->restored.WaitFor(5s));
  f.inserter->Wait();
  EXPECT_EQ(f.log->Take(), std::vector<std::string>{"restore:42"});
}

// A deliver-again that overlaps a late restore must not save the first dictation's text as the
// user's clipboard: it waits until that clipboard is back.
TEST(NativeInserterTest, InsertionsWaitForThePreviousRestore) {
  Fixture f;
  f.shims->element = noElement;
  ASSERT_FALSE(f.inserter->Insert(Background(), "first").Err);
  f.log->Take();
  // Waits until the late restore's timer is registered on the fake clock, so the second insert
  // surely overlaps a pending restore.
  ASSERT_TRUE(f.clock.WaitForTimers(1));

  Event secondDone;
  std::jthread second([&] {
    f.inserter->Insert(Background(), "second");
    secondDone.Set();
  });
  // While the first restore is pending, the second insert must block without calling any shim.
  EXPECT_FALSE(secondDone.WaitFor(100ms)) << "the second insertion did not wait";
  EXPECT_EQ(f.log->Take(), std::vector<std::string>{});
  f.clock.Advance(restoreDelay);
  ASSERT_TRUE(secondDone.WaitFor(5s));
  second.join();
  std::vector<std::string> calls = f.log->Take();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), "restore:42");
  // The restore comes first, then the whole second insert. Its save therefore sees the user's
  // clipboard, not "first".
  EXPECT_EQ(calls, (std::vector<std::string>{"restore:42", "focused", "insert:second", "save",
                                             "copy:second", "paste"}));
  f.clock.Advance(restoreDelay);
  f.inserter->Wait();
  // The second copy raised the change count from 42 to 43, so its own late restore names 43.
  EXPECT_EQ(f.log->Take(), std::vector<std::string>{"restore:43"});
}

// Closing gives a pending clipboard back at once, and the restore thread is done before the
// shims go away even when the inserter holds their last reference.
TEST(NativeInserterTest, CloseRestoresNowAndTheThreadNeverOutlivesTheShims) {
  Fixture f;
  f.shims->element = noElement;
  ASSERT_FALSE(f.inserter->Insert(Background(), "hi").Err);
  f.log->Take();
  // Dropping the fixture's reference leaves the inserter holding the only one to the shims.
  f.shims.reset();
  f.inserter.reset();
  // "restore:42" before "destroyed" shows that the destructor gave the clipboard back at once and
  // joined the thread while the shims were still alive.
  EXPECT_EQ(f.log->Take(), (std::vector<std::string>{"restore:42", "destroyed"}));
  // The restore's delay timer must also have been removed from the fake clock.
  EXPECT_EQ(f.clock.PendingTimers(), 0u) << "the delay's timer outlived the inserter";
}

// The retries of a slow accessibility bus and the wait for a slow clipboard owner end by the
// caller's deadline (taken on the inserter's clock), else by the inserter's own budgets.
TEST(NativeInserterTest, CallsEndByTheCallersDeadline) {
  using Steady = std::chrono::steady_clock;
  // One fixture is shared by all cases. Each case ends by advancing the clock and waiting, so a
  // late restore from its paste cannot hold up the next case.
  Fixture f;
  struct Case {
    const char* name;
    std::optional<Duration> deadline;  // from the fake clock's now
    bool insert;
    Duration want;
  };
  const Case cases[] = {
      {"insert with a deadline", 3s, true, 3s},
      {"insert without one", std::nullopt, true, deliverBudget},
      {"front application with a deadline", 700ms, false, 700ms},
      {"front application without one", std::nullopt, false, frontBudget},
      {"a deadline already past allows one try", -5s, true, 0s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx = Background();
    CancelFunc cancel = [] {};
    // The deadline is set on the fake clock; without one, the inserter falls back to its own
    // budget.
    if (c.deadline) std::tie(ctx, cancel) = WithDeadline(ctx, f.clock.Now() + *c.deadline, f.clock);
    const Steady::time_point before = Steady::now();
    if (c.insert) {
      f.inserter->Insert(ctx, "hi");
    } else {
      f.inserter->FrontApp(ctx);
    }
    const Steady::time_point after = Steady::now();
    const Deadline until = f.shims->until.load();
    // The deadline passed to the shims is compared with the real steady clock before and after the
    // call, plus the expected span. This shows that the time left on the fake clock becomes that
    // same span from real now. With a past deadline the span is 0, so the deadline is already due
    // and only one try is made.
    EXPECT_GE(until, before + c.want);
    EXPECT_LE(until, after + c.want);
    cancel();
    f.clock.Advance(restoreDelay);
    f.inserter->Wait();
  }
}

TEST(NativeInserterTest, CopyAndPassThroughs) {
  Fixture f;
  EXPECT_TRUE(f.inserter->Permitted(Background()));
  EXPECT_EQ(f.inserter->FrontApp(Background()), "org.example.Editor");
  // A successful copy returns an empty `Error`.
  EXPECT_FALSE(f.inserter->Copy(Background(), "x"));
  f.shims->copyOK = false;
  Error err = f.inserter->Copy(Background(), "x");
  EXPECT_TRUE(Is(err, ErrClipboardRefused));
  EXPECT_EQ(err.Text(), "native: the clipboard refused the text");
}

}  // namespace
}  // namespace qv::dictation::native
