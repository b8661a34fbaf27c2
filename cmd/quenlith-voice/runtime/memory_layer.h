#pragma once
// The long-term memory of a live runtime: made over the data folder's `memory` folder and the
// conversation's model when the agent exists, connected to the conversation host and the agent,
// and offered to the desktop's memory page as three functions (its view, its folder, a
// consolidation on request). A memory problem never stops a runtime; it runs without memory.
//
// Threads: made on the assembling thread; the desktop's functions may run on any thread and
// only call the memory, which guards itself. The memory's write passes and remembered facts run
// on the threads of the gate it is given, which outlives the runtime.

#include <functional>
#include <memory>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/result.h"
#include "internal/desktop/app/preferences.h"

namespace qv::settings {
struct Config;
class KeyStore;
}  // namespace qv::settings
namespace qv::security {
class Egress;
}
namespace qv::core {
class UsageRecorder;
}
namespace qv::llm {
struct Profile;
}
namespace qv::memory {
class Gate;
class Memory;
}  // namespace qv::memory
namespace qv::agentcore {
class Runtime;
}
namespace qv::runtimehost {
class Host;
}

namespace qv::cmd {

// The folder action's fixed texts, the same whatever language the window speaks.
inline constexpr char errMemoryFolderUnsetText[] = "记忆目录尚未配置";
inline constexpr char errMemoryFolderCreateFmt[] = "无法创建记忆文件夹：%w";

// The memory store's folder `dir`, created with its parents (mode 0700) when missing:
// errMemoryFolderUnsetText without a folder, errMemoryFolderCreateFmt around the cause when it
// cannot be made.
Result<std::string> memoryFolder(const std::string& dir);

// The memory over the `memory` folder of the data folder, maintained through a model of
// `profile` (its usage recorded in `spend`), redacted by `egress`, remembering tasks unless the
// configuration forgets them, over `gate`, the gate every runtime's memory of that folder shares
// (none: the memory is alone). The folder's or the model's error.
Result<std::shared_ptr<memory::Memory>> newMemoryLayer(const settings::Config& cfg,
                                                       const llm::Profile& profile,
                                                       std::shared_ptr<settings::KeyStore> keys,
                                                       std::shared_ptr<security::Egress> egress,
                                                       std::shared_ptr<core::UsageRecorder> spend,
                                                       std::shared_ptr<memory::Gate> gate);

// Gives the memory to the host and its current block to the agent.
void connectRuntimeMemory(runtimehost::Host& host, agentcore::Runtime& rt,
                          std::shared_ptr<memory::Memory> mem);

// The desktop's three functions over a memory; all absent without one.
struct memoryActions {
  std::function<desktop::MemoryView()> view;  // the memory page's summary
  std::function<Result<std::string>()> folder;
  std::function<Error()> consolidate;
};
memoryActions memoryCallbacks(std::shared_ptr<memory::Memory> mem);

}  // namespace qv::cmd
