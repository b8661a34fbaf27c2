#pragma once
// Tool-step journaling: the outermost tool middleware of a journalled run. Live, it writes a
// "tool_begin" record just before the call runs and a "tool" record with the full result just
// after, so a crash between the two leaves a call of unknown outcome (such a run is never
// resumed) and a run that crashed later resumes without running any tool a second time. While
// a resumed run replays, it answers each call from its recorded "tool" record instead of
// running it (nor asking for consent again), after checking that the call is the recorded one,
// and restores the run's tool state to what it was after that call.
//
// A call whose context carries no journal writer passes straight through. Calls of one run
// must pass one at a time (the agent loop runs them in turn).

#include <functional>

#include "internal/agentcore/agent_tool.h"
#include "internal/agentcore/journal_format.h"

namespace qv::agentcore {

// How the middleware reads and restores the run's tool state; either may be absent.
struct journalToolHooks {
  std::function<toolState()> Snapshot;
  std::function<void(const toolState&)> Restore;
};

ToolMiddleware journalToolMiddleware(journalToolHooks hooks);

}  // namespace qv::agentcore
