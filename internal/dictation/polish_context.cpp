/*
 * Maps application bundle identifiers to a destination style, looks up translation target names,
 * and keeps a short history of dictated writes that becomes the context for the next polish.
 * remember appends trimmed writes and cuts the vector down to the newest contextKeep entries.
 * contextFor reads that same vector from its newest end, so it relies on entries having been
 * appended in time order. AppStyle tries exact identifiers before prefixes.
 */
#include <algorithm>

#include "internal/base/strings.h"
#include "internal/dictation/polish.h"
#include "internal/dictation/text.h"

namespace qv::dictation {
namespace {

// One row of the style tables; both views refer to string literals in the constant tables, so
// nothing is owned.
struct styleEntry {
  std::string_view app;
  std::string_view style;
};

// Destination styles by exact bundle identifier.
constexpr styleEntry appStyles[] = {
    {"com.todesktop.230313mzl4w4u92", "agent"},
    {"com.anthropic.claudefordesktop", "agent"},
    {"com.openai.codex", "agent"},
    {"com.openai.chat", "agent"},
    {QV_COMPANION_BUNDLE_ID, "agent"},
    {QV_BUNDLE_ID, "agent"},
    {"com.apple.dt.Xcode", "agent"},
    {"com.microsoft.VSCode", "agent"},
    {"dev.zed.Zed", "agent"},
    {"com.sublimetext.4", "agent"},
    {"com.apple.Terminal", "agent"},
    {"com.googlecode.iterm2", "agent"},
    {"dev.warp.Warp-Stable", "agent"},
    {"dev.warp.Warp-Preview", "agent"},
    {"com.mitchellh.ghostty", "agent"},
    {"com.apple.mail", "email"},
    {"com.microsoft.Outlook", "email"},
    {"com.readdle.SparkDesktop", "email"},
    {"com.readdle.SparkDesktop.appstore", "email"},
    {"com.readdle.SparkDesktop-setapp", "email"},
    {"com.mimestream.Mimestream", "email"},
    {"com.superhuman.mail", "email"},
    {"com.tencent.xinWeChat", "chat"},
    {"com.tencent.qq", "chat"},
    {"ru.keepcoder.Telegram", "chat"},
    {"com.hnc.Discord", "chat"},
    {"com.apple.MobileSMS", "chat"},
    {"net.whatsapp.WhatsApp", "chat"},
    {"org.whispersystems.signal-desktop", "chat"},
    {"com.electron.lark", "workchat"},
    {"com.tencent.WeWorkMac", "workchat"},
    {"com.alibaba.DingTalkMac", "workchat"},
    {"com.tinyspeck.slackmacgap", "workchat"},
    {"com.microsoft.teams2", "workchat"},
    {"com.microsoft.teams", "workchat"},
};

// Destination styles by bundle identifier prefix, tried in order.
constexpr styleEntry appStylePrefixes[] = {
    {"com.jetbrains.", "agent"},
};

}  // namespace

// Matching is exact and case-sensitive, and the exact table is searched first. For example,
// "com.jetbrains.intellij" misses every exact entry and then matches the prefix "com.jetbrains.".
// "com.jetbrains" is shorter than that prefix, so substr returns the whole string, the comparison
// fails, and the result is nullopt.
std::optional<std::string> AppStyle(std::string_view app) {
  for (const styleEntry& e : appStyles) {
    if (e.app == app) return std::string(e.style);
  }
  for (const styleEntry& e : appStylePrefixes) {
    if (app.substr(0, e.app.size()) == e.app) return std::string(e.style);
  }
  return std::nullopt;
}

// Linear, case-sensitive search of translationTargets, so "EN" finds nothing even if "en" is a
// key.
std::optional<std::string_view> translationTargetName(std::string_view key) {
  for (const translationTarget& t : translationTargets) {
    if (t.key == key) return t.name;
  }
  return std::nullopt;
}

// An empty app returns "" at once, so writes with no application never form a chain. Each step of
// the walk compares one entry with the one after it; the newest entry is compared with now.
// Example: writes at 0, 6 and 7 min, now at 8 min: 8−7 and 7−6 are within the window, but 6−0 is
// not, so the result is "mid new".
std::string contextFor(const std::vector<recentWrite>& recent, std::string_view app,
                       std::string_view target, Time now) {
  if (app.empty()) return "";
  // Walk back from the newest entry while each one belongs to the chain.
  size_t first = recent.size();
  // Holds the time of the entry just after the one being tested; the first entry tested is
  // compared with now.
  Time later = now;
  while (first > 0) {
    const recentWrite& w = recent[first - 1];
    if (w.app != app || w.target != target || later - w.at > contextWindow) break;
    later = w.at;
    --first;
  }
  std::string joined;
  // Joins oldest first. In the tests, JoinText puts a space between Latin words and none between
  // Chinese text.
  for (size_t i = first; i < recent.size(); ++i) joined = JoinText(joined, recent[i].text);
  // Keeps the last polishContextRunes characters (800 in the tests), counted as runes rather than
  // bytes.
  return std::string(lastRunes(joined, polishContextRunes));
}

void remember(std::vector<recentWrite>* recent, std::string_view app, std::string_view target,
              std::string_view text, Time at) {
  text = TrimSpace(text);
  // Blank text or a missing application leaves the history unchanged.
  if (app.empty() || text.empty()) return;
  recent->push_back(recentWrite{std::string(app), std::string(target), std::string(text), at});
  // Erases the oldest entries so that only the newest contextKeep remain. With three kept, the
  // fourth push drops the first entry.
  if (recent->size() > contextKeep) {
    recent->erase(recent->begin(), recent->end() - static_cast<ptrdiff_t>(contextKeep));
  }
}

}  // namespace qv::dictation
