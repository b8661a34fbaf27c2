#pragma once
// The main window's first page: the three ways to use the program with their shortcut keys
// (a click on a shortcut records a new one), whether everything needed is in place (with the
// missing pieces offered by a button or an inline download), and today's usage.
//
// The page reads its neighbours through `homeHooks` on the shell, which the settings window,
// the onboarding guide and the usage page fill; an absent hook reads as "nothing there". UI
// thread only.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/desktop/ui/input.h"

namespace qv::desktop::ui {
class Ctx;
}

namespace qv::desktop {

// Shortcut fields.
inline constexpr int noHotkey = 0;
inline constexpr int toggleHotkey = 1;     // conversation
inline constexpr int dictationHotkey = 2;  // dictation

// One of today's usage cards as the usage page builds it.
struct homeCard {
  std::string Label, Value, Note;
  bool Warn = false;
};

// A model pack's report as the guide gives it.
struct packReport {
  std::string ID;
  bool Installed = false;
};

// What the home page reads of the committed configuration.
struct homeConfig {
  bool ReadAloudOff = false;
  std::string ASRProvider, TTSProvider;
};

struct homeHooks {
  // The settings draft's accelerator of a field; empty when the draft has none.
  std::function<std::string(int field)> draftHotkey;
  // The field the settings window is recording a new shortcut for (noHotkey when none); arming
  // and disarming the capture, and key input while the caps have the focus.
  std::function<int()> armedField;
  std::function<void(int field)> arm;
  std::function<void()> disarm;
  std::function<bool(const ui::KeyEvent&)> captureKey;
  // The guide's model reports and its download of one pack; the download row of the model-pack
  // pages (drawing context, label, packs, hint). The shell fills them from the guide's services
  // when it has them.
  std::function<std::vector<packReport>()> Reports;
  std::function<void(std::string_view pack)> DownloadFeature;
  std::function<void(ui::Ctx& c, std::string_view label, const std::vector<std::string>& packs,
                     std::string_view hint)>
      downloadRow;
  std::function<homeConfig()> config;
  // Today's cost, speech and calls cards; empty when nothing was used today.
  std::function<std::vector<homeCard>()> todayUsage;
};

// Whether any of `ids` is not installed; false when the guide's hooks are not wired. Only the
// packs "asr", "tts", "guard" and "cleanup" count; a pack without a report is missing.
bool missingPackages(const homeHooks& h, const std::vector<std::string>& ids);

// The caps of an accelerator's display form: one per part between "+".
std::vector<std::string> keyCaps(std::string_view label);

}  // namespace qv::desktop
