#include "cmd/quenlith-voice/run.h"

#include <string>
#include <vector>

#include "cmd/quenlith-voice/command_line.h"
#include "cmd/quenlith-voice/startup_bundle.h"
#include "internal/appdata/paths.h"

namespace qv::cmd {

Error run(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  Result<CommandLine> cl = ParseCommandLine(args);
  if (!cl) return cl.error();

  Result<std::string> exe = OwnExecutable(argc > 0 ? argv[0] : "");
  if (!exe) return exe.error();

  // Model folders. Their errors are kept for the model-root notice; they never stop start-up.
  [[maybe_unused]] Result<std::string> root = modelRoot(*exe, cl->models);
  [[maybe_unused]] Result<std::string> source = modelSourceDir(*exe, cl->models);
  [[maybe_unused]] Error rootErr = root.error();

  // Data folders.
  if (Error err = appdata::EnsureDirs()) return err;

  return nullptr;
}

}  // namespace qv::cmd
