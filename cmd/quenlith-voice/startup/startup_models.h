#pragma once
// The start-up step that builds the model-pack installer over the model folders, and the
// model-root notice the onboarding and settings pages show when the packs are unusable.
// Called once from start-up on the main thread; it hashes every installed pack except the
// large cleanup model, which is checked by file sizes only.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/localmodel/manager.h"
#include "internal/modelpack/installer.h"

namespace qv::cmd {

// The catalog texts this step chooses between.
struct ModelNoticeTexts {
  std::string ModelRootInvalid;    // Notice.ModelRootInvalid
  std::string ModelDirUnwritable;  // Notice.ModelDirUnwritable
};

struct ModelPacks {
  std::shared_ptr<modelpack::Installer> installer;  // null when the packs are unusable
  Error rootErr;                                    // why; null when usable
  std::string rootNotice;                           // the text that says so
};

// The installer over `source` and `root` (the model folders' results), with the "cleanup" pack
// checked by sizes. A folder error leaves no installer and becomes rootErr with the
// ModelRootInvalid notice; a failing installer becomes rootErr with ModelDirUnwritable.
ModelPacks startupModels(const Result<std::string>& root, const Result<std::string>& source,
                         const ModelNoticeTexts& texts);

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
