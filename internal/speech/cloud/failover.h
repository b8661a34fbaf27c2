#pragma once
// The fail-over voice: a Synthesizer that speaks with a cloud voice (the voice router) and falls
// back to the on-device voice when the cloud voice fails. A failed cloud attempt is tried once
// more when the error says a retry may help and nothing was heard yet; the third consecutive
// failure trips it, and it then speaks only on the device until Reset (a new speech session, new
// voice choices). It leaves one notice for the speech session to show after each text.
//
// Threads: Generate runs on the speech session's speaking thread while Notice and Reset come
// from its control path; `mu` guards the counting and the notice and is never held while a voice
// speaks.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/i18n/messages.h"
#include "internal/speech/contract/session.h"

namespace qv::speech {

// Consecutive counted failures that trip the fail-over.
inline constexpr int failoverTripAfter = 3;

class failover final : public Synthesizer, public SynthesizerNotice, public SynthesizerReset {
 public:
  // `backup` may be null (no on-device voice); `messages` gives the current catalog (the
  // Chinese table when empty).
  failover(std::shared_ptr<Synthesizer> primary, std::shared_ptr<Synthesizer> backup,
           std::function<i18n::Messages()> messages);

  Error Generate(const Context& ctx, std::string_view text, const EmitFunc& emit) override;
  // The pending notice, handed over once ("" when none).
  std::string Notice() override;
  // Healthy again: no failures counted, not tripped.
  void Reset() override;
  // Closes the primary and the backup; their failures joined.
  Error Close() override;

 private:
  Error rescue(const Context& ctx, std::string_view text, const EmitFunc& emit, const Error& cause,
               bool heard);

  const std::shared_ptr<Synthesizer> primary;
  const std::shared_ptr<Synthesizer> backup;  // may be null
  const std::function<i18n::Messages()> messages;

  std::mutex mu;
  int failures = 0;      // guarded by mu: consecutive failed texts (counted with a backup only)
  bool tripped = false;  // guarded by mu
  std::string notice;    // guarded by mu
};

// The fail-over voice over `primary` with `backup` (may be null).
std::shared_ptr<failover> NewFailover(std::shared_ptr<Synthesizer> primary,
                                      std::shared_ptr<Synthesizer> backup,
                                      std::function<i18n::Messages()> messages = nullptr);

}  // namespace qv::speech
