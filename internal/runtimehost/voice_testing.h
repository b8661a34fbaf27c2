#pragma once
// The fixture of the voice-mode, dictation and command tests: a host with a recording speaker, a
// fake dictation lane, dictation cues played into a recording cue session and timing lines
// collected, on a fake clock. Test-only.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/i18n/messages.h"
#include "internal/runtimehost/host.h"
#include "internal/runtimehost/host_testing.h"
#include "internal/testing/fake_clock.h"

namespace qv::runtimehost {

// A host with an open-able session, a recording speaker, a fake dictation lane, dictation cues
// and timing lines, on a fake clock.
class voiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    speech::Notifications::Options opts;
    opts.log = [](const std::string&) {};
    opts.clock = &clock;
    cues = std::make_unique<speech::Notifications>(nullptr, testCues(), opts);
    state = std::shared_ptr<core::State>(core::NewState());
    speaker = std::make_shared<fakeSpeaker>(state);
    lane = std::make_shared<fakeLane>();
    host = New(nullptr, state, speaker, clock);
    host->ConfigureLocalization(i18n::NewCurrent("en"));
    host->SetDictation(lane);
    host->SetNotifications(cues->BindSession(&session));
    probe = std::make_unique<hostProbe>(*host);
    probe->setTimingLog([this](const std::string& line) {
      std::lock_guard<std::mutex> lock(linesMu);
      lines.push_back(line);
    });
  }
  void TearDown() override {
    host.reset();
    EXPECT_FALSE(cues->Close(Background()));
  }

  uint64_t revision() { return state->Snapshot().Voice.Revision; }
  Error apply(core::VoiceAction a) {
    return host->ApplyVoice({.Action = a, .ExpectedRevision = revision()});
  }
  std::vector<std::string> timingLines() {
    std::lock_guard<std::mutex> lock(linesMu);
    return lines;
  }
  // Waits (in real time, bounded) until the cue of `kind` was played.
  bool played(earcon::Kind kind) {
    const Time until = RealClock().Now() + seconds(10);
    while (RealClock().Now() < until) {
      for (int k : session.kinds()) {
        if (k == static_cast<int>(kind)) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  testing::FakeClock clock;
  recordingCues session;
  std::unique_ptr<speech::Notifications> cues;
  std::shared_ptr<core::State> state;
  std::shared_ptr<fakeSpeaker> speaker;
  std::shared_ptr<fakeLane> lane;
  std::unique_ptr<Host> host;
  std::unique_ptr<hostProbe> probe;
  std::mutex linesMu;
  std::vector<std::string> lines;  // guarded by linesMu
};

}  // namespace qv::runtimehost
