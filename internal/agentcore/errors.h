#pragma once
// The failures of the agent loop and the agent runtime that callers compare by identity.

#include "internal/base/error.h"

namespace qv::agentcore {

// A run, a compaction or a history change was asked for while the agent runs. The runtime's
// history clearing reports the same value.
inline constinit const Sentinel ErrBusy{"agent is running"};

// A run without prompts found no steering input and no follow-up to answer.
inline constinit const Sentinel ErrNothingToContinue{"agentcore: nothing to continue"};

// A run needed one more model call than its turn limit allows.
inline constinit const Sentinel ErrTurnLimit{"agentcore: the run reached its turn limit"};

// A compactor found nothing it could fold into a summary.
inline constinit const Sentinel ErrNothingToCompact{"agentcore: nothing to compact"};

// Tool-middleware refusals; the model sees their texts.
inline constinit const Sentinel errFrozen{
    "agentcore: playback was stopped, so a tool with side effects cannot run until the user "
    "speaks again"};
inline constinit const Sentinel errNoApprover{
    "agentcore: this tool needs approval and none is configured"};
inline constinit const Sentinel errRefused{"agentcore: the user refused this call"};
inline constinit const Sentinel errToolCallLimit{"agentcore: this run reached its tool-call limit"};

// Refusals of an instruction for a running background task.
inline constinit const Sentinel ErrSteerEmpty{"agentcore: the instruction is empty"};
inline constinit const Sentinel ErrSteerTooLong{"agentcore: the instruction is too long"};
inline constinit const Sentinel ErrSteerNoTask{"agentcore: no such task"};
inline constinit const Sentinel ErrSteerEnded{"agentcore: the task has ended"};
inline constinit const Sentinel ErrSteerFull{
    "agentcore: the task has too many unread instructions"};

}  // namespace qv::agentcore
