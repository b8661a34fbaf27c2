/*
 * Turns the program's tools into agent tools and builds the middleware steps that a tool call
 * passes through. wrapTools gives each tool its catalog description and schema. It also gives each
 * tool a preview step and a run step; the run step executes the tool, reports unsure outcomes and
 * can hold a result back from the model. Each middleware is a closure that either returns a
 * refusal error or passes the call on to `next`. The hooks a closure captures are read again on
 * every call, so a change to their state takes effect on the next call. The cap step keeps its
 * count on a counter it shares with its caller.
 */
#include "internal/agentcore/middleware.h"

#include "internal/agentcore/errors.h"
#include "internal/base/gofmt.h"
#include "internal/base/json.h"
#include "internal/llm/tool_catalog.h"

namespace qv::agentcore {

Result<std::vector<AgentTool>> wrapTools(const std::vector<std::shared_ptr<core::Tool>>& tools,
                                         std::function<void(const std::string&)> unknown,
                                         std::function<bool(const core::ToolResult&)> hold,
                                         std::function<HeldHandler()> held) {
  std::vector<AgentTool> out;
  // Null entries are skipped. The first tool whose catalog entry or schema fails aborts the whole
  // list, so no partial list is returned.
  for (const std::shared_ptr<core::Tool>& tool : tools) {
    if (!tool) continue;
    std::string name = tool->Name();
    Result<llm::ToolCatalogEntry> def = llm::ToolSchema(name);
    if (!def) return def.error();
    // The schema is parsed only to check that it is a JSON object. The agent tool keeps the
    // catalog's raw text in `Parameters`, not the parsed value.
    Result<json::Value> schema = json::Parse(def->Parameters);
    if (!schema) return Errorf("agentcore: tool %s schema: %w", name, schema.error());
    if (!schema->is_object()) {
      return Errorf("agentcore: tool %s schema: %w", name, qv::New("the schema is not an object"));
    }

    AgentTool t;
    t.Name = name;
    t.Description = def->Description;
    t.Parameters = def->Parameters;
    // The preview is the name, one space and the arguments exactly as the model wrote them, e.g.
    // `task_start { "instruction" :"tidy   up" }`, with no reformatting.
    t.Check = [name](const Context&, std::string_view args) -> Result<std::string> {
      return Cat(name, " ", args);
    };
    // The lambda captures the tool and the hooks by value, so each agent tool keeps its core tool
    // alive after `tools` is gone.
    t.Run = [tool, name, unknown, hold, held](const Context& ctx,
                                              std::string_view args) -> Result<ToolOutput> {
      core::Operation op;
      op.Name = name;
      op.Args = std::string(args);
      core::ToolResult r = tool->Execute(ctx, op);
      // The unknown-outcome hook fires before the hold decision, so an unsure outcome is reported
      // even when its result is then held.
      if (r.Status == core::TaskStatus::Unknown && unknown) unknown(name);
      if (hold && hold(r)) {
        // The handler is fetched at call time, so a handler installed after wrapping still
        // applies. A missing handler, a handler error or a false answer all replace the result
        // with `heldText`.
        HeldHandler h = held ? held() : nullptr;
        Result<bool> allowed = h ? h(ctx, r) : Result<bool>(false);
        if (!allowed || !*allowed) return ErrorOutput(std::string(heldText));
      }
      ToolOutput o;
      // The model gets `r.Text` even when the tool failed; `r.Err` only sets `IsError`. This path
      // never returns an error Result.
      o.Content.push_back(llm::TextBlock(r.Text));
      o.IsError = static_cast<bool>(r.Err);
      return o;
    };
    out.push_back(std::move(t));
  }
  return out;
}

ToolMiddleware freezeMiddleware(std::function<bool()> frozen,
                                std::function<bool(const std::string&)> sideEffect) {
  return [frozen = std::move(frozen), sideEffect = std::move(sideEffect)](
             const Context& ctx, const ToolCall& call, const ToolStep& next) -> Result<ToolOutput> {
    // When `frozen` is absent, nothing is refused. When it is set and true and no `sideEffect`
    // predicate is given, every tool is refused, including read-only ones.
    if (frozen && frozen() && (!sideEffect || sideEffect(call.Name))) return errFrozen;
    return next(ctx, call);
  };
}

ToolMiddleware approvalMiddleware(std::function<bool(const std::string&)> needsApproval,
                                  ApproveFunc approve) {
  return [needsApproval = std::move(needsApproval), approve = std::move(approve)](
             const Context& ctx, const ToolCall& call, const ToolStep& next) -> Result<ToolOutput> {
    // Without a predicate, no call needs approval.
    if (!needsApproval || !needsApproval(call.Name)) return next(ctx, call);
    if (!approve) return errNoApprover;
    Result<bool> ok = approve(ctx, call.Preview);
    // The approver's own failure is wrapped and returned as an error. It is kept apart from a
    // refusal, which is `errRefused`.
    if (!ok) return Errorf("agentcore: approval failed: %w", ok.error());
    if (!*ok) return errRefused;
    return next(ctx, call);
  };
}

ToolMiddleware toolCallCapMiddlewareWithCounter(std::shared_ptr<std::atomic<int64_t>> counter,
                                                int64_t limit, std::function<void()> report) {
  return [counter = std::move(counter), limit, report = std::move(report)](
             const Context& ctx, const ToolCall& call, const ToolStep& next) -> Result<ToolOutput> {
    // fetch_add returns the old value, so `+ 1` is this call's number. With limit 2, calls 1 and 2
    // run and calls 3 and 4 are refused. Refused calls still raise the counter, and `report` fires
    // on each one. A limit of 0 refuses every call.
    if (counter->fetch_add(1) + 1 > limit) {
      if (report) report();
      return errToolCallLimit;
    }
    return next(ctx, call);
  };
}

}  // namespace qv::agentcore
