/*
 * Keeps the live runtime in a locked slot, adapts the conversation host to the desktop's runner
 * interface, and builds the hooks through which activation reaches the desktop façade. Install
 * puts a runtime (or none) in the slot, hands its outbound policy to the dependency record and
 * publishes its capabilities on the caller's thread. It then posts the façade wiring to the UI
 * thread with onMain. Wiring seeds the transcript once per activation object, starts attention,
 * fills the Extensions tab's sources, and last gives the desktop the runner, the memory actions
 * and the voice audition. The audition builds a fresh cloud voice on each call.
 */
#include "cmd/quenlith-voice/runtime/activation.h"

#include <utility>

#include "cmd/quenlith-voice/runtime/page_sources.h"
#include "cmd/quenlith-voice/speech/voice_plan.h"
#include "cmd/quenlith-voice/startup/app_credentials.h"
#include "internal/base/gofmt.h"
#include "internal/dictation/lane.h"
#include "internal/extension/registry.h"
#include "internal/runtimehost/host.h"
#include "internal/security/egress.h"
#include "internal/sense/registry.h"
#include "internal/skills/catalog.h"
#include "internal/thread/dialogue.h"
#include "internal/thread/line.h"
#include "internal/usage/store.h"

namespace qv::cmd {

// ---- the slot ----

std::shared_ptr<liveRuntime> liveSlot::get() const {
  std::lock_guard<std::mutex> lock(mu);
  return live;
}

void liveSlot::set(std::shared_ptr<liveRuntime> l) {
  std::shared_ptr<liveRuntime> old;
  {
    std::lock_guard<std::mutex> lock(mu);
    // `old` takes the previous runtime out under the lock but is released only when the function
    // returns, so that release never happens while mu is held and never blocks a concurrent get.
    old = std::exchange(live, std::move(l));
  }
  // The replaced reference goes outside the lock: the last one joins the host's threads.
}

std::shared_ptr<liveRuntime> liveSlot::take() {
  std::lock_guard<std::mutex> lock(mu);
  // Afterwards get answers null and alive answers false until the next set.
  return std::exchange(live, nullptr);
}

// ---- the runner adapter ----

Error hostRunner::ApplyVoice(core::VoiceCommand cmd) { return h_->ApplyVoice(cmd); }
Error hostRunner::CancelTask() { return h_->CancelTask(); }
Error hostRunner::ClearThread() { return h_->ClearThread(); }
Error hostRunner::Close() { return h_->Close(); }
Error hostRunner::ConfirmClick(uint64_t id, uint64_t generation, std::string digest) {
  return h_->ConfirmClick(id, generation, std::move(digest));
}
Error hostRunner::EndDictation() { return h_->EndDictation(); }
Error hostRunner::EndSession() { return h_->EndSession(); }
Error hostRunner::HandleSpeechEvent(const core::SpeechEvent& ev) {
  return h_->HandleSpeechEvent(ev);
}
Error hostRunner::Input(const Context& ctx, const core::Recognition& rec) {
  return h_->Input(ctx, rec);
}
Error hostRunner::OpenSession() { return h_->OpenSession(); }
Error hostRunner::SetMuted(bool muted) { return h_->SetMuted(muted); }
Error hostRunner::StartDictation() { return h_->StartDictation(); }
Error hostRunner::StopSpeech() { return h_->StopSpeech(); }
bool hostRunner::StopTask(std::string taskID) { return h_->StopTask(taskID); }
Error hostRunner::RetryDictationTranslation(const Context& ctx, uint64_t expectedRevision,
                                            desktop::TranslationRetry r) {
  // The desktop's retry record is moved field by field into the dictation type; `r` is taken by
  // value, so moving from it is allowed.
  dictation::TranslationRetry retry;
  retry.RecordID = std::move(r.RecordID);
  retry.Heard = std::move(r.Heard);
  retry.TargetLanguage = std::move(r.TargetLanguage);
  retry.App = std::move(r.App);
  return h_->RetryDictationTranslation(ctx, expectedRevision, retry);
}

bool runnerIsHost(const desktop::runnerActions* runner, const runtimehost::Host* host) {
  if (runner == nullptr || host == nullptr) return false;
  // Any other runner type, or an adapter of a different host, answers false; a rebuilt runtime has
  // a new host pointer and so never matches the old one.
  const auto* adapter = dynamic_cast<const hostRunner*>(runner);
  return adapter != nullptr && adapter->host() == host;
}

// ---- the façade ----

settings::Config committedSettings::config() const {
  std::lock_guard<std::mutex> lock(mu);
  return cfg;
}

std::vector<i18n::Phrase> committedSettings::notices() const {
  std::lock_guard<std::mutex> lock(mu);
  return notices_;
}

void committedSettings::commit(std::vector<i18n::Phrase> notices, settings::Config next) {
  std::lock_guard<std::mutex> lock(mu);
  notices_ = std::move(notices);
  cfg = std::move(next);
}

// Only the three login and dock fields change; the rest of the configuration and the notices stay
// as last committed.
void committedSettings::commitStartup(const settings::Config& next) {
  std::lock_guard<std::mutex> lock(mu);
  cfg.LaunchAtLoginOff = next.LaunchAtLoginOff;
  cfg.HideDockIcon = next.HideDockIcon;
  cfg.LaunchAtLoginAttempted = next.LaunchAtLoginAttempted;
}

namespace {

// The page's folder buttons show nothing of a file browser that could not start.
std::function<void()> quietly(std::function<Error()> fn) {
  // An absent action stays absent, so the façade receives nothing rather than a callable that does
  // nothing.
  if (!fn) return nullptr;
  // The error is dropped on purpose, per the comment above.
  return [fn = std::move(fn)] { (void)fn(); };
}

}  // namespace

desktopHooks appHooks(desktop::App& app, std::shared_ptr<committedSettings> committed) {
  desktopHooks h;
  // Every hook captures this raw pointer, so the façade must outlive all the hooks made here.
  desktop::App* a = &app;
  h.setRunner = [a](std::shared_ptr<desktop::runnerActions> r,
                    std::function<desktop::ASRRoute()> route) {
    a->SetRunnerWithASRRoute(std::move(r), std::move(route));
  };
  h.runner = [a] { return a->Runner(); };
  h.openSession = [a] { return a->OpenSession(); };
  h.setHotkey = [a](std::string k) { a->SetHotkey(std::move(k)); };
  h.setDictationKey = [a](std::string k) { a->SetDictationKey(std::move(k)); };
  // The façade's own settings record, or the mirror kept here for a façade without one.
  h.setVoicePreview = [a](voicePreviewHook run) {
    // A null hook clears the façade's audition, which is how Install detaches it.
    if (!run) {
      a->SetVoicePreview(nullptr);
      return;
    }
    a->SetVoicePreview(
        [run](const Context& ctx, settings::Config cfg, std::string voice, std::string lang,
              desktop::SpeechKeys keys) { return run(ctx, cfg, voice, lang, keys); });
  };
  h.configureSenses = [a](std::shared_ptr<sense::Registry> r, std::function<Error()> open) {
    a->ConfigureSenses(newSenseSource(std::move(r)), quietly(std::move(open)));
  };
  h.configureExtensions = [a](std::shared_ptr<extension::Registry> r, std::function<Error()> open) {
    a->ConfigureExtensions(newExtensionSource(std::move(r)), quietly(std::move(open)));
  };
  h.configureSkills = [a](std::shared_ptr<skills::Catalog> c) {
    a->ConfigureSkills(newSkillSource(std::move(c)));
  };
  h.setMemory = [a](memoryActions m) {
    a->SetMemory(std::move(m.view), std::move(m.folder), std::move(m.consolidate));
  };
  if (!committed) {
    h.settings = [a] { return a->Settings(); };
    h.settingsNotices = [a] {
      const desktop::preferences* p = a->Preferences();
      // A façade with no preferences record yields no notices rather than failing.
      return p ? p->notices : std::vector<i18n::Phrase>{};
    };
    h.commitSettings = [a](std::vector<i18n::Phrase> n, settings::Config c) {
      a->CommitSettings(std::move(n), std::move(c));
    };
    h.commitStartupPreferences = [a](const settings::Config& c) { a->CommitStartupPreferences(c); };
  } else {
    // The record is captured by shared pointer, so it lives as long as any of these four hooks.
    h.settings = [committed] { return committed->config(); };
    h.settingsNotices = [committed] { return committed->notices(); };
    h.commitSettings = [committed](std::vector<i18n::Phrase> n, settings::Config c) {
      committed->commit(std::move(n), std::move(c));
    };
    h.commitStartupPreferences = [committed](const settings::Config& c) {
      committed->commitStartup(c);
    };
  }
  return h;
}

void publishCapabilities(core::State& state, const liveRuntime* l) {
  if (l == nullptr) {
    // No runtime: dictation, conversation and read-aloud are all reported unavailable.
    state.SetCapabilities(false, false, false);
    return;
  }
  state.SetCapabilities(l->dictationReady, l->conversationReady, l->readAloudReady);
}

// ---- activation ----

Error activation::Install(std::shared_ptr<liveRuntime> l) {
  // The slot, outbound policy and capabilities change before the UI thread is reached, so they are
  // already updated even when posting to it fails.
  o_.slot->set(l);
  o_.deps->setEgress(l ? l->egress : nullptr);
  if (o_.state) publishCapabilities(*o_.state, l.get());
  // Detaching clears only the runner, memory page and audition; the senses, extensions and skills
  // sources keep what they last showed.
  if (!l) {
    const desktopHooks& ui = o_.ui;
    return o_.onMain([&ui] {
      if (ui.setRunner) ui.setRunner(nullptr, nullptr);
      if (ui.setMemory) ui.setMemory(memoryActions{});
      if (ui.setVoicePreview) ui.setVoicePreview(nullptr);
    });
  }
  // `l` is captured by reference, so onMain must have run the wiring before it returns.
  return o_.onMain([this, &l] { wire(l); });
}

bool activation::Owns(const liveRuntime& l) const {
  if (!o_.ui.runner) return false;
  std::shared_ptr<desktop::runnerActions> r = o_.ui.runner();
  return runnerIsHost(r.get(), l.host.get());
}

void activation::seedTranscript() {
  core::State* state = o_.state.get();
  if (state == nullptr) return;
  const i18n::Messages m = o_.cur.Get();
  // An unreadable record wins: one system line is added and nothing is seeded.
  if (o_.lineErr) {
    state->AppendTranscript("system", std::string(m.Voice.ThreadUnreadable));
    return;
  }
  if (!o_.line) return;
  state->SeedTranscript(thread::Transcript(o_.line->Messages()));
  // Dropped lines are counted after seeding; with 3 problems the log gets "thread: 3 unreadable
  // line(s) dropped" and the transcript one system notice.
  const size_t lost = o_.line->Record().Problems().size();
  if (lost > 0) {
    // The log line keeps its own line break, as the error stream shows it.
    o_.log(Sprintf("thread: %d unreadable line(s) dropped", lost));
    state->AppendTranscript("system", std::string(m.Voice.ThreadPartlyLost));
  }
}

void activation::wire(const std::shared_ptr<liveRuntime>& l) {
  // call_once keeps a later install, such as after a settings change, from seeding the transcript
  // a second time.
  std::call_once(seedOnce, [this] { seedTranscript(); });

  // An attention error is logged, not returned; the rest of the wiring still runs.
  const Error attentionErr = l->startAttention();
  if (attentionErr) o_.log("perception: " + attentionErr.Text());

  const desktopHooks& ui = o_.ui;
  auto opener = [this](const std::string& dir) -> std::function<Error()> {
    // Without a folder opener the action is null, and quietly keeps it null.
    if (!o_.openFolder) return nullptr;
    return [openFolder = o_.openFolder, dir] { return openFolder(dir); };
  };
  if (ui.configureSenses) {
    // A runtime without senses clears the tab's sense source rather than leaving the previous
    // runtime's.
    if (l->senses) {
      ui.configureSenses(l->senses, opener(l->senses->Dir()));
    } else {
      ui.configureSenses(nullptr, nullptr);
    }
  }
  // The schedule runs only over a running attention loop: its findings would go nowhere.
  if (l->senses && !attentionErr) l->senses->Start(Background());
  // Extensions run only when the agent calls them; nothing starts here.
  if (ui.configureExtensions) {
    if (l->extensions) {
      ui.configureExtensions(l->extensions, opener(l->extensions->Dir()));
    } else {
      ui.configureExtensions(nullptr, nullptr);
    }
  }
  if (ui.configureSkills) ui.configureSkills(l->skills);

  // A new adapter is made on each install, so after a later install Owns of the previous runtime
  // answers false. The runner is set after the tab's sources.
  if (ui.setRunner) ui.setRunner(std::make_shared<hostRunner>(l->host), l->asrRoute);
  if (ui.setMemory) ui.setMemory(memoryCallbacks(l->mem));
  if (ui.setVoicePreview) ui.setVoicePreview(previewHook(l));
}

voicePreviewHook activation::previewHook(std::shared_ptr<liveRuntime> l) const {
  // Without a player or credentials the hook is null, so the settings window offers no audition.
  if (!o_.preview || o_.credentials == nullptr) return nullptr;
  // Capturing `l` keeps this runtime alive for as long as the settings window holds the hook, even
  // after another is installed.
  return [this, l](const Context& ctx, const settings::Config& cfg, const std::string& voiceID,
                   const std::string& lang, const settings::SpeechKeys& typed) -> Error {
    settings::CredentialLoad stored;
    // Stored credentials are reloaded on the UI thread on each audition; only a failure to post
    // there is returned.
    if (Error err = o_.onMain([&] { stored = o_.credentials->load(); })) return err;
    // The keys typed in the window are combined with the stored snapshot, so an unsaved key can be
    // auditioned.
    const settings::CredentialSnapshot keys = stored.Snapshot.With("", "", typed);
    liveDeps* d = o_.deps;
    const i18n::Current cur = o_.cur;
    std::shared_ptr<security::Egress> egress = l->egress;
    std::shared_ptr<usage::Store> usage = l->usage;
    voiceBuilder build =
        [cfg, keys, d, cur, egress,
         usage](const std::string& id) -> Result<std::shared_ptr<speech::Synthesizer>> {
      redactFunc redact = [egress](std::string_view text) {
        // With no outbound policy the text passes through unredacted.
        if (!egress) return std::string(text);
        return egress->Redact(text).text;
      };
      return newCloudVoiceClient(cfg, id, keys, d->speechSession(), std::move(redact), usage,
                                 d->endpoints);
    };
    // The messages are read at call time, so a language change since the hook was made is
    // honoured.
    return o_.preview(ctx, build, voiceID, lang, cur.Get());
  };
}

}  // namespace qv::cmd
