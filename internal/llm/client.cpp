// The client over a provider, the stream collector and the provider factory.

#include "internal/llm/client.h"

#include "internal/base/gofmt.h"
#include "internal/llm/protocols.h"
#include "internal/net/url.h"

namespace qv::llm {
namespace {

// The model is checked before the messages, so a request lacking both reports the model. The
// failure is a Request-kind error with status 0 and no cause.
Error checkRequest(const std::string& provider, const Request& req) {
  std::string what;
  if (req.Model.empty()) {
    what = "the request names no model";
  } else if (req.Messages.empty()) {
    what = "the request has no messages";
  } else {
    return nullptr;
  }
  return MakeError<ClientError>(ErrorKind::Request, 0, provider, what, nullptr);
}

// Grows the vector to reach index i, leaving empty gaps, and creates a block of type t only in an
// empty slot. An existing block keeps its own type even when t differs. For example, i = 3 on an
// empty vector gives four slots, with the first three empty.
Block& slot(std::vector<std::optional<Block>>& blocks, int i, BlockType t) {
  size_t at = static_cast<size_t>(i);
  if (blocks.size() <= at) blocks.resize(at + 1);
  if (!blocks[at]) {
    Block b;
    b.Type = t;
    blocks[at] = std::move(b);
  }
  return *blocks[at];
}

}  // namespace

// Bad requests are refused here, before the provider client is reached.
Result<Response> Client::Chat(const Context& ctx, const Request& req) {
  if (Error err = checkRequest(provider_->Name(), req)) return err;
  return provider_->Chat(ctx, req);
}

Result<std::unique_ptr<llm::Stream>> Client::Stream(const Context& ctx, const Request& req) {
  if (Error err = checkRequest(provider_->Name(), req)) return err;
  return provider_->Stream(ctx, req);
}

// Listing is an optional second interface, so this is answered by a dynamic cast rather than a
// flag.
bool Client::CanListModels() const {
  return dynamic_cast<ModelLister*>(provider_.get()) != nullptr;
}

Result<std::vector<ModelInfo>> Client::ListModels(const Context& ctx) {
  auto* lister = dynamic_cast<ModelLister*>(provider_.get());
  if (lister == nullptr) return ErrNoListing;
  return lister->ListModels(ctx);
}

// Only null is refused; the provider client itself is not checked further.
Result<std::unique_ptr<Client>> NewClient(std::shared_ptr<ProviderClient> provider) {
  if (!provider) return New("llm: a provider is required");
  return std::make_unique<Client>(std::move(provider));
}

// BlockStart and BlockEnd replace the slot with the complete block they carry, so the block at the
// end overwrites anything the deltas built up. Each usage event replaces the last one, and Done
// ends the loop. Empty slots are dropped, and blocks keep their index order.
Result<Response> Collect(llm::Stream& stream) {
  Response r;
  std::vector<std::optional<Block>> blocks;
  bool done = false;
  while (!done) {
    Result<Event> next = stream.Next();
    if (!next) {
      // Reaching the end before Done is reported as its own error, not passed on as the
      // end-of-stream sentinel.
      if (Is(next.error(), ErrEndOfStream)) {
        return New("llm: the stream ended without its done event");
      }
      return next.error();
    }
    Event& e = *next;
    // A negative index would wrap to a huge size in slot's cast, so it is refused first.
    if (e.Index < 0) return New("llm: a stream event has a negative block index");
    switch (e.Type) {
      case EventType::BlockStart:
      case EventType::BlockEnd:
        if (e.Block) {
          slot(blocks, e.Index, e.Block->Type) = std::move(*e.Block);
        } else {
          slot(blocks, e.Index, BlockType::Text);
        }
        break;
      case EventType::TextDelta:
        slot(blocks, e.Index, BlockType::Text).Text += e.Text;
        break;
      case EventType::ReasoningDelta:
        slot(blocks, e.Index, BlockType::Reasoning).Text += e.Text;
        break;
      case EventType::ToolUseDelta:
        slot(blocks, e.Index, BlockType::ToolUse).Arguments += e.Arguments;
        break;
      case EventType::Usage:
        r.Usage = e.Usage;
        break;
      case EventType::Warning:
        r.Warnings.push_back(std::move(e.Warning));
        break;
      case EventType::ProviderEvent:
        break;
      case EventType::Done:
        r.FinishReason = std::move(e.Done.FinishReason);
        r.FinishReasonRaw = std::move(e.Done.FinishReasonRaw);
        r.Provider = std::move(e.Done.Provider);
        r.Model = std::move(e.Done.Model);
        done = true;
        break;
    }
  }
  for (std::optional<Block>& b : blocks) {
    if (b) r.Blocks.push_back(std::move(*b));
  }
  return r;
}

// Each block gives a start and an end that both carry the full block, with no deltas between them.
// Feeding these events to Collect gives back the same blocks, warnings, usage and finish.
std::vector<Event> ResponseEvents(const Response& resp) {
  std::vector<Event> out;
  for (size_t i = 0; i < resp.Blocks.size(); ++i) {
    Event start;
    start.Type = EventType::BlockStart;
    start.Index = static_cast<int>(i);
    start.Block = resp.Blocks[i];
    Event end = start;
    end.Type = EventType::BlockEnd;
    out.push_back(std::move(start));
    out.push_back(std::move(end));
  }
  for (const Warning& w : resp.Warnings) {
    Event e;
    e.Type = EventType::Warning;
    e.Warning = w;
    out.push_back(std::move(e));
  }
  Event u;
  u.Type = EventType::Usage;
  u.Usage = resp.Usage;
  out.push_back(std::move(u));
  Event d;
  d.Type = EventType::Done;
  d.Done = Done{resp.FinishReason, resp.FinishReasonRaw, resp.Provider, resp.Model};
  out.push_back(std::move(d));
  return out;
}

// Anthropic and gemini are listed here too, although NewProviderClient handles them before it
// consults this list.
const std::vector<std::string_view>& ProviderKinds() {
  static const std::vector<std::string_view> kinds = {
      "compat", "openai", "anthropic", "gemini", "deepseek", "glm", "qwen", "openrouter", "ollama"};
  return kinds;
}

Result<std::shared_ptr<ProviderClient>> NewProviderClient(std::string_view kind,
                                                          ClientConfig config) {
  if (config.Name.empty()) return New("llm: a provider client needs a name");
  if (!config.HTTP) return New("llm: a provider client needs an HTTP client");
  Result<net::URL> u = net::ParseURL(config.BaseURL);
  if (!u || (u->Scheme != "http" && u->Scheme != "https") || u->Host.empty()) {
    return New("llm: the base URL must be an absolute http or https URL");
  }
  while (!config.BaseURL.empty() && config.BaseURL.back() == '/') config.BaseURL.pop_back();
  if (kind == "anthropic") return newAnthropic(std::move(config));
  if (kind == "gemini") return newGemini(std::move(config));
  for (std::string_view k : ProviderKinds()) {
    if (k == kind) return newChatCompletions(kind, std::move(config));
  }
  return New(Cat("llm: unknown provider kind ", Quote(kind)));
}

}  // namespace qv::llm
