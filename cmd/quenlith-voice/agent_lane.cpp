/*
 * Decides whether a live runtime can hold a conversation with its model and which key store it
 * reaches the model through, wraps tools so that each successful call is counted, and derives the
 * tool-call consent rule and the journal's policy text from the configuration. `modelAccessFor`
 * first derives a key-service name from the endpoint, then takes either an account-backed store or
 * the credential snapshot's store, and asks `conversationReadyFor` for readiness. Tools enter the
 * registry through `addCounted`, which wraps each in a `countingTool`. `workerTools` then hands
 * all of them back in the map's key order.
 */
#include "cmd/quenlith-voice/agent_lane.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "cmd/quenlith-voice/startup_secrets.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/llm/catalog.h"
#include "internal/security/classify.h"

namespace qv::cmd {

bool conversationReadyFor(const settings::Config& cfg, bool trusted, const std::string& storedKey,
                          bool signedIn) {
  // Whitespace-only values count as unset, so " " for the model is not ready.
  if (TrimSpace(cfg.Endpoint).empty() || TrimSpace(cfg.Model).empty()) return false;
  // Only `known` is used. The account check comes before the key check, so an account-served
  // provider ignores any stored key.
  const auto [provider, known] = llm::LookupProvider(cfg.Provider);
  if (known && llm::ProviderUsesAccount(cfg.Provider)) return signedIn;
  // An unknown provider is treated like one that needs a key. For example, known=false,
  // trusted=true and storedKey="k" is ready, but the same with trusted=false is not.
  if (!known || llm::ProviderNeedsKey(cfg.Provider)) return trusted && !storedKey.empty();
  return true;
}

Result<modelAccess> modelAccessFor(const settings::Config& cfg,
                                   const settings::CredentialLoad& credentials,
                                   std::function<std::string()> accountToken) {
  modelAccess out;
  // Only an exactly empty endpoint gets here: the result is a success with null keys and
  // ready=false. A whitespace-only endpoint goes on to `keyService`.
  if (cfg.Endpoint.empty()) return out;
  Result<std::string> service = keyService(cfg.Endpoint);
  if (!service) return service.error();
  if (llm::ProviderUsesAccount(cfg.Provider)) {
    // The token function is called once here to sample the session. The store keeps the function
    // and calls it later.
    const bool signedIn = accountToken && !accountToken().empty();
    // A missing token function is replaced by one that returns an empty string, so the store never
    // holds an empty std::function.
    out.keys = std::make_shared<accountKeyStore>(accountToken ? std::move(accountToken)
                                                              : [] { return std::string(); });
    out.ready = conversationReadyFor(cfg, credentials.Trusted, "", signedIn);
    return out;
  }
  // Key-served providers use the snapshot's store for this service name; signedIn is passed as
  // false because it is not consulted on this path.
  out.keys = credentials.Snapshot.ModelStore(*service);
  out.ready = conversationReadyFor(cfg, credentials.Trusted,
                                   credentials.Snapshot.ModelKey(*service), false);
  return out;
}

core::ToolResult countingTool::Execute(const Context& ctx, const core::Operation& op) {
  core::ToolResult r = tool->Execute(ctx, op);
  // Failed calls are not counted, and a null reporter disables counting; the result is returned
  // unchanged either way.
  if (!r.Err && report) report(feature);
  return r;
}

void addCounted(toolRegistry& reg, const std::vector<std::shared_ptr<core::Tool>>& tools,
                const std::string& feature, std::function<void(std::string_view)> report) {
  for (const std::shared_ptr<core::Tool>& t : tools) {
    if (!t) continue;
    // A tool whose name is already present replaces the earlier entry, and null tools are skipped.
    // Each wrapper keeps its own copy of `report`.
    reg[t->Name()] = std::make_shared<countingTool>(t, feature, report);
  }
}

std::vector<std::shared_ptr<core::Tool>> workerTools(const toolRegistry& reg) {
  std::vector<std::shared_ptr<core::Tool>> out;
  out.reserve(reg.size());
  for (const auto& [name, tool] : reg) out.push_back(tool);  // a std::map is in byte order
  return out;
}

std::function<bool(const std::string& tool, const std::string& args)> consentGate(
    const settings::Config& cfg) {
  // With SkipConfirm the predicate never asks and never classifies the call.
  if (cfg.SkipConfirm) return [](const std::string&, const std::string&) { return false; };
  return [](const std::string& tool, const std::string& args) {
    core::Operation op;
    op.Name = tool;
    op.Args = args;
    // Any risk class other than Automatic needs the user's consent.
    return security::Classify(op) != security::Risk::Automatic;
  };
}

std::string journalAssemblyPolicy(const settings::Config& cfg, std::vector<std::string> paths) {
  // lexically_normal collapses "." and "..": "/w/./a/.." becomes "/w/". The trailing slash is then
  // dropped unless the result is the root "/".
  std::string workspace = std::filesystem::path(cfg.Workspace).lexically_normal().string();
  if (workspace.size() > 1 && workspace.back() == '/') workspace.pop_back();
  // Sorting makes the policy text independent of the order the paths were passed in.
  std::sort(paths.begin(), paths.end());
  json::OrderedValue v = json::OrderedValue::object();
  v["Version"] = "voice-tools-v1";
  v["Workspace"] = workspace;
  // An empty list is written as null rather than [].
  v["SensitivePaths"] = paths.empty() ? json::OrderedValue(nullptr) : json::OrderedValue(paths);
  v["SkipConfirm"] = cfg.SkipConfirm;
  v["PerCallApproval"] = false;
  Result<std::string> text = json::Marshal(v);
  // If marshalling fails, the policy is the empty string.
  return text ? *text : std::string();
}

}  // namespace qv::cmd
