#pragma once
// The onboarding guide: the first-run page of the floating panel. It downloads the on-device
// voice packs in the background and connects a chat-model service, by signing in to the
// account or through a form in which the user names a provider, a model, an endpoint and a key.
// Its state lives in the shell (the guide* fields) and its operations are the shell's
// (shell_guide.cpp); these are the free pieces.
//
// UI thread only (scrollSelect draws); GuidePackages is pure.

#include <string>
#include <vector>

#include "internal/desktop/ui/element.h"
#include "internal/settings/config.h"

namespace qv::desktop {

// The guide's packs: "asr" and "guard", then "tts" when answers are read aloud.
std::vector<std::string> GuidePackages(const settings::Config& c);

// A single-choice control whose pop-up list scrolls (the provider list is longer than a panel
// is high). Picking an option stores its text in `*selection` and sets `*changed` (may be
// null) in that frame.
ui::El scrollSelect(ui::Ctx& c, std::string* selection, const std::vector<std::string>& options,
                    bool* changed = nullptr);

}  // namespace qv::desktop
