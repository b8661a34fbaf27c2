#pragma once
// The agent lane of a live runtime: whether it can hold spoken conversations with the agent, the
// model key store it talks to the model with, and, when it can, what the agent works with (the
// file workspace, the command and web tools, the script extensions, the skills catalog, the
// consent gate in front of every tool call), the agent itself and its long-term memory.
// `hostRuntime` adapts the agent runtime to the conversation host's `Runtime`.
//
// Threads: everything but the tools and the adapter runs on the assembling thread. A
// countingTool runs on any agent thread and only reads its fields; the adapter is called from
// the host's run threads and passes every call straight to the agent runtime, which guards
// itself.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/quenlith-voice/runtime/runtime_loops.h"
#include "internal/agentcore/runtime.h"
#include "internal/base/result.h"
#include "internal/core/tool.h"
#include "internal/i18n/messages.h"
#include "internal/i18n/phrase.h"
#include "internal/runtimehost/collaborators.h"
#include "internal/settings/config.h"
#include "internal/settings/credentials.h"
#include "internal/settings/keystore.h"

namespace qv::runtimehost {
class Host;
class Housekeeper;
}  // namespace qv::runtimehost
namespace qv::tools {
class FileWorkspace;
class Web;
}  // namespace qv::tools
namespace qv::extension {
class Registry;
}
namespace qv::skills {
class Catalog;
}
namespace qv::memory {
class Gate;
class Memory;
}  // namespace qv::memory
namespace qv::llm {
class WindowTable;
}

namespace qv::cmd {

// A conversation can run: endpoint and model set; an account-served provider needs a session;
// an unknown provider or one that needs a key needs a trusted, non-empty stored key; a known
// provider that needs no key is ready as it is.
bool conversationReadyFor(const settings::Config& cfg, bool trusted, const std::string& storedKey,
                          bool signedIn);

struct modelAccess {
  std::shared_ptr<settings::KeyStore> keys;  // null: no endpoint
  bool ready = false;
};

// The model key store and readiness for the configured endpoint. An endpoint whose key-service
// name cannot be derived is an error (the runtime cannot be built).
Result<modelAccess> modelAccessFor(const settings::Config& cfg,
                                   const settings::CredentialLoad& credentials,
                                   std::function<std::string()> accountToken);

// A tool that reports its feature to telemetry after every call that ended without an error.
class countingTool final : public core::Tool {
 public:
  countingTool(std::shared_ptr<core::Tool> tool, std::string feature,
               std::function<void(std::string_view)> report)
      : tool(std::move(tool)), feature(std::move(feature)), report(std::move(report)) {}
  core::ToolResult Execute(const Context& ctx, const core::Operation& op) override;
  std::string Name() const override { return tool->Name(); }

 private:
  const std::shared_ptr<core::Tool> tool;
  const std::string feature;
  const std::function<void(std::string_view)> report;
};

// The tool registry: name -> tool (each a countingTool).
using toolRegistry = std::map<std::string, std::shared_ptr<core::Tool>>;

// Adds `tools` to the registry, each counted under `feature`.
void addCounted(toolRegistry& reg, const std::vector<std::shared_ptr<core::Tool>>& tools,
                const std::string& feature, std::function<void(std::string_view)> report);

// The background workers' tools: every tool of the registry, by name in byte order.
std::vector<std::shared_ptr<core::Tool>> workerTools(const toolRegistry& reg);

// Whether a tool call needs the user's consent: never with SkipConfirm, otherwise unless the
// security layer classifies the call as automatic.
std::function<bool(const std::string& tool, const std::string& args)> consentGate(
    const settings::Config& cfg);

// The run journal's key of the tool policy: compact JSON of the version, the cleaned workspace,
// the protected paths in byte order (null when none), SkipConfirm and PerCallApproval (false).
std::string journalAssemblyPolicy(const settings::Config& cfg, std::vector<std::string> paths);

// What the background workers are told.
inline constexpr std::string_view workerSystem =
    "You work in the background on the user's behalf. Finish the job with the tools, then report "
    "the result in one or two sentences. The report carries the facts the user asked for (the "
    "numbers, the conclusion, what was done); it never lists the tools you called or the steps "
    "you took. If you cannot finish, say exactly which step did not work and what has already "
    "changed. Extension tools are not listed in your tool definitions. Call extension_search to "
    "find one by what it does; they are pure functions and cannot read files, reach the "
    "network, run commands or use credentials. Answer in the language of the instruction you "
    "were given.";

// The agent's configuration as far as it follows from the configuration and the host: the
// profile, the model key store, the policy, the host's task, memory and voice tools (in that
// order), the limits of a turn and of a worker, the worker's tools and instructions, the task
// folder, the persona and the host's task hooks. "agentcore: endpoint and model are required"
// without a trimmed endpoint and model; the profile's error.
Result<agentcore::Config> laneConfig(
    const settings::Config& cfg, std::shared_ptr<settings::KeyStore> keys,
    std::shared_ptr<security::Egress> egress, runtimehost::Host& host,
    std::vector<std::shared_ptr<core::Tool>> worker, std::string taskDir, std::string voiceNote,
    std::shared_ptr<core::UsageRecorder> spend, std::vector<agentcore::ToolMiddleware> extra,
    std::function<std::vector<std::string>()> words);

// The agent runtime as the conversation host's Runtime: events are handed over field for field,
// the agent's busy refusal of ClearHistory becomes the host's ErrRuntimeBusy, runs with the
// attention note go through, and the host's Close closes the agent.
class hostRuntime final : public runtimehost::Runtime,
                          public runtimehost::attentionRunner,
                          public runtimehost::runtimeCloser {
 public:
  explicit hostRuntime(std::shared_ptr<agentcore::Runtime> rt) : rt(std::move(rt)) {}

  Error Run(const Context& ctx, std::string_view input, const core::Emotion& emotion,
            const core::CutShort& cut, const runtimehost::AgentSink& sink) override;
  Error RunPending(const Context& ctx, const runtimehost::AgentSink& sink) override;
  void Steer(std::string_view text, const core::CutShort& cut) override;
  void Cancel() override;
  Error ClearHistory() override;
  Error CompactIfNeeded(const Context& ctx) override;
  void FreezeTools(bool frozen) override;
  void SetMemoryBlock(std::string_view text) override;
  std::vector<core::Message> TakeRunMessages() override;

  Error RunWithAttention(const Context& ctx, std::string_view input, const core::Emotion& emotion,
                         const core::CutShort& cut, std::string_view note,
                         const runtimehost::AgentSink& sink) override;
  void SteerWithAttention(std::string_view text, const core::CutShort& cut,
                          std::string_view note) override;

  Error Close() override;

 private:
  const std::shared_ptr<agentcore::Runtime> rt;
};

// What the agent lane is built from (step 15 of a runtime's assembly).
struct agentLaneInputs {
  const settings::Config* cfg = nullptr;
  std::shared_ptr<settings::KeyStore> keys;
  std::shared_ptr<security::Egress> egress;
  std::shared_ptr<runtimehost::Host> host;
  std::vector<std::string> protectedPaths;  // the runtime's protected path list
  std::shared_ptr<core::UsageRecorder> usage;
  std::function<std::vector<std::string>()> words;  // the vocabulary
  std::function<void(std::string_view)> report;     // the telemetry feature report
  lineLog log = stderrLine;                         // the error stream
  std::shared_ptr<agentcore::ThreadStore> thread;   // the conversation record; may be absent
  // Called after every failure to save the conversation record ("thread:" is logged first).
  std::function<void()> threadNotSaved;
  std::shared_ptr<llm::WindowTable> windows;  // may be absent
  std::string voiceNote;
  std::shared_ptr<memory::Gate> memoryGate;  // shared by every runtime's memory; may be absent
};

// What the lane built; on failure the parts built so far, for the failure clean-up to close.
struct agentLane {
  std::shared_ptr<tools::FileWorkspace> workspace;
  std::shared_ptr<tools::Web> web;
  std::shared_ptr<extension::Registry> extensions;
  std::shared_ptr<skills::Catalog> skills;
  std::shared_ptr<agentcore::Runtime> agent;
  std::shared_ptr<memory::Memory> mem;
  std::shared_ptr<runtimehost::Housekeeper> housekeeper;
};

struct agentLaneBuild {
  agentLane lane;
  i18n::Phrase notice;  // the user's notice of a failure; empty for none
  Error err;
};

// Builds the tools, extensions, skills, consent, agent and memory, and wires them into the host
// (runtime, task commands, task limit, consents, memory, housekeeping). Extension, skill and
// memory problems are written to the error stream and the lane goes on without them.
agentLaneBuild buildAgentLane(const agentLaneInputs& in);

}  // namespace qv::cmd
