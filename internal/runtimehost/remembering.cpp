// Remembering on request: "remember: …" hands the fact to the long-term memory on a thread of
// its own and says in one line how that went; a bare "remember" asks what to remember and takes
// the next utterance within the remember window as the fact.

#include "internal/base/strings.h"
#include "internal/runtimehost/host.h"

namespace qv::runtimehost {

std::string rememberOutcome(const Result<bool>& saved, const i18n::Messages& m) {
  if (!saved) {
    stderrLog("memory: " + saved.error().Text());
    return std::string(m.Voice.RememberFailed);
  }
  return std::string(*saved ? m.Voice.RememberSaved : m.Voice.RememberDuplicate);
}

// Called under withSession.
Error Host::askWhatToRemember(uint64_t) {
  {
    std::lock_guard<std::mutex> lock(mu);
    pendingRemember = now->Now();
  }
  const std::string line(messages().Voice.RememberAsk);
  state->AppendTranscript("system", line);
  if (!Running() && !state->Snapshot().Speaking) sayLine(line);
  return nullptr;
}

// Called under withSession; returns at once, the write goes on on its own thread.
Error Host::remember(std::string content, uint64_t generation) {
  std::shared_ptr<Memory> mem = memoryLayer();
  if (!mem) {
    state->AppendTranscript("system", std::string(messages().Voice.MemoryOff));
    return nullptr;
  }
  std::string fact(TrimSpace(content));
  if (fact.empty()) return askWhatToRemember(generation);
  spawn([this, mem, fact = std::move(fact), generation] {
    Result<bool> saved = mem->Remember(fact);
    const std::string line = rememberOutcome(saved, messages());
    // The write stands even when the session has moved on; only the line is dropped.
    withSession(generation, [&] {
      state->AppendTranscript("system", line);
      if (!Running() && !state->Snapshot().Speaking) sayLine(line);
    });
  });
  return nullptr;
}

}  // namespace qv::runtimehost
