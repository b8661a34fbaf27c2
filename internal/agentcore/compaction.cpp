// The token estimate and the standard summariser.

#include "internal/agentcore/compaction.h"

#include "internal/agentcore/errors.h"
#include "internal/base/gofmt.h"
#include "internal/base/strings.h"
#include "internal/llm/client.h"

namespace qv::agentcore {
namespace {

// What an image counts for in the estimate, in bytes of text.
constexpr int64_t imageBytes = 4000;

// Counts the text bytes a block carries: text and reasoning count their text, tool use counts name
// plus arguments but not the id, a tool result sums its nested blocks recursively, and an image
// counts as a fixed imageBytes; a type not listed falls through to 0.
int64_t blockBytes(const llm::Block& b) {
  switch (b.Type) {
    case llm::BlockType::Text:
    case llm::BlockType::Reasoning:
      return static_cast<int64_t>(b.Text.size());
    case llm::BlockType::Image:
      return imageBytes;
    case llm::BlockType::ToolUse:
      return static_cast<int64_t>(b.Name.size() + b.Arguments.size());
    case llm::BlockType::ToolResult: {
      int64_t n = 0;
      for (const llm::Block& c : b.Content) n += blockBytes(c);
      return n;
    }
    case llm::BlockType::ToolReference:
      return static_cast<int64_t>(b.ToolName.size());
  }
  return 0;
}

constexpr std::string_view summaryPrompt =
    "Summarise the conversation above so that it can go on from your summary alone. Keep what "
    "the user asked for, the facts and decisions established, what was done with tools and what "
    "came of it, what is still open, and anything the user asked you to remember. Write plain "
    "sentences in the language of the conversation; add no advice and no new steps.";

constexpr std::string_view summaryHead = "Summary of the earlier conversation:\n";

class summarizer final : public Compactor {
 public:
  explicit summarizer(SummarizerOptions opts) : opts_(opts) {}

  Result<Compaction> Compact(const Context& ctx, const std::vector<AgentMessage>& history,
                             const CallBuilder& build, std::string_view focus) override {
    // Everything before `cut` is folded and everything from it on is kept verbatim; a cut of 0
    // returns before any model call.
    size_t cut = cutPoint(history);
    if (cut == 0) return ErrNothingToCompact;
    std::vector<AgentMessage> older(history.begin(), history.begin() + static_cast<long>(cut));
    std::string prompt(summaryPrompt);
    // The focus is trimmed first, so a blank or all-space focus adds nothing to the prompt.
    if (!TrimSpace(focus).empty()) prompt += Cat("\nGive special attention to: ", TrimSpace(focus));
    // The instruction goes last as a user message, so the builder gets the folded messages
    // followed by the request.
    older.push_back(TextMessage(llm::Role::User, std::move(prompt)));
    Result<ModelCall> call = build(older);
    if (!call) return call.error();
    // Only when the built request offers tools is the tool choice forced to none, so the summary
    // comes back as text rather than a tool call.
    if (!call->Request.Tools.empty()) {
      call->Request.ToolChoice = llm::ToolChoice{std::string(llm::ToolChoiceNone), ""};
    }
    Result<llm::Response> resp = call->Client->Chat(ctx, call->Request);
    if (!resp) return Errorf("agentcore: summary: %w", resp.error());
    std::string text(TrimSpace(llm::JoinText(resp->Blocks)));
    // An answer of only blanks trims to empty and is refused here, so no history is ever replaced
    // by an empty summary.
    if (text.empty()) return qv::New("agentcore: the summary came back empty");

    Compaction c;
    // The new history is the summary as a user message of kind summary, then the kept messages
    // unchanged from `cut` to the end.
    c.Messages.push_back(TextMessage(llm::Role::User, Cat(summaryHead, text), KindSummary));
    c.Messages.insert(c.Messages.end(), history.begin() + static_cast<long>(cut), history.end());
    c.Replaced = static_cast<int>(cut);
    // An all-zero usage leaves Usage unset rather than reporting zero tokens.
    if (!resp->Usage.Zero()) c.Usage = resp->Usage;
    c.Provider = resp->Provider;
    c.Model = resp->Model;
    return c;
  }

 private:
  // The index of the first message to keep; 0 when nothing can be folded. The newest message
  // always stays, and the kept part never starts with a tool result (it must follow its call).
  size_t cutPoint(const std::vector<AgentMessage>& history) const {
    // With no message or one message there is nothing older than the newest to fold.
    if (history.size() < 2) return 0;
    size_t i = history.size();
    int64_t kept = 0;
    // Walks back from the newest, adding each message's estimate; the message whose tokens push
    // the total past KeepTokens stops the loop and is folded, so `i` is the first kept index.
    while (i > 0) {
      kept += EstimateTokens(history[i - 1]);
      if (kept > opts_.KeepTokens) break;
      --i;
    }
    // When the newest message alone exceeds KeepTokens the loop never decrements; it is kept
    // anyway and all before it fold.
    if (i == history.size()) i = history.size() - 1;
    while (i > 0 && history[i].Role == llm::Role::Tool) --i;
    return i;
  }

  SummarizerOptions opts_;
};

}  // namespace

int64_t EstimateTokens(const AgentMessage& m) {
  int64_t bytes = 0;
  for (const llm::Block& b : m.Blocks) bytes += blockBytes(b);
  // Adding 3 before dividing rounds up: 17 bytes give 5 tokens, and 1 byte gives 1.
  return (bytes + 3) / 4;
}

// Sums the per-message rounded estimates, so two 17-byte messages give 10, not the 9 their 34
// bytes would give together.
int64_t EstimateTokens(const std::vector<AgentMessage>& messages) {
  int64_t n = 0;
  for (const AgentMessage& m : messages) n += EstimateTokens(m);
  return n;
}

std::shared_ptr<Compactor> NewSummarizer(SummarizerOptions opts) {
  return std::make_shared<summarizer>(opts);
}

}  // namespace qv::agentcore
