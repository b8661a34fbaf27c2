// The shell's hooks towards the settings window, the panel's tips, the account reaction and the
// home page's pack reports, answered from the façade's committed configuration (App::Settings) and
// the guide services start-up installed (App::Guide), which must be in place before Run. A
// neighbour that sets one of these hooks itself keeps its own.
//
// Threads: the configuration is read on the UI thread only; `saveAccount` and `refreshRuntime`
// run as worker jobs, so the first reads the configuration through postToMain.

#include <optional>

#include "internal/desktop/app/app.h"
#include "internal/desktop/shell.h"
#include "internal/llm/catalog.h"

namespace qv::desktop {

void shell::wireFacadeHooks() {
  App* a = app;
  if (!committedAccountConfig) {
    committedAccountConfig = [a] {
      const settings::Config c = a->Settings();
      accountConfig out;
      out.endpoint = c.Endpoint;
      out.providerUsesAccount = llm::ProviderUsesAccount(c.Provider);
      out.asrProvider = c.ASRProvider;
      out.ttsProvider = c.TTSProvider;
      return out;
    };
  }
  if (!saveAccount && app->Guide().SaveAccount) {
    saveAccount = [this]() -> Error {
      std::function<Error(settings::Config)> save = app->Guide().SaveAccount;
      if (!save) return nullptr;
      settings::Config base;
      bool read = false;
      postToMain([&] {
        base = app->Settings();
        read = true;
      });
      if (!read) return nullptr;  // the UI has ended: nothing to connect any more
      return save(std::move(base));
    };
  }
  if (!refreshRuntime && app->Guide().Refresh) {
    refreshRuntime = [a]() -> Error {
      std::function<Error()> refresh = a->Guide().Refresh;
      return refresh ? refresh() : nullptr;
    };
  }
  if (!panelPrefs) {
    panelPrefs = [a]() -> std::optional<panelPreferences> {
      if (a->Preferences() == nullptr) return std::nullopt;
      const settings::Config c = a->Settings();
      return panelPreferences{c.GuideTipsSeen, c.DictationHotkey, c.ASRProvider, c.TTSProvider};
    };
  }
  if (!setTipsSeen) setTipsSeen = [a](bool seen) { return a->SetTipsSeen(seen); };
  // The home page sees the guide's pack reports only when the guide can also fetch the packs.
  if (!home.Reports && !home.DownloadFeature && app->Guide().Reports &&
      app->Guide().DownloadFeature) {
    home.Reports = [a] {
      std::vector<packReport> out;
      std::function<std::vector<ModelReport>()> reports = a->Guide().Reports;
      if (!reports) return out;
      for (const ModelReport& r : reports()) out.push_back({r.ID, r.State == "installed"});
      return out;
    };
    home.DownloadFeature = [this](std::string_view pack) {
      downloadPackages({std::string(pack)}, false);
    };
  }
  if (!home.config) {
    home.config = [a] {
      const settings::Config c = a->Settings();
      return homeConfig{c.ReadAloudOff, c.ASRProvider, c.TTSProvider};
    };
  }
}

}  // namespace qv::desktop
