/*
 * Builds a runtime's long-term memory and hands it to the host, the agent and the desktop.
 * newMemoryLayer finds the memory folder and builds a model from the profile, returning the first
 * error before any memory exists. It then packs the store, completer, redactor, task flag and gate
 * into options for memory::New. connectRuntimeMemory attaches the result, and memoryCallbacks
 * wraps the same shared memory in lambdas that each hold their own copy of the pointer.
 */
#include "cmd/quenlith-voice/runtime/memory_layer.h"

#include <utility>

#include "internal/agentcore/runtime.h"
#include "internal/appdata/paths.h"
#include "internal/base/atomic_file.h"
#include "internal/base/gofmt.h"
#include "internal/llm/adapter.h"
#include "internal/llm/profile.h"
#include "internal/memory/completer.h"
#include "internal/memory/memory.h"
#include "internal/runtimehost/host.h"
#include "internal/runtimehost/housekeeping.h"
#include "internal/settings/config.h"

namespace qv::cmd {

Result<std::string> memoryFolder(const std::string& dir) {
  if (dir.empty()) return qv::New(errMemoryFolderUnsetText);
  // A non-empty Error from EnsureDir is wrapped by the create format; otherwise the folder is
  // returned unchanged.
  if (Error err = EnsureDir(dir, 0700)) return Errorf(errMemoryFolderCreateFmt, err);
  return dir;
}

Result<std::shared_ptr<memory::Memory>> newMemoryLayer(const settings::Config& cfg,
                                                       const llm::Profile& profile,
                                                       std::shared_ptr<settings::KeyStore> keys,
                                                       std::shared_ptr<security::Egress> egress,
                                                       std::shared_ptr<core::UsageRecorder> spend,
                                                       std::shared_ptr<memory::Gate> gate) {
  Result<std::string> dir = appdata::Memory();
  if (!dir) return dir.error();
  // egress is copied here, not moved, because the redactor below still needs it.
  Result<std::unique_ptr<core::Model>> model =
      llm::NewModel(profile, std::move(keys), egress, std::move(spend));
  if (!model) return model.error();
  memory::Options opts;
  opts.Store = memory::NewStore(*dir);
  opts.Model =
      std::make_shared<memory::ModelCompleter>(std::shared_ptr<core::Model>(std::move(*model)));
  opts.Egress = memory::EgressRedactor(std::move(egress));
  opts.RememberTasks = cfg.RememberTasksEnabled();
  opts.Gate = std::move(gate);
  return std::shared_ptr<memory::Memory>(memory::New(std::move(opts)));
}

void connectRuntimeMemory(runtimehost::Host& host, agentcore::Runtime& rt,
                          std::shared_ptr<memory::Memory> mem) {
  // The block is read before the move below empties mem.
  rt.SetMemoryBlock(mem->Block());
  host.SetMemory(runtimehost::MemoryOf(std::move(mem)));
}

memoryActions memoryCallbacks(std::shared_ptr<memory::Memory> mem) {
  memoryActions out;
  // Without a memory, all three functions stay empty.
  if (!mem) return out;
  out.view = [mem] {
    const memory::View v = mem->View();
    desktop::MemoryView view;
    // Always true here, since this lambda exists only when a memory does.
    view.Configured = true;
    view.Active = v.Active;
    view.Events = v.Events;
    view.Days = v.Days;
    view.Maintained = v.Maintained;
    view.WriteFailure = v.WriteFailure;
    view.MaintenanceFailure = v.MaintenanceFailure;
    view.PendingRetire = v.PendingRetire;
    return view;
  };
  out.folder = [mem] { return memoryFolder(mem->Dir()); };
  out.consolidate = [mem] { return mem->ConsolidateNow(); };
  return out;
}

}  // namespace qv::cmd
