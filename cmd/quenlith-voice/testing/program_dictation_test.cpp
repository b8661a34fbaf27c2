// The dictation road of the whole program on the test desktop (scripts/with-services.sh): the
// real binary in a temporary home with the stand-in models, its microphone the monitor of the
// sink "mic16". The dictation hotkey is pressed through XTest, a spoken sentence is played into
// the microphone, the hotkey is pressed again, and the stand-in recogniser's text must land in
// the focused field of another application (read back through the accessibility bus); the
// dictation history keeps the record with its recording. Pictures of the strip in each phase
// are saved as artifacts. The program is then quit from its tray menu (the icon, the tray page's
// More, Quit): the farewell is heard on the speaker sink, it exits 0 and leaves no temporary
// file.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "cmd/quenlith-voice/testing/program_roads_testing.h"
#include "internal/dictation/history/store.h"
#include "internal/dictation/native/desktop_harness.h"
#include "internal/dictation/native/shims.h"

namespace qv::cmd {
namespace {

namespace desktoptest = qv::dictation::native::desktoptest;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

long long msSince(steady_clock::time_point t) {
  return static_cast<long long>(
      std::chrono::duration_cast<milliseconds>(steady_clock::now() - t).count());
}

TEST(ProgramRoads, DictationLandsInAnotherApplicationThenTheTrayMenuQuits) {
#ifndef QV_HAVE_TEXTFIELD_APP
  GTEST_SKIP() << "the text field application is not built (needs Qt Widgets)";
#else
  QV_NEED_ROADS();
  qv::testing::ServiceLock lock("desktop");
  qv::testing::TempDir home;
  Result<qv::testing::SpokenFiles> sentence = qv::testing::SpeakToWav(
      home.path(), "please write this sentence down for me", "sentence", {.padAfter = 0.5});
  ASSERT_TRUE(sentence) << sentence.error().Text();

  Result<roads::runningProgram> program = roads::startOnDesktop(home);
  ASSERT_TRUE(program) << program.error().Text();

  // The application dictated into, in front with its field focused. The program's own first
  // window may open a moment after its tray icon, so the field is focused again just before.
  std::shared_ptr<dictation::native::Shims> shims = dictation::native::NewSystemShims();
  Result<std::unique_ptr<desktoptest::TextFieldApp> > app =
      desktoptest::TextFieldApp::Start(*shims, {"--a11y"});
  ASSERT_TRUE(app) << app.error().Text();
  std::this_thread::sleep_for(seconds(2));
  ASSERT_EQ((*app)->Ask("focus"), "ok");
  ASSERT_TRUE(desktoptest::Eventually(
      [&] { return shims->FrontApp() == desktoptest::appExecutable; }, seconds(30)))
      << "the text field application is not in front: " << shims->FrontApp();
  ASSERT_EQ(roads::fieldText((*app)->Pid()).value_or("<unreadable>"), "")
      << "the field cannot be read through the accessibility bus";

  // Press, speak, press again.
  ASSERT_FALSE(roads::pressKeys("ctrl+alt+d"));
  std::this_thread::sleep_for(milliseconds(1500));  // the microphone opens
  Result<std::unique_ptr<qv::testing::ChildProcess> > player =
      roads::playIntoMicrophone(sentence->wav);
  ASSERT_TRUE(player) << player.error().Text();
  std::this_thread::sleep_for(milliseconds(800));
  roads::stripPicture("dictation-strip-recording.png");
  const int played = (*player)->Stop(seconds(30));
  ASSERT_TRUE(WIFEXITED(played) && WEXITSTATUS(played) == 0) << "paplay: status " << played;
  ASSERT_FALSE(roads::pressKeys("ctrl+alt+d"));
  const steady_clock::time_point released = steady_clock::now();
  roads::stripPicture("dictation-strip-finishing.png");

  std::string text;
  ASSERT_TRUE(eventually(
      [&] {
        text = roads::fieldText((*app)->Pid()).value_or("");
        return text.find("hello world") != std::string::npos;
      },
      seconds(60)))
      << "the dictated text never reached the field; it holds \"" << text << "\"";
  std::printf("hotkey release to text in the field: %lld ms\n", msSince(released));
  roads::stripPicture("dictation-strip-done.png");
  EXPECT_EQ(text, (*app)->Text()) << "the accessibility bus and the field disagree";

  // Quit from the tray menu while the speaker sink is recorded: the farewell plays, every file
  // is closed and the process exits with status 0.
  const std::string farewell = home.Join("farewell.wav");
  Result<std::unique_ptr<qv::testing::ChildProcess> > listen =
      roads::recordMonitor(roads::speakerMonitor, farewell);
  ASSERT_TRUE(listen) << listen.error().Text();
  std::this_thread::sleep_for(milliseconds(500));
  Result<int> status = roads::quitFromTrayMenu(*program);
  ASSERT_TRUE(status) << status.error().Text();
  ASSERT_TRUE(WIFEXITED(*status)) << "the program did not exit by itself: status " << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  std::this_thread::sleep_for(milliseconds(300));
  roads::stopRecorder(*listen);
  EXPECT_GT(roads::peakOf(roads::wavSamples(farewell)), 0.01)
      << "the farewell was not heard on the speaker sink";
  for (const auto& e : std::filesystem::recursive_directory_iterator(home.Join(".quenlithvoice"))) {
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  }

  // The history has the record, and its recording heard the sentence.
  const std::string data = home.Join(".quenlithvoice");
  Result<std::optional<dictation::history::Record> > found =
      roads::dictationRecord(home, "hello world");
  ASSERT_TRUE(found) << found.error().Text();
  const std::optional<dictation::history::Record>& record = *found;
  ASSERT_TRUE(record.has_value()) << "the dictation history has no record of the text";
  EXPECT_EQ(record->App, desktoptest::appExecutable);
  EXPECT_EQ(record->Outcome, "inserted");
  ASSERT_FALSE(record->Recording.empty()) << "the record keeps no recording";
  const std::string recording = data + "/dictation/" + record->Recording;
  ASSERT_TRUE(std::filesystem::exists(recording)) << recording;
  EXPECT_GT(roads::peakOf(roads::wavSamples(recording)), 0.01)
      << "the recording did not hear the sentence";
#endif
}

}  // namespace
}  // namespace qv::cmd
