/*
 * Builds the desktop app's first speech runtime at launch and connects the settings pages,
 * preferences, login item, model and voice lists and onboarding guide to the runtime machinery.
 * The constructor creates an activation and a settings transition that share `slot_`, `pending`
 * and the UI hooks, and routes the transition's rebuilds through `build` and `install`.
 * `startFirst` assembles the first runtime on a thread under the configuration lock, then waits on
 * `loopGate` to learn whether the UI loop runs before committing notices and installing.
 * `configureSettings` must run before `initializeLogin`, which reads the `item` and `packaged` it
 * stores. `stop` stops the slot and the pending runtime once, and the destructor joins the
 * first-start thread before closing background work.
 */
#include "cmd/quenlith-voice/run/startup_runtime.h"

#include <chrono>
#include <utility>

#include "cmd/quenlith-voice/runtime/runtime_assembly.h"
#include "cmd/quenlith-voice/settings/guide_services.h"
#include "cmd/quenlith-voice/settings/login_item.h"
#include "cmd/quenlith-voice/settings/model_lists.h"
#include "cmd/quenlith-voice/settings/preferences.h"
#include "cmd/quenlith-voice/settings/settings_transition.h"
#include "cmd/quenlith-voice/speech/voice_lists.h"
#include "internal/base/atomic_file.h"
#include "internal/base/gofmt.h"
#include "internal/desktop/app/app.h"
#include "internal/memory/gate.h"
#include "internal/runtimehost/speaker/turn_timing.h"
#include "internal/settings/keystore.h"

namespace qv::cmd {
namespace {

// Unpacks the pair into the desktop's flag result, moving the error rather than copying it.
desktop::FlagResult flag(std::pair<bool, Error> r) { return {r.first, std::move(r.second)}; }

// The guide's services as the desktop's pages call them.
desktop::GuideDeps desktopGuide(GuideHooks h) {
  desktop::GuideDeps d;
  d.LLMKeySet = h.LLMKeySet;
  // Each optional hook is wrapped only when set, so an unset hook leaves the desktop field empty
  // instead of holding a wrapper around an empty callable.
  if (h.Reports) {
    d.Reports = [reports = h.Reports] {
      std::vector<desktop::ModelReport> out;
      // The reports are fetched and converted field by field on each call, so a page always sees
      // the current download states.
      for (const ModelReport& r : reports()) {
        out.push_back(desktop::ModelReport{r.ID, r.State, r.Bytes, r.Done, r.Total});
      }
      return out;
    };
  }
  if (h.ProbeLLM) {
    d.ProbeLLM = [probe = h.ProbeLLM](const Context& ctx, std::string provider,
                                      std::string endpoint, std::string model, std::string key) {
      return probe(ctx, provider, endpoint, model, key);
    };
  }
  if (h.SaveLLM) {
    d.SaveLLM = [save = h.SaveLLM](settings::Config base, std::string provider,
                                   std::string endpoint, std::string model, std::string key) {
      return save(base, provider, endpoint, model, key);
    };
  }
  d.DownloadFeature = h.DownloadFeature;
  if (h.Download) {
    d.Download = [download = h.Download](const Context& ctx, std::string id) {
      return download(ctx, id);
    };
  }
  d.Explain = h.Explain;
  if (h.SaveAccount) {
    d.SaveAccount = [save = h.SaveAccount](settings::Config base) { return save(base); };
  }
  d.Refresh = h.Refresh;
  return d;
}

}  // namespace

startupWiring::startupWiring(wiringOptions o) : o_(std::move(o)) {
  // Computed once and shared by the activation and the transition, so both commit to the same UI.
  const desktopHooks ui = appHooks(*o_.app, nullptr);

  activationOptions a;
  // The activation and the transition get the same slot, so a runtime installed by either is the
  // one the other sees and the one `stop` ends.
  a.slot = &slot_;
  a.deps = o_.deps.get();
  a.state = o_.deps->state;
  a.onMain = o_.onMain;
  a.ui = ui;
  a.lineErr = o_.lineErr;
  a.line = o_.line;
  a.cur = o_.cur;
  a.credentials = o_.credentials;
  a.preview = o_.preview;
  a.openFolder = o_.openFolder;
  a.log = o_.log;
  act = std::make_unique<activation>(std::move(a));

  transitionOptions t;
  t.configPath = o_.configPath;
  t.loadErr = o_.loadErr;
  t.cur = o_.cur;
  t.onMain = o_.onMain;
  t.ui = ui;
  t.state = o_.deps->state;
  t.credentials = o_.credentials;
  t.slot = &slot_;
  t.pending = &pending;
  // Rebuilds after a settings change go through the same assembly and activation as the first
  // start; the lambdas capture `this`, so the wiring must outlive `transition_`, which it owns.
  t.build = [this](const settings::Config& cfg, const settings::CredentialLoad& keys) {
    return build(cfg, keys);
  };
  t.install = [this](std::shared_ptr<liveRuntime> l) { return install(std::move(l)); };
  t.words = o_.deps->words;
  t.appStyleOff = o_.deps->appStyleOff;
  t.setCueMuted = o_.setCueMuted;
  t.publishCredentials = [this](const Error& problem, const settings::Config& cfg) {
    publishCredentials(problem, cfg);
  };
  // Messages are read at probe time through the copied `cur`, so a language change between
  // settings changes is picked up.
  t.probeConversation = [cur = o_.cur, token = o_.accountToken](
                            const settings::Config& cfg, const settings::CredentialLoad& keys) {
    return probeConversationModel(cur.Get(), cfg, keys, token);
  };
  transition_ = std::make_unique<settingsTransition>(std::move(t));

  entries.credentials = o_.credentials;
  entries.cur = o_.cur;
  entries.state = o_.deps->state;
  entries.onMain = o_.onMain;
  entries.committed = ui.settings;
  entries.publish = [this](const Error& problem, const settings::Config& cfg) {
    publishCredentials(problem, cfg);
  };
  // Forwards to `transition_`, which exists by now because it is created above.
  entries.transition = [this](const settings::Config& cfg, const settings::CredentialLoad& keys,
                              const settings::CredentialWrite& write, bool persist, bool force) {
    return transition_->Run(cfg, keys, write, persist, force);
  };
}

startupWiring::~startupWiring() {
  // Opening the gate as ended first releases a start-up thread still waiting on it, so the join
  // cannot block forever.
  joinFirst();
  closeBackground();
}

assembled startupWiring::build(const settings::Config& cfg, const settings::CredentialLoad& keys) {
  assembleHooks h;
  h.app = o_.app;
  h.history = o_.history;
  desktop::App* app = o_.app;
  // The history keep is read from the app at assembly time, not fixed when the hook is made.
  h.keep = [app] { return app->HistoryKeep(); };
  h.owner = [this](const liveRuntime& l) { return act->Owns(l); };
  h.voiceSwitcher = transition_->voiceSwitcherMaker();
  // The runtime is given the list of credentials the store knows about, next to the loaded keys.
  liveBuild b = assembleRuntime(*o_.deps, h, keys, o_.credentials->known().list(), cfg);
  // The assembled runtime becomes shared so that the slot and the transition's pending state can
  // both hold it.
  return assembled{std::shared_ptr<liveRuntime>(std::move(b.live)), std::move(b.notices), b.err};
}

Error startupWiring::install(std::shared_ptr<liveRuntime> l) { return act->Install(std::move(l)); }

void startupWiring::startFirst(bool build, const settings::Config& cfg,
                               std::vector<i18n::Phrase> extra, std::function<void()> settled) {
  // Only a build marks a runner as expected; the no-build path returns before `RunnerSettled`.
  if (build) o_.app->ExpectRunner();
  const auto began = std::chrono::steady_clock::now();
  first = std::jthread(
      [this, build, cfg, extra = std::move(extra), settled = std::move(settled), began] {
        bool shown = false;
        {
          // The lock is held over the packs check, the build and the install, and preference
          // writers get this same mutex, so their writes wait until the first runtime is in place.
          std::lock_guard<std::mutex> lock(transition_->configMu());
          if (o_.checkPacks) o_.checkPacks();
          if (!build) return;
          if (o_.building) o_.building();
          // `this->` is needed because the captured bool `build` hides the member function.
          assembled b = this->build(cfg, o_.credentials->load());
          o_.deps->verified.clear();  // later runtimes check the packs themselves
          if (b.err) o_.log("runtime: " + b.err.Text());
          std::vector<i18n::Phrase> notices = std::move(b.notices);
          notices.insert(notices.end(), extra.begin(), extra.end());
          // The UI thread is reached only once the loop runs; a start-up that ended before it
          // stops the runtime here.
          if (!loopGate.wait()) {
            // Stop's error is dropped: the runtime never reached the slot and nothing else will
            // stop it.
            if (b.live) (void)b.live->Stop();
          } else {
            desktop::App* app = o_.app;
            // `shown` is the negation of `onMain`'s result, and it alone decides below whether
            // `settled` is posted.
            shown = !o_.onMain([app, &notices] { app->CommitSettings(notices, app->Settings()); });
            // An activation the ended loop refused is of no matter: the slot holds the runtime,
            // and the shutdown stops it.
            const bool built = b.live != nullptr;
            if (b.live) (void)install(std::move(b.live));
            // With VOICE_TIMING=1: how long the packs' check, the engines' loading and the install
            // took after the step that started them.
            if (runtimehost::timingEnabled()) {
              // Measured from `began`, taken before the thread started, so the wait for the lock
              // counts too; 2.5 seconds logs as took_ms=2500.
              const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - began);
              o_.log(Sprintf("timing: startup first runtime took_ms=%d installed=%s",
                             static_cast<int64_t>(ms.count()), built ? "true" : "false"));
            }
          }
        }
        // Runs after the lock is released and on every path that built.
        o_.app->RunnerSettled();
        if (shown && settled) (void)o_.onMain(settled);
      });
}

void startupWiring::joinFirst() {
  // Only the first open counts: if the loop already opened the gate as running, this call changes
  // nothing; otherwise a waiting thread sees an ended loop.
  loopGate.open(false);
  if (first.joinable()) first.join();
  // Called even if the thread already settled, so the app is told on every path.
  o_.app->RunnerSettled();
}

void startupWiring::loopGateT::open(bool running) {
  {
    std::lock_guard<std::mutex> lock(mu);
    // State 0 is unopened, 1 running, 2 ended; the first call fixes it, so open(true) followed by
    // open(false) leaves 1.
    if (state == 0) state = running ? 1 : 2;
  }
  // Notified after the lock is released, waking every waiter.
  cv.notify_all();
}

bool startupWiring::loopGateT::wait() {
  std::unique_lock<std::mutex> lock(mu);
  // Blocks until some call to `open` has set the state.
  cv.wait(lock, [this] { return state != 0; });
  return state == 1;
}

void startupWiring::publishCredentials(const Error& problem, const settings::Config& cfg) {
  const settings::CredentialLoad keys = o_.credentials->load();
  const i18n::Messages m = o_.cur.Get();
  // A problem passed in by the caller outranks the one from loading the keys.
  const Error shown = problem ? problem : keys.Problem;
  std::string text = desktop::CredentialProblemText(shown, m);
  // Keys typed without a Secret Service last for this run only: said where they are typed.
  if (text.empty() && settings::KeychainProblem()) text = m.Settings.WindowKeychainInMemory;
  // The store's need-to-save flag travels with the text.
  o_.app->SetCredentialStatus(std::move(text), o_.credentials->store().NeedsSave());
  o_.app->SetVoiceKeyStatus(voiceKeyStatus(m, cfg, keys));
}

void startupWiring::configureSettings(std::vector<i18n::Phrase> notices,
                                      const settings::Config& cfg,
                                      std::shared_ptr<loginItem> loginSwitch, bool isPackaged) {
  // Kept for `initializeLogin`, which does nothing until these are set.
  item = std::move(loginSwitch);
  packaged = isPackaged;
  desktop::App& app = *o_.app;
  desktop::App* a = &app;
  app.ConfigureSettings(
      std::move(notices),
      [this](settings::Config c, std::string modelKey, desktop::SpeechKeys speech) {
        // Typed settings go through the same entries, and so the same transition, as the keychain
        // reload and the guide.
        return flag(applyTypedSettings(entries, modelKey, speech, c));
      },
      cfg);
  desktop::preferences* p = app.Preferences();
  std::mutex* configMu = &transition_->configMu();
  const i18n::Current cur = o_.cur;
  appCredentials* credentials = o_.credentials;

  // Single preferences, written at once under a try of the configuration lock.
  preferenceOptions po;
  po.configPath = o_.configPath;
  po.configMu = configMu;
  po.cur = cur;
  // Reads the slot when called, so preferences act on whichever runtime is live then.
  po.live = [this] { return slot_.get(); };
  preferenceHooks ph = newPreferenceHooks(po);
  p->hideBall = ph.hideBall;
  p->appearance = ph.appearance;
  p->accent = ph.accent;
  p->tipsSeen = ph.tipsSeen;
  p->historyKeep = ph.historyKeep;
  p->audioCap = ph.audioCap;
  p->dictationTarget = ph.dictationTarget;
  if (app.localization) app.localization->write = ph.language;

  // Launch at login and the Dock icon, switched at once.
  if (item) {
    startupPreferenceOptions so;
    so.configMu = configMu;
    so.onMain = o_.onMain;
    so.settings = [a] { return a->Settings(); };
    so.commitStartupPreferences = [a](const settings::Config& c) {
      a->CommitStartupPreferences(c);
    };
    so.configPath = o_.configPath;
    so.messages = [cur] { return cur.Get(); };
    so.packaged = [isPackaged] { return isPackaged; };
    so.item = item;
    // Each hook holds its own copy of the options.
    p->launchAtLogin = [so](bool on) { return flag(switchLaunchAtLogin(so, on)); };
    p->dockVisibility = [so](bool shown) { return flag(switchDockIcon(so, shown)); };
  }

  // Model lists and whether a model key is stored.
  auto loadKeys = [credentials] { return credentials->load(); };
  p->models = [cur, loadKeys, token = o_.accountToken](const Context& ctx, std::string provider,
                                                       std::string endpoint, std::string key) {
    auto [list, err] = fetchModelList(ctx, cur.Get(), provider, endpoint, key, loadKeys, token);
    return desktop::ModelList{std::move(list), std::move(err)};
  };
  p->modelKeySet = [credentials](std::string endpoint) {
    return modelKeySet(endpoint, credentials->load());
  };

  // Voice lists, the fetched ones kept in the cache file.
  voices = std::make_shared<voiceCache>(
      o_.voiceCachePath.empty() ? voiceCache{} : loadVoiceCache(o_.voiceCachePath));
  voiceListOptions vo;
  vo.cache = voices;
  vo.path = o_.voiceCachePath;
  vo.onMain = o_.onMain;
  vo.settings = [a] { return a->Settings(); };
  vo.credentials = credentials;
  // Background tasks go to `background`, which the destructor closes after the first-start thread
  // is joined.
  vo.background = [this](std::function<void()> fn) { (void)background.Spawn(std::move(fn)); };
  voiceListHooks vh = newVoiceListHooks(std::move(vo));
  p->voiceList = [list = vh.voiceList](std::string provider) {
    std::vector<desktop::VoiceOption> out;
    for (const VoiceOption& v : list(provider)) out.push_back({v.ID, v.Name, v.Lang});
    return out;
  };
  p->voiceRefetch = [refetch = vh.voiceRefetch](std::string provider) { refetch(provider); };

  // The keychain reload and the onboarding guide.
  app.SetCredentialReload([this] { return flag(reloadKeychain(entries)); });
  guideOptions go;
  go.cur = cur;
  go.onMain = o_.onMain;
  go.committed = [a] { return a->Settings(); };
  go.credentials = credentials;
  go.accountToken = o_.accountToken;
  go.installer = o_.installer;
  go.local = o_.local;
  go.setLocalBroken = [a](bool broken) { a->SetLocalBroken(broken); };
  go.setLocalWarming = [a](bool warming) { a->SetLocalWarming(warming); };
  // The guide shares the voice lists' background spawner.
  go.background = vo.background;
  go.forcedApply = [this](const settings::Config& c, const std::string& key,
                          const settings::SpeechKeys& speech) {
    return forceApplySettings(entries, key, speech, c);
  };
  // The guide's transitions go through the same settings transition as the settings pages.
  go.transition = entries.transition;
  go.feature = o_.feature;
  app.SetGuide(desktopGuide(newGuideHooks(go)));
}

void startupWiring::initializeLogin() {
  // An unreadable configuration file is never written over; a development launch has no fixed
  // program for the system to start.
  if (!item || !packaged) return;
  // A missing file, as on a first launch, still lets the preference be initialized; any other load
  // error stops here.
  if (o_.loadErr && !Is(o_.loadErr, ErrNotExist)) return;
  desktop::App& app = *o_.app;
  const std::string path = o_.configPath;
  std::shared_ptr<loginItem> sw = item;
  auto [next, err] = initializeLoginPreference(
      app.Settings(), [sw](bool on) { return sw->Set(on); }, [sw] { return sw->Enabled(); },
      [path](const settings::Config& c) { return settings::Save(path, c); });
  // The returned settings are committed even when an error came back with them.
  app.CommitStartupPreferences(next);
  if (Error problem = loginPreferenceProblem(err, o_.cur.Get().Notice)) {
    if (desktop::preferences* p = app.Preferences()) p->launchAtLoginProblem = problem.Text();
  }
}

Error startupWiring::stop() {
  // Later calls skip the stop and return the error from the first one.
  std::call_once(stopped, [this] {
    // The quit does not wait for the model: the memory's work, that of runtimes a settings
    // change closed included, ends at once (its model calls fail as cancelled).
    if (o_.deps->memoryGate) o_.deps->memoryGate->Close();
    stopErr = stopLive(slot_, pending);
  });
  return stopErr;
}

}  // namespace qv::cmd
