#include "cmd/quenlith-voice/run/run.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/quenlith-voice/dictation/dictation_outcome.h"
#include "cmd/quenlith-voice/dictation/dictation_recovery.h"
#include "cmd/quenlith-voice/run/startup_runtime.h"
#include "cmd/quenlith-voice/runtime/live_runtime.h"
#include "cmd/quenlith-voice/runtime/runtime_assembly.h"
#include "cmd/quenlith-voice/settings/audition.h"
#include "cmd/quenlith-voice/settings/login_item.h"
#include "cmd/quenlith-voice/speech/speech_diagnostics.h"
#include "cmd/quenlith-voice/startup/app_credentials.h"
#include "cmd/quenlith-voice/startup/command_line.h"
#include "cmd/quenlith-voice/startup/shutdown.h"
#include "cmd/quenlith-voice/startup/startup_account.h"
#include "cmd/quenlith-voice/startup/startup_audio.h"
#include "cmd/quenlith-voice/startup/startup_bundle.h"
#include "cmd/quenlith-voice/startup/startup_catalog.h"
#include "cmd/quenlith-voice/startup/startup_config.h"
#include "cmd/quenlith-voice/startup/startup_files.h"
#include "cmd/quenlith-voice/startup/startup_history.h"
#include "cmd/quenlith-voice/startup/startup_launcher.h"
#include "cmd/quenlith-voice/startup/startup_locale.h"
#include "cmd/quenlith-voice/startup/startup_models.h"
#include "cmd/quenlith-voice/startup/startup_secrets.h"
#include "cmd/quenlith-voice/startup/startup_thread.h"
#include "cmd/quenlith-voice/startup/startup_updates.h"
#include "cmd/quenlith-voice/startup/startup_usage.h"
#include "internal/account/service.h"
#include "internal/appdata/paths.h"
#include "internal/audio/device.h"
#include "internal/base/gofmt.h"
#include "internal/core/meter.h"
#include "internal/core/state.h"
#include "internal/desktop/app/app.h"
#include "internal/desktop/theme/theme.h"
#include "internal/desktop/tray/tray_icon.h"
#include "internal/desktop/ui/platform.h"
#include "internal/dictation/native/shims.h"
#include "internal/feedback/board.h"
#include "internal/i18n/messages.h"
#include "internal/i18n/phrase.h"
#include "internal/llm/window_table.h"
#include "internal/localmodel/manager.h"
#include "internal/release/updater.h"
#include "internal/runtimehost/reminders.h"
#include "internal/runtimehost/speaker/turn_timing.h"
#include "internal/settings/config.h"
#include "internal/settings/credentials.h"
#include "internal/settings/keystore.h"
#include "internal/speech/notifications.h"
#include "internal/telemetry/telemetry.h"
#include "internal/thread/line.h"
#include "internal/usage/store.h"

namespace qv::cmd {

namespace {

// With VOICE_TIMING=1 start-up writes where its time goes: each step's time when the next one
// begins ("timing: startup step=model packs took_ms=12 at_ms=80"), and the time from the first
// step until the UI loop runs its first task. at_ms counts from the first step.
// How long ago the process was started (loading the libraries happens before main), to the
// kernel's clock tick.
int64_t processAgeMs() {
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  // The start time is field 22; the fields after the command name begin with field 3.
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 22 && rest >> field; ++i) {
    if (i != 22) continue;
    timespec boot{};
    ::clock_gettime(CLOCK_BOOTTIME, &boot);
    const double started = std::stod(field) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    const double up = static_cast<double>(boot.tv_sec) + static_cast<double>(boot.tv_nsec) / 1e9;
    return static_cast<int64_t>((up - started) * 1000);
  }
  return -1;
}

void timeStartup(runSeams& seams) {
  struct timer {
    std::mutex mu;
    std::chrono::steady_clock::time_point first, last;  // guarded by mu
    std::string current;                                // guarded by mu
  };
  auto t = std::make_shared<timer>();
  auto ms = [](std::chrono::steady_clock::duration d) {
    return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  seams.step = [t, ms](std::string_view name) -> Error {
    const auto now = std::chrono::steady_clock::now();
    std::string line;
    {
      std::lock_guard<std::mutex> lock(t->mu);
      if (t->current.empty()) {
        t->first = now;
        line = Sprintf("timing: startup process_age_ms=%d", processAgeMs());
      } else {
        line = Sprintf("timing: startup step=%s took_ms=%d at_ms=%d", t->current, ms(now - t->last),
                       ms(now - t->first));
      }
      t->current = std::string(name);
      t->last = now;
    }
    if (!line.empty()) runtimehost::stderrLog(line);
    return nullptr;
  };
  seams.ready = [t, ms](desktop::ui::Platform&) {
    const auto now = std::chrono::steady_clock::now();
    std::string line;
    {
      std::lock_guard<std::mutex> lock(t->mu);
      line = Sprintf("timing: startup step=%s took_ms=%d at_ms=%d loop=running", t->current,
                     ms(now - t->last), ms(now - t->first));
    }
    runtimehost::stderrLog(line);
  };
}

// With VOICE_TIMING=1 the shutdown writes where its time goes too: each step's time as the next
// one begins ("timing: shutdown step=runtime took_ms=40 at_ms=40"), and once run is done the
// last one's, which includes releasing whatever start-up made and no step closed ("… done=true").
// at_ms counts from the first shutdown step.
class shutdownTiming {
 public:
  void Step(std::string_view name) {
    const auto now = std::chrono::steady_clock::now();
    std::string line;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (current.empty()) {
        first = now;
      } else {
        line = lineFor(now);
      }
      current = std::string(name);
      last = now;
    }
    if (!line.empty()) runtimehost::stderrLog(line);
  }

  // The last step has ended.
  void Done() {
    std::string line;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (current.empty()) return;
      line = lineFor(std::chrono::steady_clock::now()) + " done=true";
      current.clear();
    }
    runtimehost::stderrLog(line);
  }

 private:
  std::string lineFor(std::chrono::steady_clock::time_point now) const {
    auto ms = [](std::chrono::steady_clock::duration d) {
      return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    };
    return Sprintf("timing: shutdown step=%s took_ms=%d at_ms=%d", current, ms(now - last),
                   ms(now - first));
  }

  std::mutex mu;
  std::chrono::steady_clock::time_point first, last;  // guarded by mu
  std::string current;                                // guarded by mu
};

}  // namespace

Error run(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  runSeams seams;
  std::shared_ptr<shutdownTiming> down;
  if (runtimehost::timingEnabled()) {
    timeStartup(seams);
    down = std::make_shared<shutdownTiming>();
    seams.shutdown = [down](std::string_view name) { down->Step(name); };
  }
  Error err = runWith(args, argc > 0 ? argv[0] : "", seams);
  if (down) down->Done();
  return err;
}

// The start-up sequence. Every component that must be closed registers its shutdown step right
// after it is made, so a fatal step closes exactly what exists, in the reverse order.
Error runWith(const std::vector<std::string>& args, std::string_view argv0, const runSeams& seams) {
  std::ostream& errs = seams.log ? *seams.log : std::cerr;
  auto logMu = std::make_shared<std::mutex>();
  const lineLog logLine = [&errs, logMu](const std::string& line) {
    std::lock_guard<std::mutex> lock(*logMu);
    errs << line << '\n' << std::flush;
  };
  auto step = [&seams](std::string_view name) -> Error {
    return seams.step ? seams.step(name) : nullptr;
  };
  shutdownSteps down;
  auto fatal = [&](Error err) { return down.Run(std::move(err), seams.shutdown); };

  // Before anything writes: a file-size limit makes writes fail, not the process.
  ignoreFileSizeSignal();

  // 1. Command line.
  if (Error err = step("command line")) return fatal(err);
  Result<CommandLine> cl = ParseCommandLine(args);
  if (!cl) return fatal(cl.error());

  // 2. Own executable.
  if (Error err = step("executable")) return fatal(err);
  Result<std::string> exe = OwnExecutable(argv0);
  if (!exe) return fatal(exe.error());

  // 3. Model folders. Their errors are kept for the model-root notice; they never stop start-up.
  if (Error err = step("model folders")) return fatal(err);
  Result<std::string> root = modelRoot(*exe, cl->models);
  Result<std::string> source = modelSourceDir(*exe, cl->models);

  // 4. Data folders, without the temporaries of saves that a killed run left behind.
  if (Error err = step("data folders")) return fatal(err);
  if (Error err = appdata::EnsureDirs()) return fatal(err);
  if (Error err = sweepStaleTemporaries(std::chrono::system_clock::now())) {
    logLine("temporary files: " + err.Text());
  }

  // 5. The UI toolkit, its window frames kept in the state folder. The tray icon's artwork is
  // drawn meanwhile on a thread of its own: the icon is made when the loop starts.
  if (Error err = step("toolkit")) return fatal(err);
  std::jthread iconArtwork = desktop::drawIconArtworkAhead();
  Result<std::string> stateDir = appdata::State();
  if (!stateDir) return fatal(stateDir.error());
  desktop::ui::QtOptions toolkit;
  toolkit.FrameStore = *stateDir + "/window-frames.json";
  Result<std::unique_ptr<desktop::ui::Platform>> made =
      seams.platform ? seams.platform(toolkit) : desktop::ui::NewQtPlatform(toolkit);
  if (!made) return fatal(made.error());
  desktop::ui::Platform& platform = **made;

  // 6. Usage ledger, before anything that could spend; closed last.
  if (Error err = step("usage ledger")) return fatal(err);
  Result<std::string> usagePath = appdata::Usage();
  if (!usagePath) return fatal(usagePath.error());
  std::shared_ptr<usage::Store> ledger = startupLedger(usagePath, errs);
  down.Add("usage ledger", [ledger, &logLine](Error&) {
    if (Error err = ledger->Close()) logLine("usage ledger: " + err.Text());
  });

  // 7. Conversation thread line.
  if (Error err = step("thread line")) return fatal(err);
  std::shared_ptr<thread::Line> line;
  Error lineErr;
  if (Result<std::unique_ptr<thread::Line>> l =
          openThreadLine(appdata::Thread(), appdata::ThreadContext())) {
    line = std::move(*l);
  } else {
    lineErr = l.error();
    logLine("thread: " + lineErr.Text());
  }

  // 8. Dictation history, swept of orphan recordings before anything can dictate.
  if (Error err = step("dictation history")) return fatal(err);
  std::shared_ptr<dictation::history::Store> history =
      startupHistory(appdata::DictationHistory(), appdata::Dictation(), errs);

  // 9. Context-window table, from the cache file; an old one is refreshed in the background,
  //    a refresh still running at shutdown is cancelled.
  if (Error err = step("window table")) return fatal(err);
  windowTableOpened catalog = openWindowTable(llm::WindowCachePath(), modelCatalogURL(), logLine);
  std::shared_ptr<llm::WindowTable> windows = catalog.table;
  down.Add("window table",
           [refresh = std::shared_ptr<windowRefresh>(std::move(catalog.refresh))](Error&) {
             if (refresh) refresh->Close();
           });

  // 10. Configuration. A missing or invalid file runs with the defaults; the load error is kept.
  if (Error err = step("configuration")) return fatal(err);
  Result<std::string> configPath = appdata::Config();
  if (!configPath) return fatal(configPath.error());
  Result<settings::Config> loaded = settings::Load(*configPath);
  const Error loadErr = loaded.error();
  Result<settings::Config> cfg = startupConfig(loadErr, loaded ? *loaded : settings::Config{});
  if (!cfg) return fatal(cfg.error());

  // 11. The history's recording cap and retention.
  if (history) applyHistorySettings(*history, *cfg, RealClock().Now(), errs);

  // 12. Appearance. (The desktop has no dock, so the dock setting changes nothing here.) The
  // tray icon's images in the configured accent are rendered from here on a thread of their own.
  if (Error err = step("appearance")) return fatal(err);
  platform.SetThemeSource(cfg->Appearance.empty() ? "system" : cfg->Appearance);
  std::jthread iconRendering = desktop::renderIconsAhead(desktop::iconAccent(cfg->Accent));

  // 13. Language: the setting, else the system's preferred locale; every later text comes from
  // this holder.
  if (Error err = step("language")) return fatal(err);
  const std::string locale = systemLocale([](const char* n) { return std::getenv(n); });
  i18n::Current messages = i18n::NewCurrent(i18n::Resolve(cfg->Language, locale));
  // Notices are kept as phrases: each window says them in the language it draws in.
  using M = const i18n::Messages&;
  const ConfigNoticeTexts configTexts{i18n::Phrase([](M m) { return m.Notice.ConfigFileInvalid; }),
                                      i18n::Phrase([](M m) { return m.Notice.WorkspaceFailed; })};

  // 14. Default workspace on a first run.
  if (Error err = step("workspace")) return fatal(err);
  auto [config, workspaceNotice] = startupWorkspace(loadErr, *cfg, configTexts);

  // The keychain's probe and the vault's first load mostly wait on the Secret Service: they run
  // on a thread of their own from here, and the vault step (25) takes what they found.
  struct keychainStart {
    Error problem;
    std::shared_ptr<settings::Vault> vault;
  };
  std::future<keychainStart> keychainAhead =
      std::async(std::launch::async, [loadErr, endpoint = config.Endpoint] {
        keychainStart k;
        k.problem = settings::InstallKeychain();
        k.vault = startupVault(settings::NewKeychain, loadErr, endpoint);
        return k;
      });

  // 15. Vocabulary and the application style of polishing. The dependency record is one cell
  // that hooks made before it is filled can hold.
  auto deps = std::make_shared<liveDeps>();
  deps->words->Set(config.ASRHotwords);
  deps->appStyleOff = std::make_shared<std::atomic<bool>>(config.DictationAppStyleOff);

  // 16-17. Audio device and the cue service over it. The device is built idle; the first
  // session or cue starts it. A cue service that cannot start closes the device and ends
  // start-up.
  if (Error err = step("audio device")) return fatal(err);
  std::unique_ptr<audio::duplexDevice> audioDevice =
      startupAudioDevice(seams.audioBackend ? seams.audioBackend() : nullptr);
  if (Error err = step("cue service")) {
    (void)audioDevice->Close();
    return fatal(err);
  }
  Result<std::unique_ptr<speech::Notifications>> madeCues =
      seams.cues ? startupCues(*audioDevice, config.CueMuted, seams.cues)
                 : startupCues(*audioDevice, config.CueMuted);
  if (!madeCues) return fatal(madeCues.error());
  std::unique_ptr<speech::Notifications> cues = std::move(*madeCues);
  down.Add("audio", [&cues, &audioDevice](Error& result) {
    result = closeAudio(result, cues.get(), audioDevice.get());
  });

  // 18. Model packs: the installer over the model folders, or the reason they are unusable.
  // Their files are hashed on the first-runtime thread (step 38), before the first build.
  if (Error err = step("model packs")) return fatal(err);
  const ModelNoticeTexts modelTexts{i18n::Phrase([](M m) { return m.Notice.ModelRootInvalid; }),
                                    i18n::Phrase([](M m) { return m.Notice.ModelDirUnwritable; })};
  ModelPacks models = startupModels(root, source, modelTexts, true);

  // 19. Local clean-up model: nothing loads before the first clean-up. It closes right after
  // the runtime; this step closes it when start-up ends before that one is registered.
  if (Error err = step("local model")) return fatal(err);
  std::shared_ptr<localmodel::Manager> local =
      startupLocalModel(models.rootErr, root, llamaLibDir(), nullptr);
  auto closeLocal = [local, closed = std::make_shared<std::once_flag>()] {
    if (local) std::call_once(*closed, [&] { (void)local->Close(); });
  };
  down.Add("local model", [closeLocal](Error&) { closeLocal(); });

  // 20. The UI-thread runner: at once on the UI thread, else posted and waited for; the window
  // text when the loop has already ended.
  if (Error err = step("ui runner")) return fatal(err);
  const onMainFunc onMain = [&platform, messages](std::function<void()> fn) -> Error {
    bool ran = false;
    (void)platform.RunOnMain([&] {
      fn();
      ran = true;
    });
    if (!ran) return qv::New(std::string(messages.Get().Notice.WindowClosed));
    return nullptr;
  };

  // 21. Shared state, the input meter and the reminder book.
  if (Error err = step("shared state")) return fatal(err);
  std::shared_ptr<core::State> state(core::NewState());
  state->ShowWindow();
  auto meter = std::make_unique<core::Meter>();
  runtimehost::Reminders reminders = runtimehost::NewReminders();
  down.Add("reminders", [reminders](Error&) { reminders.Close(); });

  // 22. The desktop façade, with no runner yet.
  if (Error err = step("desktop")) return fatal(err);
  std::unique_ptr<desktop::App> app = desktop::New(nullptr, state.get());
  desktop::App* ui = app.get();
  app->meter = meter.get();
  app->SetUsage(ledger);
  app->SetDictationHistory(history);
  if (Result<std::string> p = appdata::MainWindow()) app->windowStatePath = *p;
  app->SetTelemetryOff(config.TelemetryOff);
  wireHistoryActions(*app, *deps);
  if (Result<std::string> recordings = appdata::Dictation()) {
    app->SetDictationAudio(std::make_shared<dictationPlayer>(*recordings));
  }
  if (line) app->SetDialogue(std::make_shared<dialogueLine>(line));
  app->localization =
      std::make_shared<desktop::localization>(desktop::localization{messages, locale, nullptr});

  // 23. Telemetry, its switch read as the configuration loaded.
  if (Error err = step("telemetry")) return fatal(err);
  std::shared_ptr<telemetry::Client> usageTelemetry =
      startupTelemetry([ui] { return ui->TelemetryEnabled(); });
  down.Add("telemetry", [usageTelemetry](Error&) { usageTelemetry->Close(); });

  // 24 and 28. The updater, whose settled checks telemetry reports; the first check runs 20 s
  // after start.
  if (Error err = step("updates")) return fatal(err);
  Result<std::shared_ptr<release::Updater>> updater =
      startUpdates(Background(), *exe, usageTelemetry.get());
  if (!updater) return fatal(updater.error());
  down.Add("updater", [u = *updater](Error&) { u->Close(); });
  app->SetUpdates(std::make_shared<updateSource>(*updater));

  // 25. Credential vault over the keychain (the Secret Service, or memory for this run
  // without one).
  if (Error err = step("vault")) return fatal(err);
  // Without a Secret Service keys last for this run only: the log says so, and the settings
  // window once in its notices and beside the keys.
  keychainStart keychain = keychainAhead.get();
  const Error keychainProblem = keychain.problem;
  if (keychainProblem) logLine(keychainProblem.Text());
  std::shared_ptr<settings::Vault> vault = keychain.vault;

  // 26. The account on the maker's service. A changed session is registered as a secret of
  // the active runtime's outbound policy, then shown.
  if (Error err = step("account")) return fatal(err);
  auto deviceID = [] {
    Result<std::string> id = telemetry::persistedDeviceID();
    return id ? *id : std::string();
  };
  // The record holds the account (its token functions), so the hook holds the record weakly.
  auto onSession = [cell = std::weak_ptr<liveDeps>(deps), ui] {
    if (std::shared_ptr<liveDeps> d = cell.lock()) d->guardAccountToken();
    ui->AccountChanged();
  };
  std::shared_ptr<account::Service> account =
      newAccount(messages, vault, onSession, deviceID, QV_SERVICE_URL);
  down.Add("account", [account](Error&) { account->Close(); });
  app->SetAccount(std::make_shared<accountSource>(account));
  if (!loadErr) loadAccountAtStartup(*account, config);

  // 27. The feedback board over the account.
  if (Error err = step("feedback")) return fatal(err);
  std::shared_ptr<feedback::Board> board = newFeedbackBoard(account, QV_VERSION, QV_SERVICE_URL);
  down.Add("feedback", [board](Error&) { board->Close(); });
  app->SetFeedback(std::make_shared<feedbackSource>(board));

  // 29. Installs of an earlier run that failed, each told once.
  std::vector<i18n::Phrase> installNotices;
  if (Result<std::string> updates = appdata::Updates()) {
    installNotices = installFailureNotices(
        *updates,
        InstallNoticeTexts{i18n::Phrase([](M m) { return m.Settings.UpdateManualInstall; }),
                           i18n::Phrase([](M m) { return m.Settings.UpdateRollbackFailed; }),
                           i18n::Phrase([](M m) { return m.Settings.UpdateInstallFailed; })});
  }

  // 30. Speech diagnostics.
  app->SetSpeechDiagnosticSink(speechDiagnosticSink(appdata::SpeechDiagnostics()));

  // 31. Hotkeys and the permission to type into other applications.
  app->SetHotkey(conversationHotkey(config));
  app->SetDictationKey(config.DictationKey());
  std::shared_ptr<dictation::native::Shims> shims = dictation::native::NewSystemShims();
  app->SetAccessibility(
      [shims] { return shims->Trusted(); },
      [shims, messages] { return typingHelp(shims->RequestTrusted().Missing, messages.Get()); });

  // 32. Credentials: the store over the vault's "credentials" entry, loaded once.
  if (Error err = step("credentials")) return fatal(err);
  std::shared_ptr<settings::CredentialStore> store = startupCredentialStore(vault);
  std::unique_ptr<appCredentials> credentials = startupCredentials(store);

  // 34. A local model that fails marks itself broken in the settings window.
  if (local) local->SetErrorHandler([ui] { ui->SetLocalBroken(true); });

  // 35. The dependency record.
  deps->state = state;
  deps->reminders = reminders;
  deps->meter = meter.get();
  deps->root = root ? *root : std::string();
  deps->manifest = source ? *source + "/manifest.json" : std::string();
  deps->models = models.installer;
  deps->rootErr = models.rootErr;
  deps->rootNotice = models.rootNotice;
  deps->messages = messages;
  deps->vault = vault;
  deps->accountToken = [account] { return account->Token(); };
  deps->accountExpire = [account] { account->Expire(); };
  deps->report = usageTelemetry;
  deps->handle = [ui](const core::SpeechEvent& ev) {
    (void)ui->HandleSpeechEvent(Background(), ev);
  };
  deps->usage = ledger;
  deps->thread = line;
  deps->local = local;
  deps->windows = windows;
  deps->audioDevice = audioDevice.get();
  deps->notifications = cues.get();
  deps->log = logLine;
  deps->newInserter = seams.newInserter;
  deps->endpoints.base = seams.speechEndpoints;

  // 32-33 and 36. The hooks of later settings changes: the slot, the activation, the settings
  // transition and its entry points, the voice lists kept in cache/voices.json. The credential
  // status is shown once now.
  if (Error err = step("settings hooks")) return fatal(err);
  wiringOptions wo;
  wo.app = ui;
  wo.deps = deps;
  wo.history = history;
  wo.onMain = onMain;
  wo.cur = messages;
  wo.configPath = *configPath;
  wo.loadErr = loadErr;
  wo.lineErr = lineErr;
  wo.line = line;
  wo.credentials = credentials.get();
  wo.installer = models.installer;
  wo.local = local;
  wo.setCueMuted = [&cues](bool muted) { cues->SetMuted(muted); };
  wo.accountToken = [account] { return account->Token(); };
  if (Result<std::string> cache = appdata::Cache()) wo.voiceCachePath = *cache + "/voices.json";
  wo.preview = newAudition();
  wo.openFolder = openFolder;
  wo.feature = [usageTelemetry](std::string_view name) { usageTelemetry->Feature(name); };
  wo.log = logLine;
  wo.building = seams.building;
  // A failing check leaves no installer for the runtimes, as a failing installer does.
  wo.checkPacks = [deps, models, modelTexts]() mutable {
    deps->verified = checkPacks(models, modelTexts);
    deps->models = models.installer;
    deps->rootErr = models.rootErr;
    deps->rootNotice = models.rootNotice;
  };
  auto wiring = std::make_unique<startupWiring>(std::move(wo));
  wiring->publishCredentials(nullptr, config);

  // 37. Notices of the configuration.
  std::vector<i18n::Phrase> notices = configNotices(loadErr, workspaceNotice, configTexts);

  // 38. The first-runtime thread: the model packs' check (step 18's hashing), then the first
  // live runtime, only over a configuration that loaded. Its engines load on that thread, which
  // installs it once built; meanwhile the desktop's actions wait for it. It is held in the
  // live-runtime slot from the moment it is installed, so the shutdown's first step, which waits
  // for that thread, stops the runtime and says goodbye, is registered before it is started.
  bool sayGoodbye = false;
  down.Add("runtime", [&](Error& result) {
    wiring->joinFirst();
    result = finishRuntime(result, wiring->stop(), sayGoodbye,
                           [&] { (void)playGoodbye(Background(), cues.get(), true); });
    closeLocal();
    wiring->closeBackground();
  });
  if (Error err = step("first runtime")) return fatal(err);
  // 39. The settings window's notices besides the configuration's or the assembly's: the
  // vault's, then the failed installs'.
  std::vector<i18n::Phrase> extra;
  if (vault && vault->LegacyProblem()) {
    extra.emplace_back([](M m) { return m.Notice.VaultPartialMigration; });
  }
  if (keychainProblem) extra.emplace_back([](M m) { return m.Notice.KeychainInMemory; });
  for (i18n::Phrase& n : installNotices) extra.push_back(std::move(n));
  const bool building = !loadErr;
  std::function<void()> settled;
  if (seams.firstRuntime) settled = [&seams, ui] { seams.firstRuntime(*ui); };
  wiring->startFirst(building, config, extra, settled);

  // 39-40 and 42. The settings window: its notices (the configuration's until the assembly's
  // replace them, then the others), the apply hook, the committed configuration, and the hooks
  // of the voice lists, the model lists, the keychain reload, the guide and the preferences that
  // are saved at once.
  notices.insert(notices.end(), extra.begin(), extra.end());
  std::shared_ptr<loginItem> login = seams.login;
  if (!login) login = newAutostartEntry("", "quenlith-voice", launchCommand(*exe, cl->models));
  const bool packaged = seams.packaged ? seams.packaged() : packagedProgram(*exe);
  wiring->configureSettings(std::move(notices), config, login, packaged);

  // 41. The first runtime becomes the live one and the desktop's runner on its thread, through
  // the UI-thread runner, once it is built.
  if (Error err = step("install")) return fatal(err);

  // 43. The launch listener: once the loop runs, launch at login on a packaged run, then the
  // start cue.
  if (Error err = step("loop")) return fatal(err);
  platform.Post([&platform, &cues, &seams, &wiring, ui, building] {
    wiring->loopRunning();
    wiring->initializeLogin();
    playStartCue(cues.get());
    if (seams.started) seams.started(*ui);
    if (!building && seams.firstRuntime) seams.firstRuntime(*ui);
    if (seams.ready) seams.ready(platform);
  });
  Error result = app->Run(platform);
  sayGoodbye = !result;
  return down.Run(std::move(result), seams.shutdown);
}

}  // namespace qv::cmd
