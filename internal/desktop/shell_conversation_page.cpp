// The conversation page of the main window: a window over the newest lines of the conversation
// record, reloaded only when the record or the window's bounds change, drawn as a list that
// follows its end and grows towards the beginning when the user scrolls near its top.

#include <ctime>
#include <optional>

#include "internal/base/gofmt.h"
#include "internal/base/utf8.h"
#include "internal/desktop/app/view_model.h"
#include "internal/desktop/dictation/dictation_native.h"
#include "internal/desktop/pages/conversation_page.h"
#include "internal/desktop/shell.h"

namespace qv::desktop {

namespace {

enum class side : uint8_t { sideLeft = 1, sideRight = 2 };

// Lives for one paint only: conversationPage builds it with the current messages and clock, calls
// page(), and drops it, so each reference it keeps must outlast that one call.
class pagePainter {
 public:
  pagePainter(shell& sh, ui::Ctx& c, const instrumentPalette& pal, const i18n::Messages& m,
              Time now)
      : sh(sh), s(sh.conversation), c(c), pal(pal), m(m), now(now), scale(c.TextScale()) {}

  // A centred card with a capped width and small faint text, used for task endings and summaries
  // instead of a speech bubble.
  void noteCard(const std::string& text) {
    c.Column([&] {
       c.Column([&] { c.Text(text).FontSize(12 * scale).Color(pal.faint); })
           .MaxWidth(conversationNoteMaxW)
           .Padding(7, 12)
           .Radius(10)
           .Background(pal.surface)
           .Border(pal.divider, 1);
     })
        .FillWidth()
        .Align(ui::Align::Center)
        .Padding(4, 0);
  }

  // The bubble shows its text opened or not, depending on s.open; an index with no key counts as
  // closed.
  void bubble(int i, const core::DialogueEntry& e, side sd) {
    bool right = sd == side::sideRight;
    auto it = s.open.find(i);
    bool opened = it != s.open.end() && it->second;
    // The click handler copies these pointers and the index because it runs after this paint, when
    // the painter and the enclosing lambdas are gone.
    conversationPageState* st = &s;
    shell* shp = &sh;
    c.Column([&] {
       c.Column([&] {
          c.Text(bubbleText(e.Text, opened))
              .FontSize(14 * scale)
              .Color(right ? pal.accentText : pal.text);
        })
           .Padding(7, 11)
           .Radius(12)
           .Background(right ? pal.accent : pal.surface)
           .Border(right ? pal.accent : pal.divider, 1)
           .Role(ui::Role::Button)
           .OnClick([st, shp, i] {
             // operator[] adds a false entry for an index seen for the first time, so the first
             // click opens it; invalidate asks for the repaint that shows the change.
             st->open[i] = !st->open[i];
             shp->invalidate();
           });
       // A zero Time means the line has no time, so no clock label is shown.
       if (e.Time != Time{}) {
         c.Text(clockLabel(e.Time, now, m)).FontSize(12 * scale).Color(pal.faint);
       }
     })
        .MaxWidth(conversationBubbleMaxW)
        .Gap(3)
        .Align(right ? ui::Align::End : ui::Align::Start);
  }

  // The day separator is drawn when this line's day label differs from the line before it. The
  // first line in the window is compared with s.prev, the time just before the window, and always
  // gets a separator when that is zero. For example, lines at 23:50 and at 00:10 the next day put
  // a separator before the second.
  void entry(int i) {
    const core::DialogueEntry& e = s.entries[static_cast<size_t>(i)];
    Time before = i == 0 ? s.prev : s.entries[static_cast<size_t>(i - 1)].Time;
    std::string day = dayLabel(e.Time, now, m);
    bool separator = (i == 0 && s.prev == Time{}) || dayLabel(before, now, m) != day;
    c.Column([&] {
       if (separator) {
         c.Row([&] {
            c.Spacer();
            c.Text(day).FontSize(12 * scale).Color(pal.faint);
            c.Spacer();
          })
             .FillWidth()
             .Gap(10)
             .Align(ui::Align::Center)
             .Padding(10, 0, 2, 0);
       }
       // Task lines come first, then summaries; all other lines are bubbles, with the user's on
       // the right.
       if (e.Who == "task") {
         noteCard(taskEndLine(m, e));
       } else if (e.IsSummary()) {
         noteCard(std::string(m.History.SummaryNotice));
       } else {
         bool user = e.Who == "user";
         c.Row([&] { bubble(i, e, user ? side::sideRight : side::sideLeft); })
             .FillWidth()
             .Justify(user ? ui::Justify::End : ui::Justify::Start);
       }
     }).FillWidth();
  }

  void page() {
    c.Text(m.History.Sub).FontSize(14 * scale).Color(pal.muted);
    if (s.entries.empty()) {
      c.Text(m.History.Empty).Bold().FontSize(16 * scale).Color(pal.text).Padding(40, 0, 2, 0);
      c.Text(m.History.EmptyHint).FontSize(14 * scale).Color(pal.faint);
      return;
    }
    // Set on every paint so the list keeps its newest line in view.
    s.list.FollowEnd = true;
    const std::vector<core::DialogueEntry>& entries = s.entries;
    // Items are keyed by their record Row, not their index, so they keep their identity when older
    // lines are loaded above them.
    c.List(
         &s.list, static_cast<int>(entries.size()),
         [&entries](int i) { return static_cast<uint64_t>(entries[static_cast<size_t>(i)].Row); },
         [this](int i) { entry(i); })
        .FillWidth()
        .Grow()
        .Shrink();
  }

 private:
  shell& sh;
  conversationPageState& s;
  ui::Ctx& c;
  const instrumentPalette& pal;
  const i18n::Messages& m;
  Time now;
  float scale;
};

}  // namespace

void shell::conversationPage(ui::Ctx& c, const instrumentPalette& pal) {
  conversationPageState& s = conversation;
  // Where the last layout left the list: near its top, the window grows on this paint.
  int firstSeen = s.list.First;
  // The row is saved before reloading because a reload replaces entries and shifts every index.
  std::optional<int> seenRow;
  if (firstSeen >= 0 && firstSeen < static_cast<int>(s.entries.size())) {
    seenRow = s.entries[static_cast<size_t>(firstSeen)].Row;
  }
  bool grew = conversationExtend(s);
  conversationBounds(s, app->DialogueLen());
  uint64_t version = app->DialogueVersion();
  // The window is reloaded only when it is stale; from and to record the bounds that were loaded.
  if (conversationStale(s, version)) {
    desktop::DialogueWindow w = app->DialogueWindow(s.rows.start, s.rows.total);
    s.entries = std::move(w.Entries);
    s.prev = w.Prev;
    s.version = version;
    s.from = s.rows.start;
    s.to = s.rows.total;
    if (grew && seenRow) {
      // Older lines came in above: the row the user was reading stays at the top, rather than
      // the list showing the new top and growing again on the next paint.
      for (size_t i = 0; i < s.entries.size(); ++i) {
        // If the saved row is not in the new window, the list is not scrolled.
        if (s.entries[i].Row == *seenRow) {
          s.list.ScrollToRow(static_cast<int>(i));
          break;
        }
      }
    }
  }
  // Kept in a local because the painter holds a reference to it for the whole of page().
  i18n::Messages m = messages();
  pagePainter(*this, c, pal, m, clock()).page();
}

}  // namespace qv::desktop
