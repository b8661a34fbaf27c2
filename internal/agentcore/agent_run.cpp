// The steps of one run of the agent loop.

#include "internal/agentcore/agent_run.h"

#include <utility>

#include "internal/agentcore/errors.h"
#include "internal/base/gofmt.h"
#include "internal/base/strings.h"
#include "internal/llm/client.h"

namespace qv::agentcore {
namespace {

// An answer may not grow more blocks than this; a stream that claims more is broken.
constexpr int maxAnswerBlocks = 4096;

// Joined as a user message tagged KindResume after an answer whose Stop is FinishLength, so
// WithoutKind can later strip these notes.
constexpr std::string_view resumeText =
    "Your last answer was cut off at the output limit. Continue exactly where it stopped, "
    "without repeating what you already wrote.";

// Gathers the events of one streamed answer into its blocks.
class answerBuilder {
 public:
  // Each event goes to the block slot its index names. Start and end events overwrite the slot
  // with the event's block, deltas append to it, usage and done are kept, and warnings and
  // provider events are dropped. The only error is a bad index.
  Error Add(const llm::Event& e) {
    switch (e.Type) {
      case llm::EventType::BlockStart:
      case llm::EventType::BlockEnd: {
        // With no block on the event a new slot is typed Text; an existing slot keeps its type.
        llm::Block* b = slot(e.Index, e.Block ? e.Block->Type : llm::BlockType::Text);
        if (b == nullptr) return badIndex();
        // A block on an end event replaces whatever the deltas built, so the provider's finished
        // block wins over the accumulated text.
        if (e.Block) *b = *e.Block;
        return nullptr;
      }
      case llm::EventType::TextDelta:
      case llm::EventType::ReasoningDelta: {
        llm::BlockType t =
            e.Type == llm::EventType::TextDelta ? llm::BlockType::Text : llm::BlockType::Reasoning;
        llm::Block* b = slot(e.Index, t);
        if (b == nullptr) return badIndex();
        b->Text += e.Text;
        return nullptr;
      }
      case llm::EventType::ToolUseDelta: {
        llm::Block* b = slot(e.Index, llm::BlockType::ToolUse);
        if (b == nullptr) return badIndex();
        b->Arguments += e.Arguments;
        return nullptr;
      }
      case llm::EventType::Usage:
        // Only the last usage event counts; an earlier one is overwritten.
        usage_ = e.Usage;
        return nullptr;
      case llm::EventType::Done:
        done_ = e.Done;
        return nullptr;
      case llm::EventType::Warning:
      case llm::EventType::ProviderEvent:
        return nullptr;
    }
    return nullptr;
  }

  bool Done() const { return done_.has_value(); }

  // The finished answer.
  AgentMessage Message() const {
    AgentMessage m;
    m.Role = llm::Role::Assistant;
    // Indices may leave holes (blocks 0 and 2 only); empty slots are skipped, so the message holds
    // the blocks in index order with no gaps.
    for (const auto& b : blocks_) {
      if (b) m.Blocks.push_back(*b);
    }
    // No done event, or one with an empty reason, reads as FinishEnd.
    m.Stop =
        done_ && !done_->FinishReason.empty() ? done_->FinishReason : std::string(llm::FinishEnd);
    if (usage_) m.Usage = usage_;
    if (done_) {
      m.Provider = done_->Provider;
      m.Model = done_->Model;
    }
    return m;
  }

  // What arrived of an answer that failed: its texts, without tool calls whose arguments may
  // be cut off.
  AgentMessage Partial(bool aborted) const {
    AgentMessage m;
    m.Role = llm::Role::Assistant;
    for (const auto& b : blocks_) {
      // Reasoning and tool-use blocks are left out, as are empty texts, so a failure before any
      // text gives a message with no blocks.
      if (b && b->Type == llm::BlockType::Text && !b->Text.empty()) m.Blocks.push_back(*b);
    }
    m.Stop = aborted ? llm::FinishAborted : llm::FinishError;
    if (usage_) m.Usage = usage_;
    return m;
  }

 private:
  // Returns the block at index `i`, making it with type `t` when absent and growing the vector to
  // i + 1. The index must lie in [0, 4096): index 1 << 20 gives nullptr and so badIndex. A later
  // resize may move the blocks, so callers use the pointer at once.
  llm::Block* slot(int i, llm::BlockType t) {
    if (i < 0 || i >= maxAnswerBlocks) return nullptr;
    auto at = static_cast<size_t>(i);
    if (blocks_.size() <= at) blocks_.resize(at + 1);
    if (!blocks_[at]) {
      llm::Block b;
      b.Type = t;
      blocks_[at] = std::move(b);
    }
    return &*blocks_[at];
  }
  static Error badIndex() { return qv::New("agentcore: the answer stream gave a bad block index"); }

  std::vector<std::optional<llm::Block>> blocks_;
  std::optional<llm::Usage> usage_;
  std::optional<llm::Done> done_;
};

// The tool-role message that answers the call with this id; every tool-use block of an answer
// needs one before the next model call.
AgentMessage toolResultMessage(const std::string& id, const ToolOutput& out) {
  AgentMessage m;
  m.Role = llm::Role::Tool;
  m.Blocks.push_back(llm::ToolResultBlock(id, out.Content, out.IsError));
  return m;
}

// The delta events that are also forwarded to subscribers as AnswerPiece.
bool isPiece(llm::EventType t) {
  return t == llm::EventType::TextDelta || t == llm::EventType::ReasoningDelta ||
         t == llm::EventType::ToolUseDelta;
}

}  // namespace

ToolOutput ErrorOutput(std::string text) {
  ToolOutput out;
  out.Content.push_back(llm::TextBlock(std::move(text)));
  out.IsError = true;
  return out;
}

agentRun::agentRun(Agent* agent, AgentConfig cfg, std::vector<AgentSubscriber> subs, Context ctx)
    : agent_(agent), cfg_(std::move(cfg)), subs_(std::move(subs)), ctx_(std::move(ctx)) {}

qv::Time agentRun::now() const {
  // Without a configured clock the real clock stamps messages.
  return cfg_.Clock != nullptr ? cfg_.Clock->Now() : RealClock().Now();
}

// Null subscribers are skipped; the first error ends the loop, so later subscribers never see that
// event.
Error agentRun::emit(const AgentEvent& e) {
  for (const AgentSubscriber& fn : subs_) {
    if (!fn) continue;
    if (Error err = fn(e)) return Wrap(err, "agentcore: event subscriber");
  }
  return nullptr;
}

Error agentRun::join(AgentMessage m) {
  // Only an unset time is stamped, so messages that already carry a time keep it.
  if (m.Time == qv::Time{}) m.Time = now();
  // The message is in the history before subscribers hear of it, so a subscriber failure still
  // leaves it joined.
  agent_->append(m);
  AgentEvent e;
  e.Type = AgentEventType::MessageFinished;
  // The event points at this local copy; it is valid only while emit runs.
  e.Message = &m;
  return emit(e);
}

std::vector<AgentMessage> agentRun::steering() {
  // Queued steering comes before whatever the steering source yields.
  std::vector<AgentMessage> out = agent_->TakeSteering();
  if (cfg_.Steering) {
    for (AgentMessage& m : cfg_.Steering()) out.push_back(std::move(m));
  }
  return out;
}

bool agentRun::lastMessageUnanswered() const {
  // Takes the agent's own mutex and reads history_ directly, as this class reaches Agent's private
  // members.
  std::lock_guard<std::mutex> lock(agent_->mu_);
  const std::vector<AgentMessage>& h = agent_->history_;
  return !h.empty() && h.back().Role == llm::Role::User;
}

Error agentRun::Run(std::vector<AgentMessage> prompts) {
  Error err = loop(std::move(prompts));
  // However the run noticed it, a cancelled run reports the cancellation itself.
  if (err && !Is(err, ErrNothingToContinue)) {
    if (Error done = ctx_.Err()) return done;
  }
  return err;
}

Error agentRun::loop(std::vector<AgentMessage> prompts) {
  if (Error err = ctx_.Err()) return err;
  std::vector<AgentMessage> pending = std::move(prompts);
  // Steering is taken at the start whether or not there are prompts.
  std::vector<AgentMessage> steer = steering();
  if (pending.empty()) {
    // A run never answers a bare history again: after a cancelled turn that would redo what
    // the user stopped. It goes on only with something new.
    // Follow-ups wait for an answer: after a turn cut off before it they would land on top of
    // the unanswered message. They stay queued for the end of the next run.
    pending = std::move(steer);
    // Follow-ups are taken only when the history does not end with an unanswered user message;
    // steering already found counts first.
    if (pending.empty() && !lastMessageUnanswered()) pending = agent_->TakeFollowUps();
    if (pending.empty()) return ErrNothingToContinue;
  } else {
    // With prompts, steering follows them in the same first batch.
    for (AgentMessage& m : steer) pending.push_back(std::move(m));
  }

  const int maxTurns = cfg_.MaxTurns > 0 ? cfg_.MaxTurns : defaultMaxTurns;
  int turns = 0;
  // Context overflow is handled by compaction at most once per run.
  bool overflowRetried = false;
  for (;;) {
    // Everything pending joins the history before the next model call; a subscriber error while
    // joining stops the run.
    for (AgentMessage& m : pending) {
      if (Error err = join(std::move(m))) return err;
    }
    pending.clear();
    if (Error err = ctx_.Err()) return err;

    // Compaction needs a compactor and a positive threshold, and runs only when the estimate is
    // strictly above the threshold; equal does not compact.
    if (cfg_.Compactor && cfg_.CompactAt > 0 &&
        agentcore::EstimateTokens(agent_->History()) > cfg_.CompactAt) {
      // A failed compaction leaves the history as it was; the call may still fit.
      Error failure;
      if (Error err = compact("", &failure)) return err;
      if (Error err = ctx_.Err()) return err;
      // Steering is polled again only after a successful compaction.
      if (!failure) {
        for (AgentMessage& m : steering()) {
          if (Error err = join(std::move(m))) return err;
        }
      }
    }

    // Checked before the call: with MaxTurns 2, turns 0 and 1 each answer and run their tools, and
    // the third pass returns ErrTurnLimit with every call already answered.
    if (turns >= maxTurns) return ErrTurnLimit;
    ++turns;
    Result<AgentMessage> ans = answer();
    if (!ans) {
      // On the first overflow the history is compacted, the turn is not counted and the call is
      // retried; a second overflow, or a failed compaction, returns the model's error.
      if (!overflowRetried && cfg_.Compactor && IsContextOverflow(ans.error())) {
        overflowRetried = true;
        --turns;
        Error failure;
        if (Error err = compact("", &failure)) return err;
        if (failure) return ans.error();
        continue;
      }
      return ans.error();
    }

    bool terminate = false;
    // Tool results join before the terminate check, so a terminating run still answers each call;
    // it then skips steering and follow-ups.
    if (Error err = runTools(*ans, &terminate)) return err;
    if (terminate) return nullptr;
    if (ans->Stop == llm::FinishLength) {
      pending.push_back(TextMessage(llm::Role::User, std::string(resumeText), KindResume));
    }
    for (AgentMessage& m : steering()) pending.push_back(std::move(m));
    // An answer with tool calls always gets another model call so the model sees the results; only
    // when nothing is pending do queued follow-ups start another round, and none ends the run.
    if (!pending.empty() || !ToolUses(*ans).empty()) continue;
    pending = agent_->TakeFollowUps();
    if (pending.empty()) return nullptr;
  }
}

// Copies the configured request and replaces its messages and tools: the system prompt first (its
// last block marked for caching when PromptCache is set), then the given messages, then one tool
// definition per configured tool.
llm::Request agentRun::request(const std::vector<AgentMessage>& messages) const {
  llm::Request r = cfg_.Request;
  r.Messages.clear();
  if (!cfg_.System.empty()) {
    llm::Message sys{llm::Role::System, cfg_.System};
    if (cfg_.PromptCache) sys.Blocks.back().Cache = *cfg_.PromptCache;
    r.Messages.push_back(std::move(sys));
  }
  for (const AgentMessage& m : messages) r.Messages.push_back(llm::Message{m.Role, m.Blocks});
  r.Tools.clear();
  for (const AgentTool& t : cfg_.Tools) {
    llm::ToolDef d;
    d.Name = t.Name;
    d.Description = t.Description;
    d.Parameters = t.Parameters;
    d.Deferred = t.Deferred;
    r.Tools.push_back(std::move(d));
  }
  return r;
}

Result<AgentMessage> agentRun::answer() {
  if (!cfg_.Client) return qv::New("agentcore: the agent has no model client");
  Result<std::unique_ptr<llm::Stream>> stream =
      cfg_.Client->Stream(ctx_, request(agent_->History()));
  if (!stream) return stream.error();
  llm::Stream& s = **stream;
  AgentEvent start;
  start.Type = AgentEventType::AnswerStart;
  // A subscriber failure on AnswerStart skips reading the stream but still closes it below.
  Error failure = emit(start);
  answerBuilder b;
  while (!failure) {
    Result<llm::Event> e = s.Next();
    if (!e) {
      // An end of stream before the done event is a failure, not a short answer.
      failure = Is(e.error(), llm::ErrEndOfStream)
                    ? qv::New("agentcore: the answer ended before its done event")
                    : e.error();
      break;
    }
    if (Error err = b.Add(*e)) {
      failure = err;
      break;
    }
    if (isPiece(e->Type)) {
      AgentEvent piece;
      piece.Type = AgentEventType::AnswerPiece;
      piece.Piece = &*e;
      // The piece points at the event held in `e`; it is valid only during emit.
      failure = emit(piece);
    }
    // Reading stops at the done event; later events are never read.
    if (e->Type == llm::EventType::Done) break;
  }
  // The stream is closed on success and on every failure path.
  s.Close();
  if (failure) {
    // The partial answer counts as aborted when the context is done, otherwise as an error; a
    // partial with no text is not joined.
    AgentMessage partial = b.Partial(static_cast<bool>(ctx_.Err()));
    if (!partial.Blocks.empty()) {
      // Both the stream failure and the subscriber's error are returned together.
      if (Error err = join(std::move(partial))) return Join({failure, err});
    }
    return failure;
  }
  AgentMessage m = b.Message();
  if (Error err = join(m)) return err;
  return m;
}

// Calls run one at a time in answer order. Whatever stops the loop, closeCalls gives each
// remaining call an error result so the history never holds an unanswered tool use.
Error agentRun::runTools(const AgentMessage& answer, bool* terminate) {
  std::vector<llm::Block> uses = ToolUses(answer);
  for (size_t i = 0; i < uses.size(); ++i) {
    if (Error err = ctx_.Err()) {
      closeCalls(uses, i, "agentcore: the run was cancelled before this tool ran");
      return err;
    }
    ToolOutput out;
    if (Error err = callTool(uses[i], &out)) {
      closeCalls(uses, i, "agentcore: the run stopped before this tool ran");
      return err;
    }
    // join appends before it emits, so on its failure this call's result is already in the history
    // and closing starts at the next call.
    if (Error err = join(toolResultMessage(uses[i].ID, out))) {
      closeCalls(uses, i + 1, "agentcore: the run stopped before this tool ran");
      return err;
    }
    *terminate = *terminate || out.Terminate;
  }
  return nullptr;
}

void agentRun::closeCalls(const std::vector<llm::Block>& uses, size_t from,
                          const std::string& why) {
  for (size_t i = from; i < uses.size(); ++i) {
    // The run is ending already; a subscriber's failure here changes nothing.
    join(toolResultMessage(uses[i].ID, ErrorOutput(why)));
  }
}

// Builds the middleware chain from index `i`: null entries are skipped, each middleware gets
// step(i + 1) as its next, and past the end the tool itself runs. For {a, nullptr, b}: a, then b,
// then the tool. The step captures `this`, so it must not outlive the run.
ToolStep agentRun::step(size_t i) const {
  while (i < cfg_.Middleware.size() && !cfg_.Middleware[i]) ++i;
  if (i >= cfg_.Middleware.size()) {
    return [](const Context& ctx, const ToolCall& call) -> Result<ToolOutput> {
      if (!call.Tool->Run) return Errorf("agentcore: tool %s cannot run", call.Name);
      return call.Tool->Run(ctx, call.Args);
    };
  }
  return [this, i](const Context& ctx, const ToolCall& call) -> Result<ToolOutput> {
    return cfg_.Middleware[i](ctx, call, step(i + 1));
  };
}

Error agentRun::callTool(const llm::Block& use, ToolOutput* out) {
  ToolCall call;
  call.ID = use.ID;
  call.Name = use.Name;
  // Blank arguments become "{}", so a tool with no required members runs while one with required
  // members is refused by the check.
  call.Args = TrimSpace(use.Arguments).empty() ? std::string("{}") : use.Arguments;
  AgentEvent start;
  start.Type = AgentEventType::ToolStart;
  start.Call = &call;
  if (Error err = emit(start)) return err;

  const AgentTool* tool = nullptr;
  // The first tool with the call's name is used.
  for (const AgentTool& t : cfg_.Tools) {
    if (t.Name == call.Name) {
      tool = &t;
      break;
    }
  }
  // An unknown tool, arguments that fail the schema, or a failing Check become error results for
  // the model; none of them ends the run, and ToolEnd is still sent.
  if (tool == nullptr) {
    *out = ErrorOutput(Sprintf("agentcore: there is no tool named %q", call.Name));
  } else if (Error bad = CheckArguments(tool->Parameters, call.Args)) {
    *out = ErrorOutput(Cat("agentcore: invalid arguments for ", call.Name, ": ", bad.Text()));
  } else {
    // Without a Check, the preview is the tool name, a space and the arguments.
    Result<std::string> preview = tool->Check ? tool->Check(ctx_, call.Args)
                                              : Result<std::string>(call.Name + " " + call.Args);
    if (!preview) {
      *out = ErrorOutput(preview.error().Text());
    } else {
      call.Tool = tool;
      call.Preview = std::move(*preview);
      Result<ToolOutput> r = step(0)(ctx_, call);
      *out = r ? std::move(*r) : ErrorOutput(r.error().Text());
    }
  }

  AgentEvent end;
  end.Type = AgentEventType::ToolEnd;
  end.Call = &call;
  end.Output = out;
  // Only a subscriber's error is returned; the call's outcome is in *out.
  return emit(end);
}

Error agentRun::compact(std::string_view focus, Error* failure) {
  *failure = nullptr;
  if (!cfg_.Compactor) return nullptr;
  std::vector<AgentMessage> history = agent_->History();
  // Lets the compactor make a model call with the same client, system prompt and tools as the
  // agent's own calls.
  CallBuilder build = [this](const std::vector<AgentMessage>& messages) -> Result<ModelCall> {
    if (!cfg_.Client) return qv::New("agentcore: the agent has no model client");
    return ModelCall{cfg_.Client, request(messages)};
  };
  AgentEvent start;
  start.Type = AgentEventType::CompactionStart;
  if (Error err = emit(start)) return err;
  Result<Compaction> c = cfg_.Compactor->Compact(ctx_, history, build, focus);
  AgentEvent end;
  end.Type = AgentEventType::CompactionEnd;
  // A compactor failure is reported on the end event and in *failure; the history is left as it
  // was.
  if (!c) {
    *failure = c.error();
    end.Err = c.error();
    return emit(end);
  }
  // One timestamp covers every compacted message that has none.
  qv::Time t = now();
  for (AgentMessage& m : c->Messages) {
    if (m.Time == qv::Time{}) m.Time = t;
  }
  agent_->replaceHistory(c->Messages);
  end.Compaction = &*c;
  return emit(end);
}

Error agentRun::Compact(std::string_view focus) {
  Error failure;
  if (Error err = compact(focus, &failure)) return err;
  // Having nothing to compact is not a failure for an explicit compaction.
  if (Is(failure, ErrNothingToCompact)) return nullptr;
  return failure;
}

}  // namespace qv::agentcore
