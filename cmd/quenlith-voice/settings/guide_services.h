#pragma once
// The onboarding guide's services: downloading the on-device model packs, connecting a model
// service with the user's own key or the maker's account, probing an endpoint, and explaining
// failures in plain words. The guide does none of this itself: start-up hands the desktop a set
// of hooks (`GuideHooks`) made here. Saving from the guide goes through the forced apply of the
// credentials and the settings transition, so a guide save rebuilds the runtime even when the
// keychain was not readable yet. Also here: the probe the settings transaction runs before it
// accepts a new conversation model.
//
// Threads: the guide calls its hooks from its own worker threads; saves and refreshes
// serialise on the configuration lock inside the settings transition. The warm-up after a
// clean-up model download runs on a background thread the caller supplies; it only touches the
// desktop's two local-model flags and the local-model manager.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cmd/quenlith-voice/startup/app_credentials.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/i18n/messages.h"
#include "internal/settings/config.h"
#include "internal/settings/credentials.h"

namespace qv::modelpack {
class Installer;
struct Report;
}  // namespace qv::modelpack
namespace qv::localmodel {
class Manager;
}

namespace qv::cmd {

// One local model pack as the guide shows it.
struct ModelReport {
  std::string ID;
  std::string State;  // "installed", "outdated" or "missing"
  int64_t Bytes = 0, Done = 0, Total = 0;
  bool operator==(const ModelReport&) const = default;
};

using probeFunc =
    std::function<Error(const Context&, const std::string& provider, const std::string& endpoint,
                        const std::string& model, const std::string& key)>;

// The services the download, save and account paths share.
struct guideDeps {
  std::function<std::vector<ModelReport>()> reports;
  std::function<Error(const Context&, const std::string& id)> download;
  // The forced apply (restart flag dropped).
  std::function<Error(const settings::Config&, const std::string& key, const settings::SpeechKeys&)>
      apply;
  probeFunc probe;
  std::function<Error()> refresh;
};

// A pack that could not be had: the manifest does not list it, or its download failed for a
// reason the guide has no text of its own for (the network, the source). The guide then says what
// this build lacks and the two ways on, never the raw failure.
inline constinit const Sentinel errPackUnavailable{"model package unavailable"};
// `err` of a pack download, marked with errPackUnavailable unless it is a pause, a lack of disk
// space or an archive that failed its checks.
Error packDownloadError(const Error& err);

// Downloads the wanted packs that are not installed (outdated ones again), in order; the first
// failure ends it; then the runtime is rebuilt.
Error downloadFeature(const guideDeps& g, const Context& ctx, std::vector<std::string> ids,
                      const std::function<void()>& report);
// Saves the user's own model service.
Error saveLLM(const guideDeps& g, const i18n::Messages& m, const settings::Config& base,
              const std::string& provider, const std::string& endpoint, const std::string& model,
              const std::string& key);
// Saves the maker's account as the model service.
Error saveAccount(const guideDeps& g, const settings::Config& base);
// The guide's refusal of an endpoint the keychain could not name, or none.
Error endpointProblem(const i18n::Messages& m, const std::string& endpoint);
std::vector<ModelReport> modelReports(const modelpack::Installer* installer);
std::string translateProbe(const i18n::Messages& m, const Error& err);
std::string explainGuideError(const i18n::Messages& m, const Error& err);
std::string guideError(const i18n::Messages& m, const Error& err);

// Tests that the configuration's conversation model answers with the credentials it would run
// with (the account token for an account provider).
Error probeConversationModel(const i18n::Messages& m, const settings::Config& cfg,
                             const settings::CredentialLoad& keys,
                             const std::function<std::string()>& accountToken);

// The desktop's guide hooks.
struct GuideHooks {
  std::function<bool()> LLMKeySet;
  std::function<std::vector<ModelReport>()> Reports;
  probeFunc ProbeLLM;
  std::function<Error(const settings::Config& base, const std::string& provider,
                      const std::string& endpoint, const std::string& model,
                      const std::string& key)>
      SaveLLM;
  std::function<Error(const Context&, std::vector<std::string> ids)> DownloadFeature;
  std::function<Error(const Context&, const std::string& id)> Download;
  std::function<std::string(const Error&)> Explain;
  std::function<Error(const settings::Config& base)> SaveAccount;
  std::function<Error()> Refresh;
};

struct guideOptions {
  i18n::Current cur;
  onMainFunc onMain;                                // required
  std::function<settings::Config()> committed;      // the committed configuration (UI thread)
  appCredentials* credentials = nullptr;            // required
  std::function<std::string()> accountToken;        // the account session token ("" none)
  std::shared_ptr<modelpack::Installer> installer;  // may be absent
  std::shared_ptr<localmodel::Manager> local;       // may be absent
  std::function<void(bool)> setLocalBroken;         // the desktop's flags
  std::function<void(bool)> setLocalWarming;
  // Runs a function on a background thread the caller owns.
  std::function<void(std::function<void()>)> background;
  // The forced apply and the settings transition (both run under the configuration lock).
  std::function<std::pair<bool, Error>(const settings::Config&, const std::string&,
                                       const settings::SpeechKeys&)>
      forcedApply;
  settingsTransitionFunc transition;
  std::function<void(std::string_view)> feature;  // telemetry events
  probeFunc probe;                                // replaces the model probe (tests)
};

GuideHooks newGuideHooks(const guideOptions& o);

}  // namespace qv::cmd
