/*
 * Tests for dictation delivery, using the fake inserter from the dictation testing header. A table
 * of cases drives `Deliver` and checks the outcome, method and receipt, and the exact sequence of
 * inserter calls. Other tests check that outcome and method texts round-trip through their
 * parsers. `PasteLanded` is tested with scripted samples and a recording pause, counting how many
 * rounds each script takes.
 */
#include "internal/dictation/deliver.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "internal/dictation/dictation_testing.h"

namespace qv::dictation {
namespace {

// A receipt with a non-empty focus and `Value` set, so a receipt that is wrongly dropped or
// wrongly kept shows up in the field comparisons.
const Receipt pasted{"AXTextArea", true};
// An error that none of `Deliver`'s named branches recognises, so it falls through to the final
// "copied" case.
const Sentinel errOther{"native: the paste could not be synthesized"};

// Each case starts from the defaults: permission granted, the front application matching the
// started one, and an insert that succeeds. A case overrides only what its path needs.
TEST(DeliverTest, EveryOutcome) {
  struct Case {
    const char* name;
    // Surrounding spaces and the newline are trimmed before anything else, which is why the
    // expected calls carry "hello 世界".
    std::string text = "  hello 世界\n";
    std::string started = "org.example.Editor";
    bool permitted = true;
    std::string front = "org.example.Editor";
    Insertion insertion = {};
    bool copyFails = false;
    Delivery want = {};
    std::vector<std::string> calls = {};
  };
  // The calls made when `Deliver` gets as far as `Insert`: permission first, then the front
  // application, then the insert of the trimmed text.
  const std::vector<std::string> inserted = {"permitted", "front", "insert:hello 世界"};
  // Takes the vector by value, so `inserted` itself stays unchanged while a fallback copy is
  // appended.
  auto then = [](std::vector<std::string> calls, std::string more) {
    calls.push_back(std::move(more));
    return calls;
  };
  // Cases that end early, such as the blank one, leave `calls` empty. This asserts that the
  // inserter was not asked at all.
  const std::vector<Case> cases = {
      {.name = "blank text touches nothing",
       .text = " \t\r\n \u3000",
       .want = {Outcome::Empty, Method::None, {}}},
      {.name = "no permission: copied before the front application is asked",
       .permitted = false,
       .want = {Outcome::Unpermitted, Method::Clipboard, {}},
       .calls = {"permitted", "copy:hello 世界"}},
      {.name = "no permission and the copy fails",
       .permitted = false,
       .copyFails = true,
       .want = {Outcome::Lost, Method::None, {}},
       .calls = {"permitted", "copy:hello 世界"}},
      {.name = "front application unknown",
       .front = "",
       .want = {Outcome::Copied, Method::Clipboard, {}},
       .calls = {"permitted", "front", "copy:hello 世界"}},
      {.name = "user switched application",
       .front = "org.example.Terminal",
       .want = {Outcome::TargetChanged, Method::Clipboard, {}},
       .calls = {"permitted", "front", "copy:hello 世界"}},
      {.name = "a record without application never matches",
       .started = "",
       .want = {Outcome::TargetChanged, Method::Clipboard, {}},
       .calls = {"permitted", "front", "copy:hello 世界"}},
      {.name = "application ids compare byte for byte",
       .started = "org.example.editor",
       .want = {Outcome::TargetChanged, Method::Clipboard, {}},
       .calls = {"permitted", "front", "copy:hello 世界"}},
      {.name = "inserted by accessibility",
       .insertion = {Method::Accessibility, {}, nullptr},
       .want = {Outcome::Inserted, Method::Accessibility, {}},
       .calls = inserted},
      {.name = "inserted by paste keeps the receipt",
       .insertion = {Method::Paste, pasted, nullptr},
       .want = {Outcome::Inserted, Method::Paste, pasted},
       .calls = inserted},
      {.name = "paste did not land: copied with the receipt",
       .insertion = {Method::Paste, pasted, ErrNotLanded},
       .want = {Outcome::NotLanded, Method::Clipboard, pasted},
       .calls = then(inserted, "copy:hello 世界")},
      {.name = "paste did not land and the copy fails: the receipt stays",
       .insertion = {Method::Paste, pasted, ErrNotLanded},
       .copyFails = true,
       .want = {Outcome::Lost, Method::None, pasted},
       .calls = then(inserted, "copy:hello 世界")},
      {.name = "wrapped not-landed is still recognised",
       .insertion = {Method::Paste, pasted, Wrap(ErrNotLanded, "native")},
       .want = {Outcome::NotLanded, Method::Clipboard, pasted},
       .calls = then(inserted, "copy:hello 世界")},
      {.name = "secure input: blocked, no receipt",
       .insertion = {Method::None, pasted, ErrSecureInput},
       .want = {Outcome::Blocked, Method::Clipboard, {}},
       .calls = then(inserted, "copy:hello 世界")},
      {.name = "insert reports no permission",
       .insertion = {Method::None, {}, ErrUntrusted},
       .want = {Outcome::Unpermitted, Method::Clipboard, {}},
       .calls = then(inserted, "copy:hello 世界")},
      {.name = "clipboard could not be saved whole: kept, the clipboard left alone",
       .insertion = {Method::None, pasted, ErrClipboardBusy},
       .want = {Outcome::Kept, Method::None, pasted},
       .calls = inserted},
      {.name = "the field may have taken the text unconfirmed: copied, never typed again",
       .insertion = {Method::Accessibility, {}, ErrUnconfirmed},
       .want = {Outcome::Copied, Method::Clipboard, {}},
       .calls = then(inserted, "copy:hello 世界")},
      {.name = "typed without the clipboard",
       .insertion = {Method::Typed, pasted, nullptr},
       .want = {Outcome::Inserted, Method::Typed, pasted},
       .calls = inserted},
      {.name = "insert fails otherwise",
       .insertion = {Method::None, pasted, errOther},
       .want = {Outcome::Copied, Method::Clipboard, {}},
       .calls = then(inserted, "copy:hello 世界")},
      {.name = "insert fails and so does the copy",
       .insertion = {Method::None, {}, errOther},
       .copyFails = true,
       .want = {Outcome::Lost, Method::None, {}},
       .calls = then(inserted, "copy:hello 世界")},
  };
  // A fresh fake for each case, so no calls or settings carry over between cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeInserter ins;
    ins.permitted = c.permitted;
    ins.front = c.front;
    ins.insertion = c.insertion;
    // A failing copy turns any fallback into "lost" with no method, but `keep` still passes on the
    // receipt.
    if (c.copyFails) ins.copyErr = New("native: the clipboard refused the text");
    Delivery got = Deliver(Background(), ins, c.text, c.started);
    EXPECT_EQ(OutcomeText(got.Outcome), OutcomeText(c.want.Outcome));
    EXPECT_EQ(MethodText(got.Method), MethodText(c.want.Method));
    // Receipts are compared field by field.
    EXPECT_EQ(got.Receipt.Focus, c.want.Receipt.Focus);
    EXPECT_EQ(got.Receipt.Value, c.want.Receipt.Value);
    // Comparing the whole list checks both the order of the calls and that no call was made after
    // the path ended.
    EXPECT_EQ(ins.Calls(), c.calls);
  }
}

TEST(DeliverTest, TextsRoundTrip) {
  // Walks every outcome from 0 through `Kept`, relying on `Kept` being the last enumerator and the
  // values being contiguous.
  for (int i = 0; i <= static_cast<int>(Outcome::Kept); ++i) {
    auto o = static_cast<Outcome>(i);
    ASSERT_FALSE(OutcomeText(o).empty());
    EXPECT_EQ(ParseOutcome(OutcomeText(o)), o);
  }
  EXPECT_EQ(OutcomeText(Outcome::NotLanded), "not-landed");
  EXPECT_EQ(OutcomeText(Outcome::TargetChanged), "target-changed");
  // Parsing is exact: a capitalised name is not accepted.
  EXPECT_FALSE(ParseOutcome("Inserted").has_value());
  EXPECT_FALSE(ParseOutcome("").has_value());
  for (Method m :
       {Method::None, Method::Accessibility, Method::Paste, Method::Clipboard, Method::Typed}) {
    // `None` round-trips through the empty string, which is in the method table. By contrast,
    // `ParseOutcome("")` finds nothing.
    EXPECT_EQ(ParseMethod(MethodText(m)), m);
  }
  EXPECT_FALSE(ParseMethod("keyboard").has_value());
}

TEST(PasteLandedTest, PollsUntilTheFieldChanges) {
  struct Case {
    const char* name;
    // Scripted samples for one case, compared against a `before` of 839.
    std::vector<int64_t> samples;  // the last one repeats
    Landing landed;
    int pauses;
  };
  // `late` is the no-answer sample. It sets the unanswered flag but neither lands nor ends the
  // loop.
  constexpr int64_t late = sampleNoAnswer;
  // Worked example for {839, 839, 840}: rounds one and two each pause and read 839, equal to
  // `before`. Round three reads 840 and returns Landed after 3 pauses. For {late, 839}, the first
  // round marks the read unanswered and the other nine stay unchanged, so the result is Unchecked
  // after 10 pauses.
  const std::vector<Case> cases = {
      {"never changes: ten pauses of 50 ms, then no", {839}, Landing::NotLanded, 10},
      {"changes on the third sample", {839, 839, 840}, Landing::Landed, 3},
      {"changes on the tenth sample",
       {839, 839, 839, 839, 839, 839, 839, 839, 839, 0},
       Landing::Landed,
       10},
      {"value becomes unreadable", {839, -1}, Landing::Landed, 2},
      {"a different value lands at once", {5000}, Landing::Landed, 1},
      {"reads that time out are no landing; a change after them is",
       {late, late, 840},
       Landing::Landed,
       3},
      {"every read times out: unchecked", {late}, Landing::Unchecked, 10},
      {"unchanged, then the reads time out: unchecked", {839, 839, late}, Landing::Unchecked, 10},
      {"a read that timed out once, then unchanged: unchecked",
       {late, 839},
       Landing::Unchecked,
       10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t next = 0;
    std::vector<Duration> pauses;
    auto sample = [&] {
      // The index is clamped so the last sample repeats for as many rounds as the loop asks.
      int64_t v = c.samples[std::min(next, c.samples.size() - 1)];
      ++next;
      return v;
    };
    // The pause only records its duration, so the test runs without waiting.
    Landing landed = PasteLanded(839, sample, [&](Duration d) { pauses.push_back(d); });
    EXPECT_EQ(static_cast<int>(landed), static_cast<int>(c.landed));
    ASSERT_EQ(static_cast<int>(pauses.size()), c.pauses);
    for (Duration d : pauses) EXPECT_EQ(d, std::chrono::milliseconds(50));
    // `next` counts the samples taken.
    EXPECT_EQ(next, pauses.size()) << "each pause is followed by exactly one sample";
  }
}

}  // namespace
}  // namespace qv::dictation
