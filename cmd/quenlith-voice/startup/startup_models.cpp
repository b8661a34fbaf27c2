/*
 * Builds the start-up model objects. startupModels turns the folder results into an installer or
 * into the error and notice that say why there is none. startupLocalModel builds the clean-up
 * model's manager only over a usable root.
 */
#include "cmd/quenlith-voice/startup/startup_models.h"

namespace qv::cmd {

ModelPacks startupModels(const Result<std::string>& root, const Result<std::string>& source,
                         const ModelNoticeTexts& texts) {
  ModelPacks out;
  // Set before any check, so even the success result carries the ModelRootInvalid text.
  out.rootNotice = texts.ModelRootInvalid;
  // The root is checked first, so when both folders fail rootErr is the root's error.
  if (!root) {
    out.rootErr = root.error();
    return out;
  }
  if (!source) {
    out.rootErr = source.error();
    return out;
  }
  Result<std::unique_ptr<modelpack::Installer>> in =
      modelpack::New(*source, *root, {modelpack::StatOnly({"cleanup"})});
  if (!in) {
    out.rootErr = in.error();
    // Folders that exist as results but cannot host an installer, such as a root that is a file or
    // a missing manifest, switch the notice.
    out.rootNotice = texts.ModelDirUnwritable;
    return out;
  }
  out.installer = std::move(*in);
  return out;
}

std::unique_ptr<localmodel::Manager> startupLocalModel(const Error& rootErr,
                                                       const Result<std::string>& root,
                                                       const std::string& libs,
                                                       std::function<void()> onError) {
  if (rootErr || !root) return nullptr;
  std::unique_ptr<localmodel::Manager> m =
      localmodel::NewManager(libs, *root + "/" + std::string(cleanupModelFile));
  // A null onError leaves the manager's own error handling untouched.
  if (onError) m->SetErrorHandler(std::move(onError));
  return m;
}

}  // namespace qv::cmd
