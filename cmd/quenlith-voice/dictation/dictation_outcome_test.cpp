/*
 * Exercises the dictation outcome code against the English and Chinese catalogs, a real history
 * store in a temporary directory, the system shims and a real lane built over fakes. Table tests
 * pin the strip line and trouble flag for every outcome, and the order in which the outcome chain
 * calls its parts. Record tests cover appending, "never" retention, retry revision, a pruned retry
 * target and a write cut short by a file-size limit. The host-lane test checks the refusal before
 * `SetOutcome` and that outcomes and phases carry the id bound last.
 */
#include "cmd/quenlith-voice/dictation/dictation_outcome.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/atomic_file.h"
#include "internal/base/gofmt.h"
#include "internal/dictation/dictation_testing.h"
#include "internal/i18n/messages.h"
#include "internal/testing/file_limit.h"
#include "internal/testing/temp_dir.h"

namespace qv::cmd {
namespace {

namespace history = dictation::history;
using dictation::Outcome;

// Eight digits of the date, a hyphen, six of the time, a full stop and six of microseconds.
bool isRecordID(const std::string& id) {
  // 22 characters = 8 date digits + hyphen + 6 time digits + full stop + 6 microsecond digits.
  if (id.size() != 22) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    // Positions 8 and 15 must hold the separators; every other position must be a digit.
    const char want = i == 8 ? '-' : i == 15 ? '.' : '0';
    // The cast keeps isdigit's argument in the unsigned char range that the C library requires.
    if (want == '0' ? !std::isdigit(static_cast<unsigned char>(id[i])) : id[i] != want) {
      return false;
    }
  }
  return true;
}

bool exists(const std::string& path) {
  struct stat st {};
  // A successful stat means the path exists.
  return ::stat(path.c_str(), &st) == 0;
}

TEST(DictationNotice, LineForEachOutcome) {
  struct Case {
    const char* name;
    dictation::Result r;
    bool cloud;
    std::string_view want;
    bool trouble;
  };
  const i18n::DictationText& d = i18n::En().Dictation;
  // Each case starts from Polished=true, so an Inserted case shows only the flags its `change`
  // sets.
  auto res = [](Outcome o, auto&& change) {
    dictation::Result r;
    r.Outcome = o;
    r.Polished = true;
    change(r);
    return r;
  };
  auto same = [](dictation::Result&) {};
  const Case cases[] = {
      {"inserted, recovered after a lost recognition",
       res(Outcome::Inserted,
           [](dictation::Result& r) { r.Recovered = r.RecognitionLost = r.Gap = true; }),
       false, d.RecoveredLost, false},
      {"inserted, recovered",
       res(Outcome::Inserted, [](dictation::Result& r) { r.Recovered = r.Gap = true; }), false,
       d.Recovered, false},
      {"inserted with a gap", res(Outcome::Inserted, [](dictation::Result& r) { r.Gap = true; }),
       false, d.Gap, false},
      {"inserted, not polished",
       res(Outcome::Inserted,
           [](dictation::Result& r) {
             // Unpolished is checked before the local fallback, so this case expects
             // PartlyPolished.
             r.Polished = false;
             r.UsedLocalFallback = true;
           }),
       false, d.PartlyPolished, false},
      {"inserted by the local fallback",
       res(Outcome::Inserted, [](dictation::Result& r) { r.UsedLocalFallback = true; }), false,
       d.UsedLocalFallback, false},
      {"inserted, polished by the cloud", res(Outcome::Inserted, same), true, "", false},
      {"empty, recognition lost",
       res(Outcome::Empty, [](dictation::Result& r) { r.RecognitionLost = true; }), true,
       d.EmptyLost, true},
      {"empty, cloud recognition", res(Outcome::Empty, same), true, d.EmptyCloud, true},
      {"empty", res(Outcome::Empty, same), false, d.Empty, true},
      {"copied", res(Outcome::Copied, same), false, d.Copied, true},
      {"not landed", res(Outcome::NotLanded, same), false, d.NotLanded, true},
      {"target changed", res(Outcome::TargetChanged, same), false, d.TargetChanged, true},
      {"blocked", res(Outcome::Blocked, same), false, d.Blocked, true},
      {"unpermitted", res(Outcome::Unpermitted, same), false, d.Unpermitted, true},
      {"lost", res(Outcome::Lost, same), false, d.Lost, true},
      {"kept in the history, the clipboard left alone", res(Outcome::Kept, same), false, d.Kept,
       true},
      {"translation failed", res(Outcome::TranslationFailed, same), false, d.TranslationFailed,
       true},
      {"translation unavailable", res(Outcome::TranslationUnavailable, same), false,
       d.TranslationUnavailable, true},
      {"processing cancelled", res(Outcome::ProcessingCancelled, same), false, "", false},
  };
  // Each case checks both the line and the trouble flag, so a change to either table is caught
  // here.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dictationNotice(c.r, i18n::En(), c.cloud), c.want);
    EXPECT_EQ(dictationTrouble(c.r), c.trouble);
  }
  // Pins the English gap text itself, not just which catalog field is chosen.
  EXPECT_EQ(d.Gap, "Interrupted; some of this may be missing");
  // The same selection applies to the Chinese catalog; one Kept text is compared literally.
  EXPECT_EQ(dictationNotice(res(Outcome::Lost, same), i18n::Zh(), false),
            i18n::Zh().Dictation.Lost);
  EXPECT_EQ(dictationNotice(res(Outcome::Kept, same), i18n::Zh(), false),
            "剪贴板没有响应，已保持原样；文字在听写历史里");
}

class RecordDictationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // EnsureDir returns an error value, so ASSERT_FALSE means the folder was made.
    ASSERT_FALSE(EnsureDir(recordings));
    Result<std::unique_ptr<history::Store>> s = history::Open(file, recordings);
    ASSERT_TRUE(s) << s.error().Text();
    store = std::move(*s);
  }
  // A result with a recording of a few bytes in the recordings folder.
  dictation::Result result(const std::string& name) {
    dictation::Result r;
    r.Outcome = Outcome::Inserted;
    r.Method = dictation::Method::Paste;
    r.Text = "Text.";
    r.Heard = "text";
    r.App = "app.one";
    r.Focus = "AXTextArea";
    r.ValueReported = true;
    r.Dropped = {"gate", "short"};
    if (!name.empty()) {
      // The recording lives in the recordings folder, so the store can later refer to it by file
      // name.
      r.Recording = recordings + "/" + name;
      EXPECT_FALSE(WriteFileAtomic(r.Recording, "RIFF"));
    }
    return r;
  }

  qv::testing::TempDir dir;
  const std::string file = dir.Join("state/dictation-history.jsonl");
  const std::string recordings = dir.Join("dictation");
  std::unique_ptr<history::Store> store;
  // The time has a sub-second part, so the ID's six microsecond digits are not all zero.
  const Time now = FromUnixNano(1741915805'012300000LL);
};

TEST_F(RecordDictationTest, AppendsOneRecordPerOutcome) {
  std::ostringstream log;
  history::Record rec =
      recordDictation(store.get(), result("dictation-1.wav"), "forever", now, log);
  EXPECT_TRUE(isRecordID(rec.ID)) << rec.ID;
  // The ID is fully determined by the time passed in.
  EXPECT_EQ(rec.ID, history::NewID(now));
  EXPECT_EQ(rec.Recording, "dictation-1.wav");
  EXPECT_EQ(rec.Dropped, "gate,short");
  EXPECT_EQ(rec.Outcome, "inserted");
  EXPECT_EQ(rec.Method, "paste");
  std::optional<history::Record> stored = store->Find(rec.ID);
  ASSERT_TRUE(stored);
  // The stored record equals the returned one field for field, including the comma-joined drops.
  EXPECT_EQ(*stored, rec);
  EXPECT_EQ(log.str(), "");

  // Without a store the record is made and nothing is stored.
  history::Record loose = recordDictation(nullptr, result(""), "forever", now, log);
  EXPECT_EQ(loose.ID, "");
  EXPECT_EQ(loose.Text, "Text.");
}

TEST_F(RecordDictationTest, RetentionNeverKeepsNothing) {
  dictation::Result r = result("dictation-2.wav");
  // Retention is given with surrounding spaces and still counts as "never".
  history::Record rec = recordDictation(store.get(), r, " never ", now);
  EXPECT_EQ(rec.ID, "");
  EXPECT_EQ(rec.Recording, "");
  EXPECT_EQ(rec.Text, "Text.");
  // The audio file itself is deleted, not just left out of the record.
  EXPECT_FALSE(exists(r.Recording));
  EXPECT_TRUE(store->Records().empty());
}

TEST_F(RecordDictationTest, RetryRevisesTheRecordItTranslated) {
  // "1w" keeps records, so the first dictation is appended with an ID.
  history::Record first = recordDictation(store.get(), result("dictation-3.wav"), "1w", now);
  ASSERT_FALSE(first.ID.empty());

  dictation::Result retry;
  retry.Outcome = Outcome::TargetChanged;
  retry.Method = dictation::Method::Clipboard;
  retry.Text = "[ja]text";
  retry.Heard = "text";
  retry.App = "app.one";
  retry.TargetLanguage = "ja";
  retry.RetryOf = first.ID;
  // Written an hour later, yet the revised record keeps the first record's time.
  history::Record revised = recordDictation(store.get(), retry, "1w", now + hours(1));
  EXPECT_EQ(revised.ID, first.ID);
  EXPECT_EQ(revised.Time, first.Time);
  EXPECT_EQ(revised.Recording, "dictation-3.wav");
  EXPECT_EQ(revised.Focus, "AXTextArea");
  EXPECT_TRUE(revised.ValueReported);
  EXPECT_EQ(revised.Text, "[ja]text");
  EXPECT_EQ(revised.Outcome, "target-changed");
  EXPECT_EQ(revised.TargetLanguage, "ja");
  // Exactly one record remains: the retry revised it in place instead of appending.
  EXPECT_EQ(store->Records(), std::vector<history::Record>{revised});

  // The record was pruned meanwhile: nothing is written.
  retry.RetryOf = "20200101-000000.000000";
  history::Record gone = recordDictation(store.get(), retry, "1w", now);
  EXPECT_EQ(gone.ID, "");
  EXPECT_EQ(gone.Recording, "");
  EXPECT_EQ(store->Records().size(), 1u);
}

TEST_F(RecordDictationTest, AFailedWriteIsLoggedAndTheRecordHasNoID) {
  std::ostringstream log;
  history::Record rec;
  {
    // The limit caps file writes at 16 bytes, so the append fails. The block lifts the limit
    // before the store is read back.
    qv::testing::FileSizeLimit limit(16);
    rec = recordDictation(store.get(), result(""), "forever", now, log);
  }
  EXPECT_EQ(rec.ID, "");
  // rfind with position 0 checks that the log starts with the prefix.
  EXPECT_EQ(log.str().rfind("dictation history: ", 0), 0u) << log.str();
  EXPECT_TRUE(store->Records().empty());
}

TEST(TypingHelp, WhatThisDesktopLacksInTheWindowsLanguage) {
  // Without a display, the desktop's own answer, as the tips card's button shows it.
  const char* names[] = {"DISPLAY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE"};
  std::vector<std::optional<std::string>> saved;
  for (const char* n : names) {
    const char* v = std::getenv(n);
    saved.push_back(v != nullptr ? std::optional<std::string>(v) : std::nullopt);
    ::unsetenv(n);
  }
  dictation::native::TrustGap missing =
      dictation::native::NewSystemShims()->RequestTrusted().Missing;
  for (size_t i = 0; i < saved.size(); ++i) {
    // Only variables that were set before are restored; the others stay unset.
    if (saved[i]) ::setenv(names[i], saved[i]->c_str(), 1);
  }
  // The gap reported without a display maps to the no-display tip.
  EXPECT_EQ(typingHelp(missing, i18n::En()),
            "No X display is reachable (DISPLAY is not set), so dictated text cannot be typed "
            "into other apps; it is put on the clipboard instead.");
  EXPECT_EQ(
      typingHelp(missing, i18n::Zh()),
      "连不上 X 显示服务（没有设置 DISPLAY），听写的文字没法输入到其他应用，会放到剪贴板上。");
  // No gap gives no help text.
  EXPECT_EQ(typingHelp(dictation::native::TrustGap::None, i18n::Zh()), "");
}

TEST(CopyDictationOriginal, TheHeardTextOrItsError) {
  dictation::FakeInserter inserter;
  history::Record rec;
  rec.Text = "Polished.";
  rec.Heard = "  what was said \n";
  EXPECT_FALSE(copyDictationOriginal(Background(), inserter, rec));
  // The fake inserter records the trimmed text it was asked to copy.
  EXPECT_EQ(inserter.Calls(), std::vector<std::string>{"copy:what was said"});

  const Sentinel refused{"native: the clipboard refused the text"};
  inserter.copyErr = refused;
  // The inserter's error is passed through as it is, so Is still matches the sentinel.
  EXPECT_TRUE(Is(copyDictationOriginal(Background(), inserter, rec), refused));
  rec.Heard = " ";
  EXPECT_EQ(copyDictationOriginal(Background(), inserter, rec).Text(),
            "dictation: this record has no heard text");
  // Two calls: the successful copy and the refused one; whitespace-only heard text made none.
  EXPECT_EQ(inserter.Calls().size(), 2u) << "nothing is copied without a heard text";
}

// ---- the host's lane ----

class hostLaneRig {
 public:
  hostLaneRig() {
    // The fake inserter answers "app.one" as the front application and inserts by accessibility.
    inserter->front = "app.one";
    inserter->insertion.Method = dictation::Method::Accessibility;
    dictation::LaneOptions opts;
    opts.Inserter = inserter;
    opts.Polish.CloudEnhance = true;
    // Cloud enhancement is on, and the fake polisher wraps text in angle brackets, so each outcome
    // shows that polishing ran.
    opts.Polish.Cloud = std::make_shared<dictation::fakePolisher>(
        clock, [](const Context&, const std::string& p) -> qv::Result<std::string> {
          return "<" + p + ">";
        });
    lane = dictation::NewLane(opts);
    host = std::make_unique<dictationHostLane>(
        lane, inserter,
        [this](uint64_t id, std::string_view phase, std::string_view target, bool cancel) {
          // Phase lines read "phase <id> <phase> <target>", with " cancellable" appended when
          // cancelling is offered.
          note(Cat("phase ", id, " ", phase, " ", target, cancel ? " cancellable" : ""));
          return true;
        });
  }
  void note(std::string line) {
    std::lock_guard<std::mutex> lock(mu);
    log.push_back(std::move(line));
    cv.notify_all();
  }
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    // Waits up to 20 seconds for at least n lines, then returns the log as it stands, so a missing
    // report fails the comparison instead of hanging.
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return log.size() >= n; });
    return log;
  }
  DictationOutcome outcome() {
    return [this](uint64_t id, const dictation::Result& r) {
      note(Cat("outcome ", id, " ", dictation::OutcomeText(r.Outcome), " ", r.Text));
    };
  }

  qv::testing::FakeClock clock;
  std::shared_ptr<dictation::FakeInserter> inserter = std::make_shared<dictation::FakeInserter>();
  std::shared_ptr<dictation::Lane> lane;
  std::unique_ptr<dictationHostLane> host;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> log;  // guarded by mu
};

TEST(DictationHostLane, RefusesWithoutAnOutcomeAndTagsReportsWithTheBoundID) {
  hostLaneRig r;
  // Both entry points are refused before any outcome function is installed.
  EXPECT_EQ(r.host->Begin(Background(), 7).Text(), errDictationOutcomeUnset);
  EXPECT_EQ(r.host->RetryTranslation(Background(), 7, {"rec", "hello", "ja", "app.one"}).Text(),
            errDictationOutcomeUnset);
  // The refused calls neither began the lane nor asked the inserter for the front application.
  EXPECT_FALSE(r.host->Active()) << "a refused Begin leaves the lane untouched";
  EXPECT_TRUE(r.inserter->Calls().empty());

  r.host->SetOutcome(r.outcome());
  ASSERT_FALSE(r.host->Begin(Background(), 7));
  EXPECT_TRUE(r.host->Active());
  r.host->Append("hello");
  r.host->MarkDropped("gate");
  r.host->End(Background(), false);
  EXPECT_EQ(r.WaitFor(1), (std::vector<std::string>{"outcome 7 inserted <hello>"}));
  // Wait lets the first dictation finish completely before the next one begins.
  r.lane->Wait();

  // A translation: phases and outcome carry the new id; cancelling checks it.
  r.lane->SetNextPreferences("ja", true);
  ASSERT_FALSE(r.host->Begin(Background(), 8));
  r.host->Append("again");
  // While audio is still being captured there is nothing to cancel.
  EXPECT_FALSE(r.host->CancelProcessing(8)) << "nothing to cancel while capturing";
  r.host->End(Background(), false);
  // Five lines in all: the earlier outcome, three phases of operation 8 and its outcome.
  std::vector<std::string> log = r.WaitFor(5);
  EXPECT_EQ(log, (std::vector<std::string>{"outcome 7 inserted <hello>", "phase 8 listening ja",
                                           "phase 8 polishing ja cancellable",
                                           "phase 8 delivering ja", "outcome 8 inserted <again>"}));
  r.lane->Wait();

  // A retry binds id 9, so its outcome carries 9.
  ASSERT_FALSE(r.host->RetryTranslation(Background(), 9, {"rec", "old", "ja", "app.one"}));
  log = r.WaitFor(8);
  EXPECT_EQ(log.back(), "outcome 9 inserted <old>");
  r.lane->Wait();
  // Closing the lane after the last Wait reports no error.
  EXPECT_FALSE(r.lane->Close());
}

// ---- the outcome chain ----

TEST(DictationOutcomeReport, HistoryAlwaysStripOnlyForItsOwnOperation) {
  struct Case {
    const char* name;
    Outcome outcome;
    bool hasHost;
    bool delivered;
    bool owner;
    uint64_t voiceID;
    bool wantShown;
  };
  // Only the first case passes every check; each other case breaks exactly one condition of the
  // chain.
  const Case cases[] = {
      {"shown", Outcome::Copied, true, true, true, 7, true},
      {"the host moved on to operation 8", Outcome::Inserted, true, false, true, 8, false},
      {"another runtime owns the strip", Outcome::Inserted, true, true, false, 7, false},
      {"the voice operation changed", Outcome::Copied, true, true, true, 8, false},
      {"no host", Outcome::Inserted, false, true, true, 7, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> calls;
    dictationReportParts parts;
    // The record stub always returns ID "rec-1", so the shown line can be matched with it.
    parts.record = [&](const dictation::Result&) {
      calls.push_back("record");
      history::Record rec;
      rec.ID = "rec-1";
      return rec;
    };
    // Without a host, `delivered` and `voiceID` stay absent, so the strip is never reached.
    if (c.hasHost) {
      parts.delivered = [&](uint64_t id) {
        calls.push_back(Cat("delivered ", id));
        return c.delivered;
      };
      parts.voiceID = [&] { return c.voiceID; };
    }
    parts.owner = [&] { return c.owner; };
    parts.note = [&](const dictation::Result& r) {
      return std::pair<std::string, bool>{dictationNotice(r, i18n::En(), false),
                                          dictationTrouble(r)};
    };
    parts.show = [&](uint64_t id, const std::string& line, bool trouble,
                     const history::Record& rec) {
      calls.push_back(Cat("show ", id, " ", line, trouble ? " trouble " : " ", rec.ID));
    };
    parts.feature = [&](std::string_view f) { calls.push_back(Cat("feature ", f)); };
    DictationOutcome report = dictationOutcomeReport(parts);
    dictation::Result r;
    r.Outcome = c.outcome;
    r.Polished = true;
    // Every case reports operation 7; the voice id decides whether it is still current.
    report(7, r);

    // The record is always written first; `delivered` is asked only with a host, the line is shown
    // only when wanted, and the feature is counted only for Inserted.
    std::vector<std::string> want = {"record"};
    if (c.hasHost) want.push_back("delivered 7");
    // Copied is trouble, so its line carries the trouble flag and the stub's record ID.
    if (c.wantShown) want.push_back("show 7 No field to type into. Copied. trouble rec-1");
    if (c.outcome == Outcome::Inserted) want.push_back("feature dictation");
    EXPECT_EQ(calls, want);
  }
}

}  // namespace
}  // namespace qv::cmd
