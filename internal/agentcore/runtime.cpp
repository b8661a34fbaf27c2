// Building the runtime, and its prompt and tool state.

#include "internal/agentcore/runtime.h"

#include <cstdio>

#include "internal/agentcore/compactors.h"
#include "internal/agentcore/errors.h"
#include "internal/agentcore/journal_provider.h"
#include "internal/agentcore/journal_tools.h"
#include "internal/agentcore/middleware.h"
#include "internal/agentcore/prompt.h"
#include "internal/agentcore/task_lane.h"
#include "internal/base/gofmt.h"
#include "internal/base/strings.h"
#include "internal/core/usage.h"
#include "internal/llm/client.h"
#include "internal/llm/provider.h"

namespace qv::agentcore {
namespace {

void defaultJournalReporter(const Error& err) {
  if (!err) return;
  std::fprintf(stderr, "runjournal: %s\n", err.Text().c_str());
}

int orDefault(int v, int def) { return v < 1 ? def : v; }

}  // namespace

std::string_view EventKindText(EventKind k) {
  switch (k) {
    case EventKind::MessageStart:
      return "message_start";
    case EventKind::Text:
      return "text";
    case EventKind::ToolStart:
      return "tool_start";
    case EventKind::ToolEnd:
      return "tool_end";
    case EventKind::RunEnd:
      return "run_end";
  }
  return "";
}

Runtime::~Runtime() {
  // The sweeper first: it reaches into the lane.
  if (sweeper_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(sweepMu_);
      sweepStopped_ = true;
    }
    sweeper_.request_stop();
    sweeper_.join();
    sweepCv_.notify_all();
  }
  // The lane's tasks end next: their end handling still reaches into the runtime.
  std::shared_ptr<taskLane> lane;
  {
    std::lock_guard<std::mutex> lock(mu_);
    lane = std::move(lane_);
  }
  lane.reset();
}

Result<std::unique_ptr<Runtime>> New(Config cfg) {
  if (cfg.Profile.Endpoint.empty() || cfg.Profile.Model.empty()) {
    return qv::New("agentcore: endpoint and model are required");
  }
  if (!cfg.Keys) return qv::New("agentcore: a key store is required");
  Result<std::shared_ptr<llm::ProviderClient>> provider =
      llm::NewProvider(cfg.Profile, cfg.Keys, cfg.Egress);
  if (!provider) return Errorf("agentcore: provider: %w", provider.error());
  return newRuntime(std::move(cfg), std::move(*provider));
}

Result<std::unique_ptr<Runtime>> newRuntime(Config cfg,
                                            std::shared_ptr<llm::ProviderClient> provider) {
  if (cfg.Profile.Endpoint.empty() || cfg.Profile.Model.empty()) {
    return qv::New("agentcore: endpoint and model are required");
  }
  if (!cfg.Keys) return qv::New("agentcore: a key store is required");

  std::unique_ptr<Runtime> rt(new Runtime());
  Runtime* self = rt.get();
  rt->runsDir_ = cfg.RunsDir;
  rt->taskDir_ = cfg.TaskDir;
  rt->journalPolicyID_ = cfg.JournalPolicyKey;
  rt->journalMaxToolCalls_ = orDefault(cfg.MaxToolCalls, defaultToolCalls);
  rt->onJournalError_ = cfg.OnJournalError ? cfg.OnJournalError : defaultJournalReporter;
  rt->thread_ = cfg.Thread;
  rt->onThreadError_ = cfg.OnThreadError;
  rt->usage_ = cfg.Usage;
  rt->provider_ = cfg.Profile.Provider;
  rt->model_ = cfg.Profile.Model;
  rt->clock_ = cfg.Clock;
  rt->maxTurns_ = orDefault(cfg.MaxTurns, defaultConversationTurns);

  // Every model call goes through this client; the journal's recorder wraps the provider, so
  // the calls of a journalled run are recorded (or, while it is resumed, replayed).
  if (!provider) return qv::New("agentcore: client: no provider");
  Result<std::unique_ptr<llm::Client>> client =
      llm::NewClient(std::make_shared<journalProvider>(std::move(provider)));
  if (!client) return Errorf("agentcore: client: %w", client.error());
  rt->client_ = std::shared_ptr<llm::Client>(std::move(*client));

  Result<std::vector<AgentTool>> tools = wrapTools(
      cfg.Tools, [self](const std::string& name) { self->reportUnknown(name); }, cfg.HoldResult,
      [self] { return self->heldHandler(); });
  if (!tools) return tools.error();

  std::string system =
      conversationPrompt(cfg.MaxTasks, cfg.VoiceNote, cfg.PersonaName, cfg.Persona);

  std::vector<AgentMessage> history;
  if (cfg.Thread) history = WithoutKind(cfg.Thread->Messages(), KindSenseAttention);

  llm::Request request = cfg.Profile.Request();
  if (std::string_view m = TrimSpace(cfg.ConversationModel); !m.empty()) {
    request.Model = std::string(m);
  }

  std::vector<ToolMiddleware> middleware;
  middleware.push_back(journalToolMiddleware(rt->journalHooks()));
  middleware.push_back(freezeMiddleware([self] { return self->frozen_.load(); }, cfg.SideEffect));
  middleware.push_back(approvalMiddleware(cfg.NeedsApproval, cfg.Approve));
  middleware.push_back(toolCallCapMiddlewareWithCounter(
      rt->toolCalls_, orDefault(cfg.MaxToolCalls, defaultToolCalls),
      [self] { self->reportLimit(); }));

  AgentConfig ac;
  ac.Client = rt->client_;
  ac.Request = std::move(request);
  ac.System = {llm::TextBlock(std::move(system))};
  ac.Tools = std::move(*tools);
  ac.MaxTurns = rt->maxTurns_;
  ac.Compactor = newAttentionCompactor(newMainModelCompactor(NewSummarizer(), cfg.Profile.Model));
  ac.CompactAt = conversationCompactAt;
  ac.PromptCache = llm::CacheControl{};
  ac.Middleware = std::move(middleware);
  ac.Clock = cfg.Clock;

  rt->agent_ = std::make_unique<Agent>(std::move(ac), std::move(history));
  rt->agent_->Subscribe([self](const AgentEvent& e) { return self->translate(e); });
  rt->baseSystem_ = rt->agent_->System();
  rt->vocabulary_ = cfg.Vocabulary;
  rt->cfg_ = std::move(cfg);
  if (!rt->cfg_.WorkerTools.empty()) rt->makeLane();
  if (!rt->runsDir_.empty()) {
    rt->sweeper_ = std::jthread([self](std::stop_token stop) { self->sweeperLoop(stop); });
  }
  rt->sweepJournals();
  return rt;
}

qv::Time Runtime::now() { return clock_ != nullptr ? clock_->Now() : RealClock().Now(); }

void Runtime::SetMemoryBlock(std::string text) {
  std::vector<std::string> terms = vocabularyTerms();
  std::lock_guard<std::mutex> lock(memMu_);
  if (!agent_) return;
  memoryText_ = std::move(text);
  setSystemLocked(terms);
}

void Runtime::refreshSystem() {
  std::vector<std::string> terms = vocabularyTerms();
  std::lock_guard<std::mutex> lock(memMu_);
  setSystemLocked(terms);
}

std::vector<std::string> Runtime::vocabularyTerms() {
  return vocabulary_ ? vocabulary_() : std::vector<std::string>{};
}

void Runtime::setSystemLocked(const std::vector<std::string>& terms) {
  agent_->SetSystem(systemBlocks(baseSystem_, terms, memoryText_));
}

void Runtime::FreezeTools(bool frozen) { frozen_.store(frozen); }

void Runtime::SetHeldHandler(HeldHandler h) {
  std::lock_guard<std::mutex> lock(mu_);
  held_ = std::move(h);
}

HeldHandler Runtime::heldHandler() {
  std::lock_guard<std::mutex> lock(mu_);
  return held_;
}

void Runtime::reportUnknown(const std::string& name) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    unknown_ = true;
  }
  Event e;
  e.Kind = EventKind::ToolEnd;
  e.Tool = name;
  e.Unknown = true;
  e.Err = qv::New("the tool reported an unknown outcome");
  send(e);
}

void Runtime::reportLimit() {
  std::lock_guard<std::mutex> lock(mu_);
  limitHit_ = true;
}

void Runtime::recordUsage(const AgentMessage& m) {
  if (!m.Usage) return;
  recordUsage(*m.Usage, provider_.empty() ? m.Provider : provider_,
              m.Model.empty() ? model_ : m.Model);
}

void Runtime::recordUsage(const llm::Usage& u, std::string_view provider, std::string_view model) {
  if (!usage_) return;
  core::ModelUsage r;
  r.Provider = std::string(provider);
  r.Model = std::string(model);
  r.Input = u.InputTokens;
  r.Output = u.OutputTokens;
  r.CacheRead = u.CacheReadTokens;
  r.CacheWrite = u.CacheWriteTokens;
  usage_->RecordModel(r);
}

}  // namespace qv::agentcore
