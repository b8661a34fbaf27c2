// Delivery in a Wayland session: a real headless compositor (sway) with its X server, the
// session bus and the accessibility bus (scripts/with-services.sh), and text fields of native
// Wayland applications in processes of their own.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "internal/dictation/deliver.h"
#include "internal/dictation/native/accessibility.h"
#include "internal/dictation/native/desktop_harness.h"
#include "internal/dictation/native/inserter.h"
#include "internal/dictation/native/shims.h"
#include "internal/dictation/native/wayland_clipboard.h"
#include "internal/testing/source_paths.h"

namespace qv::dictation::native {
namespace {

using desktoptest::Eventually;
using desktoptest::SamplePNG;
using desktoptest::ScopedEnv;
using desktoptest::TextFieldApp;
using desktoptest::wlCopy;
using desktoptest::wlPaste;
using desktoptest::wlTypes;

const std::string waylandText = "Wayland 世界, café — 👋🏽 and 中文";

class WaylandDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clipboard tests stand in for another Wayland client with wl-copy and wl-paste.
    tools_ = std::system("command -v wl-copy >/dev/null && command -v wl-paste >/dev/null") == 0;
    std::string missing = qv::testing::MissingService({"QV_TEST_WAYLAND", "QV_TEST_ACCESSIBILITY"});
    if (!missing.empty()) {
      if (qv::testing::ServicesRequired()) FAIL() << missing << " is required";
      GTEST_SKIP() << "no Wayland compositor (" << missing
                   << "); run under scripts/with-services.sh with sway installed";
    }
    // The compositor's focus belongs to one test at a time, and so does the accessibility bus:
    // with no window list to go by, the focused field is looked for in every application on it,
    // those the X desktop's tests start included.
    desktopLock_ = std::make_unique<qv::testing::ServiceLock>("desktop");
    lock_ = std::make_unique<qv::testing::ServiceLock>("wayland");
    // This process and the applications it starts are in the compositor's session.
    wayland_.emplace("WAYLAND_DISPLAY", std::getenv("QV_TEST_WAYLAND_DISPLAY"));
    display_.emplace("DISPLAY", std::getenv("QV_TEST_WAYLAND_X"));
    session_.emplace("XDG_SESSION_TYPE", "wayland");
    shims_ = NewSystemShims();
  }

  std::unique_ptr<TextFieldApp> qtField(std::vector<std::string> options, std::string front = "") {
    std::vector<std::string> argv = {
        qv::testing::BuildDir() + "/internal/dictation/native/qv_dictation_native_textfield",
        "--wayland"};
    argv.insert(argv.end(), options.begin(), options.end());
    return started(TextFieldApp::StartProgram(*shims_, argv, std::move(front)));
  }

  // The GTK text field (testdata/gtk_text_field.py), with its options ("--paste-only").
  std::unique_ptr<TextFieldApp> gtkField(std::vector<std::string> options = {}) {
    std::vector<std::string> argv = {
        "/usr/bin/python3",
        qv::testing::SourceDir() + "/internal/dictation/native/testdata/gtk_text_field.py"};
    argv.insert(argv.end(), options.begin(), options.end());
    return started(TextFieldApp::StartProgram(*shims_, argv, ""));
  }

  std::unique_ptr<TextFieldApp> started(Result<std::unique_ptr<TextFieldApp>> app) {
    if (!app) {
      ADD_FAILURE() << app.error().Text();
      return nullptr;
    }
    return std::move(*app);
  }

  std::unique_ptr<NativeInserter> inserter() {
    return New({.Shims = shims_, .Clock = nullptr, .Pause = {}});
  }

  // Whether wl-copy and wl-paste are there; fails or skips the test that needs them otherwise.
  bool clipboardTools() {
    if (tools_) return true;
    if (qv::testing::ServicesRequired()) {
      ADD_FAILURE() << "wl-copy and wl-paste are required";
    } else {
      std::printf("skipped: wl-copy and wl-paste are missing (the wl-clipboard package)\n");
    }
    return false;
  }

  bool tools_ = false;
  std::unique_ptr<qv::testing::ServiceLock> desktopLock_, lock_;
  std::optional<ScopedEnv> wayland_, display_, session_;
  std::shared_ptr<Shims> shims_;
};

// The accessibility bus reaches native Wayland fields of both toolkits: no window list tells
// which application is in front, the active window with the accessibility focus does, and the
// text goes in through the field's editable text.
TEST_F(WaylandDesktopTest, AccessibilityInsertsIntoNativeWaylandFields) {
  EXPECT_TRUE(shims_->Trusted());
  EXPECT_EQ(shims_->RequestTrusted().Missing, TrustGap::None);
  for (bool gtk : {false, true}) {
    SCOPED_TRACE(gtk ? "GTK" : "Qt");
    auto app = gtk ? gtkField() : qtField({"--a11y"});
    ASSERT_TRUE(app);
    auto ins = inserter();
    std::string front = ins->FrontApp(Background());
    EXPECT_EQ(front, gtk ? ExecutableName(app->Pid()) : std::string(desktoptest::appExecutable));
    Delivery d = Deliver(Background(), *ins, waylandText, front);
    EXPECT_EQ(OutcomeText(d.Outcome), "inserted");
    EXPECT_EQ(MethodText(d.Method), "accessibility");
    EXPECT_EQ(app->Text(), waylandText);
  }
}

// Dictating over a selection replaces it. A field whose application answers the write but drops
// the text (one that takes text from a paste alone) is never counted as typed into, and keeps
// what the user had selected for the paste to go over. On a busy machine the application may not
// answer in time: the insert then writes nothing where it was not told what is selected, or only
// says that the field must be read back; a selection is never given up while that is not known.
TEST_F(WaylandDesktopTest, ASelectionIsReplacedAndAFieldThatDropsTheTextKeepsIt) {
  struct Case {
    const char* name;
    bool gtk;
    std::vector<std::string> options;
    bool drops;
  };
  const Case cases[] = {
      {"Qt", false, {"--a11y"}, false},
      {"GTK", true, {}, false},
      {"GTK, paste only", true, {"--paste-only"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = c.gtk ? gtkField(c.options) : qtField(c.options);
    ASSERT_TRUE(app);
    ASSERT_TRUE(app->Set("one two three", 4, 7));
    // The application answers the bus in its own time: until the bus reports the selection, a
    // dictation would go in at the caret.
    const Element field = shims_->FocusedElement(desktoptest::soon());
    ASSERT_NE(field, noElement);
    EXPECT_TRUE(Eventually([&] {
      return Accessibility::Get().SelectionOf(field) == std::pair{4, 7};
    })) << "the bus never reported the selection";
    shims_->ReleaseElement(field);
    const InsertCode code = shims_->InsertSelected("six", desktoptest::soon());
    const std::string text = app->Text();
    if (c.drops) {
      EXPECT_NE(static_cast<int>(code), static_cast<int>(InsertCode::Inserted));
      EXPECT_EQ(text, "one two three");
    } else if (code == InsertCode::Inserted) {
      EXPECT_EQ(text, "one six three");
    } else if (code == InsertCode::NotInserted) {
      // The application did not say in time what is selected: nothing went in beside it.
      EXPECT_EQ(text, "one two three");
    } else {
      EXPECT_EQ(static_cast<int>(code), static_cast<int>(InsertCode::Unanswered));
      EXPECT_TRUE(text == "one two three" || text == "one twosix three") << text;
    }
  }
}

// The paste goes through a virtual keyboard of the program's own, which the compositor offers:
// Ctrl+V reaches the native Wayland field with the keyboard focus, which pastes the clipboard.
TEST_F(WaylandDesktopTest, VirtualKeyboardPastesIntoANativeWaylandField) {
  auto app = qtField({"--a11y", "--no-edit"});
  ASSERT_TRUE(app);
  ASSERT_TRUE(app->SetClip(waylandText, ""));
  ASSERT_TRUE(shims_->Paste());
  EXPECT_TRUE(Eventually([&] { return app->Text() == waylandText; })) << app->Text();
}

// A field that takes no text through accessibility is pasted into from the compositor's own
// clipboard, which holds the dictation only for the paste: the user's contents, put there by
// another Wayland client, are back afterwards, a text as well as an image's bytes.
TEST_F(WaylandDesktopTest, PasteFromTheWaylandClipboardGivesTheUsersContentsBack) {
  if (!clipboardTools()) GTEST_SKIP();
  struct Case {
    const char* name;
    std::string mime;
    std::string data;
  };
  const Case cases[] = {
      {"text", "text/plain;charset=utf-8", "the user's own text, 中文"},
      {"image", "image/png", SamplePNG(300 << 10)},  // more than one pipe's buffer
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = qtField({"--a11y", "--no-edit"});
    ASSERT_TRUE(app);
    ASSERT_TRUE(wlCopy(c.mime, c.data));
    ASSERT_TRUE(wlPaste(c.mime) == c.data) << "the user's clipboard was not set";
    const std::string types = wlTypes();
    auto ins = inserter();
    Delivery d = Deliver(Background(), *ins, waylandText, ins->FrontApp(Background()));
    EXPECT_EQ(OutcomeText(d.Outcome), "inserted");
    EXPECT_EQ(MethodText(d.Method), "paste");
    EXPECT_EQ(app->Text(), waylandText);
    std::string back = wlPaste(c.mime);
    EXPECT_TRUE(back == c.data) << "the clipboard holds " << back.size()
                                << " bytes: " << back.substr(0, 80);
    EXPECT_EQ(wlTypes(), types);
  }
}

// The user's clipboard comes back whole or is not touched, whatever the pace of its owner
// (another client, scripted here to answer slowly): an owner that is slow but keeps sending is
// waited for, so its text and its large image both come back byte for byte after the paste; an
// owner that stalls on one type gets its clipboard left alone, and the text is typed into the
// field instead with a keymap of the program's own.
TEST_F(WaylandDesktopTest, ASlowClipboardOwnerIsWaitedForOrLeftAlone) {
  if (!clipboardTools()) GTEST_SKIP();
  const std::string userText = "the user's own text, 中文";
  const std::string png = SamplePNG(2 << 20);
  struct Case {
    const char* name;
    std::vector<std::string> pace;
    const char* method;
  };
  const Case cases[] = {
      // More than a second before each type's first byte, the image in 64 KiB pieces every
      // 40 ms: about four seconds for the whole clipboard.
      {"slow but steady", {"--delay", "1200", "--chunk", "65536", "--every", "40"}, "paste"},
      {"stalls on the image", {"--stall", "image/png"}, "typed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = qtField({"--a11y", "--no-edit"});
    ASSERT_TRUE(app);
    auto owner = desktoptest::ClipboardOwner::Start(
        {{"text/plain;charset=utf-8", userText}, {"image/png", png}}, c.pace);
    ASSERT_TRUE(owner) << owner.error().Text();
    const std::string types = wlTypes();
    auto ins = inserter();
    Delivery d = Deliver(Background(), *ins, waylandText, ins->FrontApp(Background()));
    EXPECT_EQ(OutcomeText(d.Outcome), "inserted");
    EXPECT_EQ(MethodText(d.Method), c.method);
    EXPECT_EQ(app->Text(), waylandText);
    EXPECT_EQ(wlPaste("text/plain;charset=utf-8"), userText);
    EXPECT_EQ(wlTypes(), types);
    if (std::string(c.method) == "paste") {
      std::string back = wlPaste("image/png");
      EXPECT_TRUE(back == png) << "the image came back as " << back.size() << " bytes";
      EXPECT_TRUE((*owner)->Cancelled(std::chrono::seconds(5)));
    } else {
      EXPECT_FALSE((*owner)->Cancelled(std::chrono::milliseconds(0)))
          << "the clipboard was taken from its owner";
    }
  }
}

// A busy application answers the accessibility bus late: its requests time out, so the front
// application is asked again, with longer limits, until the caller's deadline, and is found once
// it answers. An answer that nothing has the focus is taken at once, without waiting out the
// deadline. A GTK application is asked over a connection of its own, where the library keeps
// what each request that timed out left behind (named in the leak checker's suppressions).
TEST_F(WaylandDesktopTest, ASlowBusIsAskedAgainANoFocusAnswerIsNot) {
  using Steady = std::chrono::steady_clock;
  for (bool gtk : {false, true}) {
    SCOPED_TRACE(gtk ? "GTK" : "Qt");
    auto app = gtk ? gtkField() : qtField({"--a11y"});
    ASSERT_TRUE(app);
    const std::string name = ExecutableName(app->Pid());
    ASSERT_EQ(::kill(app->Pid(), SIGSTOP), 0);
    EXPECT_EQ(shims_->FrontApp(), "") << "a stopped application answered";
    std::jthread resume([pid = app->Pid()] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      ::kill(pid, SIGCONT);
    });
    EXPECT_EQ(shims_->FrontApp(Steady::now() + std::chrono::seconds(20)), name);
    resume.join();

    app.reset();  // its window closes: nothing has the focus
    const Steady::time_point asked = Steady::now();
    EXPECT_EQ(shims_->FrontApp(asked + std::chrono::seconds(20)), "");
    EXPECT_LT(Steady::now() - asked, std::chrono::seconds(10)) << "the deadline was waited out";
  }
}

// The compositor's clipboard on its own: a restore over a change count that has moved on writes
// nothing, and a reader that stops early (its pipe closed in mid-transfer) neither ends the
// program nor keeps the next reader from the whole contents.
TEST_F(WaylandDesktopTest, WaylandClipboardRestoresOnlyOverItsOwnChangeAndOutlivesItsReaders) {
  if (!clipboardTools()) GTEST_SKIP();
  auto clip = WaylandClipboard::Open();
  ASSERT_TRUE(clip) << "the compositor offers no data-control protocol";
  const std::string png = SamplePNG(2 << 20);
  ASSERT_TRUE(wlCopy("image/png", png));
  // wl-copy returns before its background half has taken the selection.
  ASSERT_TRUE(Eventually([&] { return wlPaste("image/png") == png; }))
      << "the user's clipboard was not set";
  MimeContents saved = clip->Save(desktoptest::soon()).value_or(MimeContents{});
  auto image = std::find_if(saved.begin(), saved.end(),
                            [](const MimeItem& i) { return i.Mime == "image/png"; });
  ASSERT_NE(image, saved.end());
  EXPECT_TRUE(*image->Data == png) << image->Data->size() << " bytes saved";

  ASSERT_TRUE(clip->SetText("dictated"));
  const int64_t change = clip->Change();
  EXPECT_FALSE(clip->RestoreIf(change - 1, saved));
  EXPECT_EQ(wlPaste("text/plain;charset=utf-8"), "dictated");
  ASSERT_TRUE(clip->RestoreIf(change, saved));
  EXPECT_EQ(clip->Change(), change + 1);

  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(std::system("wl-paste --type image/png 2>/dev/null | head -c 16 >/dev/null"), 0);
  }
  EXPECT_TRUE(wlPaste("image/png") == png);
  EXPECT_EQ(wlPaste("text/plain;charset=utf-8"), "<none>");
}

// An application that is not on the accessibility bus is never known as the front one, so its
// dictation ends on the clipboard, where the user can paste it: the application itself, a native
// Wayland one, sees the text there.
TEST_F(WaylandDesktopTest, AnApplicationOffTheBusGetsTheTextOnTheClipboard) {
  auto app = qtField({}, "-");
  ASSERT_TRUE(app);
  auto ins = inserter();
  std::string front = ins->FrontApp(Background());
  EXPECT_EQ(front, "");
  Delivery d = Deliver(Background(), *ins, waylandText, front);
  EXPECT_EQ(OutcomeText(d.Outcome), "copied");
  EXPECT_EQ(MethodText(d.Method), "clipboard");
  EXPECT_EQ(app->Text(), "");
  EXPECT_TRUE(Eventually([&] { return app->GetClip().first == waylandText; }))
      << app->GetClip().first;
}

}  // namespace
}  // namespace qv::dictation::native
