// The main window's frame: the sidebar, the title row with the notices control, the page of the
// current tab and the action bar of the settings draft. Rebuilt on every frame on the UI thread
// from the shell's state; it keeps nothing of its own but `noticesOpen`.

#include <string>

#include "internal/base/gofmt.h"
#include "internal/base/strings.h"
#include "internal/desktop/shell.h"
#include "internal/desktop/sidebar.h"

namespace qv::desktop {

namespace {

// The title of the tabs that show one in the frame; empty for the others (the Usage page titles
// itself, beside its currency choice).
std::string_view tabTitle(int tab, const i18n::Messages& m) {
  switch (tab) {
    case tabGeneral:
      return m.Settings.TabGeneral;
    case tabVoice:
      return m.Settings.TabVoice;
    case tabModel:
      return m.Settings.TabModels;
    case tabAssistant:
      return m.Settings.TabAssistant;
    case tabExtensions:
      return m.Settings.TabExtensions;
    default:
      return {};
  }
}

// The tabs whose pages edit the draft: the action bar has Cancel and Save there.
bool tabHasButtons(int tab) {
  return tab == tabHome || (tab >= tabGeneral && tab <= tabExtensions);
}

}  // namespace

std::string shell::endpointStatus() const {
  i18n::Messages m = messages();
  if (TrimSpace(draft.Endpoint).empty()) return std::string(m.Settings.ModelEndpointUnset);
  return std::string(m.Settings.ModelEndpointSet);
}

void shell::settingsView(ui::Ctx& c, const ViewModel& vm, const instrumentPalette& p) {
  i18n::Messages m = messages();
  c.Root().Background(p.bg);
  if (app->Preferences() == nullptr) {
    c.Text(m.Settings.WindowNotWired).Color(p.text);
    c.Root().Center();
    return;
  }
  float scale = c.TextScale();
  c.Row([&] {
     mainSidebar(*this, c, p);
     c.Column([&] {
        c.Row([&] {
           c.Spacer();
           settingsNotices(c, p);
         })
            .FillWidth()
            .MinHeight(44)
            .Padding(0, 20)
            .Align(ui::Align::Center);
        c.Row([&] {
           if (tab == tabDictation) {
             c.Column([&] { settingsPage(c, vm, p); })
                 .FillHeight()
                 .FillWidth()
                 .MaxWidth(880)
                 .Padding(12, 20, 16, 20);
             return;
           }
           c.Column([&] {
              if (tab == tabConversation || tab == tabFeedback) {
                c.Column([&] { settingsPage(c, vm, p); })
                    .Grow()
                    .Shrink()
                    .MinHeight(0)
                    .FillWidth()
                    .Padding(12, 20, 16, 20);
                return;
              }
              c.Scroll(nullptr,
                       [&] {
                         c.Column([&] {
                            std::string_view title = tabTitle(tab, m);
                            if (!title.empty())
                              c.Text(title).FontSize(20 * scale).Bold().Color(p.text);
                            settingsPage(c, vm, p);
                          })
                             .FillWidth()
                             .Gap(14);
                       })
                  .Grow()
                  // As high as the window leaves it, never the page's own height: the page
                  // scrolls and the action bar below stays inside the window.
                  .Shrink()
                  .MinHeight(0)
                  .FillWidth()
                  .Padding(12, 20, 16, 20);
            })
               .FillHeight()
               .FillWidth()
               .MaxWidth(560)
               .Gap(14);
         })
            .Grow()
            .Shrink()
            .MinHeight(0)
            .FillWidth()
            .Justify(ui::Justify::Center);
        settingsActions(c, vm, p);
      })
         .Grow()
         .Shrink()  // a long problem line wraps rather than widening the page
         .FillHeight();
   })
      .FillWidth()
      .FillHeight();
  // The top-up and sign-in dialogs lie over every page while they are open.
  if (overlayDialogs) overlayDialogs(c, p);
}

void shell::settingsPage(ui::Ctx& c, const ViewModel& vm, const instrumentPalette& p) {
  (void)vm;
  if (tab < 0 || tab >= static_cast<int>(pages.size())) return;
  // The Extensions tab's approval dialogs do not outlive a visit to the Usage page.
  if (tab == tabUsage) {
    senseConfirm.clear();
    extensionConfirm.clear();
  }
  if (pages[tab]) {
    pages[tab](c, p);
  } else if (tabTitle(tab, messages()).empty()) {
    // A page this build does not have: its name and nothing that pretends to work.
    c.Text(navLabel(messages(), tab)).FontSize(20 * c.TextScale()).Bold().Color(p.text);
  }
}

void shell::settingsNotices(ui::Ctx& c, const instrumentPalette& p) {
  i18n::Messages m = messages();
  std::vector<std::string> notices = app->Notices(m);
  if (notices.empty()) return;
  std::string count = Sprintf("%s %d", "⚠", static_cast<int>(notices.size()));
  ui::El button = c.Button(count)
                      .Plain()
                      .Color(p.warning)
                      .Padding(4, 9)
                      .Label(Sprintf("%s %d", m.Panel.Notices, static_cast<int>(notices.size())))
                      .Tooltip(m.Panel.Notices)
                      .OnClick([this] { noticesOpen = !noticesOpen; });
  float scale = c.TextScale();
  c.Popover(&noticesOpen, button, [&] {
    c.Column([&] {
       for (const std::string& n : notices) c.Text(n).FontSize(14 * scale).Color(p.text);
     })
        .Gap(6)
        .Padding(10);
  });
}

void shell::settingsActions(ui::Ctx& c, const ViewModel& vm, const instrumentPalette& p) {
  i18n::Messages m = messages();
  const i18n::SettingsText& s = m.Settings;
  bool buttons = tabHasButtons(tab);
  desktop::CredentialStatus cred = app->CredentialStatus();
  std::string keychain =
      cred.Problem.empty() ? std::string() : Sprintf(s.WindowKeychainProblem, cred.Problem);
  bool isDirty = dirty();
  if (errText.empty() && !restartRequired && keychain.empty() && !cred.Pending &&
      (!buttons || !isDirty)) {
    return;
  }
  float size = 14 * c.TextScale();
  c.Divider();
  c.Column([&] {
     // One line whatever the window's language: every line break becomes "；". A long line (a
     // path, a service's message) wraps within the window.
     if (!errText.empty()) {
       c.Text(ReplaceAll(errText, "\n", "；")).FontSize(size).Color(p.danger).FillWidth();
     } else if (restartRequired) {
       c.Text(s.WindowRestartRequired).FontSize(size).Color(p.muted);
     }
     if (!keychain.empty()) c.Text(keychain).FontSize(size).Color(p.warning).FillWidth();
     if (cred.Pending) c.Text(s.WindowCredentialPending).FontSize(size).Color(p.warning);
     if (!buttons) return;
     c.Row([&] {
        if (isDirty) c.Text(settingsUnsavedLine(vm)).FontSize(size).Color(p.muted).Shrink();
        c.Spacer();
        c.Button(s.WindowCancel).Disabled(!isDirty).OnClick([this] {
          discardDraft();
          invalidate();
        });
        c.Button(s.WindowSave).Primary().Disabled(settingsSaveDisabled(vm)).OnClick([this] {
          saveSettings();
          invalidate();
        });
      })
         .FillWidth()
         .Gap(9)
         .Align(ui::Align::Center);
   })
      .FillWidth()
      .Background(p.bar)
      .Padding(10, 20)
      .Gap(4);
}

ui::El shell::reloadKeychainButton(ui::Ctx& c, std::string_view block, const i18n::Messages& m) {
  return c.Button(m.Settings.WindowReloadKeychain).Disabled(!block.empty()).OnClick([this] {
    reloadCredentials();
  });
}

}  // namespace qv::desktop
