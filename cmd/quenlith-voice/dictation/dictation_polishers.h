#pragma once
// The polishers of dictation, built from the settings: a cloud polisher over the configured
// model service (tried first) and a local one over the local clean-up model (the fallback), the
// translation target, and a problem text for the settings window when what the settings ask for
// cannot run.
//
// A polisher answers with plain text only: every "text" event of the model's stream is
// collected up to `polishReplyMaxBytes`, and a model that calls a tool fails the block. A cloud
// service known to accept the request to switch reasoning off gets it; if it nevertheless
// refuses the request's fields (HTTP 400 or 422), that block and every later one go to the same
// model asked plainly.
//
// Threads: the lane polishes from its finishing thread and a translation retry from its own;
// a polisher's one lock guards its switch to the plain model only and is never held while the
// model streams.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/core/model.h"
#include "internal/dictation/polish.h"

namespace qv::core {
class UsageRecorder;
}
namespace qv::settings {
class KeyStore;
struct Config;
}  // namespace qv::settings
namespace qv::security {
class Egress;
}
namespace qv::i18n {
struct Messages;
}
namespace qv::llm {
struct Profile;
}

namespace qv::cmd {

inline constexpr size_t polishReplyMaxBytes = 65536;

// A language model as a polisher; `retry` (optional) is the same service asked plainly.
class polishModel final : public dictation::Polisher {
 public:
  polishModel(std::shared_ptr<core::Model> first, std::shared_ptr<core::Model> retry)
      : first(std::move(first)), retry(std::move(retry)) {}
  qv::Result<std::string> Polish(const Context& ctx, const std::string& system,
                                 const std::string& user) override;

 private:
  const std::shared_ptr<core::Model> first;
  const std::shared_ptr<core::Model> retry;
  std::mutex mu;
  bool plain = false;  // guarded by mu: every request goes to `retry`
};

// The local clean-up model as a polisher: it is given the bare passage (no system text, no
// earlier text, no vocabulary), and its empty answer means the passage held nothing to keep.
class localCleanup final : public dictation::Polisher {
 public:
  explicit localCleanup(std::shared_ptr<core::Model> model) : model(model, nullptr) {}
  qv::Result<std::string> Polish(const Context& ctx, const std::string& system,
                                 const std::string& user) override;
  bool PassageOnly() const override { return true; }
  bool PruneEmpty() const override { return true; }

 private:
  polishModel model;
};

// True when `err`, or an error it wraps, is the service's HTTP 400 or 422.
bool fieldRefused(const Error& err);

// The profile of the configured model service, asking for no reasoning exactly where the
// provider is known to accept that.
qv::Result<llm::Profile> dictationProfile(const settings::Config& cfg);

// The cloud polisher, or none and the problem text.
std::pair<std::shared_ptr<dictation::Polisher>, std::string> cloudPolisher(
    const settings::Config& cfg, std::shared_ptr<settings::KeyStore> keys,
    std::shared_ptr<security::Egress> egress, std::shared_ptr<core::UsageRecorder> usage,
    const i18n::Messages& m);

// The polishing plan of the settings and the problem text (empty when none).
std::pair<dictation::PolishPlan, std::string> newDictationPolisher(
    const settings::Config& cfg, std::shared_ptr<settings::KeyStore> keys,
    std::shared_ptr<security::Egress> egress, std::shared_ptr<core::UsageRecorder> usage,
    const i18n::Messages& m, std::shared_ptr<core::Model> local,
    std::function<std::vector<std::string>()> vocabulary);

}  // namespace qv::cmd
