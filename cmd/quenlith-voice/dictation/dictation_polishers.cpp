/*
 * Builds and runs the dictation polishers. ask sends one system and one user message and gathers
 * the streamed text, and polishModel::Polish chooses between the first model and its plain retry.
 * newDictationPolisher builds the plan from the settings through cloudPolisher and
 * dictationProfile. The switch to the plain model is a one-way flag under mu: it is read before
 * each request and set after a refused one, so the lock is never held while a model streams.
 */
#include "cmd/quenlith-voice/dictation/dictation_polishers.h"

#include "internal/base/strings.h"
#include "internal/i18n/messages.h"
#include "internal/llm/adapter.h"
#include "internal/llm/catalog.h"
#include "internal/llm/errors.h"
#include "internal/llm/profile.h"
#include "internal/settings/config.h"

namespace qv::cmd {
namespace {

// One request: the system and user texts, the answer's text collected within the byte cap.
qv::Result<std::string> ask(core::Model& model, const Context& ctx, const std::string& system,
                            const std::string& user) {
  std::string text;
  Error err = model.Stream(
      ctx, {core::Message{"system", system, "", {}, ""}, core::Message{"user", user, "", {}, ""}},
      [&text](const core::ModelEvent& e) -> Error {
        switch (e.Kind) {
          case core::ModelEventKind::Text:
            // An answer of exactly the cap is still taken.
            if (e.Text.size() > polishReplyMaxBytes - text.size()) {
              return New("polish: response exceeds byte limit");
            }
            text += e.Text;
            return nullptr;
          case core::ModelEventKind::Tool:
            return New("polish: the model called tool " + (e.Call ? e.Call->Name : "") +
                       " instead of answering");
          case core::ModelEventKind::Error:
            // An error event that carries no error is still a failure.
            return e.Err ? e.Err : New("polish: the model failed");
          default:
            return nullptr;
        }
      });
  if (err) return err;
  return text;
}

}  // namespace

bool fieldRefused(const Error& err) {
  const llm::StatusError* s = As<llm::StatusError>(err);
  // Only these two statuses count, so a 500 or a transport error leaves the model choice as it
  // was.
  return s != nullptr && (s->Status == 400 || s->Status == 422);
}

qv::Result<std::string> polishModel::Polish(const Context& ctx, const std::string& system,
                                            const std::string& user) {
  // With no plain model there is nothing to switch to, so every error of the first model is
  // returned.
  if (!retry) return ask(*first, ctx, system, user);
  bool usePlain = false;
  {
    std::lock_guard<std::mutex> lock(mu);
    // The flag is copied out so that the lock is released before any request is made.
    usePlain = plain;
  }
  if (usePlain) return ask(*retry, ctx, system, user);
  qv::Result<std::string> got = ask(*first, ctx, system, user);
  // Success, or any failure other than a field refusal, is returned without a retry; after a 500,
  // the next block is asked the first way again.
  if (got || !fieldRefused(got.error())) return got;
  // The service refused the request's fields: it is asked plainly from now on.
  {
    std::lock_guard<std::mutex> lock(mu);
    plain = true;
  }
  return ask(*retry, ctx, system, user);
}

qv::Result<std::string> localCleanup::Polish(const Context& ctx, const std::string&,
                                             const std::string& user) {
  // The local model builds its own clean-up prompt.
  return model.Polish(ctx, "", user);
}

qv::Result<llm::Profile> dictationProfile(const settings::Config& cfg) {
  qv::Result<llm::Profile> p = llm::ProfileFrom(cfg);
  if (!p) return p;
  auto [provider, known] = llm::LookupProvider(p->Provider);
  // NoThinking is set only when the provider is in the catalog and accepts it, and is cleared
  // otherwise, whatever the profile held.
  p->NoThinking = known && provider.AcceptsNoThinking;
  return p;
}

std::pair<std::shared_ptr<dictation::Polisher>, std::string> cloudPolisher(
    const settings::Config& cfg, std::shared_ptr<settings::KeyStore> keys,
    std::shared_ptr<security::Egress> egress, std::shared_ptr<core::UsageRecorder> usage,
    const i18n::Messages& m) {
  if (TrimSpace(cfg.Endpoint).empty() || TrimSpace(cfg.Model).empty()) {
    return {nullptr, std::string(m.Settings.DictationPolishNoModel)};
  }
  qv::Result<llm::Profile> profile = dictationProfile(cfg);
  if (!profile) return {nullptr, std::string(m.Settings.DictationPolishUnavailable)};
  qv::Result<std::unique_ptr<core::Model>> first = llm::NewModel(*profile, keys, egress, usage);
  if (!first) return {nullptr, std::string(m.Settings.DictationPolishUnavailable)};
  // retry stays empty when no reasoning switch was asked for or when the plain model cannot be
  // built; the first model then serves alone.
  std::shared_ptr<core::Model> retry;
  if (profile->NoThinking) {
    llm::Profile plainProfile = *profile;
    plainProfile.NoThinking = false;
    qv::Result<std::unique_ptr<core::Model>> r = llm::NewModel(plainProfile, keys, egress, usage);
    if (r) retry = std::move(*r);
  }
  return {std::make_shared<polishModel>(std::move(*first), std::move(retry)), ""};
}

std::pair<dictation::PolishPlan, std::string> newDictationPolisher(
    const settings::Config& cfg, std::shared_ptr<settings::KeyStore> keys,
    std::shared_ptr<security::Egress> egress, std::shared_ptr<core::UsageRecorder> usage,
    const i18n::Messages& m, std::shared_ptr<core::Model> local,
    std::function<std::vector<std::string>()> vocabulary) {
  dictation::PolishPlan plan;
  // The tests show " ja " becoming ja and an unknown "JA" becoming empty, which means nothing is
  // translated.
  plan.TargetLanguage = settings::NormalizeDictationTargetLanguage(cfg.DictationTargetLanguage);
  plan.Vocabulary = std::move(vocabulary);
  if (cfg.DictationLocalPolish && local) plan.Local = std::make_shared<localCleanup>(local);

  // With online editing off no cloud polisher is built, and only a translation target produces a
  // problem text.
  if (!cfg.DictationCloudEnhance) {
    return {plan, plan.TargetLanguage.empty()
                      ? std::string()
                      : std::string(m.Settings.DictationTranslateNeedsConsent)};
  }
  plan.CloudEnhance = true;
  auto [cloud, problem] = cloudPolisher(cfg, keys, egress, usage, m);
  if (cloud) {
    plan.Cloud = std::move(cloud);
    return {plan, ""};
  }
  // A translation cannot run without the cloud, so its problem is reported even when a local
  // polisher exists.
  if (!plan.TargetLanguage.empty()) {
    return {plan, problem.empty() ? std::string(m.Settings.DictationTranslateNoModel) : problem};
  }
  // Clean-up alone can still run locally, so the cloud problem is not shown.
  if (plan.Local) return {plan, ""};
  return {plan, problem};
}

}  // namespace qv::cmd
