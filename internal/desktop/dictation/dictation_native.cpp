// The Dictation tab: every dictation kept in the history, newest first, with the two history
// preferences that apply at once in its header menu, and the clearing of the whole history after
// a native confirmation. Also the repair jobs of a record, started from the detail pane or the
// voice strip, and how their results reach the history and the strip.

#include "internal/desktop/dictation/dictation_native.h"

#include <cmath>
#include <ctime>

#include "internal/base/gofmt.h"
#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/desktop/voice/strip.h"
#include "internal/i18n/timefmt.h"

namespace qv::desktop {

using i18n::HistoryText;

// Retention choices in menu order. Entry 0, "forever", is what currentHistoryKeep falls back to.
// Each Label is a member pointer into HistoryText, read as m.History.*v.Label against the catalog
// passed in when the menu or header is built.
const std::array<historyKeepValue, 6> historyKeepValues = {{
    {"forever", &HistoryText::RetentionForever},
    {"1y", &HistoryText::RetentionYear},
    {"1m", &HistoryText::RetentionMonth},
    {"1w", &HistoryText::RetentionWeek},
    {"24h", &HistoryText::RetentionDay},
    {"never", &HistoryText::RetentionNever},
}};

// The byte figures are multiples of 1,048,576. For example, 524,288,000 is 500 × 1,048,576 and
// 5,368,709,120 is 5 × 1,073,741,824. The "none" entry carries 0.
const std::array<audioCapValue, 4> audioCapValues = {{
    {"500m", &HistoryText::AudioCapHalf, 524'288'000},
    {"1g", &HistoryText::AudioCapOne, 1'073'741'824},
    {"5g", &HistoryText::AudioCapFive, 5'368'709'120},
    {"none", &HistoryText::AudioCapNone, 0},
}};

namespace {

// Unpacks 0xRRGGBB. Each cast keeps only the low byte of its shift, so 0xC9AA78 gives red 0xC9,
// green 0xAA and blue 0x78.
constexpr ui::Color rgb(uint32_t v) {
  return ui::Color::RGB(static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                        static_cast<uint8_t>(v));
}

// The outcomes whose text at least reached the clipboard.
bool copiedOutcome(std::string_view o) {
  // Both dictationOutcomeTint and dictationOutcomeStatus go through this one list, so a row's tint
  // and its status text always agree on which outcomes count as copied.
  return o == "copied" || o == "blocked" || o == "not-landed" || o == "unpermitted" ||
         o == "target-changed";
}

// FirstRunes yields a prefix of at most dictationLimit code points. When that prefix is the whole
// string, nothing was dropped and no ellipsis is added. A 130-code-point line becomes its first
// 120 code points followed by "…".
std::string cut(std::string_view s) {
  std::string_view head = FirstRunes(s, dictationLimit);
  if (head.size() == s.size()) return std::string(s);
  return std::string(head) + "…";
}

// The time is truncated to whole seconds and converted in the process's local zone; dayLabel's
// calendar comparisons depend on this conversion.
std::tm localTm(Time t) {
  std::time_t secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  std::tm out{};
  localtime_r(&secs, &out);
  return out;
}

// Rows are keyed by a hash of the record ID, not by index. A row therefore keeps its identity when
// a newer record is prepended and every index shifts by one.
uint64_t rowKey(const std::string& id) { return std::hash<std::string>{}(id); }

}  // namespace

// The view returned points into the static table, never into `configured`, so it stays valid after
// the argument is gone.
std::string_view currentHistoryKeep(std::string_view configured) {
  for (const historyKeepValue& v : historyKeepValues) {
    if (v.Value == configured) return v.Value;
  }
  return historyKeepValues[0].Value;
}

// An unknown or empty value falls back to "1g", not to the table's first entry.
std::string_view currentAudioCap(std::string_view configured) {
  for (const audioCapValue& v : audioCapValues) {
    if (v.Value == configured) return v.Value;
  }
  return "1g";
}

// Surrounding blanks are trimmed from every line and blank lines are dropped. For "\n  Hello
// \n\nworld\nagain", the title is "Hello" and the preview is "world again". Blank input gives both
// fields empty, which dictationRow replaces with DictationEmptyText.
dictationSummaryText dictationSummary(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::string_view line : Split(text, "\n")) {
    line = TrimSpace(line);
    if (!line.empty()) lines.push_back(line);
  }
  if (lines.empty()) return {};
  std::string preview;
  // Starting at 1 skips the title line. A blank is placed before every preview line except the
  // first.
  for (size_t i = 1; i < lines.size(); ++i) {
    if (i > 1) preview += ' ';
    preview += lines[i];
  }
  return {cut(lines[0]), cut(preview)};
}

std::string formatAudioSize(int64_t bytes) {
  constexpr int64_t kb = 1024, mb = kb * 1024, gb = mb * 1024;
  if (bytes >= gb) return Sprintf("%.1f GB", static_cast<double>(bytes) / static_cast<double>(gb));
  if (bytes >= mb) {
    // llround rounds halves away from zero, so 1,572,864 bytes (1.5 MB) prints as "2 MB".
    return Sprintf("%d MB", static_cast<int64_t>(std::llround(static_cast<double>(bytes) / mb)));
  }
  if (bytes < kb) return Sprintf("%d B", bytes);
  return Sprintf("%d KB", static_cast<int64_t>(std::llround(static_cast<double>(bytes) / kb)));
}

// The caption of the cap submenu. It carries the usage that reload last read into
// dictationAudioBytes.
std::string audioCapLabel(const i18n::Messages& m, int64_t bytes) {
  return std::string(m.History.AudioCap) + " · " +
         Sprintf(m.History.AudioUsedFmt, formatAudioSize(bytes));
}

// The fallback to Heard applies only to records with a target language. A record without one shows
// its Text even when it is empty.
std::string dictationShownText(const dictationRecord& r) {
  if (r.Text.empty() && !r.TargetLanguage.empty()) return r.Heard;
  return r.Text;
}

// Three bands: "inserted" is muted, copied-like and "kept" are amber, and everything else is red.
// That last band includes "lost" and any unknown outcome. Each band has its own shade for dark and
// light themes.
ui::Color dictationOutcomeTint(std::string_view outcome, bool dark, const instrumentPalette& pal) {
  if (outcome == "inserted") return pal.muted;
  // A text kept here with the user's clipboard left alone is as safe as a copied one.
  if (copiedOutcome(outcome) || outcome == "kept") return dark ? rgb(0xC9AA78) : rgb(0x805A27);
  return dark ? rgb(0xD49595) : rgb(0xA53F46);
}

// StatusFailed is the default, so an unknown outcome reads as failed. "kept" shares the amber tint
// with the copied outcomes but has its own text.
outcomeStatus dictationOutcomeStatus(std::string_view outcome, bool dark,
                                     const instrumentPalette& pal, const i18n::Messages& m) {
  const HistoryText& t = m.History;
  std::string_view text = t.StatusFailed;
  if (outcome == "inserted") {
    text = t.StatusOK;
  } else if (copiedOutcome(outcome)) {
    text = t.StatusFailedClip;
  } else if (outcome == "kept") {
    text = t.StatusKept;
  } else if (outcome == "lost") {
    text = t.StatusFailedLost;
  }
  return {std::string(text), dictationOutcomeTint(outcome, dark, pal)};
}

// Compares local calendar dates by year and day of year, not 24-hour spans. If now is 00:10, then
// 23:50 of the previous evening reads as yesterday. A date in now's year omits the year.
std::string dayLabel(Time t, Time now, const i18n::Messages& m) {
  if (t == Time{}) return std::string(m.History.DayUnknown);
  std::tm day = localTm(t), today = localTm(now);
  auto same = [](const std::tm& a, const std::tm& b) {
    return a.tm_year == b.tm_year && a.tm_yday == b.tm_yday;
  };
  if (same(day, today)) return std::string(m.History.DayToday);
  if (same(day, localTm(now - std::chrono::hours(24)))) {
    return std::string(m.History.DayYesterday);
  }
  return i18n::FormatTime(
      day.tm_year == today.tm_year ? m.History.DayFormat : m.History.DayFormatYear, day);
}

// Unlike dayLabel, this never says today or yesterday; it always prints a date.
std::string dictationDateLine(Time t, Time now, const i18n::Messages& m) {
  if (t == Time{}) return std::string(m.History.DayUnknown);
  std::tm day = localTm(t);
  std::string date = i18n::FormatTime(
      day.tm_year == localTm(now).tm_year ? m.History.DayFormat : m.History.DayFormatYear, day);
  return date + " · " + clockLabel(t, m);
}

std::string clockLabel(Time t, const i18n::Messages& m) {
  return i18n::FormatTime(m.History.ClockFormat, localTm(t));
}

// --- The page object.

dictationPages::dictationPages(dictationHost h) : host(std::move(h)) {}

// Tries the host's catalog function first, then the app's catalog, then English.
i18n::Messages dictationPages::messages() const {
  if (host.messages) return host.messages();
  return host.app != nullptr ? host.app->Messages() : i18n::En();
}

// Without a host function, the pages draw dark.
bool dictationPages::dark() const { return host.dark ? host.dark() : true; }

void dictationPages::setErr(std::string text) {
  if (host.errText != nullptr) *host.errText = std::move(text);
}

void dictationPages::post(std::function<void()> fn) {
  if (host.post) host.post(std::move(fn));
}

void dictationPages::invalidate() {
  if (host.invalidate) host.invalidate();
}

// The version check lets every repaint call this cheaply; records are copied again only when the
// store's version moved.
bool dictationPages::reload() {
  std::shared_ptr<dictation::history::Store> store =
      host.app != nullptr ? host.app->DictationHistory() : nullptr;
  if (!store) return false;
  uint64_t version = store->Version();
  if (dictationLoaded && version == dictationVersion) return true;
  dictationLoaded = true;
  dictationVersion = version;
  std::vector<dictationRecord> records = store->Records();
  // Reversed so that dictationRecords holds the newest record first.
  dictationRecords.assign(records.rbegin(), records.rend());
  std::string keep;
  // The previous selection survives if its record is still present. Otherwise the newest record is
  // selected, and an empty list selects "".
  if (!dictationSelected.empty()) {
    for (const dictationRecord& r : dictationRecords) {
      if (r.ID == dictationSelected) keep = r.ID;
    }
  }
  if (keep.empty() && !dictationRecords.empty()) keep = dictationRecords.front().ID;
  // selectDictation returns early for an unchanged ID, so a reload does not reset the detail
  // scroll or stop playback.
  selectDictation(keep);
  dictationAudioBytes = store->Usage().bytes;
  return true;
}

// Stops any playback first. Bumping dictationPlaybackSeq makes a completion that the player posts
// later, carrying the old number, stale.
void dictationPages::selectDictation(const std::string& id) {
  if (id == dictationSelected) return;
  if (!dictationPlaying.empty()) {
    if (host.app != nullptr) host.app->StopDictationAudio();
    dictationPlaying.clear();
    ++dictationPlaybackSeq;
  }
  dictationSelected = id;
  // A newly selected record's detail pane starts scrolled to the top.
  dictationDetailScroll = {};
  invalidate();
}

// Rebuilt on every paint. Each item captures its value as an owned string plus `this`, so the page
// object must outlive the menu it hands out.
std::vector<ui::MenuItem> dictationPages::historyMenu(const i18n::Messages& m) {
  std::vector<ui::MenuItem> items;
  std::string keep(
      currentHistoryKeep(host.settings.historyKeep ? host.settings.historyKeep() : std::string()));
  for (const historyKeepValue& v : historyKeepValues) {
    std::string value(v.Value);
    items.push_back(ui::MenuItem::Check(std::string(m.History.*v.Label), value == keep,
                                        [this, value] { setHistoryKeep(value); }));
  }
  items.push_back(ui::MenuItem::Line());
  std::string cap(
      currentAudioCap(host.settings.audioCap ? host.settings.audioCap() : std::string()));
  std::vector<ui::MenuItem> caps;
  for (const audioCapValue& v : audioCapValues) {
    std::string value(v.Value);
    caps.push_back(ui::MenuItem::Check(std::string(m.History.*v.Label), value == cap,
                                       [this, value] { setAudioCap(value); }));
  }
  items.push_back(ui::MenuItem::Sub(audioCapLabel(m, dictationAudioBytes), std::move(caps)));
  // The clear item appears only when there is something to clear.
  if (!dictationRecords.empty()) {
    items.push_back(ui::MenuItem::Line());
    items.emplace_back(std::string(m.History.ClearHistory), [this] { confirmClearHistory(); });
  }
  return items;
}

Error dictationPages::settingsNotWired() const {
  return qv::New(std::string(messages().Settings.WindowNotWired));
}

// A missing setter yields the settingsNotWired error, which is shown through setErr. Success
// clears the shown error. Both paths call refresh so the menu's check mark and the error line
// update at once.
void dictationPages::applyAtOnce(const std::function<Error(std::string)>& setter,
                                 std::string_view key, std::string value) {
  Error err = setter ? setter(value) : settingsNotWired();
  if (err) {
    setErr(err.Text());
  } else {
    setErr("");
    // The value is committed already: the draft takes it too, so it never shows as unsaved.
    if (host.settings.draft) host.settings.draft(key, value);
  }
  if (host.refresh) host.refresh();
}

void dictationPages::setHistoryKeep(std::string value) {
  applyAtOnce(host.settings.setHistoryKeep, "dictation_history_keep", std::move(value));
}

void dictationPages::setAudioCap(std::string value) {
  applyAtOnce(host.settings.setAudioCap, "dictation_audio_cap", std::move(value));
}

// The dialog's message repeats its title. Default and Cancel are both button 0, so Enter and
// Escape both cancel; only answer 1, the confirm button, clears.
void dictationPages::confirmClearHistory() {
  i18n::Messages m = messages();
  ui::MessageDialogOptions opts;
  opts.Type = "warning";
  opts.Title = std::string(m.History.ClearHistory);
  opts.Message = std::string(m.History.ClearHistory);
  opts.Buttons = {std::string(m.Dialogs.ClearCancel), std::string(m.Dialogs.ClearConfirm)};
  opts.Default = 0;
  opts.Cancel = 0;
  auto ask = [this, opts] {
    // A dialog that cannot be shown counts as "Cancel".
    Result<int> answer = host.dialog ? host.dialog(opts) : Result<int>(0);
    if (!answer || *answer != 1) return;
    // The clear itself is posted to the UI thread because `ask` may be running on a spawned
    // thread. The repaint that follows runs reload, which rereads the store only if its version
    // moved.
    post([this] {
      std::shared_ptr<dictation::history::Store> store =
          host.app != nullptr ? host.app->DictationHistory() : nullptr;
      // A clear that could not be written leaves the list as the store has it.
      if (store) {
        if (Error err = store->Clear()) setErr(err.Text());
      }
      invalidate();
    });
  };
  // The UI thread never waits on the dialog.
  if (host.spawn) {
    host.spawn(std::move(ask));
  } else {
    ask();
  }
}

// Because rows run newest first, a day heading appears above a row when it is the first row or
// when its day label differs from the row above it.
void dictationPages::dictationRow(ui::Ctx& c, int i, Time now, const i18n::Messages& m,
                                  const instrumentPalette& pal) {
  const dictationRecord& r = dictationRecords[static_cast<size_t>(i)];
  float scale = c.TextScale();
  std::string day = dayLabel(r.Time, now, m);
  c.Column([&] {
     if (i == 0 || dayLabel(dictationRecords[static_cast<size_t>(i - 1)].Time, now, m) != day) {
       c.Text(day).FontSize(12 * scale).Color(pal.faint);
     }
     dictationSummaryText sum = dictationSummary(dictationShownText(r));
     std::string title = sum.Title.empty() ? std::string(m.History.DictationEmptyText) : sum.Title;
     bool selected = r.ID == dictationSelected;
     std::string id = r.ID;
     // Keying by ID ties the row's element state, such as hover, to the record rather than to its
     // position.
     c.Key(id);
     ui::Color soft = selected ? pal.accentText : pal.faint;
     ui::El b = c.Column([&] {
       c.Text(title).FontSize(14 * scale).Ellipsis().FillWidth();
       if (!sum.Preview.empty()) {
         c.Text(sum.Preview).FontSize(12 * scale).Ellipsis().FillWidth().Color(soft);
       }
       c.Text(clockLabel(r.Time, m)).FontSize(12 * scale).Color(soft);
       // Inserted rows show no status line. A record in the host's retrying set shows Retrying
       // instead of its stored outcome.
       if (r.Outcome != "inserted") {
         outcomeStatus st = dictationOutcomeStatus(r.Outcome, dark(), pal, m);
         if (host.retrying != nullptr && host.retrying->count(r.ID) > 0) {
           st = {std::string(m.History.Retrying), pal.muted};
         }
         c.Text(st.Text)
             .FontSize(12 * scale)
             .Ellipsis()
             .FillWidth()
             .Color(selected ? pal.accentText : st.Tint);
       }
     });
     b.FillWidth()
         .Gap(4)
         .Padding(12, 10)
         .Radius(7)
         .Role(ui::Role::Button)
         .Label(title)
         .Cursor(ui::CursorShape::Pointer)
         .OnClick([this, id] { selectDictation(id); });
     if (selected) {
       b.Background(pal.accent).Color(pal.accentText);
     } else {
       // An unselected row gets a background only while hovered; otherwise the empty Color
       // applies.
       b.Color(pal.text).Background(b.Hovered() ? pal.surfaceHover : ui::Color{});
     }
   })
      .FillWidth()
      .Gap(4);
}

void dictationPages::dictationPage(ui::Ctx& c, const instrumentPalette& pal) {
  i18n::Messages m = messages();
  float scale = c.TextScale();
  // Without a store, the page shows only the subtitle, and neither the header nor the list is
  // drawn.
  if (!reload()) {
    c.Text(m.History.SubDictation).FontSize(14 * scale).Color(pal.muted);
    return;
  }
  c.Row([&] {
     c.Text(m.History.TabDictation).FontSize(14 * scale).Bold().Color(pal.text);
     c.Spacer();
     // Uses the same fallback as historyMenu, so the button's label and the menu's check mark
     // agree.
     std::string keep(currentHistoryKeep(host.settings.historyKeep ? host.settings.historyKeep()
                                                                   : std::string()));
     std::string label;
     for (const historyKeepValue& v : historyKeepValues) {
       if (v.Value == keep) label = std::string(m.History.*v.Label);
     }
     c.Button(Sprintf(m.History.RetentionFmt, label) + "  ▾")
         .Plain()
         .Color(pal.muted)
         .MenuOnClick(historyMenu(m));
   })
      .FillWidth()
      .Align(ui::Align::Center);

  if (dictationRecords.empty()) {
    c.Spacer(40);
    c.Text(m.History.Empty).FontSize(16 * scale).Bold().Color(pal.text);
    c.Text(m.History.EmptyHint).FontSize(14 * scale).Color(pal.faint);
    return;
  }
  ui::ListState* list = host.list;
  if (list != nullptr) {
    // FollowEnd is off because new records arrive at the top, not the end.
    list->FollowEnd = false;
    // Restores the remembered row once per page object, and only when more than row + 1 records
    // exist. A saved row of 5 needs at least 7 records.
    if (!restoredDictation) {
      restoredDictation = true;
      int row = host.savedRow ? host.savedRow() : 0;
      if (row > 0 && static_cast<int>(dictationRecords.size()) > row + 1) list->ScrollToRow(row);
    }
  }
  // A host clock, as in tests, takes precedence over the context's time.
  Time now = host.clock != nullptr ? host.clock->Now() : c.Now();
  const dictationRecord* selected = nullptr;
  // This pointer refers into dictationRecords, which reload refreshed earlier in this same paint.
  for (const dictationRecord& r : dictationRecords) {
    if (r.ID == dictationSelected) selected = &r;
  }
  c.Row([&] {
     c.Column([&] {
        int count = static_cast<int>(dictationRecords.size());
        c.List(
             list != nullptr ? list : &ownList_, count,
             [this](int i) { return rowKey(dictationRecords[static_cast<size_t>(i)].ID); },
             [this, &c, now, &m, &pal](int i) { dictationRow(c, i, now, m, pal); })
            .FillWidth()
            .Grow()
            // As high as the window leaves it, never its content: only the rows in view are built.
            .Shrink()
            .MinHeight(0);
      })
         .Width(dictationListW)
         .NoShrink()
         .FillHeight()
         .Background(pal.surface)
         .Padding(dictationPanePad);
     // A one-pixel column drawn as the divider between list and detail.
     c.Column([] {}).Width(1).FillHeight().Background(pal.divider);
     c.Column([&] {
        if (selected != nullptr) dictationDetail(c, *selected, m, pal);
      })
         .Grow()
         .MinWidth(0)
         .FillHeight();
   })
      .FillWidth()
      .Grow()
      .Shrink()
      .MinHeight(0);
}

// --- Repair work.

void dictationPages::startWork(workJob job, const dictationRecord& r, uint64_t stripID) {
  // Marking the record as retrying before the job starts makes its row show Retrying. applyWork
  // removes the mark on every path. The job works on a copy of the record taken now.
  if (host.retrying != nullptr) host.retrying->insert(r.ID);
  auto run = [this, job = std::move(job), rec = r, stripID] {
    Result<rowWork> out = job();
    // On failure, an empty rowWork travels with the error, so applyWork takes its error path.
    rowWork w = out ? *out : rowWork{};
    Error err = out ? Error() : out.error();
    // A failed strip job still reports on the strip line that asked for it.
    w.StripID = stripID;
    post([this, w, err, rec] { applyWork(w, err, rec); });
  };
  if (host.spawn) {
    host.spawn(std::move(run));
  } else {
    run();
  }
}

void dictationPages::stripLine(uint64_t stripID, std::string line, bool trouble,
                               const dictationRecord& r) {
  // StripID 0 marks a page job with no strip line to update.
  if (stripID == 0 || host.app == nullptr) return;
  host.app->SetDictationLineFor(stripID, std::move(line), trouble, r);
}

void dictationPages::startStripWork(uint64_t stripID, workJob job, const dictationRecord& r) {
  // The strip shows Retrying in its trouble state until applyWork or publishStrip replaces the
  // line.
  stripLine(stripID, std::string(messages().History.Retrying), true, r);
  startWork(std::move(job), r, stripID);
}

namespace {

// `deliver` chooses DeliverDictation; otherwise RetryDictation runs. The StripID of 0 here is
// overwritten by startWork. The record is captured by value, so the job sees it as it was when
// started.
workJob resultJob(App* app, dictationRecord r, bool deliver) {
  return [app, r, deliver]() -> Result<rowWork> {
    Result<RetryResult> res = deliver ? app->DeliverDictation(r) : app->RetryDictation(r);
    if (!res) return res.error();
    return rowWork{res->Text, res->Outcome, res->Method, res->Note, 0};
  };
}

}  // namespace

void dictationPages::stripRetry(uint64_t stripID, const dictationRecord& r) {
  startStripWork(stripID, resultJob(host.app, r, false), r);
}

void dictationPages::stripUseOriginal(uint64_t stripID, const dictationRecord& r) {
  startStripWork(stripID, resultJob(host.app, r, true), r);
}

// Runs on the UI thread. Blank text counts as errNoWords and shows only RetryFailed, without the
// sentinel's text. Other errors append their own text after " · ".
void dictationPages::applyWork(const rowWork& w, Error err, const dictationRecord& r) {
  if (host.retrying != nullptr) host.retrying->erase(r.ID);
  i18n::Messages m = messages();
  std::string failed(m.History.RetryFailed);
  if (!err && TrimSpace(w.Text).empty()) err = errNoWords;
  if (err) {
    setErr(Is(err, errNoWords) ? failed : failed + " · " + err.Text());
    stripLine(w.StripID, failed, true, r);
    invalidate();
    return;
  }
  std::shared_ptr<dictation::history::Store> store =
      host.app != nullptr ? host.app->DictationHistory() : nullptr;
  // With no store or no ID, there is nothing to revise, so only the strip learns the result.
  if (!store || r.ID.empty()) {
    publishStrip(w, r);
    invalidate();
    return;
  }
  // Edits are applied to the record as the store now holds it, not to the snapshot the job started
  // with.
  std::optional<dictationRecord> stored = store->Find(r.ID);
  if (!stored) {
    // The history was cleared or pruned while the job ran.
    setErr(failed);
    stripLine(w.StripID, failed, true, r);
    invalidate();
    return;
  }
  dictationRecord next = *stored;
  // Polished is cleared only when the job's text differs from the stored text. Empty Outcome and
  // Method keep the stored values.
  if (w.Text != next.Text) next.Polished = false;
  next.Text = w.Text;
  if (!w.Outcome.empty()) next.Outcome = w.Outcome;
  if (!w.Method.empty()) next.Method = w.Method;
  if (Error rerr = store->Revise(next)) {
    setErr(rerr.Text());
    stripLine(w.StripID, failed, true, r);
    invalidate();
    return;
  }
  setErr("");
  publishStrip(w, next);
  invalidate();
}

// Page jobs skip the strip. Here empty Outcome and Method are copied as they are, and every
// outcome other than "inserted", empty included, sets the trouble flag.
void dictationPages::publishStrip(const rowWork& w, const dictationRecord& r) {
  if (w.StripID == 0) return;
  dictationRecord shown = r;
  shown.Text = w.Text;
  shown.Outcome = w.Outcome;
  shown.Method = w.Method;
  stripLine(w.StripID, w.Note, w.Outcome != "inserted", shown);
}

}  // namespace qv::desktop
