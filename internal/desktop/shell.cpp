#include "internal/desktop/shell.h"

#include <pthread.h>

#include <algorithm>
#include <utility>

#include "internal/base/gofmt.h"
#include "internal/desktop/dictation/dictation_native.h"
#include "internal/desktop/theme/icons.h"
#include "internal/desktop/voice/strip.h"

namespace qv::desktop {

Error App::Run(ui::Platform& platform) {
  if (state == nullptr) return qv::New("desktop state is required");
  // The colour tables ship with the program; one that does not parse stops it here.
  if (Error err = themeError()) return err;
  shell s(this, &platform);
  return s.run();
}

shell::shell(App* a, ui::Platform* p, Clock& clock) : app(a), platform(p), clock_(clock) {
  std::tie(doneCtx_, cancelDone_) = WithCancel(Background());
  buildDictationPages();
  installPages();
  autoStartLocalPolish = [this] { startLocalPolishDownload(); };
  installGuide();
  installSignIn();
  wireFacadeHooks();
}

shell::~shell() {
  // The App outlives the shell: its account callback must not reach a shell that is gone.
  if (accountWatched) app->setAccountChanged(nullptr);
  cancelDone_();
  for (std::jthread& t : threads_) {
    if (t.joinable()) t.join();
  }
  // The platform outlives the shell: its listeners must not call into a shell that is gone.
  if (strip) {
    if (strip->visual && strip->visual->offTheme) strip->visual->offTheme();
    if (strip->offDisplays) strip->offDisplays();
  }
}

Error shell::run() {
  unlisten_.push_back(platform->OnQuitRequested([this] {
    // A quit the system asks for goes through the quit sequence, which asks about running
    // tasks and closes the runtime first; only `stop` and a failed start let it through.
    if (allowQuit) return true;
    requestQuitWithCommit(nullptr);
    return false;
  }));
  unlisten_.push_back(platform->OnActivate([this] { openOnActivate(); }));
  Error loopErr = platform->Run([this] { ready(); });
  if (app->state != nullptr) app->state->SetChangeHook(nullptr);
  done.Set();
  tickWaker->Stop();
  cancelDone_();
  workers.Wait();
  for (std::jthread& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  for (auto& off : unlisten_) off();
  unlisten_.clear();
  if (startupErr) return startupErr;
  return loopErr;
}

void shell::ready() {
  ui::Platform* p = platform;
  systemDark = [p] { return p->SystemDark(); };
  setSource = [p](std::string_view s) { p->SetThemeSource(s); };
  shortcuts = &p->Shortcuts();
  // What the desktop bound shows in the settings.
  unlisten_.push_back(shortcuts->OnChanged([this] { refresh(); }));
  // A resting paint cycle reads the appearance only every few seconds: a change of it repaints
  // at once.
  unlisten_.push_back(platform->OnThemeChanged([this] {
    onMain([this] {
      appearanceAt = Time{};
      refresh();
    });
  }));
  if (Error err = buildUI()) {
    destroyVoiceVisual();
    startupErr = WrapText(Sprintf(std::string(messages().Panel.StartupFailed), err), err);
    allowQuit = true;
    platform->Quit();
  }
}

Error shell::buildUI() {
  // The accent the user chose colours the icons and windows from the first image on.
  accent = app->Settings().Accent;
  if (Error err = loadIcons()) return err;
  if (Error err = prepareIcons()) return err;
  // The tray icon first: the tray host takes it in while the windows below are built.
  Result<std::unique_ptr<ui::TrayIcon>> t = platform->NewTrayIcon(appName, trayPNG);
  if (!t) {
    // Without a tray icon the program could not be reached: end with the reason.
    startupErr = Errorf("create tray: %w", t.error());
    allowQuit = true;
    destroyWindows();
    platform->Quit();
    return nullptr;
  }
  tray = std::move(*t);
  if (Error err = newVoiceStrip()) return err;
  if (Error err = newVoiceVisual()) return err;
  if (Error err = newPanelAnchor()) return err;
  if (Error err = newPanel()) return err;
  tray->SetClickHandler([this] { toggleTrayPage(); });
  newTrayPage();
  watchAccount();
  registerHotkey();
  registerDictationHotkey();
  workers.Add();
  threads_.emplace_back([this] {
    pthread_setname_np(pthread_self(), "qv-ui-worker");
    worker();
    workers.Done();
  });
  buildSettingsWindow();
  refresh();
  if (!platform->OpenedAtLogin()) openFirstSurface();
  if (app->state != nullptr) {
    app->state->SetChangeHook([w = tickWaker] { w->Poke(); });
  }
  workers.Add();
  threads_.emplace_back([this] {
    pthread_setname_np(pthread_self(), "qv-ui-tick");
    ticker();
    workers.Done();
  });
  return nullptr;
}

// --- Jobs.

bool shell::enqueue(job j) {
  if (quitting) return false;
  if (!jobs.TrySend(std::move(j))) {
    postToMain([this] {
      errText = std::string(messages().Panel.ErrorBusy);
      invalidate();
    });
    return false;
  }
  return true;
}

void shell::worker() {
  for (;;) {
    Result<job> j = jobs.Recv(doneCtx_);
    if (!j) return;
    Error err = (*j) ? (*j)() : nullptr;
    std::string text = err ? err.Text() : "";
    // Every job's outcome replaces the error line: a success clears it.
    postToMain([this, text] {
      errText = text;
      refresh();
    });
  }
}

void tickWake::Poke() {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mu);
    poked = true;
    wake = waitQuiet;
  }
  // Only a quiet wait is woken: at the full rate a wake-up per change would only add cycles.
  if (wake) cv.notify_one();
}

void tickWake::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu);
    stopped = true;
  }
  cv.notify_all();
}

bool tickWake::Wait(Duration period, bool quiet) {
  std::unique_lock<std::mutex> lock(mu);
  waitQuiet = quiet;
  if (quiet) {
    cv.wait_for(lock, period, [&] { return stopped || poked; });
    poked = false;
  } else {
    cv.wait_for(lock, period, [&] { return stopped; });
  }
  waitQuiet = false;
  return !stopped;
}

void shell::ticker() {
  // A plain timed wait: the cheapest way to wake 30 times a second (this thread runs for the
  // whole life of the UI, mostly with nothing to do). While nothing moves it waits longer, and
  // a change of the shared state or a cycle that finds something moving wakes it.
  for (;;) {
    const bool quiet = paintQuiet.load();
    if (!tickWaker->Wait(quiet ? quietEvery : tickEvery, quiet)) return;
    if (postMain) {
      postMain([this] { tick(); });
    } else {
      platform->Post([this] { tick(); });
    }
  }
}

void shell::postToMain(std::function<void()> fn) {
  if (postMain) {
    postMain(std::move(fn));
    return;
  }
  platform->RunOnMain(std::move(fn));
}

void shell::spawn(std::function<void()> fn) { threads_.emplace_back(std::move(fn)); }

void shell::send(const action& a) {
  if (a.kind != actionKind::openSession) {
    enqueue([this, a] { return app->perform(a); });
    return;
  }
  if (cancelVoicePreview) cancelVoicePreview();
  if (permissionPending || !app->Runner() || restartRequired) return;
  permissionPending = true;
  bool queued = enqueue([this, a]() -> Error {
    Error perm = microphonePermission ? microphonePermission() : nullptr;
    Error err;
    if (perm) {
      postToMain([this] { permissionDenied = true; });
      err = perm;
    } else {
      postToMain([this] { permissionDenied = false; });
      err = app->perform(a);
    }
    postToMain([this] {
      permissionPending = false;
      refresh();
    });
    return err;
  });
  if (!queued) permissionPending = false;
}

// --- Shortcuts.

namespace {

// One global shortcut, named `id` for a desktop that binds shortcuts itself: keeps the
// registered text in `registered` and the registration error's own text in the App.
void registerOne(ui::ShortcutRegistry* shortcuts, std::string_view id, std::string_view description,
                 std::string wanted, std::string& registered,
                 const std::function<void(std::string)>& setStatus, std::function<void()> handler) {
  if (wanted == registered) {
    setStatus("");
    return;
  }
  if (!registered.empty()) {
    if (shortcuts != nullptr) shortcuts->Unregister(registered);
    registered.clear();
  }
  if (!wanted.empty() && shortcuts != nullptr) {
    if (Error err = shortcuts->RegisterNamed(id, description, wanted, std::move(handler))) {
      // Nothing stays registered; setting the same text again tries again.
      setStatus(err.Text());
      return;
    }
  }
  registered = wanted;
  setStatus("");
}

}  // namespace

void shell::registerHotkey() {
  registerOne(
      shortcuts, "conversation", messages().Home.HowTalk, app->Hotkey(), hotkey,
      [this](std::string s) { app->SetHotkeyStatus(std::move(s)); },
      [this] { requestVoice(core::VoiceAction::VoiceToggleConversation); });
}

void shell::registerDictationHotkey() {
  // The conversation shortcut, registered first, is refused while the dictation shortcut holds
  // its keys (the two swapped in one save, or the dictation keys given to the conversation);
  // once the dictation shortcut lets them go, the conversation shortcut is tried again.
  const bool conversationWaits = hotkey.empty() && !app->HotkeyStatus().empty();
  const bool releases = !dictationHotkey.empty() && dictationHotkey != app->DictationKey();
  registerOne(
      shortcuts, "dictation", messages().Home.HowDictate, app->DictationKey(), dictationHotkey,
      [this](std::string s) { app->SetDictationKeyStatus(std::move(s)); },
      [this] { requestVoice(core::VoiceAction::VoiceToggleDictation); });
  if (conversationWaits && releases) registerHotkey();
}

// --- Surfaces.

void shell::openFirstSurface() {
  if (wantsGuide()) {
    if (openPanelHook) {
      openPanelHook();
      return;
    }
    if (openPanel()) return;
  }
  openMainWindow(tabHome);
}

void shell::openOnActivate() {
  if (settings && settings->Visible()) {
    settings->Focus();
    return;
  }
  openFirstSurface();
}

void shell::openMainWindow(int t) {
  if (openSettingsHook) {
    openSettingsHook(t);
    return;
  }
  openSettings(t);
}

int mainWindowFirstHeight(const std::vector<ui::Screen>& screens) {
  // On a laptop's 768-point screen the window and its title bar would reach past the screen's
  // edge, and its action bar with them. The title bar's height is the window manager's; this
  // much covers the common ones.
  constexpr int titleBarAllowance = 40;
  if (screens.empty() || screens.front().WorkArea.Height <= 0) return mainWindowH;
  const int room = screens.front().WorkArea.Height - titleBarAllowance;
  return std::clamp(room, mainWindowMinH, mainWindowH);
}

void shell::openSettings(int t) {
  if (refreshRate) {
    refreshRate();
  } else {
    refreshUsageRate();
  }
  tab = t;
  updateOpen = false;
  accountOpen = false;
  if (settings) {
    settings->Show(true);
    settings->Focus();
    refresh();
    return;
  }
  ui::WindowOptions o;
  o.Title = std::string(messages().Settings.Title);
  o.Width = mainWindowW;
  o.Height = mainWindowFirstHeight(platform->Screens());
  o.MinWidth = mainWindowW;
  o.MinHeight = mainWindowMinH;
  o.FrameKey = std::string(mainWindowFrameKey);
  o.View = [this](ui::Ctx& c) { mainWindowView(c); };
  settings = platform->NewWindow(std::move(o));
  settings->SetCloseHandler([this] {
    // Closing hides the window; it lives until the program ends.
    if (closeTopUp) closeTopUp();
    rememberScroll();
    if (disarmHotkey) disarmHotkey();
    settings->Hide();
    return false;
  });
  ui::Window* w = settings.get();
  ui::Platform* p = platform;
  pickFolder = [w, p](std::string_view title, std::string_view start) {
    return p->PickFolder(w, title, start);
  };
  settings->Show(true);
}

i18n::Messages shell::messages() const {
  if (messagesOverride && !messagesOverride->History.Title.empty()) return *messagesOverride;
  return app->Messages();
}

instrumentPalette shell::palette() const { return desktop::palette(dark(), accent); }

void shell::invalidate() {
  if (settings && settings->Visible()) settings->Invalidate();
  if (panel && panelOpen) panel->Invalidate();
  if (trayPage && trayPageOpen) trayPage->Invalidate();
}

}  // namespace qv::desktop
