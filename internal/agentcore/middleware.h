#pragma once
// The program's tools as agent tools, and the steps every call of the conversation agent passes
// through: the freeze step (no side effects after the user stopped playback), the approval step
// and the tool-call cap. The worker agents use the same cap over their own counter.
//
// The steps run on the thread of the run, one call at a time; their flags and counters are
// atomic or read through the hooks they are given.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/agentcore/agent_tool.h"
#include "internal/agentcore/runtime.h"
#include "internal/core/tool.h"

namespace qv::agentcore {

// What the model sees instead of a result that is held back.
inline constexpr std::string_view heldText = "内容已在本地保留，未发送。";

// Agent tools over `tools`, in order, with descriptions and schemas from the tool catalog. A
// tool without a catalog entry fails with the catalog's error; an unreadable schema with
// "agentcore: tool <name> schema: …". `unknown` is told the name of a tool whose result says
// it cannot tell whether its effect happened; `hold` picks results to keep from the model
// unless the handler `held` returns allows them. Each may be absent.
Result<std::vector<AgentTool>> wrapTools(const std::vector<std::shared_ptr<core::Tool>>& tools,
                                         std::function<void(const std::string&)> unknown,
                                         std::function<bool(const core::ToolResult&)> hold,
                                         std::function<HeldHandler()> held);

// Refuses every call while `frozen` says so, except calls of tools that `sideEffect` (when
// set) says have none.
ToolMiddleware freezeMiddleware(std::function<bool()> frozen,
                                std::function<bool(const std::string&)> sideEffect);

// Asks `approve` before calls of tools that `needsApproval` picks.
ToolMiddleware approvalMiddleware(std::function<bool(const std::string&)> needsApproval,
                                  ApproveFunc approve);

// Counts every call on `counter`; calls beyond `limit` are refused and `report` is told.
ToolMiddleware toolCallCapMiddlewareWithCounter(std::shared_ptr<std::atomic<int64_t>> counter,
                                                int64_t limit, std::function<void()> report);

}  // namespace qv::agentcore
