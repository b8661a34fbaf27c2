#pragma once
// Recording and replay of model calls. `journalProvider` sits between the agent loop's client
// and the real provider client. In a journalled run (the call's context carries the run's
// writer) it records each live call as one "llm" record, after the answer is complete; while a
// resumed run still has recorded steps, it answers a call from the journal instead of the
// service, but only when the request is the recorded one (equal request key), so a resumed run
// reaches the point where it stopped without sending anything again.
//
// The request key is the SHA-256 of the request's JSON form without the model, the provider
// options and the prompt-cache marks, with object members sorted and numbers as written.
//
// A journal failure while a call is live never fails the call (it breaks the run's writer,
// which reports it once); a failure while replaying fails the call and stops the resumption.
//
// Threads: the provider holds no state of its own and serves any number of calls at once; a
// stream belongs to the one thread that reads it.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agentcore/journal_format.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/llm/client.h"
#include "internal/llm/message.h"

namespace qv::agentcore {

// The event records of one streamed call may take this much serialised.
inline constexpr int64_t modelEventBufferLimit = journalLineLimit;

class journalProvider final : public llm::ProviderClient {
 public:
  explicit journalProvider(std::shared_ptr<llm::ProviderClient> inner) : inner_(std::move(inner)) {}
  std::string Name() const override { return inner_->Name(); }
  Result<llm::Response> Chat(const Context& ctx, const llm::Request& req) override;
  Result<std::unique_ptr<llm::Stream>> Stream(const Context& ctx, const llm::Request& req) override;

 private:
  std::shared_ptr<llm::ProviderClient> inner_;
};

Result<std::string> requestKey(const llm::Request& req);

// Event records and response records (the members of an "llm" record).
Result<std::string> encodeEvent(const llm::Event& e);
Result<llm::Event> decodeEvent(std::string_view json);
Result<std::string> encodeResponse(const llm::Response& r);
Result<llm::Response> decodeResponse(std::string_view json);

// The events a recorded call replays as; checked to end with exactly one done event.
Result<std::vector<llm::Event>> replayEvents(const llmRecord& rec);
std::vector<llm::Event> responseEvents(const llm::Response& r);
Error checkReplayDone(const std::vector<llm::Event>& events);
// A stream of the recorded events; a failure to decode them comes from its first Next.
std::unique_ptr<llm::Stream> newReplayStream(const Context& ctx, const llmRecord& rec);
Result<std::unique_ptr<llm::Stream>> newReplayStreamChecked(const Context& ctx,
                                                            const llmRecord& rec);
Result<llm::Response> replayResponse(const Context& ctx, const llmRecord& rec);

}  // namespace qv::agentcore
