#include "cmd/quenlith-voice/run.h"

#include <string>
#include <vector>

#include "cmd/quenlith-voice/command_line.h"

namespace qv::cmd {

Error run(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  Result<CommandLine> cl = ParseCommandLine(args);
  if (!cl) return cl.error();

  Result<std::string> exe = OwnExecutable(argc > 0 ? argv[0] : "");
  if (!exe) return exe.error();

  return nullptr;
}

}  // namespace qv::cmd
