// Tool-step journaling.

#include "internal/agentcore/journal_tools.h"

#include "internal/agentcore/journal_writer.h"
#include "internal/llm/wire.h"

namespace qv::agentcore {

ToolMiddleware journalToolMiddleware(journalToolHooks hooks) {
  return [hooks = std::move(hooks)](const Context& ctx, const ToolCall& call,
                                    const ToolStep& next) -> Result<ToolOutput> {
    // An ended context returns its error before the journal is touched, so a cancelled call writes
    // nothing and runs nothing.
    if (Error err = ctx.Err()) return err;
    std::shared_ptr<runWriter> w = runFrom(ctx);
    if (!w) return next(ctx, call);
    // Identities hold canonical arguments; arguments that fail to canonicalize stop the restore,
    // and every later call fails with that kept error.
    Result<std::string> args = canonicalArgs(call.Args);
    if (!args) {
      w->abortRestore(args.error());
      return args.error();
    }
    // nextToolIndex only peeks; the index advances inside nextTool, so a refused call uses none.
    toolIdentity id{w->nextToolIndex(), call.ID, call.Name, std::move(*args)};
    Result<std::optional<toolRecord>> recorded = w->nextTool(id);
    if (!recorded) {
      w->abortRestore(recorded.error());
      return recorded.error();
    }
    if (*recorded) {
      const toolRecord& rec = **recorded;
      Result<std::vector<llm::Block>> blocks = llm::DecodeBlocks(rec.Blocks);
      if (!blocks) {
        w->abortRestore(blocks.error());
        return blocks.error();
      }
      // The state is restored before the answer, so even a replayed error leaves the state the
      // recording had.
      if (hooks.Restore) hooks.Restore(rec.State);
      // A replayed error keeps only its text.
      if (!rec.Error.empty()) return New(rec.Error);
      return ToolOutput{std::move(*blocks), rec.IsError, rec.Terminate};
    }

    journalRecord begin;
    begin.Kind = std::string(RecordToolBegin);
    begin.ToolBegin = id;
    w->appendRecord(std::move(begin));  // a failure was reported; the call still runs

    Result<ToolOutput> out = next(ctx, call);
    // The snapshot is taken after the call, so the record holds the state the call left.
    toolState state = hooks.Snapshot ? hooks.Snapshot() : toolState{};
    toolRecord rec;
    rec.Call = std::move(id);
    rec.State = state;
    Result<std::string> blocks = llm::EncodeBlocks(out ? out->Content : std::vector<llm::Block>{});
    // Without encoded blocks no tool record is written, and the broken writer refuses every later
    // append.
    if (!blocks) {
      w->fail(blocks.error());
    } else {
      rec.Blocks = std::move(*blocks);
      if (out) {
        rec.IsError = out->IsError;
        rec.Terminate = out->Terminate;
      } else {
        rec.Error = out.error().Text();
      }
      journalRecord r;
      r.Kind = std::string(RecordTool);
      r.Tool = std::move(rec);
      w->appendRecord(std::move(r));
    }
    if (state.Unknown) w->markUnsafe(UnsafeToolOutcome);
    return out;
  };
}

}  // namespace qv::agentcore
