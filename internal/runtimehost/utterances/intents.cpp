/*
 * Holds the host's fixed phrase tables as function-local statics built on first use, and the
 * recognisers that reduce an utterance to a key and look it up. Most recognisers call
 * normalizeIntent to drop case and intent punctuation, often then politeTrim to strip courtesy
 * words, and then do an exact set or map lookup. Reminder parsing branches on whether the text
 * holds any Han character. The Chinese path parses the span before a fixed marker, and the English
 * path splits the text into words and matches a few fixed openings. The attention keys come once
 * from both message catalogs, normalized like the input, so plain string equality applies.
 */
#include "internal/runtimehost/utterances/intents.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/i18n/messages.h"
#include "internal/runtimehost/utterances/durations.h"
#include "internal/runtimehost/utterances/text.h"

namespace qv::runtimehost {
namespace {

using phraseSet = std::unordered_set<std::string_view>;

// Searched linearly by isIntentPunctuation. normalizeIntent deletes every one of these characters,
// so a phrase key containing any of them could never match.
constexpr std::array<char32_t, 40> intentPunctuation = {
    0x3002, 0xFF0C, 0x3001, 0xFF01, 0x0021, 0x002E, 0x002C,          // stops, commas, exclamation
    0x003B, 0xFF1B, 0x003A, 0xFF1A,                                  // semicolons, colons
    0x0022, 0x0027, 0x201C, 0x201D, 0x2018, 0x2019,                  // quotation marks
    0x300C, 0x300D, 0x300E, 0x300F,                                  // corner brackets
    0x0028, 0x0029, 0xFF08, 0xFF09,                                  // parentheses
    0x300A, 0x300B, 0x3008, 0x3009, 0x005B, 0x005D, 0x3010, 0x3011,  // angle, lenticular
    0x0020, 0x0009, 0x000D, 0x000A, 0x3000,                          // white space
    0x003F, 0xFF1F,                                                  // question marks
};

// Keys are written in normal form. The English phrases carry no spaces because normalizeIntent
// deletes white space: "End session." becomes "endsession".
const phraseSet& endSessionIntents() {
  static const phraseSet s = {"结束会话",           "结束对话",
                              "关闭麦克风",         "endsession",
                              "endconversation",    "endthesession",
                              "endtheconversation", "endthisconversation",
                              "closethemicrophone", "turnoffthemicrophone"};
  return s;
}

const phraseSet& cancelIntents() {
  // "取消" and "cancel" also appear in confirmationCancel, so one key can satisfy both lookups, as
  // the tests expect for "Cancel".
  static const phraseSet s = {"取消任务",   "停止任务",      "取消",        "cancel",
                              "canceltask", "cancelthetask", "stopthetask", "abortthetask"};
  return s;
}

const phraseSet& stopSpeechIntents() {
  static const phraseSet s = {"停止播报",    "别说了",  "闭嘴",   "stopspeaking", "stop",
                              "stoptalking", "bequiet", "shutup", "hush",         "thatisall"};
  return s;
}

// "stop" sits in stopSpeechIntents, not here; the tests check stop words as the union of both
// sets.
const phraseSet& shortStopIntents() {
  static const phraseSet s = {"停",     "停止",   "停一下",    "等一下",      "等等",  "wait",
                              "holdon", "hangon", "onemoment", "justasecond", "stopit"};
  return s;
}

const phraseSet& confirmationCancel() {
  static const phraseSet s = {"取消",     "算了",   "不用了",    "不要了",
                              "取消操作", "cancel", "nevermind", "skip"};
  return s;
}

const phraseSet& cancelReminderIntents() {
  static const phraseSet s = {"取消提醒",          "取消所有提醒",       "取消全部提醒",
                              "cancelthereminder", "cancelthereminders", "cancelreminders",
                              "cancelallreminders"};
  return s;
}

// Looked up with the polite key, so entries carry no "please" or "请". "请问现在几点" still misses: after
// "请" is removed, "问现在几点" remains.
const std::unordered_map<std::string_view, localQuery>& localQueries() {
  using enum localQuery;
  static const std::unordered_map<std::string_view, localQuery> m = {
      {"现在几点", queryTime},         {"几点了", queryTime},
      {"现在几点了", queryTime},       {"whattimeisit", queryTime},
      {"whatsthetime", queryTime},     {"今天几号", queryDate},
      {"今天星期几", queryDate},       {"今天是什么日子", queryDate},
      {"今天几月几号", queryDate},     {"whatsthedate", queryDate},
      {"whatdayisit", queryDate},      {"磁盘还剩多少", queryDisk},
      {"硬盘还剩多少", queryDisk},     {"磁盘还有多少空间", queryDisk},
      {"硬盘还有多少空间", queryDisk}, {"howmuchdiskspaceisleft", queryDisk},
  };
  return m;
}

const phraseSet& rememberBare() {
  static const phraseSet s = {"记住", "记下", "记得", "remember"};
  return s;
}

// Matched against the raw trimmed text with equalFold, not against normal keys. That is why
// entries keep their colons and the trailing space of "remember that ".
constexpr std::array<std::string_view, 12> rememberSeparators = {
    "记住：",    "记住:",      "记下：",         "记下:",          "记得：",           "记得:",
    "remember:", "remember：", "remember that:", "remember that ", "please remember:", "note that:",
};

const phraseSet& backchannelWords() {
  // Looked up exactly as given; inBackchannelWords applies no normalizing or folding.
  static const phraseSet s = {"嗯",   "哦",   "呃",    "对",   "是",   "好",   "行",
                              "啊",   "嗯嗯", "哦哦",  "对对", "好的", "是啊", "对的",
                              "uh",   "um",   "uhh",   "hmm",  "mm",   "ok",   "okay",
                              "yeah", "yep",  "right", "sure", "gotit"};
  return s;
}

// Returns at the first Han character, advancing by each decoded character's size.
bool hasHan(std::string_view text) {
  while (!text.empty()) {
    DecodedRune d = DecodeRune(text);
    if (IsHan(d.rune)) return true;
    text.remove_prefix(d.size);
  }
  return false;
}

// Only the two ends are trimmed; interior punctuation and spaces stay. For example, "「喝水吧」。"
// becomes "喝水吧".
std::string_view trimIntentPunctuation(std::string_view s) {
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (!isIntentPunctuation(d.rune)) break;
    s.remove_prefix(d.size);
  }
  while (!s.empty()) {
    DecodedRune d = DecodeLastRune(s);
    if (!isIntentPunctuation(d.rune)) break;
    s.remove_suffix(d.size);
  }
  return s;
}

// The first occurrence of " to " in s, ignoring ASCII case; npos when none.
size_t findTo(std::string_view s) {
  constexpr std::string_view to = " to ";
  // The bound is written as i + 4 <= size rather than i <= size - 4, so a text shorter than four
  // bytes cannot wrap the unsigned subtraction.
  for (size_t i = 0; i + to.size() <= s.size(); ++i) {
    if (equalFold(s.substr(i, to.size()), to)) return i;
  }
  return std::string_view::npos;
}

// Joins words[from, to) with single spaces; from == to gives "". Indices are not checked against
// words.size().
std::string joinWords(const std::vector<std::string>& words, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out += ' ';
    out += words[i];
  }
  return out;
}

struct attentionKeys {
  std::string read[2][2];  // [catalog][plain, legacy]; catalogs Chinese then English
  std::string cont[2][2];
};

const attentionKeys& attentionPhraseKeys() {
  // The immediately invoked lambda runs once under C++ static-initialization rules. Catalog
  // strings are normalized like user input so attentionIntent can compare keys directly.
  static const attentionKeys k = [] {
    attentionKeys out;
    const i18n::Messages* catalogs[2] = {&i18n::Zh(), &i18n::En()};
    for (int i = 0; i < 2; ++i) {
      const i18n::AttentionText& a = catalogs[i]->Attention;
      out.read[i][0] = normalizeIntent(a.Read);
      out.read[i][1] = normalizeIntent(a.ReadLegacy);
      out.cont[i][0] = normalizeIntent(a.Continue);
      out.cont[i][1] = normalizeIntent(a.ContinueLegacy);
    }
    return out;
  }();
  return k;
}

}  // namespace

bool isIntentPunctuation(char32_t r) {
  return std::find(intentPunctuation.begin(), intentPunctuation.end(), r) !=
         intentPunctuation.end();
}

// Works one decoded character at a time, lower-casing before the punctuation test. For example, "
// End session. " gives "endsession", and an invalid byte is kept as U+FFFD.
std::string normalizeIntent(std::string_view text) {
  text = TrimSpace(text);
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    DecodedRune d = DecodeRune(text);
    text.remove_prefix(d.size);
    char32_t r = lowerRune(d.rune);
    if (isIntentPunctuation(r)) continue;
    AppendRune(&out, r);
  }
  return out;
}

// Removes at most one prefix and one suffix: the first in list order that matches, compared
// byte-wise on UTF-8. "please please" loses its first "please" as a prefix and the second as a
// suffix, giving "".
std::string politeTrim(std::string_view normalized) {
  for (std::string_view prefix : {"帮我", "请", "please"}) {
    if (normalized.starts_with(prefix)) {
      normalized.remove_prefix(prefix.size());
      break;
    }
  }
  for (std::string_view suffix : {"一下", "吧", "呀", "please"}) {
    if (normalized.ends_with(suffix)) {
      normalized.remove_suffix(suffix.size());
      break;
    }
  }
  return std::string(normalized);
}

// Each wrapper is a plain exact lookup; the caller must pass the key form the header names.
bool inEndSessionIntents(std::string_view k) { return endSessionIntents().contains(k); }
bool inCancelIntents(std::string_view k) { return cancelIntents().contains(k); }
bool inStopSpeechIntents(std::string_view k) { return stopSpeechIntents().contains(k); }
bool inShortStopIntents(std::string_view k) { return shortStopIntents().contains(k); }
bool inConfirmationCancel(std::string_view k) { return confirmationCancel().contains(k); }
bool inCancelReminderIntents(std::string_view k) { return cancelReminderIntents().contains(k); }
bool inRememberBare(std::string_view k) { return rememberBare().contains(k); }
bool inBackchannelWords(std::string_view w) { return backchannelWords().contains(w); }

// classifyTurnEnd tries incompleteSuffixes first, then this list; both are compared byte-wise
// against the end of the text.
const std::vector<std::string_view>& completeSuffixes() {
  static const std::vector<std::string_view> v = {"吗", "呢", "吧", "啊", "了"};
  return v;
}

const std::vector<std::string_view>& incompleteSuffixes() {
  static const std::vector<std::string_view> v = {"然后", "就是", "那个", "还有", "的",
                                                  "和",   "跟",   "因为", "所以", "但是",
                                                  "如果", "而且", "或者"};
  return v;
}

// Trace: "Please, what's the time?" normalizes to "pleasewhatsthetime", politeTrim gives
// "whatsthetime", and the map yields queryTime. "what time is it in Tokyo" keeps its tail and
// misses.
localQuery localQueryIntent(std::string_view text) {
  const auto& m = localQueries();
  auto it = m.find(politeTrim(normalizeIntent(text)));
  return it == m.end() ? localQuery::queryNone : it->second;
}

bool cancelRemindersIntent(std::string_view text) {
  return inCancelReminderIntents(politeTrim(normalizeIntent(text)));
}

reminderRequest reminderIntent(std::string_view text) {
  // One Han character anywhere sends the whole text down the Chinese path. "remind me in 5 minutes
  // to 喝水" therefore fails, because that path finds no Chinese marker.
  return hasHan(text) ? chineseReminder(text) : englishReminder(text);
}

reminderRequest chineseReminder(std::string_view text) {
  std::string n = politeTrim(normalizeIntent(text));
  constexpr std::string_view countdown = "倒计时";
  // The countdown form takes everything after "倒计时" as the span and names no thing. ok mirrors the
  // parse, so "倒计时三" with no unit is rejected in the tests.
  if (std::string_view(n).starts_with(countdown)) {
    parsedDuration d = parseDuration(std::string_view(n).substr(countdown.size()));
    return {.after = d.value, .thing = {}, .ok = d.ok};
  }
  // The marker must have text before it. "后提醒我喝水" finds it at 0 and is rejected, as is a text
  // without it.
  size_t at = n.find("后提醒我");
  if (at == std::string::npos || at == 0) return {};
  parsedDuration d = parseDuration(std::string_view(n).substr(0, at));
  if (!d.ok) return {};
  // The thing is cut from the raw text, not the key, so interior spaces survive. "一个半小时后提醒我 关 火"
  // yields "关 火".
  return {.after = d.value, .thing = reminderThing(afterLoose(text, "提醒我")), .ok = true};
}

// Compares characters as they are decoded, skipping intent punctuation in the text. Text
// characters are lower-cased but word is not, so word must be given in lower case. On a mismatch,
// matching restarts at 1 if the character equals word's first, else at 0. That handles "提提醒我x" but
// not longer self-overlaps.
std::string afterLoose(std::string_view text, std::string_view word) {
  std::u32string want = runesOf(word);
  // An empty word matches at once and returns the whole text.
  if (want.empty()) return std::string(text);
  size_t matched = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    DecodedRune d = DecodeRune(rest);
    rest.remove_prefix(d.size);
    if (isIntentPunctuation(d.rune)) continue;
    char32_t r = lowerRune(d.rune);
    if (r == want[matched]) {
      ++matched;
    } else {
      matched = r == want[0] ? 1 : 0;
    }
    // Returns the raw remainder right after the last matched character, punctuation included. "提
    // 醒我：喝水。" gives "：喝水。".
    if (matched == want.size()) return std::string(rest);
  }
  return {};
}

// Two passes. The first lower-cases and rewrites separators into spaces; the second splits at any
// IsSpace character, so runs of spaces yield no empty words.
std::vector<std::string> englishWords(std::string_view text) {
  std::string spaced;
  spaced.reserve(text.size());
  while (!text.empty()) {
    DecodedRune d = DecodeRune(text);
    text.remove_prefix(d.size);
    char32_t r = lowerRune(d.rune);
    // Apostrophes are dropped, not turned into spaces, so "Don't" stays one word, "dont".
    if (r == 0x27 || r == 0x2019) continue;
    // A hyphen becomes a space, so "twenty-five" reaches parseDuration as "twenty five".
    if (r == '-' || isIntentPunctuation(r)) r = ' ';
    AppendRune(&spaced, r);
  }
  std::vector<std::string> words;
  std::string_view s = spaced;
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (IsSpace(d.rune)) {
      s.remove_prefix(d.size);
      continue;
    }
    size_t end = 0;
    while (end < s.size()) {
      DecodedRune e = DecodeRune(s.substr(end));
      if (IsSpace(e.rune)) break;
      end += e.size;
    }
    words.emplace_back(s.substr(0, end));
    s.remove_prefix(end);
  }
  return words;
}

reminderRequest englishReminder(std::string_view text) {
  std::vector<std::string> w = englishWords(text);
  // Only one leading and one trailing "please" are removed, matching how politeTrim treats the
  // normal key.
  if (!w.empty() && w.front() == "please") w.erase(w.begin());
  if (!w.empty() && w.back() == "please") w.pop_back();

  auto startsWith = [&](std::initializer_list<std::string_view> words) {
    if (w.size() < words.size()) return false;
    size_t i = 0;
    for (std::string_view x : words) {
      if (w[i++] != x) return false;
    }
    return true;
  };

  size_t from = 0, to = 0;
  bool thingFollows = false;
  // The openings are tried in this order. Each sets the half-open word range [from, to) that holds
  // the duration.
  if (w.size() >= 4 && startsWith({"set", "a", "timer", "for"})) {
    from = 4;
    to = w.size();
  } else if (w.size() >= 2 && startsWith({"timer", "for"})) {
    from = 2;
    to = w.size();
  } else if (w.size() >= 3 && startsWith({"remind", "me", "in"})) {
    from = 3;
    to = w.size();
    for (size_t i = 3; i < w.size(); ++i) {
      if (w[i] == "to") {
        to = i;
        thingFollows = true;
        break;
      }
    }
  } else if (startsWith({"in"})) {
    size_t remind = 0;
    for (size_t i = 1; i + 1 < w.size(); ++i) {
      if (w[i] == "remind" && w[i + 1] == "me") {
        remind = i;
        break;
      }
    }
    if (remind == 0) return {};
    from = 1;
    to = remind;
    if (remind + 2 < w.size()) {
      // Words after "remind me" must start with "to"; "in ten minutes remind me about lunch" is
      // rejected.
      if (w[remind + 2] != "to") return {};
      thingFollows = true;
    }
  } else {
    return {};
  }

  // An empty range, as in "set a timer for", joins to "" and the parse fails.
  parsedDuration d = parseDuration(joinWords(w, from, to));
  if (!d.ok) return {};
  std::string thing;
  if (thingFollows) {
    size_t at = findTo(text);
    // Skips the four bytes of " to ". The thing is taken from the raw text so its case and spacing
    // are kept: "To stretch." gives "stretch".
    if (at != std::string_view::npos) thing = reminderThing(text.substr(at + 4));
  }
  return {.after = d.value, .thing = std::move(thing), .ok = true};
}

// Trims punctuation, drops at most one trailing particle, then trims again. "「喝水吧」。" becomes "喝水吧"
// and then "喝水".
std::string reminderThing(std::string_view s) {
  s = trimIntentPunctuation(s);
  for (std::string_view particle : {"一下", "吧", "呀", "啊", "哦"}) {
    if (s.ends_with(particle)) {
      s.remove_suffix(particle.size());
      s = trimIntentPunctuation(s);
      break;
    }
  }
  // A remainder whose normal key is empty, such as "一下" after its particle is removed, counts as
  // no thing.
  if (normalizeIntent(s).empty()) return {};
  return std::string(s);
}

rememberRequest rememberContent(std::string_view text) {
  text = TrimSpace(text);
  constexpr std::string_view helpMe = "帮我";
  // Only "帮我" is stripped here. "请记住" stays as is, fails the bare check and is not ok.
  if (text.starts_with(helpMe)) text = TrimSpace(text.substr(helpMe.size()));
  for (std::string_view sep : rememberSeparators) {
    // Requires text strictly longer than the separator, so the content cannot be empty. "记住："
    // alone falls through and is accepted as bare via its normal key "记住".
    if (text.size() > sep.size() && equalFold(text.substr(0, sep.size()), sep)) {
      return {
          .content = std::string(TrimSpace(text.substr(sep.size()))), .bare = false, .ok = true};
    }
  }
  // "remember that" is neither a separator match nor a bare key ("rememberthat"), so it is
  // rejected.
  if (inRememberBare(normalizeIntent(text))) return {.content = {}, .bare = true, .ok = true};
  return {};
}

attentionIntentKind attentionIntent(std::string_view text) {
  std::string key = normalizeIntent(text);
  // The empty-key guard keeps a text of only punctuation from matching any catalog entry that
  // normalizes to empty.
  if (key.empty()) return attentionIntentKind::attentionNone;
  const attentionKeys& k = attentionPhraseKeys();
  // The Chinese catalog is tried before the English one, and in each catalog read is checked
  // before continue.
  for (int i = 0; i < 2; ++i) {
    if (key == k.read[i][0] || key == k.read[i][1]) return attentionIntentKind::attentionRead;
    if (key == k.cont[i][0] || key == k.cont[i][1]) return attentionIntentKind::attentionContinue;
  }
  return attentionIntentKind::attentionNone;
}

}  // namespace qv::runtimehost
