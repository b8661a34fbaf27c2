// The Models tab of the main window: the chat-model service (provider, endpoint, model, an
// optional conversation model and the credential) as part of the settings draft, the background
// fetch of the endpoint's model list, and the on-device packs that still need a download.
//
// UI thread only, rebuilt on every repaint of the main window. The model-list fetch runs the
// `models` hook on the shell's worker with its own copy of what it asks for; its answer comes back
// to the UI thread and is taken only while its number is still `modelListEpoch`.

#include <string>
#include <vector>

#include "internal/base/gofmt.h"
#include "internal/base/strings.h"
#include "internal/desktop/settings/model_combo.h"
#include "internal/desktop/settings/preferences_labels.h"
#include "internal/desktop/settings/settings_rows.h"
#include "internal/desktop/shell.h"
#include "internal/desktop/sidebar.h"
#include "internal/llm/catalog.h"

namespace qv::desktop {

namespace {

// The least width of the provider picker (wider when its entries need it).
constexpr float settingsSelectW = 200;

// The catalog's suggested models of a provider; none for an unknown one.
std::vector<std::string> builtInModels(std::string_view provider) {
  auto [row, ok] = llm::LookupProvider(provider);
  return ok ? row.Models : std::vector<std::string>{};
}

}  // namespace

bool shell::applyProviderChoice() {
  std::string id = providerID(providerChoice, messages());
  if (id == draft.Provider) return false;
  draft.Provider = id;
  keyDraft.clear();
  draft.ConversationModel.clear();
  // The model name stays: many services share names, and the fetch that follows offers the new
  // service's list anyway.
  auto [row, ok] = llm::LookupProvider(id);
  if (ok && !row.BaseURL.empty()) draft.Endpoint = row.BaseURL;
  return true;
}

std::string shell::modelListLine() const {
  if (TrimSpace(draft.Endpoint).empty()) return "";
  i18n::Messages m = messages();
  if (modelListBusy) return std::string(m.Settings.ModelListBusy);
  if (!modelListErr.empty()) return modelListErr;
  if (!modelOptions.empty()) {
    return Sprintf(m.Settings.ModelListCountFmt, static_cast<int>(modelOptions.size()));
  }
  return "";
}

void shell::refreshModels() {
  const preferences* prefs = app != nullptr ? app->Preferences() : nullptr;
  if (prefs == nullptr || !prefs->models) return;
  auto hook = prefs->models;
  // The language of this moment words the error, whatever the window shows when it arrives.
  i18n::Messages m = messages();
  std::string endpoint(TrimSpace(draft.Endpoint));
  std::string provider = draft.Provider;
  std::string key = keyForProvider(provider, keyDraft);
  modelListBusy = true;
  modelListErr.clear();
  modelOptions = builtInModels(provider);
  uint64_t epoch = ++modelListEpoch;
  bool queued = enqueue([this, hook, m, endpoint, provider, key, epoch]() -> Error {
    // The hook bounds its own time; nothing here cancels it.
    ModelList answer = hook(Background(), provider, endpoint, key);
    postToMain([this, answer = std::move(answer), m, provider, epoch]() mutable {
      if (epoch != modelListEpoch) return;  // superseded, or the list was reset meanwhile
      modelListBusy = false;
      modelOptions = answer.Names.empty() ? builtInModels(provider) : std::move(answer.Names);
      modelListErr = answer.Err ? describeModelListError(answer.Err, m) : std::string();
      invalidate();
    });
    return nullptr;  // a failed listing is the Model row's hint, not the window's error line
  });
  if (!queued) modelListBusy = false;
}

void shell::settingsModelPage(ui::Ctx& c, const ViewModel& vm, const instrumentPalette& p) {
  if (!modelListLoaded) {
    modelListLoaded = true;
    refreshModels();
  }
  i18n::Messages m = messages();
  const i18n::SettingsText& s = m.Settings;
  float scale = c.TextScale();
  const preferences* prefs = app->Preferences();
  bool canList = prefs != nullptr && static_cast<bool>(prefs->models);

  settingsGroup(
      c, s.SectionAIService,
      [&](settingsCard& card) {
        card.inline_(s.ModelProvider, "", "", [&] {
          ui::El pick = c.Select(&providerChoice, providerLabels(m), s.ModelProvider)
                            .MinWidth(settingsSelectW);
          if (pick.Changed() && applyProviderChoice()) refreshModels();
          return pick;
        });
        card.stacked(s.ModelEndpoint, endpointStatus(), "",
                     [&] { return c.TextField(&draft.Endpoint, s.ModelEndpoint); });
        card.stacked(s.ModelName, modelListLine(), "", [&] {
          return c
              .Row([&] {
                modelCombo(c, &draft.Model, modelOptions).Label(s.ModelName).Grow().Shrink();
                c.Button(s.ModelRefresh).Disabled(modelListBusy || !canList).OnClick([this] {
                  refreshModels();
                });
              })
              .Gap(8)
              .Align(ui::Align::Center);
        });
        card.stacked(s.ConversationModel, s.ConversationModelHelp, "", [&] {
          return modelCombo(c, &draft.ConversationModel, modelOptions).Label(s.ConversationModel);
        });

        auto [row, known] = llm::LookupProvider(draft.Provider);
        std::string block = reloadRefusal(vm, true);
        if (known && row.AccountKey) {
          card.stacked(s.ModelAccount, "", "",
                       [&] { return c.Column([&] { accountCredentialRow(c, m, p); }).Gap(6); });
        } else if (!known || row.NeedsKey || row.KeyOptional) {
          std::string hint = block;
          if (hint.empty() && known && row.KeyOptional && !row.NeedsKey) {
            hint = std::string(s.ModelKeyOptional);
          }
          std::string keyURL = known ? row.KeyURL : std::string();
          card.stacked(s.ModelKey, hint, "", [&] {
            return c
                .Row([&] {
                  c.TextField(&keyDraft, s.ModelKey)
                      .Masked()
                      .Placeholder(s.ModelKeyPlaceholder)
                      .Grow()
                      .Shrink();
                  if (!keyURL.empty()) {
                    c.Button(s.ModelKeyGet).OnClick([this, keyURL] {
                      // A browser that does not open is not worth a message.
                      auto done = [](Error) {};
                      if (openURL) {
                        openURL(keyURL, done);
                      } else {
                        platform->OpenURL(keyURL, done);
                      }
                    });
                  }
                  reloadKeychainButton(c, block, m);
                })
                .Gap(8)
                .Align(ui::Align::Center);
          });
        } else {
          card.stacked(s.ModelKey, block, "", [&] {
            return c
                .Row([&] {
                  c.Text(s.ModelKeyNotNeeded).FontSize(12 * scale).Color(p.text).Grow().Shrink();
                  reloadKeychainButton(c, block, m);
                })
                .Gap(8)
                .Align(ui::Align::Center);
          });
        }
      },
      p);

  settingsLocalModels(c, m, p);
}

void shell::accountCredentialRow(ui::Ctx& c, const i18n::Messages& m, const instrumentPalette& p) {
  std::shared_ptr<AccountSource> account = app->Account();
  AccountView v = account ? account->Status() : AccountView{};
  bool in = v.State == "signed_in" || v.State == "unverified";
  float scale = c.TextScale();
  c.Row([&] {
     if (in) {
       c.Text(Sprintf(m.Guide.SignedInFmt, v.Email))
           .FontSize(12 * scale)
           .Color(p.text)
           .Grow()
           .Shrink();
       c.Button(m.TopUp.Title).OnClick([this] {
         if (openTopUp) {
           openTopUp();
         } else {
           openTopUpDialog();
         }
       });
       c.Button(m.Settings.ModelAccountSignOut).OnClick([this] {
         closeTopUpDialog();
         if (std::shared_ptr<AccountSource> a = app->Account()) a->SignOut();
         invalidate();
       });
     } else {
       c.Text(m.Settings.ProviderNoteQuenlith).FontSize(12 * scale).Color(p.muted).Grow().Shrink();
       c.Button(m.Settings.ModelAccountSignIn).OnClick([this] {
         signInToConnect(loginWindow);
         invalidate();
       });
     }
   })
      .FillWidth()
      .Gap(8)
      .Align(ui::Align::Center);
  if (in) topUpBalance(c, v, false, account.get(), m, p);
}

}  // namespace qv::desktop
