// The Assistant tab: the persona (name, preset and role, all drafted), the long-term memory
// (the drafted switch, its status, opening its folder and tidying it now) and the tools (the
// drafted workspace with its folder picker, and the confirmation switch). UI thread; only the
// completion of opening the memory folder may arrive elsewhere, and it posts back.

#include <utility>

#include "internal/base/gofmt.h"
#include "internal/base/strings.h"
#include "internal/base/timefmt.h"
#include "internal/base/utf8.h"
#include "internal/desktop/settings/settings_assistant.h"
#include "internal/desktop/settings/settings_rows.h"
#include "internal/desktop/shell.h"
#include "internal/net/url.h"

namespace qv::desktop {

namespace {

constexpr float settingsSelectW = 200;
constexpr float personaNameW = 200;
constexpr float workspaceInputW = 260;
constexpr float roleMinH = 52;

}  // namespace

// --- The tab.

void shell::settingsAssistantPage(ui::Ctx& c, const instrumentPalette& p) {
  i18n::Messages m = messages();
  const auto& t = m.Settings;
  if (app->Preferences() == nullptr) {
    c.Text(t.WindowNotWired).FontSize(14 * c.TextScale()).Color(p.muted);
    return;
  }
  // The picker follows the role text (Cancel restores both); what it holds now may be the
  // label the user has just picked.
  std::string picked = personaChoice;
  personaChoice = personaLabelFor(draft.Persona, m);

  settingsGroup(
      c, t.SectionPersona,
      [&](settingsCard& card) {
        card.inline_(t.PersonaName, personaNameHelp(draft.PersonaName, m), "", [&] {
          return c.TextField(&draft.PersonaName)
              .Placeholder(t.PersonaNamePlaceholder)
              .Width(personaNameW);
        });
        card.inline_(t.PersonaPreset, "", "", [&] {
          std::vector<std::string> labels;
          for (const personaPreset& pr : personaPresets(m)) labels.push_back(pr.Label);
          ui::El e = c.Select(&personaChoice, labels).Width(settingsSelectW);
          if (e.Changed()) {
            applyPersonaPreset(draft, picked, m);
            personaChoice = personaLabelFor(draft.Persona, m);
          }
          return e;
        });
        card.stacked(t.PersonaRole, personaTextHelp(draft.Persona, m), "",
                     [&] { return c.TextArea(&draft.Persona).MinHeight(roleMinH); });
      },
      p);

  std::string memory;
  if (preferences* prefs = app->Preferences(); prefs != nullptr && prefs->view) {
    memory = std::string(TrimSpace(memoryStatusLine(prefs->view(), m)));
  }
  settingsGroup(
      c, t.SectionMemory,
      [&](settingsCard& card) {
        card.inline_(t.MemoryRemember, "", "", [&] { return settingsSwitch(c, &rememberOn, p); });
        card.inline_(t.MemoryFile, memory, memoryFolderError, [&] {
          return c.Button(t.MemoryOpenFolder).OnClick([this] { openMemoryFolder(); });
        });
        card.inline_(t.MemoryConsolidate, "", memoryConsolidateError, [&] {
          return c.Button(t.MemoryConsolidateAction).OnClick([this] { tidyMemory(); });
        });
      },
      p);

  settingsGroup(
      c, t.SectionTools,
      [&](settingsCard& card) {
        card.inline_(t.ToolWorkspace, "", workspaceError, [&] {
          ui::El field = c.TextField(&draft.Workspace).Width(workspaceInputW).Shrink();
          c.Button(t.ToolWorkspacePick).Disabled(!pickFolder).OnClick([this] {
            chooseWorkspace();
          });
          return field;
        });
        card.inline_(t.ConfirmRun, "", "", [&] { return settingsSwitch(c, &confirmOn, p); });
      },
      p);
}

void shell::chooseWorkspace() {
  if (!pickFolder) return;
  workspaceError.clear();
  Result<std::string> picked = pickFolder(messages().Settings.ToolWorkspace, draft.Workspace);
  if (!picked) {
    workspaceError = picked.error().Text();
  } else if (!picked->empty()) {  // empty: the user cancelled
    draft.Workspace = *picked;
  }
  refresh();
}

void shell::openMemoryFolder() {
  memoryFolderError.clear();
  Result<std::string> folder = app->MemoryFolder();
  if (!folder) {
    memoryFolderError = folder.error().Text();
    refresh();
    return;
  }
  std::string path = *folder;
  // The completion may come from any thread; the error line belongs to the UI thread.
  auto done = [this, path](Error err) {
    if (!err) return;
    onMain([this, path] {
      memoryFolderError = Sprintf(messages().Settings.MemoryOpenFailed, path);
      refresh();
    });
  };
  // The path is percent-encoded: a raw "#" or "?" in a folder name would cut the address short,
  // and "%" would be read as an escape, opening some other place.
  std::string url = folderURL(path);
  if (openURL) {
    openURL(url, done);
  } else {
    platform->OpenURL(url, done);
  }
  refresh();
}

void shell::tidyMemory() {
  memoryConsolidateError.clear();
  preferences* prefs = app->Preferences();
  Error err = prefs != nullptr && prefs->consolidate
                  ? prefs->consolidate()
                  : qv::New(std::string(memoryNotConfiguredText));
  if (err) memoryConsolidateError = err.Text();
  refresh();
}

}  // namespace qv::desktop
