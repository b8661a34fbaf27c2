#pragma once
// Voice switching: the assistant can say which voice it speaks with and switch to another
// voice of the configured cloud voice provider when the user asks. `voiceControl` changes the
// voices of a running cloud voice at once; `voiceSwitcher` is the conversation host's
// VoiceControl: it describes the voice setup in English for the agent and performs a switch by
// saving the changed setting through the settings transition, which keeps the runtime and
// applies the voices to its voiceControl.
//
// Threads: Switch is called from the agent's tool thread and holds the configuration lock for
// its whole length; its `load` and `write` wait on the UI thread, so Switch must never run on
// the UI thread. Describe takes no lock. SetVoices relies on the router's and the fail-over's
// own locks.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/result.h"
#include "internal/runtimehost/housekeeping.h"
#include "internal/settings/config.h"

namespace qv::speech {
class VoiceRouter;
class Synthesizer;
}  // namespace qv::speech

namespace qv::cmd {

// The voices of one running cloud voice.
class voiceControl {
 public:
  voiceControl(std::shared_ptr<speech::VoiceRouter> router,
               std::shared_ptr<speech::Synthesizer> synth)
      : router(std::move(router)), synth(std::move(synth)) {}

  // Both voice ids; a voice that had tripped to the on-device backup is tried again.
  void SetVoices(std::string zh, std::string en);
  // The configured provider's voice pair (defaults for empty ids).
  Error apply(const settings::Config& cfg);

 private:
  const std::shared_ptr<speech::VoiceRouter> router;
  const std::shared_ptr<speech::Synthesizer> synth;
};

// "id=name(language)" for every catalog voice of the provider, joined with ", ".
std::string voiceList(std::string_view provider);
// The voice setup for the agent.
std::string voiceSummary(bool cloud, const settings::Config& cfg);

class voiceSwitcher final : public runtimehost::VoiceControl {
 public:
  // `mu` is the configuration lock (shared); `control` none means speech runs on this machine;
  // `load` gives the current configuration; `write` saves and applies one (the lock held).
  voiceSwitcher(std::mutex& mu, std::shared_ptr<voiceControl> control,
                std::function<Result<settings::Config>()> load,
                std::function<Error(const settings::Config&)> write)
      : mu(mu), control(std::move(control)), load(std::move(load)), write(std::move(write)) {}

  std::pair<std::string, Error> Describe() override;
  std::pair<std::string, Error> Switch(std::string_view voice) override;

 private:
  std::mutex& mu;
  const std::shared_ptr<voiceControl> control;
  const std::function<Result<settings::Config>()> load;
  const std::function<Error(const settings::Config&)> write;
};

}  // namespace qv::cmd
