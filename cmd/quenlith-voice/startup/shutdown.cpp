/*
 * Keeps the shutdown steps and runs them in reverse, passing one error through each so any step
 * may amend it. It decides whether the farewell plays, and waits for that cue under a deadline. It
 * asks for the start cue without waiting.
 */
#include "cmd/quenlith-voice/startup/shutdown.h"

#include "internal/earcon/earcon.h"
#include "internal/speech/notifications.h"

namespace qv::cmd {

void shutdownSteps::Add(std::string name, step fn) {
  steps.emplace_back(std::move(name), std::move(fn));
}

Error shutdownSteps::Run(Error result, const std::function<void(std::string_view)>& trace) {
  // The steps are moved out and the member is cleared, so a later Run finds nothing and each step
  // runs at most once.
  std::vector<std::pair<std::string, step>> todo = std::move(steps);
  steps.clear();
  for (auto it = todo.rbegin(); it != todo.rend(); ++it) {
    if (trace) trace(it->first);
    it->second(result);
  }
  return result;
}

Error playGoodbye(const Context& parent, speech::Notifications* cues, bool normal,
                  Duration timeout) {
  // A null Error means success, so skipping the farewell reports no error.
  if (!normal || cues == nullptr) return nullptr;
  // cancel runs once the receive has returned, which ends the deadline's context whether or not
  // the cue finished.
  auto [ctx, cancel] = WithTimeout(parent, timeout);
  speech::CueRequest req;
  req.Kind = earcon::Kind::Quit;
  speech::NotificationChan ch = cues->Notify(ctx, req);
  Result<speech::NotificationResult> got = ch->Recv(ctx);
  cancel();
  if (!got) return got.error();
  return got->Err;
}

Error finishRuntime(Error result, Error stopErr, bool sayGoodbye,
                    const std::function<void()>& goodbye) {
  // A stop error replaces whatever the loop returned, and since result is then set, the farewell
  // is skipped too.
  if (stopErr) result = New(std::string(errShutdownUnconfirmedText));
  if (sayGoodbye && !result && goodbye) goodbye();
  return result;
}

void playStartCue(speech::Notifications* cues) {
  if (cues == nullptr) return;
  speech::CueRequest req;
  req.Kind = earcon::Kind::Start;
  (void)cues->Notify(Background(), req);
}

}  // namespace qv::cmd
