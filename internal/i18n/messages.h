// The message catalog: every text the user reads or hears, in English and
// Chinese.
//
// `Messages` is one record of 19 sections; each leaf is one text. The two
// tables, En() and Zh(), are built once on first use from string literals and
// never change, so their texts live for the whole program. Code that shows or
// speaks a text takes a copy of the active table from a `Current` and reads the
// field it needs; nothing is looked up by a string key.
//
// Threads: En(), Zh(), For(), Resolve() and every method of Current may be
// called from any thread at once. Current holds one atomic pointer; Set swaps
// it, Get copies the table it points at. Because the pointer only ever points
// at the two static tables, a reader that races with Set copies one complete
// table, old or new, and never a freed one. No locks.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "internal/i18n/sections_settings.h"
#include "internal/i18n/sections_spoken.h"
#include "internal/i18n/sections_windows.h"

namespace qv::i18n {

// A language code. Only "en" and "zh" are meaningful; any other value reads as
// English.
using Lang = std::string;
inline constexpr std::string_view LangEn = "en";
inline constexpr std::string_view LangZh = "zh";

// The whole catalog, sections in record order.
struct Messages {
  TopUpText TopUp;
  LocalText Local;
  AttentionText Attention;
  PanelText Panel;
  TrayText Tray;
  DialogText Dialogs;
  SettingsText Settings;
  HomeText Home;
  TaskStatusText TaskStatus;
  GuideText Guide;
  TipsText Tips;
  VoiceText Voice;
  SpeechText Speech;
  NoticeText Notice;
  DictationText Dictation;
  HistoryText History;
  VoiceStripText VoiceStrip;
  FeedbackText Feedback;
  VocabularyText Vocabulary;
};

// The complete English and Chinese tables.
const Messages &En();
const Messages &Zh();

// Chooses the language from the language setting and the system's preferred
// locale: the setting when it is "en" or "zh" (blanks trimmed, any case);
// otherwise "zh" for a locale beginning with "zh" (any case, blanks trimmed);
// otherwise "en".
Lang Resolve(std::string_view setting, std::string_view locale);

// The table of a language: Zh() for exactly "zh", En() for every other value.
const Messages &For(std::string_view l);

// The holder of the active table. Copies of a holder share it: a Set through
// one copy is seen by Get through every other. A default-constructed holder is
// absent: its Get gives the English table and its Set does nothing.
class Current {
 public:
  Current() = default;

  // A copy of the active table.
  Messages Get() const;
  // Makes the table For(l) gives the active one. Copies taken before keep their
  // texts.
  void Set(std::string_view l);

  explicit operator bool() const { return active_ != nullptr; }

 private:
  friend Current NewCurrent(std::string_view l);
  std::shared_ptr<std::atomic<const Messages *>> active_;
};

// A holder whose active table is the one For(l) gives.
Current NewCurrent(std::string_view l);

}  // namespace qv::i18n
