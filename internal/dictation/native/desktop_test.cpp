// Delivery into a real application on a real X desktop: Xvfb with openbox, the session bus and
// the accessibility bus (scripts/with-services.sh), and the text-field application in a process
// of its own.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "internal/dictation/deliver.h"
#include "internal/dictation/native/clipboard.h"
#include "internal/dictation/native/desktop_harness.h"
#include "internal/dictation/native/inserter.h"
#include "internal/dictation/native/shims.h"
#include "internal/testing/fake_clock.h"

namespace qv::dictation::native {
namespace {

using namespace std::chrono_literals;
using desktoptest::Eventually;
using desktoptest::ScopedEnv;
using desktoptest::soon;
using desktoptest::TextFieldApp;

const std::string mixedText = "Hello 世界, naïve café — 👋🏽 emoji and 中文 together";

using desktoptest::SamplePNG;

// A raw connection of the test's own: another client of the X server.
class XClient {
 public:
  XClient() : c_(xcb_connect(nullptr, nullptr)) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
  }
  ~XClient() { xcb_disconnect(c_); }
  xcb_connection_t* get() const { return c_; }
  uint32_t root() const { return root_; }
  uint32_t Atom(const char* name) {
    auto* r = xcb_intern_atom_reply(
        c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    uint32_t a = r ? r->atom : 0;
    std::free(r);
    return a;
  }
  std::vector<uint32_t> Card32s(uint32_t window, uint32_t atom) {
    auto* r = xcb_get_property_reply(
        c_, xcb_get_property(c_, 0, window, atom, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr);
    std::vector<uint32_t> out;
    if (r && r->format == 32) {
      auto* v = static_cast<uint32_t*>(xcb_get_property_value(r));
      out.assign(v, v + xcb_get_property_value_length(r) / 4);
    }
    std::free(r);
    return out;
  }
  // The next event `accept` takes, within 5 s; null when none came. Free it with free().
  template <class F>
  xcb_generic_event_t* WaitEvent(F accept) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      while (xcb_generic_event_t* ev = xcb_poll_for_event(c_)) {
        if (accept(ev)) return ev;
        std::free(ev);
      }
      pollfd fd{xcb_get_file_descriptor(c_), POLLIN, 0};
      poll(&fd, 1, 50);
    }
    return nullptr;
  }
  // A round trip: every request sent so far has been carried out.
  void Sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }
  uint32_t NewWindow() {
    uint32_t w = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, root_, 0, 0, 200, 100, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
    return w;
  }

 private:
  xcb_connection_t* c_;
  uint32_t root_ = 0;
};

// Without any display every operation answers "nothing": nothing is typed, and a dictation that
// cannot even be copied is reported lost.
TEST(SystemShimsTest, WithoutADisplayNothingIsTyped) {
  ScopedEnv display("DISPLAY", nullptr), wayland("WAYLAND_DISPLAY", nullptr),
      session("XDG_SESSION_TYPE", nullptr);
  auto shims = NewSystemShims();
  EXPECT_FALSE(shims->Trusted());
  TrustRequest r = shims->RequestTrusted();
  EXPECT_FALSE(r.Trusted);
  EXPECT_EQ(r.Missing, TrustGap::NoDisplay);
  EXPECT_EQ(shims->InsertSelected("x", {}), InsertCode::Untrusted);
  EXPECT_EQ(shims->ClipboardSave({}), SaveCode::Empty);
  EXPECT_FALSE(shims->TypeText("x"));
  EXPECT_FALSE(shims->Copy("x"));
  EXPECT_FALSE(shims->Paste());
  EXPECT_EQ(shims->PasteboardChange(), 0);
  shims->RestorePasteboard(0);
  EXPECT_FALSE(shims->FocusedFrame().OK);
  shims->MakeNonKeyWindow(1);
  auto ins = New({.Shims = shims, .Clock = nullptr, .Pause = {}});
  Delivery d = Deliver(Background(), *ins, "hello", "org.example.Editor");
  EXPECT_EQ(OutcomeText(d.Outcome), "lost");
  EXPECT_EQ(MethodText(d.Method), "");
}

class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string missing = desktoptest::MissingServices();
    if (!missing.empty()) {
      if (qv::testing::ServicesRequired()) FAIL() << "desktop services missing: " << missing;
      GTEST_SKIP() << "no test desktop (" << missing << "); run under scripts/with-services.sh";
    }
    // Focus and clipboard belong to one test at a time.
    desktop_ = std::make_unique<qv::testing::ServiceLock>("desktop");
    shims_ = NewSystemShims();
  }

  std::unique_ptr<TextFieldApp> start(std::vector<std::string> options) {
    auto app = TextFieldApp::Start(*shims_, std::move(options));
    if (!app) {
      ADD_FAILURE() << app.error().Text();
      return nullptr;
    }
    return std::move(*app);
  }

  // Waits until accessibility sees the application's focused field.
  bool fieldFocused() {
    return Eventually([&] {
      Element e = shims_->FocusedElement();
      shims_->ReleaseElement(e);
      return e != noElement;
    });
  }

  std::unique_ptr<NativeInserter> inserter(Clock* clock = nullptr) {
    return New({.Shims = shims_, .Clock = clock, .Pause = {}});
  }

  std::unique_ptr<qv::testing::ServiceLock> desktop_;
  std::shared_ptr<Shims> shims_;
};

TEST_F(DesktopTest, ServicesMakeItTrusted) {
  EXPECT_TRUE(shims_->Trusted());
  TrustRequest r = shims_->RequestTrusted();
  EXPECT_TRUE(r.Trusted);
  EXPECT_EQ(r.Missing, TrustGap::None);
}

// The text goes in through the field's editable-text interface and reads back equal.
TEST_F(DesktopTest, AccessibilityInsertsMixedText) {
  auto app = start({"--a11y"});
  ASSERT_TRUE(app);
  ASSERT_TRUE(fieldFocused());

  Element e = shims_->FocusedElement();
  EXPECT_EQ(shims_->ElementRole(e), "AXTextField");
  EXPECT_EQ(shims_->ElementFingerprint(e), 0) << "an empty field";
  Frame f = shims_->FocusedFrame();
  EXPECT_TRUE(f.OK);
  EXPECT_GT(f.W, 0);
  EXPECT_GT(f.H, 0);

  auto ins = inserter();
  std::string started = ins->FrontApp(Background());
  EXPECT_EQ(started, desktoptest::appExecutable);
  Delivery d = Deliver(Background(), *ins, "  " + mixedText + "\n", started);
  EXPECT_EQ(OutcomeText(d.Outcome), "inserted");
  EXPECT_EQ(MethodText(d.Method), "accessibility");
  EXPECT_EQ(d.Receipt, Receipt{});
  EXPECT_EQ(app->Text(), mixedText);
  EXPECT_EQ(shims_->ElementFingerprint(e), Fingerprint(mixedText));

  // An application too busy to answer (here: stopped) is told from a field that cannot be read,
  // and answers again once it runs.
  ASSERT_EQ(kill(app->Pid(), SIGSTOP), 0);
  int64_t frozen = shims_->ElementFingerprint(e);
  ASSERT_EQ(kill(app->Pid(), SIGCONT), 0);
  EXPECT_EQ(frozen, fingerprintNoAnswer);
  EXPECT_EQ(shims_->ElementFingerprint(e), Fingerprint(mixedText));

  shims_->ReleaseElement(e);
  shims_->ReleaseElement(e);  // a second release is ignored
  EXPECT_EQ(shims_->ElementFingerprint(e), -1) << "a released element cannot be read";
}

// The session bus's accessibility bus can serve a display this process was not given: without
// its own display a shim finds no focused field there, even one that is focused.
TEST_F(DesktopTest, WithoutItsDisplayAShimReachesNoFocusedField) {
  auto app = start({"--a11y"});
  ASSERT_TRUE(app);
  ASSERT_TRUE(fieldFocused());
  ScopedEnv display("DISPLAY", nullptr);
  auto blind = NewSystemShims();
  EXPECT_EQ(blind->FocusedElement(), noElement);
  EXPECT_FALSE(blind->FocusedFrame().OK);
  EXPECT_EQ(blind->FrontApp(), "");
}

// A field that shows its text to accessibility but takes no typing that way is pasted into;
// the landing check sees its text change, and the user's clipboard (a text and an image) is
// given back at once.
TEST_F(DesktopTest, PasteLandsAndTheClipboardComesBack) {
  auto app = start({"--a11y", "--no-edit"});
  ASSERT_TRUE(app);
  ASSERT_TRUE(fieldFocused());
  const std::string png = SamplePNG(300 << 10);  // larger than one request: sent in pieces
  ASSERT_TRUE(app->SetClip("the user's own text", png));

  auto ins = inserter();
  Delivery d = Deliver(Background(), *ins, mixedText, ins->FrontApp(Background()));
  EXPECT_EQ(OutcomeText(d.Outcome), "inserted");
  EXPECT_EQ(MethodText(d.Method), "paste");
  EXPECT_EQ(d.Receipt, (Receipt{"AXTextField", true}));
  EXPECT_EQ(app->Text(), mixedText);
  auto [text, image] = app->GetClip();
  EXPECT_EQ(text, "the user's own text");
  EXPECT_TRUE(image == png) << "the image came back with " << image.size() << " bytes";
}

// Without accessibility the paste cannot be checked: it is reported inserted, and the clipboard
// comes back after the restore delay, unless another client took it in between.
TEST_F(DesktopTest, UncheckedPasteRestoresLaterUnlessTheClipboardChanged) {
  auto app = start({});
  ASSERT_TRUE(app);
  for (bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "clipboard changed during the delay" : "clipboard untouched");
    ASSERT_TRUE(app->Clear());
    const std::string png = SamplePNG();
    ASSERT_TRUE(app->SetClip("before the dictation", png));
    qv::testing::FakeClock clock;
    auto ins = inserter(&clock);
    Delivery d = Deliver(Background(), *ins, mixedText, ins->FrontApp(Background()));
    EXPECT_EQ(OutcomeText(d.Outcome), "inserted");
    EXPECT_EQ(MethodText(d.Method), "paste");
    EXPECT_EQ(d.Receipt, (Receipt{"", false}));
    EXPECT_TRUE(Eventually([&] { return app->Text() == mixedText; })) << app->Text();
    if (changed) {
      ASSERT_TRUE(app->SetClip("copied meanwhile", ""));
    }
    clock.Advance(restoreDelay);
    ins->Wait();
    auto [text, image] = app->GetClip();
    if (changed) {
      EXPECT_EQ(text, "copied meanwhile");
      EXPECT_EQ(image, "");
    } else {
      EXPECT_EQ(text, "before the dictation");
      EXPECT_TRUE(image == png);
    }
  }
}

// A keyboard grabbed by another client (a password prompt, a screen locker) is secure input:
// nothing is typed, and the text is left on the clipboard.
TEST_F(DesktopTest, GrabbedKeyboardBlocks) {
  auto app = start({"--a11y"});
  ASSERT_TRUE(app);
  ASSERT_TRUE(fieldFocused());
  XClient locker;
  auto* grab =
      xcb_grab_keyboard_reply(locker.get(),
                              xcb_grab_keyboard(locker.get(), 0, locker.root(), XCB_CURRENT_TIME,
                                                XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
                              nullptr);
  ASSERT_TRUE(grab && grab->status == XCB_GRAB_STATUS_SUCCESS);
  std::free(grab);

  auto ins = inserter();
  EXPECT_EQ(shims_->InsertSelected("x", {}), InsertCode::Secure);
  Delivery d = Deliver(Background(), *ins, mixedText, ins->FrontApp(Background()));
  EXPECT_EQ(OutcomeText(d.Outcome), "blocked");
  EXPECT_EQ(MethodText(d.Method), "clipboard");
  xcb_ungrab_keyboard(locker.get(), XCB_CURRENT_TIME);
  xcb_flush(locker.get());
  EXPECT_EQ(app->Text(), "");
  EXPECT_EQ(app->GetClip().first, mixedText);
}

// A shortcut held down holds the keyboard only until it is released: the dictation hotkey pressed
// to end a dictation is still down when the text is ready, and that is no secure input. A grab
// that stays once no key is down (the test above) still is.
TEST_F(DesktopTest, HeldShortcutIsWaitedOutNotSecure) {
  auto app = start({"--a11y"});
  ASSERT_TRUE(app);
  ASSERT_TRUE(fieldFocused());
  constexpr xcb_keycode_t key = 96;  // F12 on the test server's keyboard
  XClient shortcut;
  xcb_grab_key(shortcut.get(), 1, shortcut.root(), XCB_MOD_MASK_ANY, key, XCB_GRAB_MODE_ASYNC,
               XCB_GRAB_MODE_ASYNC);
  shortcut.Sync();
  XClient keyboard;
  auto press = [&](uint8_t type) {
    xcb_test_fake_input(keyboard.get(), type, key, XCB_CURRENT_TIME, keyboard.root(), 0, 0, 0);
    keyboard.Sync();
  };
  // Released at once and over the first round trips too: a release between two of the checks'
  // requests must not look like a grab that outlives its key.
  std::string typed;
  for (int ms : {200, 0, 1, 2, 3, 5, 8, 13, 21, 34}) {
    SCOPED_TRACE(::testing::Message() << "released after " << ms << " ms");
    press(XCB_KEY_PRESS);  // the shortcut's passive grab is now active
    std::thread release([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      press(XCB_KEY_RELEASE);
    });
    EXPECT_EQ(shims_->InsertSelected("x", {}), InsertCode::Inserted);
    release.join();
    typed += "x";
    EXPECT_EQ(app->Text(), typed);
  }
}

// A selection that an insert answered late left beside the text goes once the text is seen, and
// only while the field still holds the selected words where they were with the text right after
// them; a field the user changed meanwhile keeps what it has.
TEST_F(DesktopTest, ASelectionLeftBesideTheTextGoesOnlyWhereItsWordsStillAre) {
  auto app = start({"--a11y"});
  ASSERT_TRUE(app);
  ASSERT_TRUE(fieldFocused());
  struct Case {
    const char* name;
    std::string field;  // as the late write left it
    SelectionLeft left;
    std::string text;  // the dictated text
    bool deleted;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"the words and the text in place",
       "one twosix three",
       {4, 7, "one two three"},
       "six",
       true,
       "one six three"},
      {"characters in place", "一二六三", {1, 2, "一二三"}, "六", true, "一六三"},
      // Qt counts UTF-16 units, two for an emoji.
      {"past an emoji",
       "\U0001F600 one twosix three",
       {7, 10, "\U0001F600 one two three"},
       "six",
       true,
       "\U0001F600 one six three"},
      {"an emoji in the words",
       "one t\U0001F600osix three",
       {4, 8, "one t\U0001F600o three"},
       "six",
       true,
       "one six three"},
      {"typed before them meanwhile",
       "xone twosix three",
       {4, 7, "one two three"},
       "six",
       false,
       "xone twosix three"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(app->Set(c.field, 0, 0));
    Element e = shims_->FocusedElement(desktoptest::soon());
    ASSERT_NE(e, noElement);
    EXPECT_EQ(shims_->DeleteSelectionLeft(e, c.left, c.text), c.deleted);
    shims_->ReleaseElement(e);
    EXPECT_EQ(app->Text(), c.after);
  }
}

// An application too busy to say in time how long its field's text is is not taken for an empty
// field: the library answers such a read with no characters and no error, and a text already
// written would then look unwritten and be pasted again.
TEST_F(DesktopTest, AFieldThatAnswersItsLengthLateIsNotReadAsEmpty) {
  auto app = start({"--a11y", "--no-edit"});
  ASSERT_TRUE(app);
  ASSERT_TRUE(fieldFocused());
  const Element e = shims_->FocusedElement(desktoptest::soon());
  ASSERT_NE(e, noElement);
  // Later than a request may take, and soon enough for the read of the text after it.
  ASSERT_EQ(app->Ask("slowcount 450"), "ok");
  EXPECT_EQ(shims_->ElementFingerprint(e), fingerprintNoAnswer);
  EXPECT_TRUE(Eventually([&] { return shims_->ElementFingerprint(e) == Fingerprint(""); }))
      << "the field was never read once it answered";
  shims_->ReleaseElement(e);
}

// The program's own windows are never the front application, and a window that names its
// desktop file goes by that name.
TEST_F(DesktopTest, FrontApplicationSkipsOwnWindows) {
  auto app = start({"--a11y", "--app-id=org.quenlith.TextField.desktop"});
  ASSERT_TRUE(app);
  EXPECT_EQ(shims_->FrontApp(), "org.quenlith.TextField");

  XClient own;
  uint32_t w = own.NewWindow();
  uint32_t pid = static_cast<uint32_t>(getpid());
  xcb_change_property(own.get(), XCB_PROP_MODE_REPLACE, w, own.Atom("_NET_WM_PID"),
                      XCB_ATOM_CARDINAL, 32, 1, &pid);
  xcb_map_window(own.get(), w);
  xcb_flush(own.get());
  const uint32_t clientsAtom = own.Atom("_NET_CLIENT_LIST");
  ASSERT_TRUE(Eventually([&] {
    auto clients = own.Card32s(own.root(), clientsAtom);
    return std::find(clients.begin(), clients.end(), w) != clients.end();
  })) << "the window manager did not manage the test's window";
  xcb_client_message_event_t activate{};
  activate.response_type = XCB_CLIENT_MESSAGE;
  activate.format = 32;
  activate.window = w;
  activate.type = own.Atom("_NET_ACTIVE_WINDOW");
  activate.data.data32[0] = 2;  // from a pager: honoured at once
  xcb_send_event(own.get(), 0, own.root(),
                 XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&activate));
  xcb_flush(own.get());
  const uint32_t activeAtom = own.Atom("_NET_ACTIVE_WINDOW");
  ASSERT_TRUE(Eventually([&] {
    auto active = own.Card32s(own.root(), activeAtom);
    return !active.empty() && active[0] == w;
  })) << "the window manager did not activate the test's window";
  EXPECT_EQ(shims_->FrontApp(), "org.quenlith.TextField");
  xcb_destroy_window(own.get(), w);
  xcb_flush(own.get());
}

// The saved slot: a restore writes back only while nobody else copied since, and consumes the
// slot either way.
TEST_F(DesktopTest, RestoreLeavesNewerClipboardAlone) {
  auto app = start({});
  ASSERT_TRUE(app);
  const std::string png = SamplePNG();
  ASSERT_TRUE(app->SetClip("original", png));

  ASSERT_EQ(shims_->ClipboardSave(soon()), SaveCode::Saved);
  ASSERT_TRUE(shims_->Copy("dictated"));
  EXPECT_EQ(app->GetClip().first, "dictated");
  shims_->RestorePasteboard(shims_->PasteboardChange());
  auto [text, image] = app->GetClip();
  EXPECT_EQ(text, "original");
  EXPECT_TRUE(image == png);

  ASSERT_EQ(shims_->ClipboardSave(soon()), SaveCode::Saved);
  ASSERT_TRUE(shims_->Copy("dictated again"));
  int64_t written = shims_->PasteboardChange();
  ASSERT_TRUE(app->SetClip("the user copied this", ""));
  EXPECT_NE(shims_->PasteboardChange(), written);
  shims_->RestorePasteboard(written);
  EXPECT_EQ(app->GetClip().first, "the user copied this");

  // The slot is empty now: nothing comes back even with the count right.
  ASSERT_TRUE(shims_->Copy("third"));
  shims_->RestorePasteboard(shims_->PasteboardChange());
  EXPECT_EQ(app->GetClip().first, "third");
}

// Contents larger than one X request travel in pieces both ways, and every target is kept.
TEST_F(DesktopTest, LargeClipboardContentsRoundTrip) {
  auto a = Clipboard::Open();
  auto b = Clipboard::Open();
  ASSERT_TRUE(a && b);
  std::string big;
  std::mt19937 rng(3);
  while (big.size() < (1500u << 10)) big += "段落 paragraph " + std::to_string(rng()) + "\n";

  int64_t before = b->Change();
  ASSERT_TRUE(a->SetText(big));
  EXPECT_GT(b->Change(), before) << "the owner change was not counted";
  ClipContents saved = b->Save(soon()).value_or(ClipContents{});
  std::vector<std::string> targets;
  for (const ClipItem& item : saved) {
    targets.push_back(b->AtomName(item.Target));
    if (targets.back() == "UTF8_STRING") {
      EXPECT_TRUE(*item.Data == big);
    }
  }
  EXPECT_NE(std::find(targets.begin(), targets.end(), "UTF8_STRING"), targets.end());
  EXPECT_NE(std::find(targets.begin(), targets.end(), "text/plain;charset=utf-8"), targets.end());

  ASSERT_TRUE(b->RestoreIf(b->Change(), saved));
  ClipContents back = a->Save(soon()).value_or(ClipContents{});
  ASSERT_EQ(back.size(), saved.size());
  for (size_t i = 0; i < back.size(); ++i) {
    EXPECT_EQ(back[i].Target, saved[i].Target);
    EXPECT_EQ(back[i].Type, saved[i].Type);
    EXPECT_TRUE(*back[i].Data == *saved[i].Data);
  }
  EXPECT_FALSE(a->RestoreIf(a->Change() - 1, saved)) << "a stale count must not write";
}

// In a Wayland session without a compositor that takes virtual keyboards (here none answers)
// text goes in through the accessibility bus alone: the application with the accessibility focus
// is the front one and takes the text; a field that takes no typing that way gets it on the
// clipboard, since no paste can be posted.
TEST_F(DesktopTest, WaylandSessionTypesThroughAccessibilityAlone) {
  for (bool editable : {true, false}) {
    SCOPED_TRACE(editable ? "editable" : "not editable through accessibility");
    auto app = start(editable ? std::vector<std::string>{"--a11y"}
                              : std::vector<std::string>{"--a11y", "--no-edit"});
    ASSERT_TRUE(app);
    ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-qv-test");
    auto shims = NewSystemShims();
    EXPECT_TRUE(shims->Trusted());
    EXPECT_EQ(shims->RequestTrusted().Missing, TrustGap::None);
    EXPECT_FALSE(shims->Paste());
    // With no window list, the front application is the one whose field has the accessibility
    // focus, which a busy bus may take more than one try to tell.
    std::string front = shims->FrontApp(soon());
    EXPECT_EQ(front, desktoptest::appExecutable);
    auto ins = New({.Shims = shims, .Clock = nullptr, .Pause = {}});
    Delivery d = Deliver(Background(), *ins, mixedText, front);
    EXPECT_EQ(OutcomeText(d.Outcome), editable ? "inserted" : "copied");
    EXPECT_EQ(MethodText(d.Method), editable ? "accessibility" : "clipboard");
    EXPECT_EQ(app->Text(), editable ? mixedText : "");
    if (!editable) {
      EXPECT_EQ(app->GetClip().first, mixedText);
    }
  }
}

// When the program quits while it holds the clipboard (the user's contents just given back, or
// a dictation left to paste), a running clipboard manager takes the contents first.
TEST_F(DesktopTest, ClipboardManagerTakesTheContentsOnClose) {
  XClient mgr;
  const uint32_t w = mgr.NewWindow();
  const uint32_t managerAtom = mgr.Atom("CLIPBOARD_MANAGER");
  const uint32_t clipboard = mgr.Atom("CLIPBOARD");
  const uint32_t utf8 = mgr.Atom("UTF8_STRING");
  const uint32_t saved = mgr.Atom("_QV_TEST_SAVED");
  xcb_set_selection_owner(mgr.get(), w, managerAtom, XCB_CURRENT_TIME);
  mgr.Sync();
  ASSERT_TRUE(shims_->Copy("handed over " + mixedText));

  std::string kept;
  std::jthread manager([&] {
    auto* req = reinterpret_cast<xcb_selection_request_event_t*>(mgr.WaitEvent(
        [](xcb_generic_event_t* e) { return (e->response_type & 0x7f) == XCB_SELECTION_REQUEST; }));
    if (!req) return;
    xcb_convert_selection(mgr.get(), w, clipboard, utf8, saved, XCB_CURRENT_TIME);
    xcb_flush(mgr.get());
    std::free(mgr.WaitEvent(
        [](xcb_generic_event_t* e) { return (e->response_type & 0x7f) == XCB_SELECTION_NOTIFY; }));
    auto* r = xcb_get_property_reply(
        mgr.get(), xcb_get_property(mgr.get(), 1, w, saved, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 16),
        nullptr);
    if (r) {
      kept.assign(static_cast<const char*>(xcb_get_property_value(r)),
                  static_cast<size_t>(xcb_get_property_value_length(r)));
    }
    std::free(r);
    xcb_selection_notify_event_t done{};
    done.response_type = XCB_SELECTION_NOTIFY;
    done.requestor = req->requestor;
    done.selection = req->selection;
    done.target = req->target;
    done.property = req->property;
    done.time = req->time;
    xcb_send_event(mgr.get(), 0, req->requestor, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&done));
    xcb_flush(mgr.get());
    std::free(req);
  });
  shims_.reset();
  manager.join();
  EXPECT_EQ(kept, "handed over " + mixedText);
}

TEST_F(DesktopTest, NonKeyWindowNeverTakesFocus) {
  XClient x;
  uint32_t w = x.NewWindow();
  const uint32_t protocols = x.Atom("WM_PROTOCOLS");
  const uint32_t del = x.Atom("WM_DELETE_WINDOW");
  const uint32_t takeFocus = x.Atom("WM_TAKE_FOCUS");
  uint32_t list[] = {del, takeFocus};
  xcb_change_property(x.get(), XCB_PROP_MODE_REPLACE, w, protocols, XCB_ATOM_ATOM, 32, 2, list);
  uint32_t hints[9] = {1 | 2, 1, 1, 0, 0, 0, 0, 0, 0};  // input true, initial state normal
  xcb_change_property(x.get(), XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32,
                      9, hints);
  x.Sync();

  shims_->MakeNonKeyWindow(w);
  std::vector<uint32_t> got = x.Card32s(w, XCB_ATOM_WM_HINTS);
  ASSERT_EQ(got.size(), 9u);
  EXPECT_EQ(got[0], 3u) << "other hints are kept";
  EXPECT_EQ(got[1], 0u) << "input hint";
  EXPECT_EQ(got[2], 1u);
  EXPECT_EQ(x.Card32s(w, protocols), std::vector<uint32_t>{del});
  shims_->MakeNonKeyWindow(0x7fffff);  // a window that does not exist changes nothing
  xcb_destroy_window(x.get(), w);
  xcb_flush(x.get());
}

}  // namespace
}  // namespace qv::dictation::native
