// The agent-loop configuration of one background worker run.

#include <atomic>

#include "internal/agentcore/journal_tools.h"
#include "internal/agentcore/journal_writer.h"
#include "internal/agentcore/middleware.h"
#include "internal/agentcore/runtime.h"

namespace qv::agentcore {

// Builds the settings of one worker run: it wraps the configured tools, joins the skills text to
// the system prompt, chains the middleware and installs an event handler, returning wrapTools'
// error unchanged if that step fails.
Result<workerConfig> Runtime::buildWorkerConfig(const Context& ctx,
                                                std::function<void(const ToolProgress&)> progress,
                                                const std::string& skills) {
  // The worker run's own state: its call counter and what its middleware found out.
  auto calls = std::make_shared<std::atomic<int64_t>>(0);
  // Set to true by the callback handed to wrapTools, and read back through w.Unknown after the
  // run.
  auto unconfirmed = std::make_shared<std::atomic<bool>>(false);
  // Set to true by the cap middleware's callback, and read back through w.Limit.
  auto outOfBudget = std::make_shared<std::atomic<bool>>(false);

  Result<std::vector<AgentTool>> tools = wrapTools(
      cfg_.WorkerTools, [unconfirmed](const std::string&) { unconfirmed->store(true); },
      cfg_.HoldResult, [this] { return heldHandler(); });
  // Returns before anything else is built, so a failed wrap leaves no half-made config.
  if (!tools) return tools.error();

  llm::Request request = cfg_.Profile.Request();

  std::string system = cfg_.WorkerSystem;
  // An empty skills string leaves the prompt exactly as configured; otherwise the skills follow
  // after a blank line.
  if (!skills.empty()) system += "\n\n" + skills;

  // Zero or a negative value means unset and falls back to defaultToolCalls.
  int64_t limit = cfg_.WorkerMaxToolCalls > 0 ? cfg_.WorkerMaxToolCalls : defaultToolCalls;
  std::vector<ToolMiddleware> middleware;
  journalToolHooks hooks;
  // Snapshot and Restore cover all three shared values, so the journal middleware can save and put
  // back the counter and both flags together.
  hooks.Snapshot = [calls, unconfirmed, outOfBudget] {
    return toolState{unconfirmed->load(), outOfBudget->load(), calls->load()};
  };
  hooks.Restore = [calls, unconfirmed, outOfBudget](const toolState& s) {
    unconfirmed->store(s.Unknown);
    outOfBudget->store(s.Limit);
    calls->store(s.Calls);
  };
  // The journal middleware goes first in the list, then the cap, then cfg_.ExtraMiddleware in
  // their configured order.
  middleware.push_back(journalToolMiddleware(std::move(hooks)));
  // The cap uses the same calls counter that Restore writes, so a restored count is what later
  // calls are counted against.
  middleware.push_back(
      toolCallCapMiddlewareWithCounter(calls, limit, [outOfBudget] { outOfBudget->store(true); }));
  for (const ToolMiddleware& m : cfg_.ExtraMiddleware) middleware.push_back(m);

  workerConfig w;
  w.Config.Client = client_;
  w.Config.Request = std::move(request);
  w.Config.System = {llm::TextBlock(std::move(system))};
  w.Config.Tools = std::move(*tools);
  w.Config.MaxTurns = cfg_.WorkerMaxTurns > 0 ? cfg_.WorkerMaxTurns : defaultWorkerTurns;
  w.Config.Compactor = NewSummarizer();
  // Four fifths of the window, multiplied before the integer division: a window of 200000 gives
  // 160000. Zero or less uses workerCompactAt.
  w.Config.CompactAt = cfg_.ContextWindow > 0 ? cfg_.ContextWindow * 4 / 5 : workerCompactAt;
  w.Config.Middleware = std::move(middleware);
  w.Config.Clock = clock_;
  // The task's journal, when it has one, travels in the run's context.
  std::shared_ptr<runWriter> journal = runFrom(ctx);
  w.OnEvent = [this, progress = std::move(progress), journal](const AgentEvent& e) -> Error {
    switch (e.Type) {
      case AgentEventType::CompactionStart:
        // A replay could not repeat what the summary made of the worker's history.
        if (journal) journal->markUnsafe(UnsafeWorkerCompaction);
        break;
      case AgentEventType::ToolStart:
        // The first field of ToolProgress is left empty; only the tool's name and arguments are
        // passed on.
        if (progress) progress(ToolProgress{"", e.Call->Name, e.Call->Args});
        break;
      case AgentEventType::MessageFinished: {
        // A replayed answer was paid for when it was first made.
        if (!journal || e.Message->Role != llm::Role::Assistant || !journal->lastLLMReplayed()) {
          recordUsage(*e.Message);
        }
        if (!journal) break;
        bool replayed = false;
        Error err = journal->recordMessage(*e.Message, &replayed);
        // Only an error on a replayed message aborts the restore and stops the run; an error on a
        // fresh message is dropped and the handler returns success.
        if (replayed && err) {
          journal->abortRestore(err);
          return err;
        }
        break;
      }
      case AgentEventType::CompactionEnd:
        if (e.Compaction != nullptr && e.Compaction->Usage) {
          // Summary costs are charged to the runtime's own provider and model; a missing
          // compaction or usage record is skipped.
          recordUsage(*e.Compaction->Usage, provider_, model_);
        }
        break;
      default:
        break;
    }
    return nullptr;
  };
  // Both getters read the shared flags when called, so they show the run's state at that moment,
  // including any Restore.
  w.Unknown = [unconfirmed] { return unconfirmed->load(); };
  w.Limit = [outOfBudget] { return outOfBudget->load(); };
  return w;
}

}  // namespace qv::agentcore
