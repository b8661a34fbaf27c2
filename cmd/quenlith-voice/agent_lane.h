#pragma once
// Whether a live runtime can hold spoken conversations with the agent, and the model key store
// it talks to the model with. Pure functions of the configuration and the credentials; called
// on the assembling thread.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/core/tool.h"
#include "internal/settings/config.h"
#include "internal/settings/credentials.h"
#include "internal/settings/keystore.h"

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

}  // namespace qv::cmd
