#pragma once
// Activation: a live runtime that buildLive made does nothing until it is installed here. The
// install step stores it in the live-runtime slot, gives the long-lived dependencies its
// outbound policy, announces its capabilities in the session state, and wires it into the
// desktop on the UI thread: transcript seeding (once per program run), the attention loop, the
// senses, the conversation host as the desktop's runner with the recogniser route, the memory
// page, the Extensions tab's sources and the voice audition. Installing no runtime detaches the
// desktop from the one that was stopped (runner, memory page, audition), leaving the Extensions
// tab's sources as they were.
//
// Start-up installs the first runtime with the same step; the settings transaction uses it as
// its `install` step. The desktop façade is reached through `desktopHooks`, a small set of
// functions, so that the parts of the façade the settings window has not grown yet can be
// supplied by start-up (or by tests) without changing this code.
//
// Threads: Install runs on the caller's thread (the settings transaction holds the
// configuration lock); the slot, the outbound policy and the capabilities change there, the
// façade work is posted to the UI thread with `onMain` and waited for. The slot has a lock of
// its own, held only for a copy or an assignment. The runner adapter may be called from any
// thread; it forwards to the host.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cmd/quenlith-voice/runtime/live_runtime.h"
#include "cmd/quenlith-voice/runtime/memory_layer.h"
#include "cmd/quenlith-voice/startup/app_credentials.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/desktop/app/app.h"
#include "internal/i18n/phrase.h"
#include "internal/settings/config.h"
#include "internal/settings/credentials.h"

namespace qv::thread {
class Line;
}
namespace qv::sense {
class Registry;
}
namespace qv::extension {
class Registry;
}
namespace qv::skills {
class Catalog;
}
namespace qv::runtimehost {
class Host;
}

namespace qv::cmd {

// The slot holding the live runtime: empty or one runtime.
class liveSlot {
 public:
  std::shared_ptr<liveRuntime> get() const;
  void set(std::shared_ptr<liveRuntime> l);
  // Empties the slot and gives what it held.
  std::shared_ptr<liveRuntime> take();
  bool alive() const { return get() != nullptr; }

 private:
  mutable std::mutex mu;
  std::shared_ptr<liveRuntime> live;  // guarded by mu
};

// The conversation host as the desktop drives it. The adapter keeps the host alive as long as
// the desktop holds it; `host` is how the owner check recognises a runtime's runner.
class hostRunner final : public desktop::runnerActions, public desktop::dictationTranslationRunner {
 public:
  explicit hostRunner(std::shared_ptr<runtimehost::Host> h) : h_(std::move(h)) {}
  const runtimehost::Host* host() const { return h_.get(); }

  Error ApplyVoice(core::VoiceCommand cmd) override;
  Error CancelTask() override;
  Error ClearThread() override;
  Error Close() override;
  Error ConfirmClick(uint64_t id, uint64_t generation, std::string digest) override;
  Error EndDictation() override;
  Error EndSession() override;
  Error HandleSpeechEvent(const core::SpeechEvent& ev) override;
  Error Input(const Context& ctx, const core::Recognition& rec) override;
  Error OpenSession() override;
  Error SetMuted(bool muted) override;
  Error StartDictation() override;
  Error StopSpeech() override;
  bool StopTask(std::string taskID) override;
  Error RetryDictationTranslation(const Context& ctx, uint64_t expectedRevision,
                                  desktop::TranslationRetry r) override;

 private:
  const std::shared_ptr<runtimehost::Host> h_;
};

// Whether `runner` is the adapter of `host` (the desktop still drives that host).
bool runnerIsHost(const desktop::runnerActions* runner, const runtimehost::Host* host);

// The settings window's voice audition: context, the configuration being edited, the voice id,
// the language and the speech keys typed in the window.
using voicePreviewHook =
    std::function<Error(const Context&, const settings::Config&, const std::string& voiceID,
                        const std::string& lang, const settings::SpeechKeys& typed)>;

// The audition itself (the voice audition of the settings window): builds the voice for
// `voiceID` with `build` and plays its greeting in `lang`.
using voiceBuilder =
    std::function<Result<std::shared_ptr<speech::Synthesizer>>(const std::string& voiceID)>;
using previewFunc =
    std::function<Error(const Context&, const voiceBuilder& build, const std::string& voiceID,
                        const std::string& lang, const i18n::Messages& m)>;

// What the activation, the settings transition and the preference hooks need of the desktop
// façade. Every function runs on the UI thread (posted with onMain). `appHooks` fills the ones
// the façade offers; start-up fills the rest (absent ones are skipped).
struct desktopHooks {
  std::function<void(std::shared_ptr<desktop::runnerActions>, std::function<desktop::ASRRoute()>)>
      setRunner;
  std::function<std::shared_ptr<desktop::runnerActions>()> runner;
  // The memory page's view, folder and tidy-up of the runtime's memory; all absent without one.
  std::function<void(memoryActions)> setMemory;
  std::function<void(voicePreviewHook)> setVoicePreview;
  // The Extensions tab's sources: the sense and extension registries (or none) with their
  // open-folder actions (or none), the skills catalog (or none).
  std::function<void(std::shared_ptr<sense::Registry>, std::function<Error()>)> configureSenses;
  std::function<void(std::shared_ptr<extension::Registry>, std::function<Error()>)>
      configureExtensions;
  std::function<void(std::shared_ptr<skills::Catalog>)> configureSkills;

  // The settings window's committed configuration and notices.
  std::function<settings::Config()> settings;
  std::function<std::vector<i18n::Phrase>()> settingsNotices;
  std::function<void(std::vector<i18n::Phrase>, settings::Config)> commitSettings;
  std::function<void(const settings::Config&)> commitStartupPreferences;

  std::function<Error()> openSession;
  std::function<void(std::string)> setHotkey;
  std::function<void(std::string)> setDictationKey;
};

// The committed configuration and notices kept here while the façade keeps none of its own.
class committedSettings {
 public:
  settings::Config config() const;
  std::vector<i18n::Phrase> notices() const;
  void commit(std::vector<i18n::Phrase> notices, settings::Config cfg);
  void commitStartup(const settings::Config& cfg);

 private:
  mutable std::mutex mu;
  settings::Config cfg;                // guarded by mu
  std::vector<i18n::Phrase> notices_;  // guarded by mu
};

// The hooks `app` offers; the settings record comes from `committed` when one is given, else
// from the façade's own (App::ConfigureSettings).
desktopHooks appHooks(desktop::App& app, std::shared_ptr<committedSettings> committed);

// Sets the session state's capabilities from `l`, or all false without one.
void publishCapabilities(core::State& state, const liveRuntime* l);

struct activationOptions {
  liveSlot* slot = nullptr;  // required
  liveDeps* deps = nullptr;  // required
  std::shared_ptr<core::State> state;
  onMainFunc onMain;  // required
  desktopHooks ui;
  Error lineErr;  // the conversation record could not be opened at start
  std::shared_ptr<thread::Line> line;
  i18n::Current cur;
  appCredentials* credentials = nullptr;  // required for the audition
  previewFunc preview;                    // absent: the audition is not offered
  // Opens a folder in the file browser.
  std::function<Error(const std::string&)> openFolder;
  lineLog log = stderrLine;  // the error stream
};

class activation {
 public:
  explicit activation(activationOptions o) : o_(std::move(o)) {}

  // The install step: makes `l` (or none) the live runtime and wires it into the desktop.
  // Returns only the error of posting to the UI thread.
  Error Install(std::shared_ptr<liveRuntime> l);
  // The owner check: whether the desktop's runner is still the host of `l`.
  bool Owns(const liveRuntime& l) const;
  // The voice audition bound to `l` (what the settings window calls).
  voicePreviewHook previewHook(std::shared_ptr<liveRuntime> l) const;

 private:
  void wire(const std::shared_ptr<liveRuntime>& l);
  void seedTranscript();

  const activationOptions o_;
  std::once_flag seedOnce;
};

}  // namespace qv::cmd
