#pragma once
// The model combo box: an editable field bound to a model name with a pop-up of known names that
// narrows while the user types. Model names are free text (a service may offer models no list
// knows), so the field never insists on an entry of the list.
//
// Used by the Models tab and the onboarding guide's own-key form. UI thread only, inside the
// paint of the window that holds it.

#include <string>
#include <string_view>
#include <vector>

#include "internal/desktop/ui/element.h"

namespace qv::desktop {

// The options that match `query`, trimmed and compared without regard to case: first those that
// begin with it, then those that hold it elsewhere, each in the options' order (spelling kept,
// duplicates kept). A blank query gives every option unchanged.
std::vector<std::string> matchingModels(const std::vector<std::string>& options,
                                        std::string_view query);

// Draws the combo box bound to `*model` with `options` (the caller's; never changed here) and
// returns its element for the caller to size. The first click into the field selects the whole
// name so that typing replaces it; after an item is chosen the caret goes to the end of the new
// name in the next frame. Offsets are code points.
ui::El modelCombo(ui::Ctx& c, std::string* model, const std::vector<std::string>& options);

}  // namespace qv::desktop
