// The conversation page's window over the record: its bounds, when it is stale, how it grows, and
// the labels of its lines. Pure functions; any thread.

#include "internal/desktop/pages/conversation_page.h"

#include <ctime>
#include <optional>

#include "internal/base/gofmt.h"
#include "internal/base/utf8.h"
#include "internal/desktop/app/view_model.h"
#include "internal/desktop/dictation/dictation_native.h"

namespace qv::desktop {

void conversationBounds(conversationPageState& s, int total) {
  conversationRowsState& r = s.rows;
  if (!s.loaded) {
    s.loaded = true;
    r.start = std::max(0, total - conversationPageRows);
    r.page = conversationPageRows;
  } else if (total < r.start) {
    // The record shrank under the window (the conversation was cleared).
    if (r.page <= 0) r.page = conversationPageRows;
    r.start = std::max(0, total - r.page);
  }
  r.total = total;
}

bool conversationStale(const conversationPageState& s, uint64_t version) {
  return version != s.version || s.rows.start != s.from || s.rows.total != s.to;
}

bool conversationExtend(conversationPageState& s) {
  const ui::ListState& l = s.list;
  if (l.First < 0 || l.Last < 0) return false;
  if (l.First > conversationTopRows || s.rows.start <= 0) return false;
  s.rows.start = std::max(0, s.rows.start - s.rows.page);
  return true;
}

std::string clockLabel(Time t, Time, const i18n::Messages& m) {
  if (t == Time{}) return "";
  return clockLabel(t, m);
}

std::string taskEndLine(const i18n::Messages& m, const core::DialogueEntry& e) {
  return Sprintf(m.Voice.TaskEndedFmt, e.Text, taskStatusLabel(m, core::TaskStatusText(e.Status)));
}

std::string bubbleText(std::string_view text, bool opened) {
  if (opened) return std::string(text);
  size_t at = 0;
  int runes = 0;
  while (at < text.size() && runes < conversationCutRunes) {
    at += std::max<size_t>(1, DecodeRune(text.substr(at)).size);
    ++runes;
  }
  if (at >= text.size()) return std::string(text);
  return std::string(text.substr(0, at)) + "\xE2\x80\xA6";
}

}  // namespace qv::desktop
