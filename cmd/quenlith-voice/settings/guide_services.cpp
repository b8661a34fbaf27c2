/*
 * Provides the onboarding guide's services: downloading model packs, probing and saving a
 * conversation model service, signing in through the account provider, and turning errors into
 * guide text. newGuideHooks captures the options in a shared guideDeps. Its download, apply, probe
 * and refresh closures are what the free functions here call, and GuideHooks exposes them together
 * with a few composed hooks. Hooks that need the committed configuration read it through onMain.
 * Saves go through the forced-apply callback, and a feature download ends with refresh so the
 * settings pick up newly installed packs.
 */
#include "cmd/quenlith-voice/settings/guide_services.h"

#include <set>
#include <utility>

#include "cmd/quenlith-voice/startup/startup_secrets.h"
#include "internal/base/gofmt.h"
#include "internal/base/strings.h"
#include "internal/core/cloud.h"
#include "internal/llm/adapter.h"
#include "internal/llm/catalog.h"
#include "internal/llm/errors.h"
#include "internal/llm/profile.h"
#include "internal/localmodel/manager.h"
#include "internal/modelpack/errors.h"
#include "internal/modelpack/installer.h"

namespace qv::cmd {

namespace {

// The base configuration pointed at another model service; a separately chosen conversation
// model belongs to the old service and goes when the service changes.
settings::Config withEndpoint(settings::Config base, const std::string& provider,
                              const std::string& endpoint, const std::string& model) {
  // Example: keeping the provider and endpoint and changing only the model keeps
  // ConversationModel; changing either of the first two clears it.
  if (provider != base.Provider || endpoint != base.Endpoint) base.ConversationModel.clear();
  base.Provider = provider;
  base.Endpoint = endpoint;
  base.Model = model;
  return base;
}

}  // namespace

Error downloadFeature(const guideDeps& g, const Context& ctx, std::vector<std::string> ids,
                      const std::function<void()>& report) {
  // Without a reports hook nothing counts as installed, so every id is downloaded.
  std::set<std::string> installed;
  if (g.reports) {
    for (const ModelReport& r : g.reports()) {
      if (r.State == "installed") installed.insert(r.ID);
    }
  }
  // Ids are handled in order; the first failed download ends the loop and later ids are not tried.
  for (const std::string& id : ids) {
    if (installed.count(id) != 0) continue;
    if (Error err = g.download(ctx, id)) return err;
    // report runs after each actual download, never for skipped ids.
    if (report) report();
  }
  // Even when nothing needed downloading, refresh runs unless the context has ended.
  if (Error err = ctx.Err()) return err;
  return g.refresh();
}

Error packDownloadError(const Error& err) {
  // These errors each have their own guide message, so they pass through unchanged.
  if (!err || Is(err, ErrCanceled) || Is(err, modelpack::ErrNoSpace) ||
      Is(err, modelpack::ErrChecksum) || Is(err, modelpack::ErrArchive)) {
    return err;
  }
  // Any other failure keeps its text and cause and also matches errPackUnavailable; guideError
  // checks that mark before ErrSource, so a source error that passed through here shows
  // ErrorNoPack.
  return WrapText(err.Text(), {err, Error(errPackUnavailable)});
}

Error endpointProblem(const i18n::Messages& m, const std::string& endpoint) {
  // An endpoint that keyService rejects gets the guide's endpoint notice, and keyService's own
  // error is dropped.
  if (!keyService(endpoint)) return qv::New(std::string(m.Guide.EndpointHTTP));
  return nullptr;
}

Error saveLLM(const guideDeps& g, const i18n::Messages& m, const settings::Config& base,
              const std::string& provider, const std::string& endpoint, const std::string& model,
              const std::string& key) {
  // A rejected endpoint is returned before anything is applied.
  if (Error err = endpointProblem(m, endpoint)) return err;
  settings::Config next = withEndpoint(base, provider, endpoint, model);
  // Saving a model service also turns on cloud enhancement of dictation.
  next.DictationCloudEnhance = true;
  return g.apply(next, key, {});
}

Error saveAccount(const guideDeps& g, const settings::Config& base) {
  const std::string provider = "quenlith";
  // The account provider gets its default endpoint and a fixed model, and no key is applied.
  settings::Config next =
      withEndpoint(base, provider, llm::ProviderDefaultEndpoint(provider), "deepseek-flash");
  next.DictationCloudEnhance = true;
  return g.apply(next, "", {});
}

std::vector<ModelReport> modelReports(const modelpack::Installer* installer) {
  std::vector<ModelReport> out;
  // With no installer there are no reports, so callers see no pack as installed.
  if (installer == nullptr) return out;
  for (const modelpack::Report& r : installer->Reports()) {
    ModelReport m;
    m.ID = r.ID;
    // Any state other than installed or outdated is reported as "missing".
    m.State = r.State == modelpack::StateInstalled  ? "installed"
              : r.State == modelpack::StateOutdated ? "outdated"
                                                    : "missing";
    m.Bytes = r.Bytes;
    m.Done = r.Done;
    m.Total = r.Total;
    out.push_back(std::move(m));
  }
  return out;
}

std::string translateProbe(const i18n::Messages& m, const Error& err) {
  if (!err) return "";
  // Order matters: an unreachable service comes first, then any error without an HTTP status keeps
  // its own text.
  if (Is(err, llm::ErrUnreachable)) return std::string(m.Guide.ProbeUnreachable);
  const llm::StatusError* status = As<llm::StatusError>(err);
  if (status == nullptr) return err.Text();
  const int s = status->Status;
  if (s == 401 || s == 403) return std::string(m.Guide.ProbeRejected);
  if (s == 404) return std::string(m.Guide.ProbeNotFound);
  // Example: 503 gives the server-error text with 503, 302 the redirect text, while 400 or 429
  // fall through to the refused text.
  if (s >= 500) return Sprintf(m.Guide.ProbeServerError, s);
  if (s >= 300 && s < 400) return Sprintf(m.Guide.ProbeRedirect, s);
  return Sprintf(m.Guide.ProbeRefused, s);
}

std::string guideError(const i18n::Messages& m, const Error& err) {
  // A cancelled operation shows nothing.
  if (!err || Is(err, ErrCanceled)) return "";
  if (Is(err, modelpack::ErrNoSpace)) return std::string(m.Guide.ErrorNoSpace);
  if (Is(err, modelpack::ErrChecksum)) return std::string(m.Guide.ErrorChecksum);
  if (Is(err, modelpack::ErrArchive)) return std::string(m.Guide.ErrorArchive);
  // This runs before the ErrSource check, so errors marked by packDownloadError show ErrorNoPack.
  if (Is(err, errPackUnavailable)) return std::string(m.Guide.ErrorNoPack);
  if (Is(err, modelpack::ErrSource)) return std::string(m.Guide.ErrorSource);
  return err.Text();
}

std::string explainGuideError(const i18n::Messages& m, const Error& err) {
  // Probe errors go through translateProbe first, so HTTP statuses get guide text instead of a
  // service explanation.
  if (As<llm::StatusError>(err) != nullptr || Is(err, llm::ErrUnreachable)) {
    return translateProbe(m, err);
  }
  if (std::string why = core::ExplainFirst(err, m); !why.empty()) return why;
  return guideError(m, err);
}

Error probeConversationModel(const i18n::Messages& m, const settings::Config& cfg,
                             const settings::CredentialLoad& keys,
                             const std::function<std::string()>& accountToken) {
  if (Error err = endpointProblem(m, cfg.Endpoint)) return err;
  // The probe's configuration holds only the connection fields and the trimmed conversation model,
  // so nothing else in cfg affects the profile.
  settings::Config only;
  only.Provider = cfg.Provider;
  only.Auth = cfg.Auth;
  only.Endpoint = cfg.Endpoint;
  only.Model = std::string(TrimSpace(cfg.ConversationModel));
  Result<llm::Profile> profile = llm::ProfileFrom(only);
  if (!profile) return profile.error();
  if (llm::ProviderUsesAccount(cfg.Provider)) {
    const std::string token = accountToken ? accountToken() : std::string();
    // %w keeps ErrKeyUnavailable matchable by Is.
    if (token.empty()) return Errorf("%w: no session yet", Error(llm::ErrKeyUnavailable));
    // The probe runs on Background, so the caller cannot cancel it.
    return llm::Probe(Background(), *profile, token);
  }
  Result<std::string> service = keyService(cfg.Endpoint);
  if (!service) return service.error();
  // Untrusted credentials give an empty key, and the probe still runs with it.
  const std::string key = keys.Trusted ? keys.Snapshot.ModelKey(*service) : std::string();
  return llm::Probe(Background(), *profile, key);
}

GuideHooks newGuideHooks(const guideOptions& o) {
  const i18n::Current cur = o.cur;
  auto g = std::make_shared<guideDeps>();
  std::shared_ptr<modelpack::Installer> installer = o.installer;
  // The installer is shared, so reports reflect later downloads.
  g->reports = [installer] { return modelReports(installer.get()); };

  std::shared_ptr<localmodel::Manager> local = o.local;
  auto setBroken = o.setLocalBroken;
  auto setWarming = o.setLocalWarming;
  auto background = o.background;
  g->download = [cur, installer, local, setBroken, setWarming, background](
                    const Context& ctx, const std::string& id) -> Error {
    // The language is read at call time, so the notice follows a later language change.
    if (!installer) return qv::New(std::string(cur.Get().Notice.ModelsNotAssembled));
    if (Error err = installer->Download(ctx, id, nullptr)) return packDownloadError(err);
    // Only after the "cleanup" pack installs, and only with a local manager, is the local model
    // marked not broken and warming, then warmed.
    if (id == "cleanup" && local) {
      if (setBroken) setBroken(false);
      if (setWarming) setWarming(true);
      auto warm = [local, setWarming] {
        // Warming gets at most 120 seconds; its error is ignored, and the warming flag is cleared
        // once Warm returns.
        auto [warmCtx, cancel] = WithTimeout(Background(), std::chrono::seconds(120));
        (void)local->Warm(warmCtx);
        cancel();
        if (setWarming) setWarming(false);
      };
      // With a background runner the download returns before warming ends; without one it waits
      // for warming.
      if (background) {
        background(std::move(warm));
      } else {
        warm();
      }
    }
    return nullptr;
  };

  auto forced = o.forcedApply;
  g->apply = [forced](const settings::Config& cfg, const std::string& key,
                      const settings::SpeechKeys& speech) {
    // Only the error half of forcedApply's result is used.
    return forced(cfg, key, speech).second;
  };

  probeFunc probe = o.probe;
  // Without an injected probe, the default checks the endpoint and probes a profile built from the
  // provider, endpoint and model.
  if (!probe) {
    probe = [cur](const Context& ctx, const std::string& provider, const std::string& endpoint,
                  const std::string& model, const std::string& key) -> Error {
      if (Error err = endpointProblem(cur.Get(), endpoint)) return err;
      settings::Config only;
      only.Provider = provider;
      only.Endpoint = endpoint;
      only.Model = model;
      Result<llm::Profile> profile = llm::ProfileFrom(only);
      if (!profile) return profile.error();
      return llm::Probe(ctx, *profile, key);
    };
  }
  g->probe = probe;

  onMainFunc onMain = o.onMain;
  auto committed = o.committed;
  appCredentials* credentials = o.credentials;
  settingsTransitionFunc transition = o.transition;
  g->refresh = [onMain, committed, credentials, transition]() -> Error {
    settings::Config cfg;
    // committed() is read on the main thread; if posting there fails, refresh returns that error.
    if (Error err = onMain([&] { cfg = committed(); })) return err;
    // Re-applies the committed configuration with freshly loaded credentials and an empty
    // credential write.
    return transition(cfg, credentials->load(), settings::CredentialWrite{}, false, true).second;
  };

  GuideHooks h;
  auto accountToken = o.accountToken;
  h.LLMKeySet = [onMain, committed, credentials, accountToken]() -> bool {
    settings::Config cfg;
    // Any onMain failure counts as no key.
    if (onMain([&] { cfg = committed(); })) return false;
    if (cfg.Endpoint.empty() || cfg.Model.empty()) return false;
    // Account providers need a non-empty session token, not a stored key.
    if (llm::ProviderUsesAccount(cfg.Provider)) return accountToken && !accountToken().empty();
    if (llm::ProviderNeedsKey(cfg.Provider)) {
      Result<std::string> service = keyService(cfg.Endpoint);
      if (!service) return false;
      const settings::CredentialLoad keys = credentials->load();
      // A stored key counts only when the credentials are trusted.
      return keys.Trusted && !keys.Snapshot.ModelKey(*service).empty();
    }
    // Providers that need neither an account nor a key are ready once an endpoint and a model are
    // set.
    return true;
  };
  h.Reports = g->reports;
  h.ProbeLLM = g->probe;
  auto feature = o.feature;
  h.SaveLLM = [g, cur, feature](const settings::Config& base, const std::string& provider,
                                const std::string& endpoint, const std::string& model,
                                const std::string& key) -> Error {
    Error err = saveLLM(*g, cur.Get(), base, provider, endpoint, model, key);
    // The "config_done" feature event fires only after a successful save.
    if (!err && feature) feature("config_done");
    return err;
  };
  h.DownloadFeature = [g](const Context& ctx, std::vector<std::string> ids) {
    // No per-download report callback is passed.
    return downloadFeature(*g, ctx, std::move(ids), nullptr);
  };
  h.Download = g->download;
  // Each explanation uses the language that is current when it is asked for.
  h.Explain = [cur](const Error& err) { return explainGuideError(cur.Get(), err); };
  h.SaveAccount = [g](const settings::Config& base) { return saveAccount(*g, base); };
  h.Refresh = g->refresh;
  return h;
}

}  // namespace qv::cmd
