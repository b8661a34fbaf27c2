// The dictation road of the whole program in a Wayland session (scripts/with-services.sh): the
// real binary in a temporary home, in the headless compositor with its windows and tray icon on
// the compositor's X server (where a tray host runs), its microphone the monitor of the sink
// "mic16". The user's clipboard holds a text and an image, owned by another Wayland client. The
// dictation hotkey is pressed through the program's `Press` method on the session bus, a spoken
// sentence is played into the microphone, the hotkey is pressed again, and the stand-in
// recogniser's text must land in a native Wayland GTK field that takes text from a paste alone,
// with the user's clipboard back byte for byte afterwards. The history keeps the record; the
// program then quits with status 0.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "cmd/quenlith-voice/testing/program_roads_testing.h"
#include "internal/dictation/native/desktop_harness.h"
#include "internal/dictation/native/shims.h"

namespace qv::cmd {
namespace {

namespace desktoptest = qv::dictation::native::desktoptest;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Presses one of the program's hotkeys ("dictation") through its method on the session bus.
Error pressOnBus(const std::string& name) {
  return qv::testing::RunChecked(
      "dbus-send --session --print-reply --type=method_call --dest=io.quenlith.Voice "
      "/io/quenlith/Voice io.quenlith.Voice.Press string:" +
      ShellQuote(name) + " >/dev/null");
}

// Gives the keyboard focus to the window of process `pid` through the compositor's own control
// socket, which lives beside its display socket.
Error focusWindowOf(int pid) {
  const std::filesystem::path run =
      std::filesystem::path(std::getenv("QV_TEST_WAYLAND_DISPLAY")).parent_path();
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(run, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("sway-ipc.") && name.ends_with(".sock")) {
      return qv::testing::RunChecked("swaymsg -s " + ShellQuote(e.path().string()) + " " +
                                     ShellQuote("[pid=" + std::to_string(pid) + "] focus") +
                                     " >/dev/null");
    }
  }
  return New("roads: the compositor's control socket is not in " + run.string());
}

// The end of the program's log, for a failure's message.
std::string logTail(const qv::testing::TempDir& home) {
  return qv::testing::RunCommand("tail -40 " + ShellQuote(home.Join("program-errors.log"))).output;
}

TEST(ProgramRoads, WaylandDictationPastesIntoAGtkFieldAndTheClipboardComesBack) {
  std::string missing = qv::testing::MissingService(
      {"QV_TEST_WAYLAND", "QV_TEST_WAYLAND_TRAY", "QV_TEST_SOUND_SERVER", "QV_TEST_SECRET_SERVICE",
       "QV_TEST_ACCESSIBILITY"});
  if (missing.empty() && !qv::testing::SpeechToolsAvailable()) missing = "espeak-ng and sox";
  if (missing.empty() &&
      qv::testing::RunCommand("command -v paplay dbus-send swaymsg wl-paste").status != 0) {
    missing = "paplay, dbus-send, swaymsg and wl-paste";
  }
  if (!missing.empty()) {
    if (qv::testing::ServicesRequired()) FAIL() << missing << " is required";
    GTEST_SKIP() << "needs " << missing << " (run under scripts/with-services.sh)";
  }
  // The compositor's focus and the accessibility bus belong to one test at a time.
  qv::testing::ServiceLock desktopLock("desktop");
  qv::testing::ServiceLock waylandLock("wayland");
  desktoptest::ScopedEnv wayland("WAYLAND_DISPLAY", std::getenv("QV_TEST_WAYLAND_DISPLAY"));
  desktoptest::ScopedEnv display("DISPLAY", std::getenv("QV_TEST_WAYLAND_X"));
  desktoptest::ScopedEnv session("XDG_SESSION_TYPE", "wayland");

  qv::testing::TempDir home;
  Result<qv::testing::SpokenFiles> sentence = qv::testing::SpeakToWav(
      home.path(), "please write this sentence down for me", "sentence", {.padAfter = 0.5});
  ASSERT_TRUE(sentence) << sentence.error().Text();

  // The user's clipboard: a text and an image, from another Wayland client.
  const std::string userText = "the user's own text, 中文";
  const std::string png = desktoptest::SamplePNG(300 << 10);
  auto owner = desktoptest::ClipboardOwner::Start(
      {{"text/plain;charset=utf-8", userText}, {"image/png", png}}, {});
  ASSERT_TRUE(owner) << owner.error().Text();
  const std::string types = desktoptest::wlTypes();

  // Its windows and its tray icon go on the compositor's X server, whose tray host takes the icon
  // in (the compositor lays the host's panel out, so its width tells nothing).
  roads::startOptions options;
  options.awaitTray = false;
  // The accessibility library loses the pending call of each request that timed out, which a
  // busy machine makes likely here, and only slow whole-stack unwinding would let the leak
  // checker tell it apart: the program runs without it on this road. Its leaks are checked on
  // the X11 roads, and the Wayland parts' in the desktop package's own tests.
  const char* asan = std::getenv("ASAN_OPTIONS");
  options.env.push_back(std::string("ASAN_OPTIONS=") +
                        (asan && *asan ? asan + std::string(":") : "") + "detect_leaks=0");
  Result<roads::runningProgram> program = roads::startOnDesktop(home, options);
  ASSERT_TRUE(program) << program.error().Text() << "\n" << logTail(home);

  // The field dictated into, a native Wayland one, focused once the program's own first window
  // (on the compositor's X server) has had time to open.
  std::shared_ptr<dictation::native::Shims> shims = dictation::native::NewSystemShims();
  auto app = desktoptest::TextFieldApp::StartProgram(
      *shims,
      {"/usr/bin/python3",
       qv::testing::SourceDir() + "/internal/dictation/native/testdata/gtk_text_field.py",
       "--paste-only"},
      "-");
  ASSERT_TRUE(app) << app.error().Text();
  const std::string front = dictation::native::ExecutableName((*app)->Pid());
  std::this_thread::sleep_for(seconds(2));
  ASSERT_FALSE(focusWindowOf((*app)->Pid()));
  ASSERT_TRUE(desktoptest::Eventually([&] { return shims->FrontApp() == front; }, seconds(10)))
      << "the GTK field is not in front: " << shims->FrontApp();

  // Press, speak, press again; the program's bus name may come a moment after its first runtime.
  Error pressed;
  ASSERT_TRUE(eventually([&] { return !(pressed = pressOnBus("dictation")); }, seconds(20)))
      << "the program's Press method never answered: " << pressed.Text() << "\n"
      << logTail(home);
  std::this_thread::sleep_for(milliseconds(1500));  // the microphone opens
  Result<std::unique_ptr<qv::testing::ChildProcess>> player =
      roads::playIntoMicrophone(sentence->wav);
  ASSERT_TRUE(player) << player.error().Text();
  const int played = (*player)->Stop(seconds(30));
  ASSERT_TRUE(WIFEXITED(played) && WEXITSTATUS(played) == 0) << "paplay: status " << played;
  ASSERT_FALSE(pressOnBus("dictation"));

  std::string text;
  if (!eventually(
          [&] {
            text = (*app)->Text();
            return text.find("hello world") != std::string::npos;
          },
          seconds(60))) {
    Result<std::optional<dictation::history::Record>> r = roads::dictationRecord(home, "");
    FAIL() << "the dictated text never reached the field; it holds \"" << text
           << "\"; the last dictation ended "
           << (r && *r
                   ? (*r)->Outcome + " by \"" + (*r)->Method + "\", begun in \"" + (*r)->App + "\""
                   : "unrecorded")
           << " (the field's application is \"" << front << "\", in front now \""
           << shims->FrontApp() << "\")"
           << "\n"
           << logTail(home);
  }

  // The user's clipboard is back whole: the paste took it and gave it back.
  EXPECT_TRUE((*owner)->Cancelled(seconds(5))) << "the paste never took the clipboard";
  EXPECT_TRUE(eventually([&] { return desktoptest::wlTypes() == types; }, seconds(10)))
      << "the clipboard offers " << desktoptest::wlTypes();
  EXPECT_EQ(desktoptest::wlPaste("text/plain;charset=utf-8"), userText);
  const std::string image = desktoptest::wlPaste("image/png");
  EXPECT_TRUE(image == png) << "the image came back as " << image.size() << " bytes";

  const int status = program->quit();
  ASSERT_TRUE(WIFEXITED(status)) << "the program did not exit by itself: status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << logTail(home);

  Result<std::optional<dictation::history::Record>> found =
      roads::dictationRecord(home, "hello world");
  ASSERT_TRUE(found) << found.error().Text();
  const std::optional<dictation::history::Record>& record = *found;
  ASSERT_TRUE(record.has_value()) << "the dictation history has no record of the text";
  EXPECT_EQ(record->App, front);
  EXPECT_EQ(record->Outcome, "inserted");
  EXPECT_EQ(record->Method, "paste");
}

}  // namespace
}  // namespace qv::cmd
