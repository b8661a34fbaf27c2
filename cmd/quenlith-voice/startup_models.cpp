#include "cmd/quenlith-voice/startup_models.h"

namespace qv::cmd {

ModelPacks startupModels(const Result<std::string>& root, const Result<std::string>& source,
                         const ModelNoticeTexts& texts) {
  ModelPacks out;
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
      modelpack::New(*source, *root, {modelpack::StatOnly({"cleanup"})});
  if (!in) {
    out.rootErr = in.error();
    out.rootNotice = texts.ModelDirUnwritable;
    return out;
  }
  out.installer = std::move(*in);
  return out;
}

}  // namespace qv::cmd
