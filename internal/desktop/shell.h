#pragma once
// shell: the UI-thread shell that `App::Run` builds around the façade. It owns every window
// (the tray icon, the main window, and the strip, panel, visual and tray page that their own
// files create), the bounded job queue to the one worker thread, the tick thread of the paint
// cycle, the global shortcuts, the quit and clear-conversation sequences and the main-window
// state file. Pages of the main window, the panel and the strip keep their state in its fields.
//
// Threads. The UI thread (the platform's loop) owns every field that is not atomic and every
// window. The worker thread runs queued jobs one at a time and hands each job's outcome back to
// the UI thread; the tick thread only posts; short-lived helper threads (the quit confirmation,
// the clear prompt) post their results. Any thread may call `enqueue`, `send` and `postToMain`.
// `quitting`, `clearing` and `permissionPending` are atomics for that reason. The shell's only
// lock is the tick thread's wake-up (`tickWake`, taken alone, by the tick thread and by the
// shared state's change hook on any thread); the App's locks are taken inside the App.

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/chan.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/sync.h"
#include "internal/desktop/account/feedback.h"
#include "internal/desktop/account/topup.h"
#include "internal/desktop/account/usageview.h"
#include "internal/desktop/app/app.h"
#include "internal/desktop/app/tabs.h"
#include "internal/desktop/app/view_model.h"
#include "internal/desktop/pages/conversation_page.h"
#include "internal/desktop/pages/download_meter.h"
#include "internal/desktop/pages/home_page.h"
#include "internal/desktop/pages/pack_job.h"
#include "internal/desktop/panel_body.h"
#include "internal/desktop/theme/theme.h"
#include "internal/desktop/tray/tray_icon.h"
#include "internal/desktop/tray/tray_page.h"
#include "internal/desktop/ui/platform.h"
#include "internal/desktop/voice/paint.h"
#include "internal/desktop/voice/panel_frame.h"
#include "internal/desktop/voice/strip_geometry.h"
#include "internal/desktop/voice/strip_plan.h"
#include "internal/desktop/voice/voice_ops.h"
#include "internal/desktop/voice/voice_visual.h"

namespace qv::desktop {

struct voiceStrip;
struct SenseView;
struct ExtensionView;
class dictationPages;
struct settingsCard;

// The main window's size and its smallest size.
inline constexpr int mainWindowW = 760;
inline constexpr int mainWindowH = 740;
inline constexpr int mainWindowMinH = 600;
inline constexpr std::string_view mainWindowFrameKey = "quenlith-voice-main-v4";
// The main window's first height on these screens: its own height where the first screen's work
// area has room for it and a title bar, else what that room allows, never below the smallest.
int mainWindowFirstHeight(const std::vector<ui::Screen>& screens);
// The job queue's capacity and the paint cycle's period.
inline constexpr size_t jobCapacity = 4;
inline constexpr Duration tickEvery = std::chrono::milliseconds(33);
// The paint cycle's period while nothing on screen moves or can change by itself (no session,
// no dictation, no strip or orb shown, no orb moving in the panel's row, no download). Open
// windows are no reason for the full rate: they repaint when what they show changes, which a
// change of the shared state, a job's end or a click brings, and their own small animations (a
// spinner, a switch's knob) ask their window for frames. What is left to notice at rest is the
// tray icon's heartbeat, whose period this is, and the account and update views, which a few
// seconds' delay does not hurt; the appearance wakes the cycle when it changes. A change of the
// shared state, or a cycle that finds something moving, brings the full rate back at once.
inline constexpr Duration quietTickEvery = trayHeartbeat;

// Wakes the tick thread before its period ends. Shared with the shared state's change hook,
// which may run on any thread and outlive the shell.
class tickWake {
 public:
  // A change that the next cycle should see: ends a quiet wait at once; a full-rate wait goes
  // on undisturbed (its cycle is due within one period anyway) and the poke waits for the next.
  void Poke();
  // Ends every wait, now and later.
  void Stop();
  // Waits `period`; a quiet wait also ends at a poke. False once stopped.
  bool Wait(Duration period, bool quiet);

 private:
  std::mutex mu;
  std::condition_variable cv;
  bool poked = false;      // guarded by mu
  bool stopped = false;    // guarded by mu
  bool waitQuiet = false;  // guarded by mu: a quiet wait is under way
};

// The main-window state file (state/main-window.json): the first visible row of the dictation
// history list when the main window was last closed.
struct windowState {
  int Dictation = 0;  // JSON key "dictation"
  bool operator==(const windowState&) const = default;
};

// 0 for an empty path, a file that cannot be read or parsed, or one without a "dictation"
// number; otherwise that number (never below 0). Never fails.
windowState loadWindowState(const std::string& path);
// Replaces the file with {"dictation": n}, mode 0600; nothing for an empty path. A failed
// write is dropped (the position is a convenience).
void saveWindowState(const std::string& path, const windowState& s);

// One job of the worker: its error text becomes the shell's error line.
using job = std::function<Error()>;

class shell {
 public:
  shell(App* app, ui::Platform* platform, Clock& clock = RealClock());
  ~shell();
  shell(const shell&) = delete;
  shell& operator=(const shell&) = delete;

  // --- The life of the UI (App::Run drives these).
  // Runs the platform's loop with `ready` as its first step; then closes `done` and waits for
  // the worker and the tick thread.
  Error run();
  // On the UI thread once the loop runs: wires the toolkit in and builds the UI; a failure ends
  // the program with Panel.StartupFailed.
  void ready();
  // The windows, the tray icon, the shortcuts, the worker and the tick thread, in that order. A
  // returned error is fatal.
  Error buildUI();

  // --- Jobs and actions.
  // Hands a job to the worker without blocking: false while quitting, and false (with
  // Panel.ErrorBusy on the error line) when the queue is full.
  bool enqueue(job j);
  // Hands one desktop action to the worker; opening a session asks for the microphone first.
  void send(const action& a);
  // Runs `fn` on the UI thread: at once there; from another thread posted and waited for. Not
  // run (and not waited for) once the loop has ended.
  void postToMain(std::function<void()> fn);

  // --- Shortcuts.
  // Each registers its accelerator in effect when it differs from the one registered; a
  // registration error becomes that shortcut's status. Called in this order, conversation
  // first: of two shortcuts set to the same keys the dictation's is refused, and a dictation
  // shortcut that lets its keys go retries a refused conversation shortcut.
  void registerHotkey();
  void registerDictationHotkey();

  // --- Surfaces.
  void openFirstSurface();
  void openOnActivate();
  void openMainWindow(int tab);
  void openSettings(int tab);
  // The content of the main window, built on every repaint.
  void mainWindowView(ui::Ctx& c);

  // --- Pages of the main window with files of their own.
  // The Usage tab (shell_usageview_page.cpp): drawn by the main window's frame while it shows the
  // tab.
  void settingsUsagePage(ui::Ctx& c);
  // When a ledger is wired and its rate is missing or old, fetches a new one on a thread of the
  // shell and repaints when it ends (one fetch at a time). Each opening of the main window.
  void refreshUsageRate();
  // The Feedback tab (shell_feedback_native.cpp), likewise.
  void feedbackPage(ui::Ctx& c, const instrumentPalette& pal);
  // Opens the sign-in over the main window for a reason (`loginAboutFeedback`, …).
  void openSignInWindow(int note);
  // The sign-in that connects the account as the chat-model service on `surface`; when already
  // signed in it only connects (when nothing is configured).
  void signInToConnect(int surface);
  // Whether the account counts as signed in ("signed_in" or "unverified").
  bool signedIn() const;
  // The reaction to every change of the account session, on the UI thread.
  void onAccountChanged();
  // Installs onAccountChanged as the App's account-changed callback (run on the UI thread), and
  // the dialog behind the `openTopUp` and `closeTopUp` hooks unless they are set.
  void watchAccount();
  // On the worker: connects the account when, at the moment it runs, the account is signed in
  // and no endpoint is configured.
  Error saveAccountIfUnconfigured();
  // The sign-in modal over the main window (its frame draws it after the top-up dialog).
  void accountLoginModal(ui::Ctx& c);
  // The surface an expired session opens the sign-in on: the panel while it is open, else the
  // modal over the main window.
  int expiredLoginSurface() const;
  // settleLogin with the shell's surroundings (the panel, the pending confirmation, the top-up
  // dialog); every surface that settles calls it on each repaint.
  void settleSignIn();
  // dismissLogin, and the top-up dialog stops waiting for a sign-in nobody finishes.
  void dismissSignIn(AccountSource& account, const AccountView& v);
  // What the sign-in controls of every surface are given by the shell.
  loginInputs signInInputs(AccountSource* account, const i18n::Messages& m,
                           const instrumentPalette& pal);
  // Installs the panel's settleLogin and loginBody hooks, unless they are set.
  void installSignIn();
  // The top-up dialog (shell_topup_native.cpp).
  void openTopUpDialog();
  void openTopUpFromTray();
  void closeTopUpDialog();
  void topUpModal(ui::Ctx& c);

  // --- Quitting and clearing.
  void requestQuitWithCommit(std::function<Error()> commit);
  void requestInstall();
  void requestClearThread();
  bool confirmQuit(const i18n::Messages& m);
  void stop();
  void destroyWindows();

  // --- The main-window state file.
  void rememberScroll();
  // Shows page `t` of the main window and repaints (sidebar.cpp).
  void goToTab(int t);
  // Fills `pages` with the pages that exist (main_pages.cpp).
  void installPages();
  // The neighbours' hooks that the façade's own settings record and guide services answer,
  // each installed only when absent (shell_facade_hooks.cpp).
  void wireFacadeHooks();

  // --- The home page (shell_home_page.cpp), UI thread.
  void settingsHomePage(ui::Ctx& c, const instrumentPalette& p);
  void homeKeyRow(ui::Ctx& c, const instrumentPalette& p, std::string_view title,
                  std::string_view help, int field);
  void hotkeyCaps(ui::Ctx& c, const instrumentPalette& p, int field);
  void homeKeyCap(ui::Ctx& c, const instrumentPalette& p, std::string_view text, bool hovered);
  void homeStatus(ui::Ctx& c, const instrumentPalette& p, const i18n::Messages& m);
  void homeUsage(ui::Ctx& c, const instrumentPalette& p, const i18n::Messages& m);

  // --- Shared helpers of the pages.
  // The message table for drawing: the override when set, else the App's.
  i18n::Messages messages() const;
  // The palette of the moment (appearance and configured accent).
  instrumentPalette palette() const;
  bool dark() const { return systemDark ? systemDark() : true; }
  // Repaints what is open: the main window when visible, the panel when open, the tray page
  // when open.
  void invalidate();
  // One paint cycle at once.
  void refresh();
  Time clock() const { return clock_.Now(); }

  // --- Operations of the other desktop surfaces, called from here at the points the UI's life
  // needs them (their own files give them their bodies).
  Error newVoiceStrip();
  Error newVoiceVisual();
  void destroyVoiceVisual();
  // Ends a drag of the strip, stops its display watcher and hides it; its windows stay.
  void stopStrip();
  void teardownStrip();
  Error newPanelAnchor();
  Error newPanel();
  bool openPanel();
  void closePanel();
  Error prepareIcons();
  void newTrayPage();
  void toggleTrayPage();
  void closeTrayPage();

  // --- The tray page (tray_page_window.cpp, tray_page_view.cpp), UI thread.
  // The plan of the moment: a fresh snapshot, the tray state and the view model.
  desktop::trayPage currentTrayPage();
  void openTrayPage();
  // A press somewhere on the screen, armed for the opening `epoch`: closes the page when it
  // fell outside both the page and the tray icon.
  void trayPagePressed(uint64_t epoch);
  // The paint cycle's part: a new plan repaints the page, a new height resizes it.
  void refreshTrayPageAt(Time now);
  // Closes the page and opens the voice panel (with the task details when `audit`).
  void trayGoPanel(bool audit);
  // Shows the voice panel: the hook when installed, the open panel brought forward, else opened.
  void showPanel();
  // Closes the page and opens the main window on `tab`.
  void trayOpenWindow(int tab);
  // The page's content and its pieces (tray_page_view.cpp).
  void trayPageView(ui::Ctx& c);
  void trayRowView(ui::Ctx& c, const trayRow& r, const instrumentPalette& p,
                   const i18n::Messages& m);
  void trayStartsView(ui::Ctx& c, const desktop::trayPage& plan, const instrumentPalette& p,
                      const i18n::Messages& m);
  void trayMoreMenu(ui::Ctx& c, const instrumentPalette& p, const i18n::Messages& m);
  void tick();
  void requestVoice(core::VoiceAction which);
  bool wantsGuide();

  // --- The paint cycle (shell_paint.cpp), UI thread.
  // One cycle for `now`: true when the open windows must repaint.
  bool refreshAt(Time now);
  // Nothing on screen moves or can change by itself (see quietTickEvery), judged after a cycle
  // over `snap`.
  bool nothingMoves(const core::Snapshot& snap) const;
  Permission permission(const core::Snapshot& snap) const;
  desktop::liveState liveState() const;
  // The voice panel's main button for tray state `st`.
  void primaryAction(State st);
  // The strip's and the visual's own part of a cycle (strip_window.cpp, visual_window.cpp):
  // the strip answers whether its plan changed.
  bool refreshStripForPaint(Time now);
  void syncVoiceVisual(Time now);
  void invalidateVoiceVisual();

  // --- Voice requests (shell_voice.cpp).
  // Hands a voice request to the worker; false when it could not be queued. UI thread.
  bool enqueueVoice(const action& v);
  // The request on the worker: the microphone permission first when it opens the microphone.
  Error voicePerform(const action& v);
  // Any thread: shows the failure's text on the strip.
  void setVoiceError(const action& v, Error err);
  // Posts `fn` to the UI thread (never runs it at once, not even there).
  void onMain(std::function<void()> fn);
  // Before a dictation or a conversation starts: where the strip will show (strip_window.cpp).
  void prepareStripForDictation();
  void prepareStripForConversation();

  // --- The voice strip (strip_window.cpp, strip_drag.cpp, strip_rows.cpp), UI thread.
  // The final plan of one paint and the strip's visual plan.
  std::pair<stripPlan, voiceVisualPlan> voiceStripPlanVisual(const core::Snapshot& snap, Time now);
  voiceVisualPlan stripVisual(const stripPlan& p, const core::Snapshot& snap, Time now);
  // The row the voice panel draws while the strip is joined to it.
  stripPlan panelRowPlan(const core::Snapshot& snap, Time now);
  void refreshVoiceStrip(Time now);
  void placeVoiceStrip(ui::Rect r, ui::Rect work);
  void placeVoiceWindow(ui::Window* win, ui::Window* anchor, ui::Rect r);
  bool stripDropsReservation(const stripPlan& p) const;
  void showVoiceStripWindow();
  void leaveVoiceStripWindow();
  void hideVoiceStripWindow();
  int stripWantWidth(const stripPlan& p) const;
  voiceRowBudget stripBudget(const stripPlan& p, int limit) const;
  // The strip's cache of word widths as a measure (nothing known without a strip).
  measureFunc stripMeasure() const;
  // The attachment's height for a plan: 303, 124, 108 or 0.
  int stripAttachHeight(const stripPlan& p) const;
  // Drag handler of the row's handle; true when it consumed the event.
  bool dragVoiceStrip(const ui::PointerEvent& ev);
  // The rectangle and the work area of a strip placed by hand.
  std::pair<ui::Rect, ui::Rect> manualStripPlacement();
  void voiceDisplaysChanged();
  // The work area under the pointer (else the nearest) and whether any display is known.
  std::pair<ui::Rect, bool> currentWorkArea();
  // The content of the strip's flyout.
  void voiceStripContent(ui::Ctx& c);
  // The strip row inside the voice panel (the panel's row view draws it with panelRowPlan).
  void joinedStripRow(ui::Ctx& c, const stripPlan& plan, const instrumentPalette& pal,
                      bool rowOnTop);
  // The plate's width inside a window `window` wide: the row budget's when it was measured and
  // is narrower; 0 when the plate fills the row.
  int stripPlateW(const stripPlan& p, int window) const;
  // Widths are needed on every tick, but text can only be measured in a paint: keeps the widths
  // of this plan's words, and only those.
  void measureStripWords(ui::Ctx& c, const stripPlan& plan);
  // Destroys a window through the operations.
  void destroyWindow(std::unique_ptr<ui::Window> w);

  // --- The dictation pages (shell_dictation_native.cpp), UI thread.
  // Builds `dictation` around this shell; the constructor calls it.
  void buildDictationPages();
  // Places the strip and its attachment again and repaints it (while it shows).
  void relayoutVoiceStrip();

  // --- The voice panel (panel_window.cpp, shell_panel_frame.cpp, panel_body.cpp), UI thread.
  // Places the panel joined to the strip's row; false when the row's place is unknown.
  bool placeVoicePanel();
  // The strip's row, its work area, and whether both are known.
  struct cardJoin {
    ui::Rect row, work;
    bool ok = false;
  };
  cardJoin stripCardJoin();
  // Whether the row is the panel's top edge (the panel extends downward).
  bool stripRowOnTop();
  // The bookkeeping after the panel disappears by any route.
  void panelClosed();
  // Hides the panel and its carrier (posted to the UI thread).
  void hidePanelWindows();
  // The panel's content, built on every repaint.
  void panelView(ui::Ctx& c);
  // The main window's conversation tab (shell_conversation_page.cpp).
  void conversationPage(ui::Ctx& c, const instrumentPalette& pal);

  // --- The orb visual (visual_window.cpp), UI thread.
  bool sampleVoiceVisual(Time now, const stripPlan& p, const core::Snapshot& snap,
                         const voiceVisualPlan& visual);
  void updateVoiceVisualIdentity(const core::Snapshot& snap);
  void hideVoiceVisual();
  void voiceVisualContent(ui::Ctx& c);

  // --- Fields (UI thread unless atomic).
  App* app;
  ui::Platform* platform;
  Chan<job> jobs{jobCapacity};
  Event done;  // set when the loop has ended
  // The last cycle found nothing moving: the tick thread waits quietTickEvery (written on the
  // UI thread, read by the tick thread).
  std::atomic<bool> paintQuiet{false};
  const std::shared_ptr<tickWake> tickWaker = std::make_shared<tickWake>();
  WaitGroup workers;  // the worker and the tick thread
  std::string errText;
  Error startupErr;
  bool allowQuit = false;
  bool windowsDestroyed = false;
  std::atomic<bool> quitting{false};
  std::atomic<bool> clearing{false};
  std::atomic<bool> permissionPending{false};
  bool permissionDenied = false;

  std::unique_ptr<ui::TrayIcon> tray;
  std::unique_ptr<ui::Window> settings;  // the main window
  std::unique_ptr<ui::Window> panel, panelAnchor, trayPage;
  bool panelOpen = false;
  bool trayPageOpen = false;
  uint64_t trayPageEpoch = 0;            // raised by every opening; a press carries its opening's
  int trayPageH = 0;                     // the page height last applied
  desktop::trayPage trayPagePlan;        // the plan last drawn
  desktop::trayOps trayOps;              // the page's window and screen operations
  std::function<void()> stopTrayClicks;  // stops the running press watcher; absent when none
  // Opens the sign-in controls in the voice panel (the panel's guide sets it); absent: the panel.
  std::function<void()> openPanelSignIn;
  // Whether the onboarding guide holds the voice panel (the guide sets it); absent: never.
  std::function<bool()> guideHoldsPanel;
  std::string trayPNG;  // the tray image last rendered
  iconState iconCache;  // the tray and application images and when they were pushed
  // Sets the application icon (the image a dock or task switcher shows); absent: the desktop
  // shows none of ours, and there is nothing to push.
  std::function<Error(std::string_view)> setDockIcon;

  ui::ShortcutRegistry* shortcuts = nullptr;
  std::string hotkey;           // the conversation accelerator registered
  std::string dictationHotkey;  // the dictation accelerator registered
  std::function<bool()> systemDark;
  std::function<void(std::string_view)> setSource;

  desktop::windowState windowState;
  bool windowStateLoaded = false;
  ui::ListState dictationList;  // the dictation history list (its first row is remembered)
  int tab = tabHome;
  std::string nav = "home";  // the navigation id of `tab`, bound to the sidebar's list
  bool updateOpen = false;
  bool accountOpen = false;
  bool accountLoaded = false;  // the account source was asked to load once
  // What the home page reads of the settings window, the guide and the usage page.
  homeHooks home;
  bool capsHovered[2] = {false, false};  // the home page's shortcut caps were hovered
  bool capsFocused[2] = {false, false};  // and had the focus while armed
  // The main window's pages by tab, each drawn into the page area beside the sidebar; a tab
  // without one shows a placeholder. `installPages` fills the table; tests may replace entries.
  std::array<std::function<void(ui::Ctx&, const instrumentPalette&)>, 11> pages;
  std::string balanceIdentity;
  std::atomic<bool> restartRequired{false};  // read by the worker
  bool saving = false;
  std::string accent;  // the configured accent name

  // The paint cycle.
  paintState painted;                  // what the surfaces were last painted from
  bool appearance = true;              // dark
  Time appearanceAt;                   // when `appearance` was last read
  orb::Phase phase = orb::Phase::Off;  // the orb phase last drawn
  Phaser phaser;
  bool detailOpen = false;  // the panel's task detail is open
  // The voice error of the strip: the text of the last refused or failed voice request.
  std::string voiceErr;
  Time voiceErrAt;

  // The voice strip and its orb; absent before buildUI and after teardown.
  std::unique_ptr<voiceStrip> strip;
  voiceOps ops;
  std::set<std::string> retrying;  // dictation records with a repair job under way
  bool languageListOpen = false;   // the strip's target-language list
  // The dictation history, record detail, repair jobs, strip chip and vocabulary pages.
  std::unique_ptr<dictationPages> dictation;
  bool panelRowOnTop = false;  // the joined row sits on top of the panel

  // The voice panel.
  ui::Rect panelRect;                  // where the panel was last placed
  bool tipsArmed = false;              // the onboarding guide was drawn in this run
  int transcriptLen = 0;               // transcript lines the panel's body last saw
  ui::ScrollState scroll;              // the panel body's scroll position
  conversationPageState conversation;  // the main window's conversation page

  // Hooks of neighbouring parts; absent ones do nothing.
  std::function<Error()> microphonePermission;  // the audio layer's request; absent: granted
  // The focused text field of the front application (the delivery layer's), when there is one.
  std::function<std::optional<ui::Rect>()> focusedFrame;
  // Marks a native window as one that never takes the input focus (the delivery layer's).
  std::function<void(uint64_t)> makeNonKeyWindow;
  std::function<void()> cancelVoicePreview;
  std::function<void()> disarmHotkey;
  std::function<void()> closeTopUp;
  std::function<void()> openTopUp;  // the top-up dialog; absent: the account source's own
  std::function<void()> refreshRate;
  std::function<void()> markDictationRead;
  // The single download job of model packs (shell_pack_job.cpp): its cancel function is present
  // while a job is in flight (its progress repaints every tick).
  std::function<void()> guideCancel;
  bool guideBusy = false;        // a download job is being started or runs
  bool guidePaused = false;      // the latest job was paused by the user
  bool guideFailed = false;      // the latest job ended with an error other than a cancellation
  downloadMeter guideMeter;      // the meter of the guide's download card
  std::string guideDownloadErr;  // the explanation of the latest job's error
  std::vector<std::string> guideSet;  // the packs the job in flight fetches
  std::vector<std::string> guideRow;  // the pack list of the row that started it
  bool guideJobFromPage = false;      // the latest job was started from the guide's card
  uint64_t guideJob = 0;              // number of the latest job
  bool localPolishAuto = false;  // the cleanup download was started for this local-polish period
  // Refreshes the tray page for a paint cycle (the tray page sets it).
  std::function<void(Time)> refreshTrayPage;
  // Opens an address with the desktop's handler; absent: the platform's.
  std::function<void(std::string_view, std::function<void(Error)>)> openURL;
  // Draws the main window's frame and pages (the settings window's pages set it); without it a
  // plain frame with the error line.
  std::function<void(ui::Ctx&, const instrumentPalette&)> mainWindowContent;
  // The native folder chooser of the main window.
  std::function<Result<std::string>(std::string_view, std::string_view)> pickFolder;

  // --- The settings window (preferences_draft.cpp, preferences_native.cpp), UI thread.
  // The draft: a complete copy of the configuration being edited, the typed model key (never
  // part of the draft; empty keeps the stored key) and the typed speech keys by credential id.
  settings::Config draft;
  std::string keyDraft;
  std::map<std::string, keyField> speechKeyFields;
  // Switch mirrors: the positive form of a configuration flag each; Save writes them back.
  bool cueOn = false, cloudEnhanceOn = false, readAloudOn = false, localPolishOn = false;
  bool appStyleOn = false, telemetryOn = false, confirmOn = false, rememberOn = false;
  // Picker state the draft resets.
  std::string asrChoice, ttsChoice, asrLanguageChoice;
  std::map<std::string, keyField> regionFields;  // shown region label by vendor id
  std::string voiceChoiceZh, voiceChoiceEn;
  std::string providerChoice;
  std::vector<std::string> modelOptions;
  std::string modelListErr;
  bool modelListBusy = false, modelListLoaded = false;
  uint64_t modelListEpoch = 0;
  int appearanceIdx = 0;  // 0 system, 1 light, 2 dark
  int accentIdx = 0;      // position in accentOrder()
  int currencyIdx = 0;    // 0 yuan, 1 dollar
  int languageIdx = 0;
  std::string voiceKey;  // the speech-credential problem of the Voice tab
  bool noticesOpen = false;
  // The voice preview: its epoch grows with each start and each cancel, and a result is taken
  // only while its epoch is current.
  bool previewing = false;
  std::string previewLang, previewErr;
  CancelFunc previewCancel;
  bool previewPaused = false;
  uint64_t previewEpoch = 0;

  // Adopts, compares, discards and saves the draft (preferences_draft.cpp).
  void buildSettingsWindow();
  void adoptConfig(const settings::Config& c);
  bool dirtyAgainst(const settings::Config& committed) const;
  // dirtyAgainst for draft `d` with this shell's typed keys and switch mirrors.
  bool draftDiffers(const settings::Config& d, const settings::Config& committed) const;
  bool dirty() const;
  void discardDraft();
  bool voiceOnlyChange() const;
  void syncVoicePickers(const i18n::Messages& m);
  void resetModelList();
  void syncCommittedVoice(const settings::Config& old, const settings::Config& next);
  void syncCommittedModel(const settings::Config& old, const settings::Config& next);
  void syncCommittedDictation(const settings::Config& old, const settings::Config& next);
  std::string settingsSaveBlock(const ViewModel& vm) const;
  bool settingsSaveDisabled(const ViewModel& vm) const;
  std::string settingsUnsavedLine(const ViewModel& vm) const;
  void saveSettings();
  void saved(bool restart, const settings::Config& submitted);
  std::string reloadRefusal(const ViewModel& vm, bool checkSaving) const;
  void reloadCredentials();
  void stopVoicePreview();
  // The Models tab (settings_models.cpp), UI thread.
  // The tab; its first build after a reset of the model list starts a fetch.
  void settingsModelPage(ui::Ctx& c, const ViewModel& vm, const instrumentPalette& p);
  // Applies the provider picker's label to the draft; false when it names the drafted provider.
  bool applyProviderChoice();
  // The hint under the Model row.
  std::string modelListLine() const;
  // Fetches the drafted endpoint's model list on the worker (a no-op without the `models` hook).
  void refreshModels();
  // The account row that stands in for the key row of an account-backed provider.
  void accountCredentialRow(ui::Ctx& c, const i18n::Messages& m, const instrumentPalette& p);
  // The Models tab's on-device packs that still need a download, one pack row each
  // (local_model_rows.cpp); nothing without the Reports hook or when nothing is missing.
  void settingsLocalModels(ui::Ctx& c, const i18n::Messages& m, const instrumentPalette& p);
  void modelRow(ui::Ctx& c, const ModelReport& r, const i18n::Messages& m,
                const instrumentPalette& p);

  // --- Local model rows (local_model_rows.cpp), UI thread. They read the download job's state
  // on every paint and start downloads only through the job's operations.
  // A feature's row: the label, the description and the download controls of `ids`; nothing
  // when every pack is installed or the Reports or DownloadFeature hook is missing.
  void capabilityRow(ui::Ctx& c, std::string_view label, const std::vector<std::string>& ids,
                     std::string_view description);
  // The running job's progress with Pause when it was started for `row`'s ids, else the
  // download button (`failureLabel` names it after a failed job when not empty).
  void downloadControls(ui::Ctx& c, const GuideDeps& deps, const ResourceRow& row,
                        const std::vector<std::string>& ids, std::string_view failureLabel,
                        bool fromGuide);
  // The onboarding guide's "On-device voice models" card for `ids`, with the meter's reading.
  void guideDownloadRow(ui::Ctx& c, const std::vector<std::string>& ids);
  // The local voice's row, while replies are read aloud by it and it is not ready.
  void readAloudDownloadRow(ui::Ctx& c);
  // The local polish switch with its state line and the cleanup pack's download or repair.
  void localPolishRow(ui::Ctx& c);
  void repairLocalPolish(ui::Ctx& c, const GuideDeps& deps);
  // Pauses the running job when it downloads exactly the cleanup pack.
  void stopLocalPolishDownload();
  // Whether the job in flight, not paused, was started by the row of `needed`.
  bool downloadRunning(const std::vector<std::string>& needed) const;
  // The running job's bar, percentage and Pause.
  void downloadProgress(ui::Ctx& c, const GuideDeps& deps);
  // The frame and the action bar (preferences_native.cpp).
  void settingsView(ui::Ctx& c, const ViewModel& vm, const instrumentPalette& p);
  void settingsNotices(ui::Ctx& c, const instrumentPalette& p);
  void settingsActions(ui::Ctx& c, const ViewModel& vm, const instrumentPalette& p);
  ui::El reloadKeychainButton(ui::Ctx& c, std::string_view block, const i18n::Messages& m);
  std::string endpointStatus() const;
  // Draws the page of a main-window tab inside the frame (a page owner adds its tab here).
  void settingsPage(ui::Ctx& c, const ViewModel& vm, const instrumentPalette& p);
  // The per-frame view model of the main window.
  ViewModel mainViewModel();
  // The dialogs drawn over every page of the main window (the sign-in and top-up dialogs'
  // owners set it).
  std::function<void(ui::Ctx&, const instrumentPalette&)> overlayDialogs;
  // Starts the local polish model download after a save when it is needed; the shell installs
  // startLocalPolishDownload.
  std::function<void()> autoStartLocalPolish;

  // --- The onboarding guide (shell_guide.cpp), UI thread. Nothing of it is persisted.
  std::string guideEp;            // the endpoint as typed
  std::string guideModel;         // the model as typed or picked
  std::string guideKey;           // the key as typed; cleared once a save stored it
  std::string guideProvider;      // the provider picker's label (not an id)
  bool guideSeeded = false;       // the form was seeded from the committed configuration
  bool guideKeyForm = false;      // the account block shows the own-key form
  bool guideAutoStarted = false;  // the automatic download was started in this run
  bool guideVerifying = false;    // a probe-and-save job is queued or runs
  bool guideEndpointOpen = false;
  bool guideKeyVisible = false;
  std::vector<std::string> guideModelOptions;
  std::string guideModelErr;
  bool guideModelBusy = false;
  uint64_t guideModelEpoch = 0;  // number of the latest model-list request
  std::string guideErr;          // the key form's error line
  // The guide's download card for its packs (the local model rows set it); absent: no card.
  std::function<void(ui::Ctx&, const std::vector<std::string>&)> guideCard;
  // Installs the guide behind the panel's guideView, guideHoldsPage, guideHoldsPanel and
  // openPanelSignIn hooks, unless they are set.
  void installGuide();
  void drawGuide(ui::Ctx& c, const instrumentPalette& pal, const i18n::Messages& m);
  void guideAccountBlock(ui::Ctx& c, const instrumentPalette& pal, const i18n::Messages& m);
  // Starts the guide's download once per run, when a pack is missing and nothing runs, is
  // paused or has failed.
  void autoStartGuideDownload(const GuideDeps& g, const std::vector<std::string>& packs);
  // Whether the guide keeps the panel: a download started from the guide runs, is paused or
  // failed, a guide pack is missing, and nothing else claims the panel.
  bool holdsGuidePage(const core::Snapshot& snap);
  void openGuideKeyForm();
  void refreshGuideModels();
  void guideKeyFormView(ui::Ctx& c, const instrumentPalette& pal, const i18n::Messages& m);
  void guideLLMForm(ui::Ctx& c, const instrumentPalette& pal, const i18n::Messages& m);
  void guideErrorLine(ui::Ctx& c, const instrumentPalette& pal);
  std::string guideProviderID() const;
  // Verify and continue: probes the typed service and saves it only when the probe passed.
  void submitGuideLLM(const GuideDeps& g);
  // The account's e-mail and whether it counts as signed in.
  std::pair<std::string, bool> guideAccount() const;
  // The sign-in that connects the account, in the panel (shown when it is not open).
  void openSignInPanel();
  // Opens an address with the `openURL` hook, else the platform's handler.
  void openInBrowser(const std::string& url, std::function<void(Error)> done);

  // --- The download job of model packs (shell_pack_job.cpp), UI thread. One job at a time; rows
  // read its state from the guide* fields on every paint. Starts a job for the packs among `ids`
  // that are not installed (nothing without the DownloadFeature and Reports hooks; ignored while a
  // job runs).
  void downloadPackages(const std::vector<std::string>& ids, bool fromGuide);
  // Starts job `fn` on the worker unless one is in flight; a refused hand-over is undone.
  void startGuideJob(const std::vector<std::string>& jobSet,
                     const std::vector<std::string>& rowList, bool fromPage,
                     std::function<Error(const Context&)> fn);
  // The completion of job `n` (a stale one changes nothing).
  void guideJobDone(uint64_t n, const CancelFunc& cancel, const Error& err);
  // Stops the job in flight and marks it paused.
  void pauseGuideDownload();
  // Downloads one pack, installed or not (nothing without the Download hook).
  void downloadModel(const std::string& id);
  // The user's text for a download, probe or save error: empty for none and for a cancellation.
  std::string explain(const Error& err) const;
  // After a completed save: starts the cleanup download once per period in which local polish
  // stays saved as on, when its pack is missing and no download runs, is paused or has failed.
  void startLocalPolishDownload();

  // --- The Voice tab (shell_settings_voice.cpp), its speech credentials (speech_credentials.cpp)
  // and the voice preview (shell_voice_preview.cpp), UI thread.
  void settingsVoicePage(ui::Ctx& c, const instrumentPalette& p);
  void refetchVoices();
  void cloudEnhanceField(settingsCard& card, const i18n::Messages& m);
  void voiceSlot(settingsCard& card, const std::string& lang, std::string_view label, bool primary,
                 const i18n::Messages& m);
  void credentialBlocks(ui::Ctx& c, const instrumentPalette& p, const i18n::Messages& m);
  // The typed key of a credential id and the shown region of a vendor, made on first use.
  keyField& speechKeyInput(const std::string& id);
  keyField& regionInput(const std::string& vendor);
  // Whether any key input holds non-blank text.
  bool hasSpeechDraft() const;
  void signInForSpeech();
  std::string previewButtonLabel(std::string_view lang) const;
  std::string previewReason() const;
  bool previewDisabled() const;
  std::string previewStatusLine(std::string_view lang, bool primary) const;
  void startVoicePreview(const std::string& lang);
  void finishVoicePreview(uint64_t epoch, Error err);
  // Runs `step` on the worker and waits for its error (or the end of the UI). Not UI thread.
  Error sessionAction(std::function<Error()> step);

  // --- The General tab (settings_general.cpp), UI thread.
  bool startupPreferenceBusy = false;            // a login or Dock job runs
  std::string startupDockError;                  // the line under "Show Dock icon"
  bool loginSwitch = false, dockSwitch = false;  // what the two switches showed last
  // Linux desktops have no dock of running applications to hide the icon from, so the row is
  // not shown; the configuration keeps its key and the job stays for desktops that have one.
  bool dockIconRow = false;
  void settingsGeneralPage(ui::Ctx& c, const instrumentPalette& p);
  // Apply the choice held in languageIdx, appearanceIdx, accentIdx at once; a failure puts the
  // index back on the committed value.
  void chooseLanguage();
  void chooseAppearance();
  void chooseAccent();
  // The login (login true) or Dock job for the wanted state, on the worker; one at a time.
  void chooseStartupPreference(bool login, bool on);
  void finishStartupPreference(bool login, bool actual, const Error& err);

  // --- Hotkey capture (shell_hotkey_capture.cpp), UI thread.
  int hotkeyArmed = 0;  // the field listening: noHotkey, toggleHotkey or dictationHotkey
  std::string hotkeyStatus(int field) const;
  std::string hotkeyInEffect(int field) const;
  // A registered shortcut as the tips tell it: what the desktop bound, where it binds the keys
  // itself, else `accelerator`; no keys where the desktop binds none for the program, with the
  // command a shortcut of its own can run.
  tipKeys keysForTips(const std::string& registered, std::string accelerator) const;
  // Starts listening on a field (ignored while one listens) and suspends both shortcuts.
  void armHotkey(int field);
  // Stops listening and registers the accelerators in effect again (the disarmHotkey hook).
  void endHotkeyCapture();
  // The key handler of a listening hotkey field; true when the event was taken.
  bool hotkeyPress(const ui::KeyEvent& e);
  // Wires the capture into the home page's shortcut caps and the disarmHotkey hook.
  void installHotkeyCapture();

  // --- The Assistant tab (shell_settings_assistant.cpp), UI thread.
  std::string personaChoice;  // the preset label shown
  std::string workspaceError, memoryFolderError, memoryConsolidateError;
  void settingsAssistantPage(ui::Ctx& c, const instrumentPalette& p);
  void chooseWorkspace();
  void openMemoryFolder();
  void tidyMemory();

  // --- The Extensions tab (shell_settings_extensions.cpp), UI thread.
  int pluginSection = 0;  // 0 senses, 1 extensions, 2 skills
  // The row whose approval dialog is open; empty when none.
  std::string extensionConfirm, senseConfirm;
  // Typed sense secrets by "<sense id>.<secret name>", kept until stored.
  std::map<std::string, keyField> senseSecretFields;
  bool skillRefreshFailed = false, skillSaveFailed = false;
  void settingsExtensionsPage(ui::Ctx& c, const instrumentPalette& p);
  void settingsSensePage(ui::Ctx& c, const instrumentPalette& p);
  void settingsExtensionPage(ui::Ctx& c, const instrumentPalette& p);
  void settingsSkillsPage(ui::Ctx& c, const instrumentPalette& p);
  keyField& senseField(const std::string& id, const std::string& name);
  // What each row's switch showed last, by "sense-", "extension-" or "skill-" and the id.
  std::map<std::string, bool> pluginSwitches;
  void senseApproval(ui::Ctx& c, const instrumentPalette& p, const i18n::Messages& m,
                     const std::shared_ptr<SenseSource>& src, const SenseView& v);
  void extensionApproval(ui::Ctx& c, const instrumentPalette& p, const i18n::Messages& m,
                         const std::shared_ptr<ExtensionSource>& src, const ExtensionView& v);

  // The panel's neighbours: the settings window's configuration and its tips preference, the
  // onboarding guide and the sign-in surface. Absent ones leave their part out.
  std::function<std::optional<panelPreferences>()> panelPrefs;
  std::function<Error(bool)> setTipsSeen;
  std::function<bool(const core::Snapshot&)> guideHoldsPage;
  std::function<void(ui::Ctx&, const instrumentPalette&, const i18n::Messages&)> guideView;
  std::function<void()> settleLogin;
  std::function<void(ui::Ctx&, const instrumentPalette&, const i18n::Messages&, AccountSource&,
                     const AccountView&, std::string_view subtitle)>
      loginBody;

  // The Usage tab's period and metric segments (its currency segment is `currencyIdx`).
  usagePageState usageState;
  std::atomic<bool> rateRefreshing{false};  // a rate fetch of refreshUsageRate runs
  // Writes the Usage tab's currency ("usd" or "cny"); absent: into the settings draft.
  std::function<void(std::string)> draftCurrency;

  // The Feedback tab's state and the sign-in request that its writes may raise.
  feedbackPageState feedbackState;
  loginState login;
  topUpUI topUp;
  bool accountWatched = false;  // watchAccount installed the App's account callback
  // The committed configuration as the account reaction reads it, and the guide's hooks that
  // make the account the chat-model service and rebuild the runtime (the settings window and
  // start-up set them); absent: nothing is connected or rebuilt.
  std::function<accountConfig()> committedAccountConfig;
  std::function<Error()> saveAccount;
  std::function<Error()> refreshRuntime;

  // Seams, all absent in the running program.
  std::function<void(std::function<void()>)> postMain;
  std::function<void()> stopApp;
  std::function<bool()> askQuit;
  std::function<void()> openPanelHook;
  std::function<void(int)> openSettingsHook;
  std::optional<i18n::Messages> messagesOverride;
  Duration quietEvery = quietTickEvery;  // the quiet period; set before `run`

 private:
  void worker();
  void ticker();
  // A short-lived thread of the shell; joined when the UI ends.
  void spawn(std::function<void()> fn);
  void defaultMainWindowContent(ui::Ctx& c, const instrumentPalette& p);

  Clock& clock_;
  Context doneCtx_;
  CancelFunc cancelDone_;
  std::vector<std::jthread> threads_;  // the worker, the tick thread and the helpers
  std::vector<std::function<void()>> unlisten_;
};

}  // namespace qv::desktop
