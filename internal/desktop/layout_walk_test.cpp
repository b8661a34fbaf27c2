// Every page and window of the desktop, in both languages and both appearances, laid out on the
// recording backend and audited: a text cut without its "…", a text cut with room beside it, an
// element outside its parent, two siblings on top of each other or a text that hardly stands out
// from what is painted under it fail the test. Where a display exists (the test desktop), each
// surface is also laid out and audited with the real fonts and its picture kept in the test
// artifacts (English in the light appearance, Chinese in the dark).

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/atomic_file.h"
#include "internal/base/gofmt.h"
#include "internal/base/strings.h"
#include "internal/desktop/app/fake_account_test.h"
#include "internal/desktop/settings/settings_assistant.h"
#include "internal/desktop/sidebar.h"
#include "internal/desktop/theme/icons.h"
#include "internal/desktop/tray/tray_page.h"
#include "internal/desktop/ui/layout_audit.h"
#include "internal/desktop/ui/recorder.h"
#include "internal/desktop/ui/render.h"
#include "internal/desktop/ui/stage.h"
#include "internal/desktop/voice/panel_frame.h"
#include "internal/desktop/voice_windows_fixture_test.h"
#include "internal/settings/errors.h"
#include "internal/settings/keystore.h"
#include "internal/testing/services.h"
#include "internal/testing/temp_dir.h"

namespace qv::desktop {
namespace {

using namespace std::chrono_literals;

// Faults the design accepts, by the surface and the fault's own line; none so far.
const std::set<std::string> acceptedFaults = {};

// A release that is a development build: the longest line of the sidebar's footer.
class devBuild : public UpdateSource {
 public:
  void Check() override {}
  void Close() override {}
  void Download() override {}
  Result<std::function<Error()>> Install() override { return std::function<Error()>(); }
  UpdateView Status() override {
    UpdateView u;
    u.Current = "1.4.2";
    u.Dev = true;
    return u;
  }
};

class LayoutWalkTest : public VoiceWindowsTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(loadIcons());
    ASSERT_NO_FATAL_FAILURE(BuildShell());
    sh->systemDark = [this] { return dark; };
    account = std::make_shared<FakeAccount>();
    app->SetAccount(account);
    app->SetUpdates(std::make_shared<devBuild>());
    // A configured program with a model service, as a user who finished the guide has.
    settings::Config cfg;
    cfg.Provider = "magpie";
    cfg.Endpoint = "http://127.0.0.1:8317/v1";
    cfg.Model = "gpt-4o";
    app->ConfigureSettings({}, nullptr, cfg);
    sh->buildSettingsWindow();
    // A history with every way a dictation ends, the newest selected: its detail pane shows the
    // status words too.
    Result<std::unique_ptr<dictation::history::Store>> history =
        dictation::history::Open(dir.Join("history.jsonl"), dir.Join("recordings"));
    ASSERT_TRUE(history) << history.error().Text();
    std::shared_ptr<dictation::history::Store> store = std::move(*history);
    ASSERT_FALSE(EnsureDir(dir.Join("recordings"), 0700));
    const char* outcomes[] = {"inserted", "lost", "translation-failed", "copied", "kept"};
    for (int i = 0; i < 5; ++i) {
      dictation::history::Record r;
      r.ID = Sprintf("r%d", i);
      r.Time = clock.Now() - std::chrono::minutes(50 - 10 * i);
      r.Text = Sprintf("Dictation number %d\nwith a second line to preview", i);
      r.Heard = r.Text;
      r.Outcome = outcomes[i];
      r.Recording = Sprintf("dictation-r%d.wav", i);
      ASSERT_FALSE(WriteFileAtomic(dir.Join("recordings/" + r.Recording), "RIFF", 0600));
      ASSERT_FALSE(store->Append(r));
    }
    app->SetDictationHistory(store);
  }
  std::string name(ui::Window*) const override { return "window"; }

  // Lays `view` out at width × height and reports its faults under `surface`; keeps a picture of
  // it when pictures are taken.
  void Audit(const std::string& surface, const std::function<void(ui::Ctx&)>& view, float width,
             float height) {
    SCOPED_TRACE(surface);
    ui::Recorder r(view, width, height);
    r.Frame();
    r.Frame();  // what the first frame asked for (measured words, settled scroll positions)
    std::vector<ui::LayoutFault> faults = ui::AuditLayout(r.stage().Current(), ui::FixedMetrics());
    for (ui::LayoutFault& f : ui::AuditContrast(r.Paint())) faults.push_back(std::move(f));
    for (const ui::LayoutFault& f : faults) {
      if (acceptedFaults.count(surface + ": " + f.Text()) > 0) continue;
      ADD_FAILURE() << surface << ": " << f.Text();
    }
    ++surfaces;
    if (pictures) {
      // The same with the platform's fonts, as the window shows it; its picture is kept.
      ui::OffscreenWindow w(view, static_cast<int>(width), static_cast<int>(height));
      ASSERT_FALSE(w.Paint());
      ASSERT_FALSE(w.Paint());
      for (const ui::LayoutFault& f : w.Audit()) {
        if (acceptedFaults.count(surface + ": " + f.Text()) > 0) continue;
        ADD_FAILURE() << surface << " (fonts): " << f.Text();
      }
      Result<std::string> png = ui::EncodePNG(w.Picture());
      ASSERT_TRUE(png.has_value()) << png.error().Text();
      std::string file = qv::testing::ArtifactPath("layout-" + surface + ".png");
      EXPECT_FALSE(WriteFileAtomic(file, *png, 0644));
    }
  }

  // The strip as the next tick places it.
  void AuditStrip(const std::string& surface) {
    clock.Advance(100ms);
    sh->tick();
    ui::Window* w = sh->strip ? sh->strip->win.get() : nullptr;
    ASSERT_NE(w, nullptr);
    ui::Rect f = w->Frame();
    ASSERT_FALSE(f.Empty()) << "the strip was not placed";
    auto strip = [&](ui::Ctx& c) { sh->voiceStripContent(c); };
    Audit(surface, strip, static_cast<float>(f.Width), static_cast<float>(f.Height));
  }

  // Every surface in the language and appearance of the moment, named after `tag`.
  void WalkAll(const std::string& tag) {
    const instrumentPalette pal = sh->palette();
    auto mainWindow = [&](ui::Ctx& c) { sh->mainWindowView(c); };
    auto panel = [&](ui::Ctx& c) { sh->panelView(c); };
    // The settings frame as the main window holds it: under the window's theme, which gives the
    // rows' labels and the controls their colours.
    auto settingsFrame = [&](const ViewModel& vm) {
      return [&, vm](ui::Ctx& c) {
        c.SetTheme(mainWindowTheme(c.TextScale(), dark, pal));
        sh->settingsView(c, vm, pal);
      };
    };
    // The main window's pages, and the settings frame's.
    for (int t = 0; t < static_cast<int>(navIDs.size()); ++t) {
      sh->goToTab(t);
      std::string page(navIDs[static_cast<size_t>(t)]);
      Audit(tag + "-main-" + page, mainWindow, 760, 740);
      Audit(tag + "-settings-" + page, settingsFrame(sh->mainViewModel()), 760, 740);
    }
    // The General tab with what a user of a development build with an unreachable keyring
    // meets: opening at login refused, and the keys that could not be read.
    {
      const i18n::Messages m = sh->messages();
      preferences* p = app->Preferences();
      p->launchAtLoginProblem = m.Notice.StartupUnavailable;
      app->SetCredentialStatus(CredentialProblemText(settings::ErrCredentialsUnread, m), false);
      sh->goToTab(tabGeneral);
      Audit(tag + "-settings-general-problems", settingsFrame(sh->mainViewModel()), 760, 740);
      p->launchAtLoginProblem.clear();
      app->SetCredentialStatus("", false);
    }
    // The Agent tab with a preset's role, the memory's problems and a keyring that failed a
    // reload on the error line; the home page with keys another program holds.
    {
      const i18n::Messages m = sh->messages();
      sh->draft.Persona = std::string(personaPresets(m)[5].Text);
      sh->memoryFolderError =
          "无法创建记忆文件夹：mkdir /home/ada/.quenlithvoice/memory: permission denied";
      sh->memoryConsolidateError = memoryNotConfiguredText;
      sh->errText = Error(settings::ErrCredentialsUnread).Text();
      sh->goToTab(tabAssistant);
      Audit(tag + "-settings-assistant-problems", settingsFrame(sh->mainViewModel()), 760, 740);
      sh->draft.Persona.clear();
      sh->memoryFolderError.clear();
      sh->memoryConsolidateError.clear();
      sh->errText.clear();
      app->SetDictationKeyStatus("desktop: another program already uses Ctrl+Alt+D");
      sh->goToTab(tabHome);
      Audit(tag + "-main-home-problems", mainWindow, 760, 740);
      app->SetDictationKeyStatus("");
    }
    sh->goToTab(tabHome);
    // The sign-in dialog over the main window.
    sh->login.loginOpen = true;
    Audit(tag + "-dialog-signin", mainWindow, 760, 740);
    sh->login.loginOpen = false;

    // The tray page.
    auto trayPage = [&](ui::Ctx& c) { sh->trayPageView(c); };
    Audit(tag + "-tray-page", trayPage, 320,
          static_cast<float>(trayPageHeight(sh->currentTrayPage())));

    // The voice panel: the guide while nothing can start, then a conversation.
    state->SetReady(false);
    Audit(tag + "-panel-guide", panel, panelW, panelJoinedH);
    state->SetReady(true);
    Audit(tag + "-panel-empty", panel, panelW, panelJoinedH);
    // The guide and the first tips where the desktop binds no keys for the program (a Wayland
    // desktop without a global-shortcut portal).
    {
      using Kind = ui::ShortcutState::Kind;
      ui::ShortcutRegistry* before = sh->shortcuts;
      const std::string key = app->DictationKey();
      app->SetDictationKey("Ctrl+Alt+D");
      sh->shortcuts = &platform.shortcuts;
      const std::string hotkeys[] = {sh->hotkey, sh->dictationHotkey};
      sh->hotkey = "Alt+V";
      sh->dictationHotkey = "Ctrl+Alt+D";
      const std::string press =
          "dbus-send --session --type=method_call --dest=io.quenlith.Voice "
          "/io/quenlith/Voice io.quenlith.Voice.Press string:";
      platform.shortcuts.states["Alt+V"] = {Kind::Unsupported, "", press + "conversation"};
      platform.shortcuts.states["Ctrl+Alt+D"] = {Kind::Unsupported, "", press + "dictation"};
      state->SetReady(false);
      Audit(tag + "-panel-guide-unbound", panel, panelW, panelJoinedH);
      state->SetReady(true);
      Audit(tag + "-panel-tips-unbound", panel, panelW, panelJoinedH);
      platform.shortcuts.states.clear();
      sh->shortcuts = before;
      app->SetDictationKey(key);
      sh->hotkey = hotkeys[0];
      sh->dictationHotkey = hotkeys[1];
    }

    // A conversation: the strip while listening and answering, and the panel over it.
    Conversation();
    state->AppendTranscript("user", "What is on my calendar tomorrow?");
    state->AppendTranscript("assistant",
                            "Two meetings: the design review at ten and lunch at one.");
    struct phase {
      const char* name;
      std::function<void()> enter, leave;
    };
    uint64_t speech = 0;
    const phase phases[] = {
        {"listening", [] {}, [] {}},
        {"answering", [&] { speech = state->BeginSpeech(); }, [&] { state->FinishSpeech(speech); }},
    };
    for (const phase& ph : phases) {
      ph.enter();
      AuditStrip(tag + "-strip-" + ph.name);
      Audit(tag + "-panel-" + ph.name, panel, panelW, panelJoinedH);
      ph.leave();
    }
    // The panel's notices: a sentence the cloud could not transcribe, and what typing into other
    // apps lacks (asked for from the tips).
    core::SpeechEvent notice;
    notice.Kind = core::SpeechEventKind::Notice;
    notice.Generation = state->Snapshot().Generation;
    notice.Notice = Sprintf(sh->messages().Speech.CloudLostKept.With, "HTTP 503");
    ASSERT_FALSE(app->HandleSpeechEvent(Background(), notice));
    sh->errText = sh->messages().Tips.TypingNoAccessibility;
    sh->noticesOpen = true;
    Audit(tag + "-panel-notices", panel, panelW, panelJoinedH);
    sh->noticesOpen = false;
    sh->errText.clear();
    state->EndSession();
    state->ClearTranscript();
    clock.Advance(100ms);
    sh->tick();

    // A dictation that could not type into the front application: the strip's result line.
    core::VoiceState v;
    v.ID = 7;
    v.Revision = 7;
    v.Mode = core::VoiceMode::VoiceDictation;
    state->SetVoice(v);
    app->SetDictationLineFor(7, std::string(sh->messages().Dictation.Unpermitted), true, {});
    AuditStrip(tag + "-strip-dictation-unpermitted");
    app->SetDictationLineFor(7, "", false, {});
    state->SetVoice(core::VoiceState{});
    clock.Advance(100ms);
    sh->tick();
  }

  qv::testing::TempDir dir;
  bool dark = false;
  bool pictures = false;
  int surfaces = 0;
  std::shared_ptr<FakeAccount> account;
};

TEST_F(LayoutWalkTest, EveryWindowInBothLanguagesAndAppearances) {
  // Pictures need the real fonts: the test desktop's display.
  pictures = std::getenv("QV_TEST_DISPLAY") != nullptr && std::getenv("DISPLAY") != nullptr;
  std::unique_ptr<ui::Platform> qt;
  if (pictures) {
    Result<std::unique_ptr<ui::Platform>> p = ui::NewQtPlatform({});
    pictures = p.has_value();
    if (p) qt = std::move(p).value();
  }
  const bool display = pictures;
  for (const char* lang : {"en", "zh"}) {
    for (bool d : {false, true}) {
      dark = d;
      // Pictures (and the audit with the real fonts) once per language, in one appearance each:
      // drawing is what takes the time.
      pictures = display && d == (std::string_view(lang) == "zh");
      sh->messagesOverride = std::string_view(lang) == "en" ? i18n::En() : i18n::Zh();
      WalkAll(std::string(lang) + (d ? "-dark" : "-light"));
    }
  }
  EXPECT_GE(surfaces, 4 * 30);
}

// The main window as small screens leave it: the settings pages with their action bar (a draft
// with a typed key, and an error long enough to wrap) must keep the bar whole inside the window
// and scroll the page above it, at the minimum size and at what a 1366 × 768 and a 1280 × 720
// screen leave the window (the screen's height less a desktop's top bar of 32 and a title bar of
// 37).
TEST_F(LayoutWalkTest, SettingsTabsKeepTheirBarInsideEveryWindowSize) {
  struct windowSize {
    const char* name;
    float width, height;
  };
  const windowSize sizes[] = {
      {"minimum", mainWindowW, mainWindowMinH},
      {"1366x768", mainWindowW, 768 - 32 - 37},
      {"1280x720", mainWindowW, 720 - 32 - 37},
  };
  const int tabs[] = {tabHome, tabGeneral, tabVoice, tabModel, tabAssistant, tabExtensions};
  std::unique_ptr<ui::Platform> qt;
  pictures = std::getenv("QV_TEST_DISPLAY") != nullptr && std::getenv("DISPLAY") != nullptr;
  if (pictures) {
    Result<std::unique_ptr<ui::Platform>> p = ui::NewQtPlatform({});
    pictures = p.has_value();
    if (p) qt = std::move(p).value();
  }
  auto mainWindow = [this](ui::Ctx& c) { sh->mainWindowView(c); };
  for (const char* lang : {"en", "zh"}) {
    sh->messagesOverride = std::string_view(lang) == "en" ? i18n::En() : i18n::Zh();
    dark = std::string_view(lang) == "zh";
    const i18n::Messages m = sh->messages();
    for (int tab : tabs) {
      sh->goToTab(tab);
      sh->keyDraft = "sk-unsaved";
      sh->errText =
          Errorf(m.Notice.SaveNotApplied,
                 Join({settings::keychainError(settings::KeyringError::Op::Store,
                                               settings::keyringStatusNoService),
                       qv::New("runtime: the conversation model did not start: open "
                               "/home/ada/.quenlithvoice/models/conversation.gguf: no such file or "
                               "directory")}))
              .Text();
      for (const windowSize& size : sizes) {
        const std::string surface =
            Cat(lang, "-settings-", navIDs[static_cast<size_t>(tab)], "-", size.name);
        SCOPED_TRACE(surface);
        Audit(surface, mainWindow, size.width, size.height);
        ui::Recorder r(mainWindow, size.width, size.height);
        r.Frame();
        r.Frame();
        // The bar: Save and the error's last line lie inside the window.
        ui::Recorder::Found save = r.Find(m.Settings.WindowSave);
        ASSERT_TRUE(save) << "no Save button";
        EXPECT_LE(save.bounds.Y + save.bounds.H, size.height) << "Save lies below the window";
        const ui::Frame& f = r.stage().Current();
        const ui::Node* scroll = nullptr;
        float barTop = size.height;
        for (const ui::Node& n : f.nodes) {
          if (n.kind == ui::NodeKind::Text &&
              n.text.find("keyring store failed") != std::string::npos) {
            EXPECT_LE(n.rect.Y + n.rect.H, save.bounds.Y) << "the error runs into the buttons";
            barTop = n.rect.Y;
          }

          // The page's scroll area: the outermost one right of the sidebar, the first in the tree.
          if (n.kind == ui::NodeKind::Scroll && n.rect.X >= sidebarW && scroll == nullptr) {
            scroll = &n;
          }
        }
        ASSERT_NE(scroll, nullptr) << "the page does not scroll";
        EXPECT_LE(scroll->rect.Y + scroll->rect.H, barTop) << "the page runs under the bar";
        // The wheel reaches the end of the page, which then shows above the bar.
        const ui::RectF page = scroll->rect;
        ui::PointerEvent wheel;
        wheel.Kind = ui::PointerKind::Scroll;
        wheel.Pos = {page.X + page.W / 2, page.Y + page.H / 2};
        wheel.ScrollY = 100000;
        r.stage().Pointer(wheel);
        r.Frame();
        const ui::Frame& after = r.stage().Current();
        bool found = false;
        for (const ui::Node& n : after.nodes) {
          if (n.kind != ui::NodeKind::Scroll || n.scroll == nullptr || n.rect.X < sidebarW) {
            continue;
          }
          EXPECT_EQ(n.rect.Y, page.Y);
          EXPECT_EQ(n.rect.H, page.H);
          found = true;
          EXPECT_EQ(n.scroll->Y, n.scroll->MaxY) << "the wheel did not reach the end";
          for (int k : n.kids) {
            const ui::RectF& kid = after.nodes[static_cast<size_t>(k)].rect;
            EXPECT_LE(kid.Y + kid.H, page.Y + page.H + 0.5f)
                << "the end of the page is out of sight";
          }
          break;
        }
        EXPECT_TRUE(found) << "the page's scroll area is gone after the wheel";
      }
      sh->keyDraft.clear();
      sh->errText.clear();
    }
    // The dictation page, whose list takes what the window leaves, under the error line of a
    // clear that could not be written.
    sh->goToTab(tabDictation);
    sh->errText =
        "open /home/ada/.quenlithvoice/state/dictation-history-1.tmp: read-only file system";
    for (const windowSize& size : sizes) {
      Audit(Cat(lang, "-settings-dictation-", size.name), mainWindow, size.width, size.height);
    }
    sh->errText.clear();
  }
}

}  // namespace
}  // namespace qv::desktop
