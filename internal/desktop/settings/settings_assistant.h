#pragma once
// The Assistant tab's texts and rules: the seven persona presets, the length hints of the name
// and the role, the memory status lines, and the address that opens the memory folder. Pure
// functions over the message table; any thread. The tab itself is a member of the shell
// (shell_settings_assistant.cpp).

#include <string>
#include <string_view>
#include <vector>

#include "internal/desktop/app/preferences.h"
#include "internal/i18n/messages.h"

namespace qv::desktop {

// One ready-made persona: its label in the current language and its role text, which is the
// same in every language.
struct personaPreset {
  std::string Label;
  std::string_view Text;
};

// The presets in picker order: no role, gentle, crisp, cheeky, explainer, butler, cat.
std::vector<personaPreset> personaPresets(const i18n::Messages& m);

// The label of the first preset whose role text equals `role` exactly (no trimming), else
// Settings.PresetCustom. A role the user kept from elsewhere, another language included, is the
// user's own text: it shows as Custom and stays as it is.
std::string personaLabelFor(std::string_view role, const i18n::Messages& m);

// Copies the role text of the preset labelled `label` into `config.Persona`; nothing for a label
// no preset has. The name is never touched.
void applyPersonaPreset(settings::Config& config, std::string_view label, const i18n::Messages& m);

// The hints under the name (at most 24 characters) and the role (at most 600), counted in code
// points after trimming: the count while within the limit, the excess when over it.
std::string personaNameHelp(std::string_view name, const i18n::Messages& m);
std::string personaTextHelp(std::string_view role, const i18n::Messages& m);

// The memory's state in lines; empty when the memory is not configured.
std::string memoryStatusLine(const MemoryView& v, const i18n::Messages& m);

// The file address of a local folder with every byte of the path that is not plain
// percent-encoded, so spaces, "#", "?" and "%" in folder names reach the opener as the path.
std::string folderURL(std::string_view path);

}  // namespace qv::desktop
