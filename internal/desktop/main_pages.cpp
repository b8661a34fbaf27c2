// The main window's page table: one line per page that exists. A page's file gives the shell
// its drawing function; the frame beside the sidebar calls it for the current tab.

#include "internal/desktop/dictation/dictation_native.h"
#include "internal/desktop/settings/settings_rows.h"
#include "internal/desktop/shell.h"

namespace qv::desktop {

void shell::installPages() {
  pages[tabHome] = [this](ui::Ctx& c, const instrumentPalette& p) { settingsHomePage(c, p); };
  pages[tabConversation] = [this](ui::Ctx& c, const instrumentPalette& p) {
    conversationPage(c, p);
  };
  pages[tabDictation] = [this](ui::Ctx& c, const instrumentPalette& p) {
    dictation->dictationPage(c, p);
  };
  pages[tabVocabulary] = [this](ui::Ctx& c, const instrumentPalette& p) {
    settingsPageTitle(c, messages().Vocabulary.Tab);
    dictation->vocabularyPage(c, p);
  };
  pages[tabVoice] = [this](ui::Ctx& c, const instrumentPalette& p) { settingsVoicePage(c, p); };
  pages[tabModel] = [this](ui::Ctx& c, const instrumentPalette& p) {
    settingsModelPage(c, mainViewModel(), p);
  };
  pages[tabGeneral] = [this](ui::Ctx& c, const instrumentPalette& p) { settingsGeneralPage(c, p); };
  pages[tabAssistant] = [this](ui::Ctx& c, const instrumentPalette& p) {
    settingsAssistantPage(c, p);
  };
  pages[tabExtensions] = [this](ui::Ctx& c, const instrumentPalette& p) {
    settingsExtensionsPage(c, p);
  };
  // The Usage page titles itself, beside its currency choice.
  pages[tabUsage] = [this](ui::Ctx& c, const instrumentPalette&) { settingsUsagePage(c); };
  pages[tabFeedback] = [this](ui::Ctx& c, const instrumentPalette& p) { feedbackPage(c, p); };
  // The onboarding guide draws its download card with the local model rows' card.
  if (!guideCard) {
    guideCard = [this](ui::Ctx& c, const std::vector<std::string>& ids) {
      guideDownloadRow(c, ids);
    };
  }
  // The home page's dictation and reading rows offer the packs' download as the Models tab does.
  if (!home.downloadRow) {
    home.downloadRow = [this](ui::Ctx& c, std::string_view label,
                              const std::vector<std::string>& packs,
                              std::string_view hint) { capabilityRow(c, label, packs, hint); };
  }
  // The home page's shortcut caps record new hotkeys through the capture.
  installHotkeyCapture();
}

}  // namespace qv::desktop
