/*
 * Prepares the model packs in three steps the caller runs in order. startupModels builds the
 * installer or records why it cannot, checkPacks runs its check and collects the hashed installed
 * packs, and startupLocalModel builds the local model manager only when no root error was
 * recorded. A failure at any step leaves installer null, with rootErr and the notice to show.
 */
#include "cmd/quenlith-voice/startup_models.h"

namespace qv::cmd {

ModelPacks startupModels(const Result<std::string>& root, const Result<std::string>& source,
                         const ModelNoticeTexts& texts, bool later) {
  ModelPacks out;
  // The root notice is set up front; only an installer failure swaps it for the unwritable one.
  out.rootNotice = texts.ModelRootInvalid;
  if (!root) {
    out.rootErr = root.error();
    return out;
  }
  if (!source) {
    out.rootErr = source.error();
    return out;
  }
  Result<std::unique_ptr<modelpack::Installer>> in =
      later ? modelpack::New(
                  *source, *root,
                  {modelpack::StatOnly({std::string(sizeCheckedPack)}), modelpack::CheckLater()})
            : modelpack::New(*source, *root, {modelpack::StatOnly({std::string(sizeCheckedPack)})});
  if (!in) {
    out.rootErr = in.error();
    out.rootNotice = texts.ModelDirUnwritable;
    return out;
  }
  out.installer = std::move(*in);
  return out;
}

std::set<std::string> checkPacks(ModelPacks& packs, const ModelNoticeTexts& texts) {
  std::set<std::string> hashed;
  if (!packs.installer) return hashed;
  if (Error err = packs.installer->Check()) {
    packs.installer = nullptr;
    packs.rootErr = err;
    packs.rootNotice = texts.ModelDirUnwritable;
    return hashed;
  }
  for (const modelpack::Report& r : packs.installer->Reports()) {
    // The size-checked pack is left out because it is only stat-checked, not hashed.
    if (r.State == modelpack::StateInstalled && r.ID != sizeCheckedPack) hashed.insert(r.ID);
  }
  return hashed;
}

std::unique_ptr<localmodel::Manager> startupLocalModel(const Error& rootErr,
                                                       const Result<std::string>& root,
                                                       const std::string& libs,
                                                       std::function<void()> onError) {
  if (rootErr || !root) return nullptr;
  std::unique_ptr<localmodel::Manager> m =
      localmodel::NewManager(libs, *root + "/" + std::string(cleanupModelFile));
  if (onError) m->SetErrorHandler(std::move(onError));
  return m;
}

}  // namespace qv::cmd
