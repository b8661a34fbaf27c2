// The Extensions tab: senses, extensions and skills, each list read from its source on every
// draw. Nothing here is drafted: switches, approvals and keys go to the sources at once, and a
// row that needs approval opens its inline dialog instead of switching on. UI thread; the
// sources do their own locking.

#include <chrono>
#include <utility>

#include "internal/base/gofmt.h"
#include "internal/base/unicode_case.h"
#include "internal/base/utf8.h"
#include "internal/desktop/settings/settings_extensions.h"
#include "internal/desktop/settings/settings_rows.h"
#include "internal/desktop/shell.h"

namespace qv::desktop {

namespace {

// Appends each part in order and puts `sep` only between neighbours, so {"a", "b", "c"} with ", "
// gives "a, b, c", a single part comes back unchanged and an empty vector gives an empty string.
std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

// --- The tab.

keyField& shell::senseField(const std::string& id, const std::string& name) {
  // Fields are keyed by sense id and secret name joined with a dot, so each sense's secret keeps
  // its own typed text from one draw to the next.
  std::string key = id + "." + name;
  auto it = senseSecretFields.find(key);
  // The first request for a key makes an empty field. Later requests return that same entry, which
  // is how typed text survives the redraws.
  if (it == senseSecretFields.end()) it = senseSecretFields.emplace(key, keyField{key, ""}).first;
  return it->second;
}

// The segmented control writes `pluginSection` directly. 1 shows extensions and 2 shows skills.
// Every other value, 0 included, falls to the senses list.
void shell::settingsExtensionsPage(ui::Ctx& c, const instrumentPalette& p) {
  i18n::Messages m = messages();
  const auto& t = m.Settings;
  c.Segmented(&pluginSection, {std::string(t.SectionSenses), std::string(t.SectionExecutors),
                               std::string(t.SkillSection)});
  // Showing one list closes the approval dialogs of the others.
  switch (pluginSection) {
    // Extensions replace the senses list, so any open sense approval is dropped. Without this it
    // would reappear when the user switches back.
    case 1:
      senseConfirm.clear();
      settingsExtensionPage(c, p);
      break;
    // Skills have no approval step, so both pending dialogs are dropped.
    case 2:
      senseConfirm.clear();
      extensionConfirm.clear();
      settingsSkillsPage(c, p);
      break;
    // Senses are also the fallback for any value outside 0 to 2.
    default:
      extensionConfirm.clear();
      settingsSensePage(c, p);
      break;
  }
}

namespace {

// The name, the id when the name does not say it, the state badge, and the switch; answers the
// switch (invalid when the row has none). `shown` keeps what the switch showed last, so a click
// since the last frame reads as the state the user asked for.
ui::El pluginRowLine(ui::Ctx& c, const instrumentPalette& p, std::string_view name,
                     std::string_view id, std::string_view state, bool broken, bool enabled,
                     bool* shown, std::string_view switchLabel) {
  // Sizes are multiplied by the context's text scale, so 14 becomes 21 at a scale of 1.5.
  float scale = c.TextScale();
  // Stays default-constructed, and so invalid, when the row is broken. Callers check `Valid()`
  // before reading `Changed()`.
  ui::El sw;
  c.Row([&] {
     c.Text(name).FontSize(14 * scale).Bold().Color(p.text).Shrink();
     if (!id.empty()) c.Text(id).FontSize(12 * scale).Color(p.faint).SingleLine();
     if (!state.empty()) {
       c.Text(state)
           .FontSize(11 * scale)
           .Color(p.warning)
           .Background(p.surfaceHover)
           .Radius(4)
           .Padding(1, 6)
           .SingleLine();
     }
     // Pushes the switch to the far end of the row.
     c.Spacer();
     // Before the switch is drawn, `*shown` is overwritten with the source's real state. Callers
     // copy the old value into `wanted` before calling, so that copy holds the click, while the
     // switch itself shows what took effect. A refused switch therefore snaps back on its own.
     if (!broken) {
       *shown = enabled;
       sw = settingsSwitch(c, shown, p).Label(switchLabel);
     }
   })
      .FillWidth()
      .Gap(10)
      .Align(ui::Align::Center);
  // Invalid for broken rows, because no switch was drawn.
  return sw;
}

// Draws the primary approve button and the cancel button side by side. Both carry an accessible
// label formatted with the item name. The callbacks are moved into the buttons.
void approvalButtons(ui::Ctx& c, const i18n::Messages& m, std::string_view name,
                     std::string_view approve, std::string_view cancel,
                     std::function<void()> onApprove, std::function<void()> onCancel) {
  c.Row([&] {
     c.Button(approve)
         .Primary()
         .Label(Sprintf(m.Settings.ApprovalApproveFmt, name))
         .OnClick(std::move(onApprove));
     c.Button(cancel)
         .Label(Sprintf(m.Settings.ApprovalCancelFmt, name))
         .OnClick(std::move(onCancel));
   }).Gap(8);
}

// One text line per string, stacked with a two-pixel gap. The approval dialogs use it for each
// field's value.
void lines(ui::Ctx& c, const instrumentPalette& p, const std::vector<std::string>& texts) {
  float scale = c.TextScale();
  c.Column([&] {
     for (const std::string& s : texts) c.Text(s).FontSize(13 * scale).Color(p.text);
   }).Gap(2);
}

}  // namespace

// Reads the senses from the source on every draw and acts at once on each switch change. It is
// only reached when `pluginSection` selects senses.
void shell::settingsSensePage(ui::Ctx& c, const instrumentPalette& p) {
  i18n::Messages m = messages();
  const auto& t = m.Settings;
  float scale = c.TextScale();
  // A null source means start-up has not wired senses in, and only the notice is drawn.
  std::shared_ptr<SenseSource> src = app->Senses();
  if (!src) {
    c.Text(t.WindowNotWired).FontSize(14 * scale).Color(p.muted);
    return;
  }
  // The lambda holds its own copy of the shared pointer, so `senseViews` can ask the source which
  // secrets exist for each id and secret name.
  std::vector<SenseView> views = senseViews(
      src->List(), [src](std::string id, std::string name) { return src->HasSecret(id, name); }, m);
  // With nothing installed, the page shows the folder the source reads from and a button that
  // opens it.
  if (views.empty()) {
    c.Text(Sprintf(t.SenseEmpty, src->Dir())).FontSize(14 * scale).Color(p.muted).FillWidth();
    c.Button(t.SenseOpenFolder).OnClick([this] { app->OpenSenseFolder(); });
    return;
  }
  c.Column([&] {
     for (const SenseView& v : views) {
       // The "sense-" prefix keeps these keys apart from the extension and skill rows, which use
       // their own prefixes.
       c.Key("sense-" + v.ID);
       c.Column([&] {
          // Created false on first use. The list prefix keeps a sense and an extension with the
          // same id from sharing one switch mirror.
          bool& shown = pluginSwitches["sense-" + v.ID];
          // Copied before `pluginRowLine` resets `shown` to the source state, so it holds the
          // value the user's click asked for.
          bool wanted = shown;
          ui::El sw = pluginRowLine(c, p, v.Name, "", v.StateQuiet ? "" : v.State, v.Broken,
                                    v.Enabled, &shown, Sprintf(t.SenseSwitchLabel, v.Name));
          // Acts only on a real request that differs from the source. For example, the source is
          // off and a click asks for on: `wanted` is true and `Enabled` is false, so the branch
          // runs.
          if (sw.Valid() && sw.Changed() && wanted != v.Enabled) {
            // Only switching on can need approval. Switching off always goes straight to the
            // source.
            if (wanted && v.NeedsApproval) {
              senseConfirm = v.ID;  // the dialog asks first; nothing is switched
            } else {
              (void)src->SetEnabled(v.ID, wanted);  // the next draw shows what took effect
            }
            // A new frame rereads the source, so the row shows the outcome of this click.
            c.RequestFrame();
          }
          if (!v.Reason.empty()) c.Text(v.Reason).FontSize(12 * scale).Color(p.muted);
          // At most one secret field is shown per sense: the first missing name the view reports.
          if (std::optional<std::string> secret = firstMissingSecret(v)) {
            keyField& f = senseField(v.ID, *secret);
            c.Row([&] {
               c.TextField(&f.value)
                   .Masked()
                   .Placeholder(t.SenseSecretPlaceholder)
                   .Label(Sprintf(t.SenseSecretFieldFmt, v.Name))
                   .Grow()
                   .Shrink();
               c.Button(t.SenseSecretAdd)
                   .Label(Sprintf(t.SenseSecretAddFmt, v.Name))
                   .OnClick([this, src, id = v.ID, name = *secret] {
                     keyField& typed = senseField(id, name);
                     // An empty field sends nothing to the source.
                     if (typed.value.empty()) return;
                     // A refused key stays typed; the source says nothing more to show.
                     if (!src->SetSecret(id, name, typed.value)) typed.value.clear();
                   });
             })
                .FillWidth()
                .Gap(8)
                .Align(ui::Align::Center);
          }
          // The dialog is drawn under the row whose id matches. If the view no longer needs
          // approval, the stale request is dropped instead of showing a dialog.
          if (senseConfirm == v.ID) {
            if (v.NeedsApproval) {
              senseApproval(c, p, m, src, v);
            } else {
              senseConfirm.clear();
            }
          }
        })
           .FillWidth()
           .Gap(6);
     }
   })
      .FillWidth()
      .Gap(14);
}

// Lists what the sense runs, the hosts it touches, its system access, each secret with its set or
// missing state, and whether it reads state. Then it offers approve and cancel.
void shell::senseApproval(ui::Ctx& c, const instrumentPalette& p, const i18n::Messages& m,
                          const std::shared_ptr<SenseSource>& src, const SenseView& v) {
  const auto& t = m.Settings;
  float scale = c.TextScale();
  std::string none(t.SenseNone);
  std::vector<std::string> keys;
  for (const std::string& name : v.Secrets) {
    auto it = v.SecretsReady.find(name);
    // A name with no entry in `SecretsReady` counts as missing.
    bool set = it != v.SecretsReady.end() && it->second;
    keys.push_back(Sprintf("%s: %s", name, set ? t.SenseSecretSet : t.SenseSecretMissing));
  }
  // A sense with no secrets still gets one line, the "none" text.
  if (keys.empty()) keys.push_back(none);
  c.Column([&] {
     c.Text(Sprintf(t.SenseConfirmTitle, v.Name)).Bold().FontSize(14 * scale).Color(p.text);
     c.Field(t.SenseRunsLabel, [&] { lines(c, p, {v.Runs}); });
     c.Field(t.SenseTouches,
             [&] { lines(c, p, {v.Hosts.empty() ? none : joined(v.Hosts, ", ")}); });
     c.Field(t.SenseSysLabel, [&] { lines(c, p, {v.Sys.empty() ? none : joined(v.Sys, ", ")}); });
     c.Field(t.SenseSecretsLabel, [&] { lines(c, p, keys); });
     c.Field(t.SenseStateLabel,
             [&] { lines(c, p, {v.ReadsState ? std::string(t.SenseStateValue) : none}); });
     // Approve holds the source and id by value and clears the dialog after calling the source.
     // Cancel only clears the dialog.
     approvalButtons(
         c, m, v.Name, t.SenseApprove, t.SenseCancel,
         [this, src, id = v.ID] {
           (void)src->Approve(id);  // records the approval and switches the sense on
           senseConfirm.clear();
         },
         [this] { senseConfirm.clear(); });
   })
      .FillWidth()
      .Gap(8)
      .Padding(10)
      .Radius(8)
      .Background(p.surfaceHover);
}

// Works like the senses page with two differences: `rowNeedsID` decides whether the id is shown
// beside the name, and there are no secret fields.
void shell::settingsExtensionPage(ui::Ctx& c, const instrumentPalette& p) {
  i18n::Messages m = messages();
  const auto& t = m.Settings;
  float scale = c.TextScale();
  std::shared_ptr<ExtensionSource> src = app->Extensions();
  if (!src) {
    c.Text(t.WindowNotWired).FontSize(14 * scale).Color(p.muted);
    return;
  }
  std::vector<ExtensionView> views = extensionViews(src->List(), m);
  if (views.empty()) {
    c.Text(Sprintf(t.ExtensionEmpty, src->Dir())).FontSize(14 * scale).Color(p.muted).FillWidth();
    c.Button(t.ExtensionOpenFolder).OnClick([this] { app->OpenExtensionFolder(); });
    return;
  }
  c.Column([&] {
     for (const ExtensionView& v : views) {
       c.Key("extension-" + v.ID);
       c.Column([&] {
          bool& shown = pluginSwitches["extension-" + v.ID];
          bool wanted = shown;
          // The id is passed only when `rowNeedsID` says so. An empty id hides it in
          // `pluginRowLine`.
          ui::El sw = pluginRowLine(c, p, v.Name, rowNeedsID(v.ID, v.Name) ? v.ID : "",
                                    v.StateQuiet ? "" : v.State, v.Broken, v.Enabled, &shown,
                                    Sprintf(t.ExtensionSwitchLabel, v.Name));
          // Same rule as for senses: only a click that asks for something different from the
          // source's state reaches it.
          if (sw.Valid() && sw.Changed() && wanted != v.Enabled) {
            if (wanted && v.NeedsApproval) {
              extensionConfirm = v.ID;
            } else {
              (void)src->SetEnabled(v.ID, wanted);
            }
            c.RequestFrame();
          }
          if (!v.Reason.empty()) c.Text(v.Reason).FontSize(12 * scale).Color(p.muted);
          // A stale request is cleared once the extension no longer needs approval.
          if (extensionConfirm == v.ID) {
            if (v.NeedsApproval) {
              extensionApproval(c, p, m, src, v);
            } else {
              extensionConfirm.clear();
            }
          }
        })
           .FillWidth()
           .Gap(6);
     }
   })
      .FillWidth()
      .Gap(14);
}

// Shows the extension's parameters, timeout and network hosts, then approve and cancel.
void shell::extensionApproval(ui::Ctx& c, const instrumentPalette& p, const i18n::Messages& m,
                              const std::shared_ptr<ExtensionSource>& src, const ExtensionView& v) {
  const auto& t = m.Settings;
  float scale = c.TextScale();
  std::vector<std::string> params;
  for (const ExtensionParam& pr : v.Params) {
    // Each parameter gives a line such as "city (string, …)", with the required or optional text
    // at the end. A description line and a line of allowed values follow only when they are
    // non-empty.
    params.push_back(Sprintf("%s (%s, %s)", pr.Name, pr.Type,
                             pr.Required ? t.ExtensionRequired : t.ExtensionOptional));
    if (!pr.Description.empty()) params.push_back(pr.Description);
    if (!pr.Enum.empty()) params.push_back(joined(pr.Enum, ", "));
  }
  // An extension without parameters shows a single "none" line.
  if (params.empty()) params.emplace_back(t.ExtensionNone);
  c.Column([&] {
     c.Text(Sprintf(t.ExtensionConfirmTitle, v.Name)).Bold().FontSize(14 * scale).Color(p.text);
     if (!v.Description.empty()) c.Text(v.Description).FontSize(13 * scale).Color(p.muted);
     c.Field(t.ExtensionParameters, [&] { lines(c, p, params); });
     c.Field(t.ExtensionTimeoutLabel, [&] { lines(c, p, {v.Timeout}); });
     // The network field appears only when hosts are listed. The note below picks its text by the
     // same test.
     if (!v.Network.empty()) c.Field(t.ExtensionNetworkLabel, [&] { lines(c, p, v.Network); });
     c.Text(v.Network.empty() ? t.ExtensionPureNote : t.ExtensionNetworkNote)
         .FontSize(12 * scale)
         .Color(p.muted);
     approvalButtons(
         c, m, v.Name, t.ExtensionApprove, t.ExtensionCancel,
         [this, src, id = v.ID] {
           (void)src->Approve(id);  // records the approval and switches the extension on
           extensionConfirm.clear();
         },
         [this] { extensionConfirm.clear(); });
   })
      .FillWidth()
      .Gap(8)
      .Padding(10)
      .Radius(8)
      .Background(p.surfaceHover);
}

// Skills switch without approval. The empty-list message is drawn inside the column, so the
// refresh button and error lines still show when there are no skills.
void shell::settingsSkillsPage(ui::Ctx& c, const instrumentPalette& p) {
  i18n::Messages m = messages();
  const auto& t = m.Settings;
  float scale = c.TextScale();
  std::shared_ptr<SkillSource> src = app->Skills();
  if (!src) {
    c.Text(t.WindowNotWired).FontSize(14 * scale).Color(p.muted);
    return;
  }
  std::vector<SkillRowView> skills = skillViews(src->List());
  c.Column([&] {
     if (skills.empty()) {
       c.Text(Sprintf(t.SkillEmpty, src->Dir())).FontSize(14 * scale).Color(p.muted).FillWidth();
     }
     for (const SkillRowView& s : skills) {
       c.Key("skill-" + s.ID);
       c.Column([&] {
          bool& shown = pluginSwitches["skill-" + s.ID];
          bool wanted = shown;
          ui::El sw = pluginRowLine(c, p, s.Name, "", "", s.Broken, s.Enabled, &shown,
                                    Sprintf(t.SkillSwitch, s.Name));
          if (sw.Valid() && sw.Changed() && wanted != s.Enabled) {
            // The result of `SetEnabled` is stored as a failure flag. It is rewritten on each
            // switch change, so a later successful change hides an earlier failure message.
            skillSaveFailed = static_cast<bool>(src->SetEnabled(s.ID, wanted));
            c.RequestFrame();
          }
          if (!s.Reason.empty()) c.Text(s.Reason).FontSize(12 * scale).Color(p.muted);
        })
           .FillWidth()
           .Gap(6);
     }
     // Only the count and the first diagnostic's path are shown.
     std::vector<SkillDiagnostic> diags = src->Diagnostics();
     if (!diags.empty()) {
       c.Text(Sprintf(t.SkillDiagnostics, static_cast<int>(diags.size()), diags[0].Path))
           .FontSize(12 * scale)
           .Color(p.warning);
     }
     // The source is fetched again when the button is clicked. A source that is gone by then
     // counts as a failed refresh.
     c.Button(t.SkillRefresh).OnClick([this] {
       std::shared_ptr<SkillSource> s = app->Skills();
       skillRefreshFailed = !s || static_cast<bool>(s->Refresh());
     });
     // Both flags persist across frames until the next refresh or switch change rewrites them.
     if (skillRefreshFailed) c.Text(t.SkillRefreshFailed).FontSize(12 * scale).Color(p.danger);
     if (skillSaveFailed) c.Text(t.SkillSaveFailed).FontSize(12 * scale).Color(p.danger);
   })
      .FillWidth()
      .Gap(6);
}

}  // namespace qv::desktop
