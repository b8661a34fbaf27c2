// The host's own answers: the time and the date in both languages, the disk figures through an
// injected reader, and where the answer goes (transcript, speech, or only the transcript while
// something else is said).

#include "internal/runtimehost/local_answers.h"

#include <gtest/gtest.h>

#include "internal/i18n/messages.h"
#include "internal/runtimehost/host.h"
#include "internal/runtimehost/host_testing.h"
#include "internal/testing/fake_clock.h"

namespace qv::runtimehost {
namespace {

// Builds a calendar reading with midnight as the default time.
CivilTime at(int year, int month, int day, int hour = 0, int minute = 0) {
  return CivilTime{.year = year, .month = month, .day = day, .hour = hour, .minute = minute};
}

TEST(LocalAnswers, TimeOfDay) {
  struct Case {
    int hour, minute;
    std::string en, zh;
  };
  const std::vector<Case> cases = {
      {0, 5, "It's 12:05 a.m.", "现在是上午 12 点 5 分"},
      {11, 59, "It's 11:59 a.m.", "现在是上午 11 点 59 分"},
      {12, 30, "It's 12:30 p.m.", "现在是下午 12 点 30 分"},
      {13, 7, "It's 1:07 p.m.", "现在是下午 1 点 7 分"},
      {23, 0, "It's 11:00 p.m.", "现在是下午 11 点 0 分"},
  };
  // The cases cover both ends of each half of the day. Hours 0 and 12 read 12 on the dial, 11:59
  // is still morning, and 23:00 is afternoon.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.en);
    EXPECT_EQ(timeLine(at(2024, 3, 4, c.hour, c.minute), i18n::En().Local), c.en);
    EXPECT_EQ(timeLine(at(2024, 3, 4, c.hour, c.minute), i18n::Zh().Local), c.zh);
  }
}

TEST(LocalAnswers, Date) {
  struct Case {
    CivilTime t;
    std::string en, zh;
  };
  const std::vector<Case> cases = {
      {at(2024, 3, 4), "Today is Monday, March 4", "今天是3 月 4 日，星期一"},
      {at(2000, 2, 29), "Today is Tuesday, February 29", "今天是2 月 29 日，星期二"},
      {at(2023, 12, 31), "Today is Sunday, December 31", "今天是12 月 31 日，星期日"},
      {at(1970, 1, 1), "Today is Thursday, January 1", "今天是1 月 1 日，星期四"},
      {at(2026, 12, 19), "Today is Saturday, December 19", "今天是12 月 19 日，星期六"},
  };
  // The cases include a leap day, the last day of a year and day 0 of the weekday count, in both
  // catalogs.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.en);
    EXPECT_EQ(dateLine(c.t, i18n::En().Local), c.en);
    EXPECT_EQ(dateLine(c.t, i18n::Zh().Local), c.zh);
  }
}

class answerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state = std::shared_ptr<core::State>(core::NewState());
    speaker = std::make_shared<fakeSpeaker>(state);
    host = New(nullptr, state, speaker, clock);
    host->ConfigureLocalization(i18n::NewCurrent("en"));
    probe = std::make_unique<hostProbe>(*host);
    ASSERT_FALSE(host->OpenSession());
    // The generation of the open session, which every answer in these tests names.
    gen = state->Snapshot().Generation;
  }

  testing::FakeClock clock;
  std::shared_ptr<core::State> state;
  std::shared_ptr<fakeSpeaker> speaker;
  std::unique_ptr<Host> host;
  std::unique_ptr<hostProbe> probe;
  uint64_t gen = 0;
};

TEST_F(answerTest, DiskFiguresAreWholeGigabytesRoundedDown) {
  constexpr uint64_t GiB = uint64_t{1} << 30;
  struct Case {
    std::string name;
    DiskFreeFunc reader;
    std::string line;
  };
  std::vector<std::string> paths;
  const std::vector<Case> cases = {
      {"1.9 GiB free",
       [&](const std::string& p) -> Result<diskSpace> {
         paths.push_back(p);
         // 1.9 GiB free reads 1, and one byte short of 101 GiB total reads 100, both rounded down.
         return diskSpace{.free = GiB + GiB * 9 / 10, .total = 100 * GiB + GiB - 1};
       },
       "The system disk has 1 GB free of 100 GB"},
      {"under one GiB",
       [](const std::string&) -> Result<diskSpace> {
         // One byte under a gibibyte reads 0.
         return diskSpace{.free = GiB - 1, .total = 2 * GiB};
       },
       "The system disk has 0 GB free of 2 GB"},
      {"reader fails",
       [](const std::string&) -> Result<diskSpace> { return qv::New("disk: statfs /: io error"); },
       "I couldn't read the disk space"},
      {"no reader", nullptr, "I couldn't read the disk space"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh host per case, so a reader set for one case cannot reach the "no reader" case.
    std::unique_ptr<Host> h = New(nullptr, state, speaker, clock);
    h->ConfigureLocalization(i18n::NewCurrent("en"));
    if (c.reader) h->SetDiskFree(c.reader);
    // Each case checks a transcript that holds only its own line.
    state->ClearTranscript();
    EXPECT_FALSE(hostProbe(*h).answerQuery(gen, localQuery::queryDisk));
    EXPECT_EQ(transcriptLines(*state), std::vector<std::string>{"system: " + c.line});
  }
  // Only the first reader records its path, and the disk asked about is the root.
  EXPECT_EQ(paths, std::vector<std::string>{"/"});
}

TEST_F(answerTest, ClockAnswersUseTheHostClock) {
  ASSERT_FALSE(probe->answerQuery(gen, localQuery::queryTime));
  ASSERT_FALSE(probe->answerQuery(gen, localQuery::queryDate));
  // Computed from the same fake clock, which has not moved since the answers, so the expected
  // lines match.
  const CivilTime now = InLocalZone(clock.Now());
  const std::string timeText = timeLine(now, i18n::En().Local);
  const std::string dateText = dateLine(now, i18n::En().Local);
  EXPECT_EQ(transcriptLines(*state),
            (std::vector<std::string>{"system: " + timeText, "system: " + dateText}));
  // Nothing else was being said, so both were spoken.
  EXPECT_EQ(speaker->spokenCopy(), (std::vector<std::string>{timeText, dateText}));
}

TEST_F(answerTest, OnlyWrittenWhileSomethingElseIsSaid) {
  host->SetDiskFree([](const std::string&) -> Result<diskSpace> {
    return diskSpace{.free = 5ull << 30, .total = 10ull << 30};
  });
  const std::string line = "The system disk has 5 GB free of 10 GB";

  // The assistant is speaking.
  state->BeginSpeech();
  // While speech is under way the answer is written but not spoken.
  ASSERT_FALSE(probe->answerQuery(gen, localQuery::queryDisk));
  state->StopSpeech();
  // A run is in flight.
  probe->setRunning(true);
  // A run in flight likewise keeps the answer silent.
  ASSERT_FALSE(probe->answerQuery(gen, localQuery::queryDisk));
  probe->setRunning(false);

  EXPECT_EQ(transcriptLines(*state),
            (std::vector<std::string>{"system: " + line, "system: " + line}));
  EXPECT_TRUE(speaker->spokenCopy().empty());

  // A pending remember question is dropped by a local answer.
  probe->setPendingRemember(clock.Now());
  // With no run and no speech this answer is spoken, and it also clears the pending question set
  // just before.
  ASSERT_FALSE(probe->answerQuery(gen, localQuery::queryDisk));
  // With the question gone, the utterance is not taken as an immediate remember answer.
  EXPECT_FALSE(probe->immediateIntent("the blue folder"));
  EXPECT_EQ(speaker->spokenCopy(), std::vector<std::string>{line});
}

TEST_F(answerTest, AnswerForAnEndedSessionSaysNothing) {
  state->EndSession();
  // The session of `gen` has ended, so nothing is written or said.
  ASSERT_FALSE(probe->answerQuery(gen, localQuery::queryTime));
  ASSERT_FALSE(host->OpenSession());
  ASSERT_FALSE(probe->answerQuery(gen, localQuery::queryTime));  // the old generation
  // Neither the ended session nor the new one received a line.
  EXPECT_TRUE(state->Snapshot().Transcript.empty());
  EXPECT_TRUE(speaker->spokenCopy().empty());
}

}  // namespace
}  // namespace qv::runtimehost
