// The program itself on a real desktop: Xvfb with openbox and trayer, the accessibility bus,
// the Secret Service and the sound server with its null sink, all started by
// scripts/with-services.sh. The binary runs in a temporary home with the stand-in models and a
// configuration that loads, so it builds its first runtime over the real sound device. Its tray
// icon must be taken in by the tray host; asked to quit (the system's quit request, which runs
// the same quit sequence as the tray's Quit), it plays the farewell on the speaker sink, closes
// everything and exits with status 0.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/quenlith-voice/testing/run_testing.h"
#include "cmd/quenlith-voice/testing/tray_watch_testing.h"
#include "internal/testing/child_process.h"
#include "internal/testing/command.h"
#include "internal/testing/services.h"
#include "internal/testing/temp_dir.h"

namespace qv::cmd {
namespace {

using qv::testing::ShellQuote;

// The loudest sample of a WAV recording (signed 16-bit, little-endian, after the 44-byte
// header), as a fraction of full scale.
double peak(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  double top = 0;
  for (size_t i = 44; i + 1 < bytes.size(); i += 2) {
    int16_t v = static_cast<int16_t>(static_cast<uint8_t>(bytes[i]) |
                                     (static_cast<uint8_t>(bytes[i + 1]) << 8));
    top = std::max(top, std::abs(v) / 32768.0);
  }
  return top;
}

TEST(ProgramOnTheDesktop, StartsShowsItsTrayIconAndQuitsWithTheFarewell) {
  QV_NEED_SERVICES("QV_TEST_DISPLAY", "QV_TEST_WINDOW_MANAGER", "QV_TEST_TRAY",
                   "QV_TEST_SOUND_SERVER", "QV_TEST_SECRET_SERVICE", "QV_TEST_ACCESSIBILITY");
  qv::testing::ServiceLock lock("desktop");
  qv::testing::TempDir home;
  Result<std::unique_ptr<TrayWatch>> tray = TrayWatch::Open();
  ASSERT_TRUE(tray) << tray.error().Text();
  const int before = (*tray)->Width();
  const auto started = std::chrono::steady_clock::now();
  Result<std::unique_ptr<qv::testing::ChildProcess>> child = startProgram(programPath(), home);
  ASSERT_TRUE(child) << child.error().Text();
  ASSERT_TRUE((*tray)->AwaitWider(before, std::chrono::seconds(60)))
      << "the tray host never took the icon in";
  const auto shown = std::chrono::steady_clock::now();
  std::printf("start to tray icon: %lld ms\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(shown - started).count()));
  // Let the start cue end before listening for the farewell.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  qv::testing::RunCommand("import -window root -crop 480x120+800+0 " +
                          ShellQuote(qv::testing::ArtifactPath("program-tray.png")));

  // Listen on the speaker sink's monitor while the program quits.
  const std::string recording = home.Join("farewell.wav");
  Result<std::unique_ptr<qv::testing::ChildProcess>> listen = qv::testing::ChildProcess::Start(
      {"/usr/bin/parec", "--device=null16.monitor", "--rate=16000", "--channels=1",
       "--format=s16le", "--file-format=wav", recording});
  ASSERT_TRUE(listen) << listen.error().Text();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  ASSERT_EQ(::kill((*child)->Pid(), SIGTERM), 0);
  const int status = (*child)->Stop(std::chrono::seconds(60));
  ASSERT_TRUE(WIFEXITED(status)) << "the program did not exit by itself: status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ::kill((*listen)->Pid(), SIGINT);
  (void)(*listen)->Stop(std::chrono::seconds(5));
  EXPECT_GT(peak(recording), 0.01) << "the farewell was not heard on the speaker sink";

  // Every save finished: no temporary file is left in the data folder.
  for (const auto& e : std::filesystem::recursive_directory_iterator(home.Join(".quenlithvoice"))) {
    const std::string name = e.path().filename().string();
    EXPECT_EQ(name.find(".tmp"), std::string::npos) << e.path();
  }
}

}  // namespace
}  // namespace qv::cmd
