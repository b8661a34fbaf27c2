#pragma once
// What the settings window's Extensions tab and memory page read, made from the live runtime's
// own parts: the sense registry, the extension registry and the skills catalog as the desktop's
// sources, and the memory's view as the Assistant tab shows it. The adapters only translate
// records; approving, switching and storing a secret go to the registry's own checks (approval
// by fingerprint, secrets in the credential vault), so the page can never switch on what the
// user has not approved as it is now.
//
// Threads: the adapters keep their part alive and may be called from any thread; each part
// guards itself.

#include <memory>

#include "internal/desktop/app/preferences.h"

namespace qv::sense {
class Registry;
}
namespace qv::extension {
class Registry;
}
namespace qv::skills {
class Catalog;
}

namespace qv::cmd {

// Each gives none for none.
std::shared_ptr<desktop::SenseSource> newSenseSource(std::shared_ptr<sense::Registry> reg);
std::shared_ptr<desktop::ExtensionSource> newExtensionSource(
    std::shared_ptr<extension::Registry> reg);
std::shared_ptr<desktop::SkillSource> newSkillSource(std::shared_ptr<skills::Catalog> catalog);

}  // namespace qv::cmd
