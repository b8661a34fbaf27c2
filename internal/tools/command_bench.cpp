// The cost of command_run around the process itself: /bin/true through the tool, side by side
// with a bare posix_spawn and wait of the same program. The difference is the tool's share
// (argument checks, pipes, the copier and watcher threads, the group check, the report).

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include "internal/core/tool.h"
#include "internal/tools/command.h"

extern char** environ;

namespace qv::tools {
namespace {

void BM_BareSpawnWait(benchmark::State& state) {
  char exe[] = "/bin/true";
  char* argv[] = {exe, nullptr};
  for (auto _ : state) {
    pid_t pid;
    if (::posix_spawn(&pid, exe, nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("spawn failed");
      return;
    }
    int status;
    ::waitpid(pid, &status, 0);
  }
}
BENCHMARK(BM_BareSpawnWait)->Unit(benchmark::kMicrosecond);

// Argument 1: in namespaces of its own (where the kernel allows them); 0: without.
void BM_CommandRunTrue(benchmark::State& state) {
  CommandOptions opts;
  opts.Namespaces = state.range(0) != 0;
  std::unique_ptr<core::Tool> tool = NewCommand("/tmp", opts);
  core::Operation op;
  op.Name = "command_run";
  op.Args = R"({"executable":"/bin/true"})";
  for (auto _ : state) {
    core::ToolResult r = tool->Execute(Background(), op);
    if (r.Status != core::TaskStatus::Done) {
      state.SkipWithError(r.Text.c_str());
      return;
    }
  }
}
BENCHMARK(BM_CommandRunTrue)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qv::tools
