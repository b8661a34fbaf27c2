/*
 * Assembles the agent lane of a live runtime. Helpers decide whether a conversation can run and
 * which key store the model uses, wrap tools so successful calls are counted, key the tools by
 * name, gate tool calls on consent and derive the run journal's policy key. `laneConfig` gathers
 * the agentcore configuration, and `hostRuntime` forwards the host's calls to the agent runtime,
 * translating event kinds and the busy error. `buildAgentLane` runs the steps in a fixed order:
 * workspace, command and web tools, extensions, skills, consents, directories, configuration,
 * agent, host wiring, then memory. It returns the parts built so far together with any notice and
 * error.
 */
#include "cmd/quenlith-voice/runtime/agent_lane.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "cmd/quenlith-voice/runtime/memory_layer.h"
#include "cmd/quenlith-voice/startup/startup_secrets.h"
#include "internal/agentcore/errors.h"
#include "internal/appdata/paths.h"
#include "internal/base/gofmt.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/extension/registry.h"
#include "internal/extension/tools.h"
#include "internal/llm/catalog.h"
#include "internal/llm/profile.h"
#include "internal/llm/window_table.h"
#include "internal/memory/memory.h"
#include "internal/runtimehost/errors.h"
#include "internal/runtimehost/host.h"
#include "internal/runtimehost/host_consent.h"
#include "internal/runtimehost/housekeeping.h"
#include "internal/runtimehost/tasks.h"
#include "internal/security/classify.h"
#include "internal/security/consent.h"
#include "internal/skills/catalog.h"
#include "internal/tools/command.h"
#include "internal/tools/web.h"
#include "internal/tools/workspace.h"

namespace qv::cmd {

// Worked cases: an endpoint of "  " gives false. A known account provider returns `signedIn`
// whatever the key. An unknown provider with `trusted` true and key "k" gives true.
bool conversationReadyFor(const settings::Config& cfg, bool trusted, const std::string& storedKey,
                          bool signedIn) {
  if (TrimSpace(cfg.Endpoint).empty() || TrimSpace(cfg.Model).empty()) return false;
  // Only `known` is used; the provider record itself is ignored.
  const auto [provider, known] = llm::LookupProvider(cfg.Provider);
  if (known && llm::ProviderUsesAccount(cfg.Provider)) return signedIn;
  if (!known || llm::ProviderNeedsKey(cfg.Provider)) return trusted && !storedKey.empty();
  return true;
}

// The account branch is checked before any stored key is read, so account-served providers never
// depend on a stored key.
Result<modelAccess> modelAccessFor(const settings::Config& cfg,
                                   const settings::CredentialLoad& credentials,
                                   std::function<std::string()> accountToken) {
  modelAccess out;
  // Only an exactly empty endpoint returns early, with null keys and `ready` false. An all-space
  // endpoint goes on to `keyService`.
  if (cfg.Endpoint.empty()) return out;
  Result<std::string> service = keyService(cfg.Endpoint);
  if (!service) return service.error();
  if (llm::ProviderUsesAccount(cfg.Provider)) {
    // The token is fetched once here, for readiness only; the key store keeps the callback for
    // later reads.
    const bool signedIn = accountToken && !accountToken().empty();
    // A missing callback is replaced by one that returns an empty token, so the store always holds
    // something it can call.
    out.keys = std::make_shared<accountKeyStore>(accountToken ? std::move(accountToken)
                                                              : [] { return std::string(); });
    out.ready = conversationReadyFor(cfg, credentials.Trusted, "", signedIn);
    return out;
  }
  // For other providers the key store comes from the credential snapshot under the derived service
  // name. Readiness uses that service's stored key with `signedIn` false.
  out.keys = credentials.Snapshot.ModelStore(*service);
  out.ready = conversationReadyFor(cfg, credentials.Trusted,
                                   credentials.Snapshot.ModelKey(*service), false);
  return out;
}

core::ToolResult countingTool::Execute(const Context& ctx, const core::Operation& op) {
  // The result is returned unchanged. Only calls without an error are reported, and only when a
  // reporter was given.
  core::ToolResult r = tool->Execute(ctx, op);
  if (!r.Err && report) report(feature);
  return r;
}

// Null tools are skipped. A tool whose name is already present replaces the earlier entry, along
// with its feature. `buildAgentLane` adds file, command, web and then extension tools, so a later
// group wins a name clash.
void addCounted(toolRegistry& reg, const std::vector<std::shared_ptr<core::Tool>>& tools,
                const std::string& feature, std::function<void(std::string_view)> report) {
  for (const std::shared_ptr<core::Tool>& t : tools) {
    if (!t) continue;
    reg[t->Name()] = std::make_shared<countingTool>(t, feature, report);
  }
}

std::vector<std::shared_ptr<core::Tool>> workerTools(const toolRegistry& reg) {
  std::vector<std::shared_ptr<core::Tool>> out;
  out.reserve(reg.size());
  // Iteration follows the map's key order, so workers always see the tools sorted by name,
  // whatever order they were added in.
  for (const auto& [name, tool] : reg) out.push_back(tool);  // a std::map is in byte order
  return out;
}

std::function<bool(const std::string& tool, const std::string& args)> consentGate(
    const settings::Config& cfg) {
  // With SkipConfirm no call ever asks for consent.
  if (cfg.SkipConfirm) return [](const std::string&, const std::string&) { return false; };
  return [](const std::string& tool, const std::string& args) {
    core::Operation op;
    op.Name = tool;
    op.Args = args;
    return security::Classify(op) != security::Risk::Automatic;
  };
}

// Worked example: a workspace of "/a/b/../c/" normalizes to "/a/c/" and then loses its trailing
// slash, giving "/a/c". The `size() > 1` test keeps "/" as it is.
std::string journalAssemblyPolicy(const settings::Config& cfg, std::vector<std::string> paths) {
  std::string workspace = std::filesystem::path(cfg.Workspace).lexically_normal().string();
  if (workspace.size() > 1 && workspace.back() == '/') workspace.pop_back();
  // Sorting makes the key independent of the order of the protected paths; an empty list is
  // written as null.
  std::sort(paths.begin(), paths.end());
  // An ordered object keeps the fields in insertion order, so the same inputs always give the same
  // key text.
  json::OrderedValue v = json::OrderedValue::object();
  v["Version"] = "voice-tools-v1";
  v["Workspace"] = workspace;
  v["SensitivePaths"] = paths.empty() ? json::OrderedValue(nullptr) : json::OrderedValue(paths);
  v["SkipConfirm"] = cfg.SkipConfirm;
  v["PerCallApproval"] = false;
  Result<std::string> text = json::Marshal(v);
  // A failed marshal yields an empty key rather than an error.
  return text ? *text : std::string();
}

// ---- the agent's configuration ----

Result<agentcore::Config> laneConfig(
    const settings::Config& cfg, std::shared_ptr<settings::KeyStore> keys,
    std::shared_ptr<security::Egress> egress, runtimehost::Host& host,
    std::vector<std::shared_ptr<core::Tool>> worker, std::string taskDir, std::string voiceNote,
    std::shared_ptr<core::UsageRecorder> spend, std::vector<agentcore::ToolMiddleware> extra,
    std::function<std::vector<std::string>()> words) {
  // The same trimmed check as `conversationReadyFor`, repeated here so the configuration cannot be
  // built without both values.
  if (TrimSpace(cfg.Model).empty() || TrimSpace(cfg.Endpoint).empty()) {
    return qv::New("agentcore: endpoint and model are required");
  }
  Result<llm::Profile> profile = llm::ProfileFrom(cfg);
  if (!profile) return profile.error();

  agentcore::Config c;
  c.Profile = std::move(*profile);
  c.ConversationModel = std::string(TrimSpace(cfg.ConversationModel));
  c.Keys = std::move(keys);
  c.Egress = std::move(egress);
  // Tool order is the host's task tools, then its memory tools, then its voice tools; workers get
  // their own list separately.
  std::vector<std::shared_ptr<core::Tool>> tools = host.TaskTools();
  for (std::shared_ptr<core::Tool>& t : host.MemoryTools()) tools.push_back(std::move(t));
  for (std::shared_ptr<core::Tool>& t : host.VoiceTools()) tools.push_back(std::move(t));
  c.Tools = std::move(tools);
  c.SideEffect = [](const std::string& tool) { return runtimehost::MutatingTool(tool); };
  c.MaxTurns = 40;
  c.MaxToolCalls = 60;
  c.ExtraMiddleware = std::move(extra);
  c.WorkerTools = std::move(worker);
  c.WorkerSystem = std::string(workerSystem);
  c.VoiceNote = std::move(voiceNote);
  c.Vocabulary = std::move(words);
  c.WorkerMaxTurns = 200;
  c.WorkerMaxToolCalls = 300;
  c.TaskDir = std::move(taskDir);
  c.MaxTasks = static_cast<int>(cfg.MaxTasks);
  c.PersonaName = cfg.PersonaName;
  c.Persona = cfg.Persona;
  // The task hooks are moved out of a copy that `TaskHooks()` returns.
  runtimehost::Host::taskHooks hooks = host.TaskHooks();
  c.OnTaskEnded = std::move(hooks.Ended);
  c.OnTaskResumed = std::move(hooks.Resumed);
  c.OnTaskProgress = std::move(hooks.Progress);
  c.Usage = std::move(spend);
  return c;
}

// ---- the agent as the host's runtime ----

namespace {

// Maps each agentcore kind to the host kind of the same name and copies the other fields as they
// are. Any kind not listed leaves `out.Kind` at its default.
runtimehost::AgentEvent hostEvent(const agentcore::Event& e) {
  runtimehost::AgentEvent out;
  switch (e.Kind) {
    case agentcore::EventKind::MessageStart:
      out.Kind = runtimehost::AgentEventKind::MessageStart;
      break;
    case agentcore::EventKind::Text:
      out.Kind = runtimehost::AgentEventKind::Text;
      break;
    case agentcore::EventKind::ToolStart:
      out.Kind = runtimehost::AgentEventKind::ToolStart;
      break;
    case agentcore::EventKind::ToolEnd:
      out.Kind = runtimehost::AgentEventKind::ToolEnd;
      break;
    case agentcore::EventKind::RunEnd:
      out.Kind = runtimehost::AgentEventKind::RunEnd;
      break;
  }
  out.Text = e.Text;
  out.Tool = e.Tool;
  out.Operation = e.Operation;
  out.Unknown = e.Unknown;
  out.Err = e.Err;
  return out;
}

agentcore::EventSink agentSink(const runtimehost::AgentSink& sink) {
  // The sink is captured by value. With an empty sink each event is dropped and a null Error is
  // returned, so the agent run continues.
  return [sink](const agentcore::Event& e) -> Error {
    if (!sink) return nullptr;
    return sink(hostEvent(e));
  };
}

}  // namespace

Error hostRuntime::Run(const Context& ctx, std::string_view input, const core::Emotion& emotion,
                       const core::CutShort& cut, const runtimehost::AgentSink& sink) {
  return rt->Run(ctx, input, emotion, cut, agentSink(sink));
}

Error hostRuntime::RunPending(const Context& ctx, const runtimehost::AgentSink& sink) {
  return rt->RunPending(ctx, agentSink(sink));
}

void hostRuntime::Steer(std::string_view text, const core::CutShort& cut) { rt->Steer(text, cut); }

void hostRuntime::Cancel() { rt->Cancel(); }

Error hostRuntime::ClearHistory() {
  Error err = rt->ClearHistory();
  // The wrapped error keeps the original text and wraps both errors, so `Is` matches either
  // agentcore's ErrBusy or the host's ErrRuntimeBusy. Every other result passes through unchanged.
  if (err && Is(err, agentcore::ErrBusy)) {
    return WrapText(err.Text(), {err, Error(runtimehost::ErrRuntimeBusy)});
  }
  return err;
}

Error hostRuntime::CompactIfNeeded(const Context& ctx) { return rt->CompactIfNeeded(ctx); }

void hostRuntime::FreezeTools(bool frozen) { rt->FreezeTools(frozen); }

void hostRuntime::SetMemoryBlock(std::string_view text) { rt->SetMemoryBlock(std::string(text)); }

std::vector<core::Message> hostRuntime::TakeRunMessages() { return rt->TakeRunMessages(); }

Error hostRuntime::RunWithAttention(const Context& ctx, std::string_view input,
                                    const core::Emotion& emotion, const core::CutShort& cut,
                                    std::string_view note, const runtimehost::AgentSink& sink) {
  return rt->RunWithAttention(ctx, input, emotion, cut, note, agentSink(sink));
}

void hostRuntime::SteerWithAttention(std::string_view text, const core::CutShort& cut,
                                     std::string_view note) {
  rt->SteerWithAttention(text, cut, note);
}

Error hostRuntime::Close() { return rt->Close(); }

// ---- the lane ----

namespace {

// The script extensions and their three tools; every problem is logged and leaves none.
std::shared_ptr<extension::Registry> openExtensions(const lineLog& log) {
  Result<std::string> dir = appdata::Extensions();
  if (!dir) {
    log("extension: " + dir.error().Text());
    return nullptr;
  }
  // A failure to seed the examples is only logged; the registry is still opened.
  if (Error err = extension::SeedExamples(*dir)) log("extension: " + err.Text());
  extension::Deps deps;
  deps.Log = [log](std::string_view line) { log("extension: " + std::string(line)); };
  Result<std::unique_ptr<extension::Registry>> reg = extension::OpenRegistry(*dir, deps);
  if (!reg) {
    log("extension: " + reg.error().Text());
    return nullptr;
  }
  return std::move(*reg);
}

// The skills catalog; a folder that cannot be resolved leaves none, a switch store that
// reports an error is logged and kept.
std::shared_ptr<skills::Catalog> openSkills(const lineLog& log) {
  Result<std::string> dir = appdata::Skills();
  if (!dir) {
    log("skills: " + dir.error().Text());
    return nullptr;
  }
  // Both folders must resolve, or no catalog is opened.
  Result<std::string> state = appdata::SkillState();
  if (!state) {
    log("skills: " + state.error().Text());
    return nullptr;
  }
  std::shared_ptr<skills::Catalog> catalog = skills::Open(*dir, *state);
  // The catalog's own error is logged, but the catalog is still returned and used.
  if (Error err = catalog->Err()) log("skills: " + err.Text());
  return catalog;
}

}  // namespace

agentLaneBuild buildAgentLane(const agentLaneInputs& in) {
  agentLaneBuild out;
  agentLane& lane = out.lane;
  const settings::Config& cfg = *in.cfg;
  runtimehost::Host& host = *in.host;
  // Records the notice and the error and returns the lane with whatever parts were already filled
  // in, so the caller can close them.
  auto fail = [&out](i18n::Phrase notice, Error err) {
    out.notice = std::move(notice);
    out.err = std::move(err);
    return std::move(out);
  };
  using M = const i18n::Messages&;

  // The file workspace, the command tool and the web tools.
  Result<std::shared_ptr<tools::FileWorkspace>> ws =
      tools::NewFileWorkspace(cfg.Workspace, in.protectedPaths);
  // The workspace comes first; if it fails, nothing else has been built.
  if (!ws) return fail(i18n::Phrase([](M m) { return m.Notice.WorkspaceInitFailed; }), ws.error());
  lane.workspace = *ws;
  lane.web = tools::NewWeb();

  toolRegistry registry;
  // Turns a name-keyed map into a list in name order.
  auto values = [](std::map<std::string, std::shared_ptr<core::Tool>> byName) {
    std::vector<std::shared_ptr<core::Tool>> out;
    for (auto& [name, tool] : byName) out.push_back(std::move(tool));
    return out;
  };
  addCounted(registry, values(lane.workspace->Tools()), "file_op", in.report);
  addCounted(registry, {std::shared_ptr<core::Tool>(tools::NewCommand(cfg.Workspace))},
             "command_run", in.report);
  addCounted(registry, values(lane.web->Tools()), "web", in.report);

  // Extensions and skills never stop the lane.
  lane.extensions = openExtensions(in.log);
  if (lane.extensions) {
    std::vector<std::shared_ptr<core::Tool>> ext;
    for (std::unique_ptr<extension::AgentTool>& t : extension::NewTools(lane.extensions)) {
      ext.push_back(std::move(t));
    }
    addCounted(registry, ext, "extension", in.report);
  }
  lane.skills = openSkills(in.log);
  if (lane.skills) {
    // The skill files become visible through the workspace, under the same protected paths.
    lane.workspace->SetSkillFiles(tools::SkillFilesFromCatalog(lane.skills), in.protectedPaths);
  }

  // Every tool call the policy does not rate harmless waits for the user's yes.
  std::shared_ptr<security::Consents> consents = security::NewConsents();
  // The host receives the consent store before its middleware is built from that store.
  host.SetConsents(consents);
  auto needs = consentGate(cfg);
  runtimehost::ConsentMiddleware consent =
      host.HostConsent(consents, [needs](std::string_view tool, std::string_view args) {
        return needs(std::string(tool), std::string(args));
      });

  Result<std::string> runs = appdata::Runs();
  // A directory failure carries no user notice, only the error. The workspace and web tools are
  // already in the lane.
  if (!runs) return fail({}, runs.error());
  Result<std::string> tasks = appdata::Tasks();
  if (!tasks) return fail({}, tasks.error());

  Result<agentcore::Config> ac =
      laneConfig(cfg, in.keys, in.egress, host, workerTools(registry), *tasks, in.voiceNote,
                 in.usage, {consent.Middleware()}, in.words);
  if (!ac) return fail(i18n::Phrase([](M m) { return m.Settings.ModelConfigInvalid; }), ac.error());
  ac->RunsDir = *runs;
  // The key is built from the same protected paths the workspace was given.
  ac->JournalPolicyKey = journalAssemblyPolicy(cfg, in.protectedPaths);
  lineLog log = in.log;
  ac->OnJournalError = [log](const Error& err) { log("runjournal: " + err.Text()); };
  ac->Thread = in.thread;
  std::function<void()> notSaved = in.threadNotSaved;
  // The failure is logged first and the "not saved" callback runs after it.
  ac->OnThreadError = [log, notSaved](const Error& err) {
    log("thread: " + err.Text());
    if (notSaved) notSaved();
  };
  if (in.windows) {
    // The context window is set only when the table has an entry for this provider and model.
    if (std::optional<int64_t> w = in.windows->Lookup(ac->Profile.Provider, ac->Profile.Model)) {
      ac->ContextWindow = *w;
    }
  }
  if (lane.skills) {
    std::shared_ptr<skills::Catalog> catalog = lane.skills;
    // The catalog's index is read on each call, not once here.
    ac->WorkerSkills = [catalog] { return catalog->Index(); };
  }
  // A copy is taken because `*ac` is moved into the agent just below and the memory layer still
  // needs the profile.
  const llm::Profile profile = ac->Profile;

  Result<std::unique_ptr<agentcore::Runtime>> agent = agentcore::New(std::move(*ac));
  if (!agent)
    return fail(i18n::Phrase([](M m) { return m.Notice.RuntimeInitFailed; }), agent.error());
  lane.agent = std::move(*agent);
  // The adapter shares ownership of the agent with the lane.
  host.SetRuntime(std::make_shared<hostRuntime>(lane.agent));
  host.SetTasks(runtimehost::AgentTasks(lane.agent));
  host.SetTaskLimit(static_cast<int>(cfg.MaxTasks));

  // The long-term memory; without it the lane runs on.
  Result<std::shared_ptr<memory::Memory>> mem =
      newMemoryLayer(cfg, profile, in.keys, in.egress, in.usage, in.memoryGate);
  // Neither a notice nor an error is set, so the caller sees success without memory and without a
  // housekeeper.
  if (!mem) {
    in.log("memory: " + mem.error().Text());
    return out;
  }
  lane.mem = *mem;
  // The memory is connected to host and agent before the housekeeper that works on it is created.
  connectRuntimeMemory(host, *lane.agent, lane.mem);
  lane.housekeeper = runtimehost::NewHousekeeper(runtimehost::MemoryOf(lane.mem));
  host.SetHousekeeping(lane.housekeeper);
  return out;
}

}  // namespace qv::cmd
