// A dictation through the real dictation lane: the voice command starts it, finals pass the
// host's gate into the lane, the second command ends it, and the lane finishes, delivers into the
// (fake) front application and reports the outcome, which the host takes as delivered. The lane
// reports "listening" from inside Begin and the outcome from its finishing thread, so the host
// must call it with none of its locks held.

#include <gtest/gtest.h>

#include <condition_variable>

#include "internal/core/errors.h"
#include "internal/dictation/dictation_testing.h"
#include "internal/dictation/lane.h"
#include "internal/runtimehost/host.h"
#include "internal/runtimehost/host_testing.h"
#include "internal/runtimehost/voice_testing.h"

namespace qv::runtimehost {
namespace {

using core::VoiceAction;
using core::VoiceMode;

// The lane as the runtime assembly hands it to the host: each Begin binds the host's voice id to
// the lane's phase reports and outcome.
class boundLane final : public DictationLane {
 public:
  boundLane(std::shared_ptr<dictation::Lane> l, Host* h) : lane(std::move(l)), host(h) {}

  Error Begin(const Context& ctx, uint64_t id) override {
    bind(id);
    return lane->Begin(ctx, dictation::FakeInserter().front);
  }
  Error RetryTranslation(const Context& ctx, uint64_t id,
                         const dictation::TranslationRetry& retry) override {
    bind(id);
    return lane->RetryTranslation(ctx, retry);
  }
  bool CancelProcessing(uint64_t id) override { return lane->CancelProcessingFor(id); }
  void Append(std::string text) override { lane->Append(dictation::Segment{std::move(text)}); }
  void MarkLost() override { lane->MarkLost(); }
  void MarkDropped(std::string_view reason) override { lane->MarkDropped(std::string(reason)); }
  void End(const Context& ctx, bool awaiting) override { lane->End(ctx, awaiting); }
  void Abort() override { lane->Abort(); }
  bool Active() override { return lane->Active(); }
  bool Finishing() override { return lane->Finishing(); }

  struct report {
    uint64_t id = 0;
    dictation::Result result;
    bool taken = false;  // the host took it as its delivery
  };
  // Waits (in real time, bounded) for the next outcome.
  std::optional<report> next() {
    std::unique_lock<std::mutex> lock(mu);
    if (!cv.wait_for(lock, seconds(20), [&] { return !reports.empty(); })) return std::nullopt;
    report r = reports.front();
    reports.erase(reports.begin());
    return r;
  }
  std::vector<std::string> phasesCopy() {
    std::lock_guard<std::mutex> lock(mu);
    return phases;
  }

 private:
  void bind(uint64_t id) {
    lane->SetOperationID(id);
    lane->SetOnPhase([this, id](const std::string& phase, const std::string& target, bool c) {
      const bool taken = host->DictationPhase(id, phase, target, c);
      std::lock_guard<std::mutex> lock(mu);
      phases.push_back(phase + (taken ? ":taken" : ":refused"));
    });
    lane->SetOnOutcome([this, id](const dictation::Result& r) {
      const bool taken = host->DictationDelivered(id);
      std::lock_guard<std::mutex> lock(mu);
      reports.push_back({id, r, taken});
      cv.notify_all();
    });
  }

  const std::shared_ptr<dictation::Lane> lane;
  Host* const host;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<report> reports;      // guarded by mu
  std::vector<std::string> phases;  // guarded by mu
};

class realLaneTest : public voiceTest {
 protected:
  void SetUp() override {
    voiceTest::SetUp();
    inserter = std::make_shared<dictation::FakeInserter>();
    inserter->insertion.Method = dictation::Method::Accessibility;
    dictation::LaneOptions opts;
    opts.Inserter = inserter;
    real = std::make_shared<dictation::Lane>(opts);
    bound = std::make_shared<boundLane>(real, host.get());
    host->SetDictation(bound);
  }
  void TearDown() override {
    EXPECT_FALSE(real->Close());
    real->Wait();
    voiceTest::TearDown();
  }
  void final(uint64_t segment, std::string text) {
    const uint64_t generation = state->Snapshot().Generation;
    core::SpeechEvent ev;
    ev.Kind = core::SpeechEventKind::Final;
    ev.Generation = generation;
    ev.Recognition.Generation = generation;
    ev.Recognition.SegmentID = segment;
    ev.Recognition.Text = std::move(text);
    ev.Recognition.StartedAt = clock.Now();
    ev.Recognition.Complete = true;
    ASSERT_FALSE(host->HandleSpeechEvent(ev));
  }

  std::shared_ptr<dictation::FakeInserter> inserter;
  std::shared_ptr<dictation::Lane> real;
  std::shared_ptr<boundLane> bound;
};

TEST_F(realLaneTest, DictationFromCommandToDelivery) {
  ASSERT_FALSE(apply(VoiceAction::VoiceToggleDictation));
  const uint64_t id = state->Snapshot().Voice.ID;
  ASSERT_TRUE(real->Active());
  EXPECT_EQ(state->Snapshot().Dictation, "listening");
  clock.Advance(milliseconds(300));
  final(1, " hello there ");
  final(1, "hello again") /* the same segment settles once */;
  final(2, "general kenobi");

  ASSERT_FALSE(apply(VoiceAction::VoiceToggleDictation));
  EXPECT_TRUE(played(earcon::Kind::DictateDone));
  std::optional<boundLane::report> got = bound->next();
  ASSERT_TRUE(got) << "no outcome from the lane";
  EXPECT_EQ(got->id, id);
  EXPECT_TRUE(got->taken);
  EXPECT_EQ(got->result.Outcome, dictation::Outcome::Inserted);
  EXPECT_NE(got->result.Text.find("hello there"), std::string::npos) << got->result.Text;
  EXPECT_NE(got->result.Text.find("general kenobi"), std::string::npos) << got->result.Text;
  EXPECT_EQ(got->result.Text.find("again"), std::string::npos) << got->result.Text;

  const core::Snapshot snap = state->Snapshot();
  EXPECT_EQ(snap.Voice.Mode, VoiceMode::VoiceDictation);
  EXPECT_FALSE(snap.Voice.Busy);
  EXPECT_EQ(snap.Dictation, "");
  EXPECT_TRUE(snap.Muted);
  EXPECT_FALSE(host->DictationDelivered(id)) << "delivered once";
  // A new dictation can start at once.
  ASSERT_FALSE(apply(VoiceAction::VoiceToggleDictation));
  EXPECT_TRUE(real->Active());
  ASSERT_FALSE(apply(VoiceAction::VoiceCancelDictation));
  EXPECT_FALSE(real->Active());
}

TEST_F(realLaneTest, EndingTheSessionDeliversWhatWasDictated) {
  ASSERT_FALSE(host->StartDictation());
  const uint64_t id = state->Snapshot().Voice.ID;
  clock.Advance(milliseconds(300));
  final(1, "keep this text");
  ASSERT_FALSE(host->EndSession());
  std::optional<boundLane::report> got = bound->next();
  ASSERT_TRUE(got) << "no outcome from the lane";
  EXPECT_EQ(got->id, id);
  EXPECT_TRUE(got->taken);
  EXPECT_EQ(got->result.Outcome, dictation::Outcome::Inserted);
  EXPECT_NE(got->result.Text.find("keep this text"), std::string::npos);
  EXPECT_FALSE(state->Snapshot().Voice.Busy);
  EXPECT_FALSE(state->Snapshot().SessionOpen);
}

}  // namespace
}  // namespace qv::runtimehost
