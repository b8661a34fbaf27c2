// The onboarding guide's operations: drawing, the automatic download of its packs, holding the
// panel, the own-key form with its model list and Verify and continue. UI thread; blocking work
// runs as jobs on the shell's worker and comes back through postToMain, matched by number.

#include <algorithm>

#include "internal/base/gofmt.h"
#include "internal/base/strings.h"
#include "internal/desktop/pages/guide.h"
#include "internal/desktop/pages/pack_job.h"
#include "internal/desktop/settings/model_combo.h"
#include "internal/desktop/settings/preferences_labels.h"
#include "internal/desktop/shell.h"
#include "internal/llm/catalog.h"
#include "internal/llm/errors.h"

namespace qv::desktop {

namespace {

// Bottom padding of the guide's scroll area.
constexpr float guidePadBottom = 8;
// What stands in for a typed key inside an error text.
constexpr std::string_view keyMask = "••••";

// An unknown provider gives an empty list, so the model combo offers no names until a fetch fills
// it.
std::vector<std::string> catalogModels(std::string_view provider) {
  auto [p, ok] = llm::LookupProvider(provider);
  return ok ? p.Models : std::vector<std::string>{};
}

// An unknown provider gives an empty string, which the provider picker treats as "keep the typed
// endpoint".
std::string defaultEndpoint(std::string_view provider) {
  auto [p, ok] = llm::LookupProvider(provider);
  return ok ? p.BaseURL : std::string();
}

// A link button: transparent, 11 points, muted.
ui::El linkButton(ui::Ctx& c, std::string_view label, const instrumentPalette& pal, float padV,
                  float padH = 0) {
  // Background and border are cleared so only the muted text shows; the font follows the context's
  // text scale.
  return c.Button(label)
      .Plain()
      .Background(ui::Color{})
      .Border(ui::Color{}, 0)
      .FontSize(11 * c.TextScale())
      .Color(pal.muted)
      .Padding(padV, padH);
}

}  // namespace

// --- The shell's guide.

void shell::installGuide() {
  // Each hook is installed only when unset, so one a neighbour already set is kept.
  if (!guideView) {
    guideView = [this](ui::Ctx& c, const instrumentPalette& pal, const i18n::Messages& m) {
      drawGuide(c, pal, m);
    };
  }
  if (!guideHoldsPage) {
    guideHoldsPage = [this](const core::Snapshot& snap) { return holdsGuidePage(snap); };
  }
  // Without a core state there is no snapshot to judge, so the panel is not held.
  if (!guideHoldsPanel) {
    guideHoldsPanel = [this] {
      return app->state != nullptr && holdsGuidePage(app->state->Snapshot());
    };
  }
  if (!openPanelSignIn) openPanelSignIn = [this] { openSignInPanel(); };
}

// Returns the account's email and whether it can write; with no account, an empty email and false.
std::pair<std::string, bool> shell::guideAccount() const {
  std::shared_ptr<AccountSource> account = app->Account();
  if (!account) return {"", false};
  AccountView v = account->Status();
  return {v.Email, accountCanWrite(v)};
}

// An installed `openURL` hook takes precedence over the platform's own opener.
void shell::openInBrowser(const std::string& url, std::function<void(Error)> done) {
  if (openURL) {
    openURL(url, std::move(done));
  } else {
    platform->OpenURL(url, std::move(done));
  }
}

// Order matters: the sign-in is asked for on the panel surface first, then the tray page closes
// and the panel is shown if it is not already open.
void shell::openSignInPanel() {
  signInToConnect(loginPanel);
  closeTrayPage();
  if (!panelOpen) showPanel();
}

// Drawing also arms the tips and may start the pack download. Each draw runs this again; the flags
// inside keep the side effects to once.
void shell::drawGuide(ui::Ctx& c, const instrumentPalette& pal, const i18n::Messages& m) {
  GuideDeps g = app->Guide();
  tipsArmed = true;
  settings::Config committed = app->Settings();
  // The form is seeded from the committed configuration only on the first draw, so later draws
  // keep what the user typed.
  if (!guideSeeded) {
    guideSeeded = true;
    guideProvider = providerLabel(committed.Provider, m);
    guideEp = committed.Endpoint;
    guideModel = committed.Model;
    guideModelOptions = catalogModels(committed.Provider);
  }
  // The packs are worked out from the committed settings on every draw, and the auto-start is
  // checked against them each time.
  std::vector<std::string> packs = GuidePackages(committed);
  autoStartGuideDownload(g, packs);
  const float scale = c.TextScale();
  c.Scroll(nullptr,
           [&] {
             c.Column([&] {
                c.Text(m.Guide.Title).Bold().FontSize(22 * scale);
                // Where the desktop binds no keys for the program, how dictation is started.
                const tipKeys dictation = keysForTips(dictationHotkey, app->DictationKey());
                // The hint appears only when a dictation key is configured but the desktop binds
                // no keys for it.
                if (dictation.keys.empty() && !app->DictationKey().empty()) {
                  c.Text(dictation.command.empty()
                             ? std::string(m.Tips.DictationFromTray)
                             : Sprintf(m.Tips.BindDictationFmt, dictation.command))
                      .FontSize(12 * scale)
                      .Color(pal.muted);
                }
                if (guideCard) guideCard(c, packs);
                c.Column([&] { guideAccountBlock(c, pal, m); })
                    .FillWidth()
                    .Gap(12)
                    .Padding(12, 0, 0, 0);
              })
                 .FillWidth()
                 .MinHeight(456)
                 .Justify(ui::Justify::Center)
                 .Gap(8);
           })
      .FillWidth()
      .Grow()
      .Shrink()  // scrolls inside the body rather than running below it
      .Padding(0, 18, guidePadBottom, 18);
}

void shell::guideAccountBlock(ui::Ctx& c, const instrumentPalette& pal, const i18n::Messages& m) {
  std::shared_ptr<AccountSource> account = app->Account();
  // A sign-in still owned by the panel after the account source is gone is released, so the branch
  // below never dereferences a null account.
  if (loginOwned(login, loginPanel) && !account) {
    login.loginOpen = false;
    login.loginOwner = loginNone;
  }
  const float scale = c.TextScale();
  // The key form takes precedence over both the panel sign-in and the signed-in summary.
  if (guideKeyForm) {
    guideKeyFormView(c, pal, m);
    return;
  }
  if (loginOwned(login, loginPanel)) {
    AccountView v = account->Status();
    // While the Google sign-in is waiting, the title row with the "use a key" link is hidden.
    if (v.State != "google_waiting") {
      c.Row([&] {
         c.Text(m.Guide.SignIn).Bold().FontSize(14 * scale);
         linkButton(c, m.Guide.UseKey, pal, 2).OnClick([this] { openGuideKeyForm(); });
       })
          .FillWidth()
          .Justify(ui::Justify::SpaceBetween)
          .Align(ui::Align::Center);
    }
    loginInputs in = signInInputs(account.get(), m, pal);
    // Marks the sign-in controls as drawn inside the guide.
    in.guide = true;
    loginControls(c, login, in, v);
    return;
  }
  auto [email, signedIn] = guideAccount();
  if (signedIn) {
    c.Text(Sprintf(m.Guide.SignedInFmt, email)).Bold().FontSize(13 * scale);
  } else {
    // While the on-device voice could not be had, the lead promises no download.
    c.Text(guideFailed ? m.Guide.LeadNoVoice : m.Guide.Lead).FontSize(12 * scale).Color(pal.muted);
    c.Row([&] {
       c.Button(m.Guide.SignIn).Label(m.Feedback.LoginTitle).Primary().Height(36).OnClick([this] {
         openSignInPanel();
       });
     })
        .FillWidth()
        .Justify(ui::Justify::Center);
  }
  // The "have a key" link shows in both branches above, signed in or not.
  c.Row([&] { linkButton(c, m.Guide.HaveKey, pal, 3, 6).OnClick([this] { openGuideKeyForm(); }); })
      .FillWidth()
      .Justify(ui::Justify::Center);
}

void shell::autoStartGuideDownload(const GuideDeps& g, const std::vector<std::string>& packs) {
  // The download starts at most once, and never after the user cancelled or paused it, or after it
  // failed.
  if (guideAutoStarted || guideCancel || guidePaused || guideFailed) return;
  if (!g.Reports || !g.DownloadFeature) return;
  // With every pack already installed there is nothing to fetch, and the flag stays unset.
  if (ResourceRowFor(packs, settingsModelReports(g.Reports())).AllInstalled) return;
  guideAutoStarted = true;
  downloadPackages(packs, true);
}

bool shell::holdsGuidePage(const core::Snapshot& snap) {
  // The page is held only for a download the page itself started, and only while no session,
  // pending confirmation or ready dictation needs the surface.
  if (!guideJobFromPage || snap.SessionOpen || snap.Pending.has_value() || snap.DictationReady)
    return false;
  // A download still running does not hold the page; only a cancelled, paused or failed one does.
  if (!guideCancel && !guidePaused && !guideFailed) return false;
  GuideDeps g = app->Guide();
  if (!g.Reports) return false;
  // Once all packs report installed, the page is released even after a failure.
  return !ResourceRowFor(GuidePackages(app->Settings()), settingsModelReports(g.Reports()))
              .AllInstalled;
}

void shell::openGuideKeyForm() {
  std::shared_ptr<AccountSource> account = app->Account();
  // A panel sign-in in progress is dismissed first so the panel does not show both forms.
  if (loginOwned(login, loginPanel) && account) dismissSignIn(*account, account->Status());
  guideKeyForm = true;
  refreshGuideModels();
}

std::string shell::guideProviderID() const { return providerID(guideProvider, messages()); }

void shell::refreshGuideModels() {
  std::string provider = guideProviderID();
  // Every request bumps the epoch. A reply carrying an older epoch is dropped, so after two quick
  // provider picks only the second fetch lands.
  uint64_t epoch = ++guideModelEpoch;
  guideModelErr.clear();
  // The catalog's names are shown at once and stay if no fetch is made.
  guideModelOptions = catalogModels(provider);
  guideModelBusy = false;
  std::string endpoint(TrimSpace(guideEp));
  // Nothing is fetched for an empty endpoint: the catalog's names are all there is to offer.
  if (endpoint.empty() || app == nullptr) return;
  const preferences* prefs = app->Preferences();
  // Without a models service there is no fetch, and the refresh button (see guideLLMForm) stays
  // disabled.
  if (prefs == nullptr || !prefs->models) return;
  i18n::Messages m = messages();
  std::string key = keyForProvider(provider, guideKey);
  guideModelBusy = true;
  auto models = prefs->models;
  bool queued = enqueue([this, models, provider, endpoint, key, epoch, m]() -> Error {
    ModelList got = models(Background(), provider, endpoint, key);
    postToMain([this, got, provider, epoch, m] {
      if (epoch != guideModelEpoch) return;  // superseded by a later request
      guideModelBusy = false;
      // An empty reply falls back to the catalog rather than leaving the combo empty.
      guideModelOptions = got.Names.empty() ? catalogModels(provider) : got.Names;
      // A missing key is the form's own business: the key field is right there.
      if (got.Err && !Is(got.Err, llm::ErrKeyUnavailable)) {
        guideModelErr = describeModelListError(got.Err, m);
      }
      invalidate();
    });
    return nullptr;
  });
  // If the job was refused, the busy flag is cleared here so the refresh button becomes usable
  // again.
  if (!queued) guideModelBusy = false;
}

void shell::submitGuideLLM(const GuideDeps& g) {
  // Without both probe and save services the form only reports that the guide is not wired.
  if (!g.ProbeLLM || !g.SaveLLM) {
    guideErr = std::string(messages().Guide.NotWired);
    return;
  }
  // The base configuration is copied when Verify is pressed; the save job uses that copy.
  settings::Config cfg = app->Settings();
  std::string provider = guideProviderID();
  std::string endpoint(TrimSpace(guideEp));
  std::string model(TrimSpace(guideModel));
  std::string key = keyForProvider(provider, guideKey);
  guideVerifying = true;
  guideErr.clear();
  bool queued = enqueue([this, g, cfg, provider, endpoint, model, key]() -> Error {
    // The probe and the save run in sequence on the worker; a failed probe skips the save.
    Error err = g.ProbeLLM(Background(), provider, endpoint, model, key);
    // A service that failed its probe is never saved.
    if (!err) err = g.SaveLLM(cfg, provider, endpoint, model, key);
    // The result returns to the UI thread. The key is captured only to mask it in the error text.
    postToMain([this, err, key] {
      guideVerifying = false;
      std::string text = explain(err);
      // A service may echo what it was sent: the typed key never shows in the form.
      if (!key.empty()) text = ReplaceAll(text, key, keyMask);
      if (!err) {
        guideKeyForm = false;
        // Stored through the save; the shell keeps no copy of a key it no longer needs.
        guideKey.clear();
        guideKeyVisible = false;
      }
      // The text is set on success as well, replacing any earlier error.
      guideErr = text;
      invalidate();
    });
    return nullptr;
  });
  // A refused job leaves nothing to clear the flag later, so it is cleared at once.
  if (!queued) guideVerifying = false;
}

void shell::guideKeyFormView(ui::Ctx& c, const instrumentPalette& pal, const i18n::Messages& m) {
  const float scale = c.TextScale();
  c.Row([&] {
     c.Text(m.Guide.KeyTitle).Bold().FontSize(14 * scale);
     linkButton(c, m.Guide.BackToLogin, pal, 2).OnClick([this] {
       // Going back closes the form, hides the key and reopens the panel sign-in.
       guideKeyForm = false;
       guideKeyVisible = false;
       openSignInPanel();
     });
   })
      .FillWidth()
      .Justify(ui::Justify::SpaceBetween)
      .Align(ui::Align::Center);
  guideLLMForm(c, pal, m);
  guideErrorLine(c, pal);
  c.Row([&] {
     c.Button(m.Guide.VerifyContinue)
         .Label(m.Guide.VerifyAction)
         .Primary()
         .Height(36)
         .Disabled(guideVerifying)
         .OnClick([this] { submitGuideLLM(app->Guide()); });
   })
      .FillWidth()
      .Justify(ui::Justify::Center);
}

void shell::guideLLMForm(ui::Ctx& c, const instrumentPalette& pal, const i18n::Messages& m) {
  const float scale = c.TextScale();
  c.Field(m.Guide.ProviderPick,
          [&] {
            bool picked = false;
            scrollSelect(c, &guideProvider, providerLabels(m), &picked).FillWidth();
            // Picking a provider moves the endpoint to the catalog default when one exists, hides
            // the key and refetches the models for the new provider.
            if (picked) {
              std::string ep = defaultEndpoint(guideProviderID());
              if (!ep.empty()) guideEp = ep;
              guideKeyVisible = false;
              refreshGuideModels();
            }
          })
      .FillWidth()
      .FontSize(11 * scale);
  c.Field(m.Guide.Model, [&] {
     c.Row([&] {
        modelCombo(c, &guideModel, guideModelOptions).Label(m.Guide.Model).Grow().Shrink();
        const preferences* prefs = app->Preferences();
        // Refresh is disabled while a fetch is running or when no models service exists.
        bool canRefreshModels = !guideModelBusy && prefs != nullptr && prefs->models;
        c.Button(m.Settings.ModelRefresh).Disabled(!canRefreshModels).OnClick([this] {
          refreshGuideModels();
        });
      })
         .FillWidth()
         .Gap(8)
         .Align(ui::Align::Center);
     if (!guideModelErr.empty()) c.Text(guideModelErr).FontSize(10 * scale).Color(pal.muted);
   }).FillWidth();
  std::string provider = guideProviderID();
  auto [known, inCatalog] = llm::LookupProvider(provider);
  // The key field appears only for providers that accept a key.
  if (llm::ProviderAcceptsKey(provider)) {
    c.Column([&] {
       c.Row([&] {
          c.Text(m.Guide.APIKey).FontSize(11 * scale);
          std::string keyURL = llm::ProviderKeyURL(provider);
          if (!keyURL.empty()) {
            linkButton(c, m.Guide.GetKey, pal, 2).OnClick([this, keyURL] {
              // Whether the browser opened is no concern of the form.
              openInBrowser(keyURL, [](Error) {});
            });
          }
        })
           .FillWidth()
           .Justify(ui::Justify::SpaceBetween)
           .Align(ui::Align::Center);
       c.Row([&] {
          c.TextField(&guideKey, m.Guide.APIKey).Masked(!guideKeyVisible).FillWidth().Shrink();
          linkButton(c, guideKeyVisible ? m.Guide.HideKey : m.Guide.ShowKey, pal, 3)
              .OnClick([this] { guideKeyVisible = !guideKeyVisible; });
        })
           .FillWidth()
           .Gap(8)
           .Align(ui::Align::Center);
       // The optional-key hint is shown only for catalog providers whose key is optional and not
       // required.
       if (inCatalog && llm::ProviderKeyOptional(provider) && !llm::ProviderNeedsKey(provider)) {
         c.Text(m.Settings.ModelKeyOptional).FontSize(10 * scale).Color(pal.muted);
       }
     })
        .FillWidth()
        .Gap(5);
  }
  // Providers outside the catalog, or with no default URL, always show the endpoint field. Others
  // keep it behind a toggle.
  if (!inCatalog || known.BaseURL.empty()) {
    c.Text(m.Guide.Endpoint).FontSize(11 * scale);
    c.TextField(&guideEp, m.Guide.EndpointInput).FillWidth();
  } else {
    linkButton(c, m.Guide.Endpoint, pal, 2).OnClick([this] {
      guideEndpointOpen = !guideEndpointOpen;
    });
    if (guideEndpointOpen) c.TextField(&guideEp, m.Guide.EndpointInput).FillWidth();
  }
}

void shell::guideErrorLine(ui::Ctx& c, const instrumentPalette& pal) {
  // Nothing is drawn while there is no error.
  if (guideErr.empty()) return;
  c.Text(guideErr).FontSize(11.5f * c.TextScale()).Color(pal.danger);
}

}  // namespace qv::desktop
