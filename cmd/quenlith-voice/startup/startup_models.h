#pragma once
// The start-up step that builds the model-pack installer over the model folders, and the
// model-root notice the onboarding and settings pages show when the packs are unusable.
// Called once from start-up on the main thread; the check that hashes every installed pack
// except the large cleanup model (checked by file sizes only) runs on start-up's first-runtime
// thread.

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/i18n/phrase.h"
#include "internal/localmodel/manager.h"
#include "internal/modelpack/installer.h"

namespace qv::cmd {

// The catalog texts this step chooses between.
struct ModelNoticeTexts {
  i18n::Phrase ModelRootInvalid;    // Notice.ModelRootInvalid
  i18n::Phrase ModelDirUnwritable;  // Notice.ModelDirUnwritable
};

struct ModelPacks {
  std::shared_ptr<modelpack::Installer> installer;  // null when the packs are unusable
  Error rootErr;                                    // why; null when usable
  i18n::Phrase rootNotice;                          // the text that says so
};

// The pack checked by file sizes only: the large clean-up model.
inline constexpr std::string_view sizeCheckedPack = "cleanup";

// The installer over `source` and `root` (the model folders' results), with the "cleanup" pack
// checked by sizes. A folder error leaves no installer and becomes rootErr with the
// ModelRootInvalid notice; a failing installer becomes rootErr with ModelDirUnwritable. With
// `later` the packs are not hashed here: the installer's `Check` does it (`checkPacks`).
ModelPacks startupModels(const Result<std::string>& root, const Result<std::string>& source,
                         const ModelNoticeTexts& texts, bool later = false);

// Runs the installer's check of `packs` (made with `later`). A failing check leaves no
// installer and becomes rootErr with ModelDirUnwritable, as a failing installer does; otherwise
// the answer is the packs the check hashed and found installed.
std::set<std::string> checkPacks(ModelPacks& packs, const ModelNoticeTexts& texts);

// The file of the local clean-up model under the model root.
inline constexpr std::string_view cleanupModelFile = "cleanup/cleanup-1-q4_k_m.gguf";

// The local clean-up model's manager: only when the model root is usable (no `rootErr`), over
// the llama.cpp library folder `libs` and the cleanup pack's file under `root`, unloading after
// 300 s idle, with `onError` as its error handler (may be null). Nothing is loaded yet; the
// caller closes it at shutdown.
std::unique_ptr<localmodel::Manager> startupLocalModel(const Error& rootErr,
                                                       const Result<std::string>& root,
                                                       const std::string& libs,
                                                       std::function<void()> onError);

}  // namespace qv::cmd
