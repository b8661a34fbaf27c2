/*
 * Exercises the microphone permission check through a scripted permissionProvider that the fixture
 * installs for each test and puts back afterwards. A table of cases checks, for each combination
 * of status, caller thread, usage description and prompt answer, the refusal text
 * `EnsureMicrophonePermission` returns and how many times the prompt was shown. A second test
 * checks how `vapa_request_capture_permission` cuts its message to the caller's buffer. A third
 * uses the real platform provider and expects it to report access as authorised and a spawned
 * thread not to be the main thread.
 */
#include "internal/audio/permission.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

namespace qv::audio {
namespace {

// Installs a scripted provider for one test and restores the previous one afterwards.
class PermissionTest : public ::testing::Test {
 protected:
  void install(int status, bool mainThread, std::optional<std::string> usage, bool grant) {
    permissionProvider p;
    p.status = [status] { return status; };
    p.isMainThread = [mainThread] { return mainThread; };
    p.usageDescription = [usage] { return usage; };
    // Counts each prompt so a case can check whether it was shown. It captures `this`, so the
    // provider must not outlive the fixture.
    p.request = [this, grant] {
      prompts_++;
      return grant;
    };
    permissionProvider previous = setPermissionProvider(std::move(p));
    // Only the provider found before the first install is kept. Later installs in the same test
    // return scripted providers, and those are dropped.
    if (!old_.status) old_ = std::move(previous);
  }
  void TearDown() override {
    // Restores the provider from before the test so that no scripted provider, with its captured
    // `this`, stays installed.
    if (old_.status) setPermissionProvider(std::move(old_));
  }

  std::atomic<int> prompts_{0};
  permissionProvider old_;
};

TEST_F(PermissionTest, OutcomesAndMessages) {
  struct Case {
    const char* name;
    int status;
    bool mainThread;
    std::optional<std::string> usage;
    bool grant;
    const char* want;  // null: granted
    int prompts;
  };
  // An authorised status passes even on the main thread. An empty usage description counts as
  // missing. Only the two cases that reach the prompt expect a count of 1.
  const Case cases[] = {
      {"authorised, even on the main thread", captureAuthorized, true, std::nullopt, false, nullptr,
       0},
      {"denied", captureDenied, false, "mic", true,
       "麦克风权限未获准，请在系统设置的隐私与安全中授权后重试。", 0},
      {"restricted", captureRestricted, false, "mic", true,
       "麦克风权限未获准，请在系统设置的隐私与安全中授权后重试。", 0},
      {"unknown status is no consent", 7, false, "mic", true,
       "麦克风权限未获准，请在系统设置的隐私与安全中授权后重试。", 0},
      {"undetermined on the main thread", captureNotDetermined, true, "mic", true,
       "麦克风权限请求必须在工作线程执行。", 0},
      {"undetermined without usage description", captureNotDetermined, false, std::nullopt, true,
       "应用缺少麦克风用途说明，请使用完整的 Quenlith Voice.app 开发包。", 0},
      {"undetermined with an empty usage description", captureNotDetermined, false, "", true,
       "应用缺少麦克风用途说明，请使用完整的 Quenlith Voice.app 开发包。", 0},
      {"prompt refused", captureNotDetermined, false, "mic", false,
       "麦克风权限未获准，语音会话未开启。", 1},
      {"prompt granted", captureNotDetermined, false, "mic", true, nullptr, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter belongs to the fixture and is shared by every case in the loop, so it is reset
    // for each one.
    prompts_ = 0;
    install(c.status, c.mainThread, c.usage, c.grant);
    Error err = EnsureMicrophonePermission();
    if (c.want == nullptr) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      EXPECT_EQ(err.Text(), c.want);
    }
    EXPECT_EQ(prompts_.load(), c.prompts);
  }
}

TEST_F(PermissionTest, MessageIsCutToTheBuffer) {
  install(captureDenied, false, "mic", false);
  char small[10];
  std::memset(small, 'x', sizeof(small));
  // A 10-byte buffer holds 9 bytes of the message and the terminating zero.
  EXPECT_EQ(vapa_request_capture_permission(small, sizeof(small)), 0);
  EXPECT_EQ(std::strlen(small), 9u);
  char untouched = 'x';
  // With size 0 the single byte must stay untouched.
  EXPECT_EQ(vapa_request_capture_permission(&untouched, 0), 0);
  EXPECT_EQ(untouched, 'x');
}

TEST(PermissionPlatform, LinuxReportsAuthorisedAndKnowsItsMainThread) {
  permissionProvider p = platformPermissionProvider();
  EXPECT_EQ(p.status(), captureAuthorized);
  bool other = true;
  // `other` starts as true, so the check fails unless the thread really ran and reported that it
  // is not the main thread.
  std::thread([&] { other = p.isMainThread(); }).join();
  EXPECT_FALSE(other);
  EXPECT_FALSE(EnsureMicrophonePermission());
}

}  // namespace
}  // namespace qv::audio
