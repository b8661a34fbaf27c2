/*
 * Checks the meter's clamping, the emotion label normalisation, the voice sentinels and the round
 * trip of task status words.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/core/errors.h"
#include "internal/core/meter.h"
#include "internal/core/speech.h"
#include "internal/core/tool.h"

namespace qv::core {
namespace {

TEST(Meter, ClampsToUnitRange) {
  struct Case {
    std::string name;
    float in;
    float want;
  };
  const std::vector<Case> cases = {
      {"negative", -0.5f, 0},
      {"above one", 1.7f, 1},
      {"nan", std::numeric_limits<float>::quiet_NaN(), 0},
      {"minus infinity", -std::numeric_limits<float>::infinity(), 0},
      {"infinity", std::numeric_limits<float>::infinity(), 1},
      {"in range", 0.25f, 0.25f},
      {"one", 1, 1},
      {"smallest positive", std::numeric_limits<float>::denorm_min(),
       std::numeric_limits<float>::denorm_min()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Meter m;
    // Storing 0.5 first means a case that expects 0 shows that Set really overwrote the level.
    m.Set(0.5f);
    m.Set(c.in);
    EXPECT_EQ(m.Get(), c.want);
  }
}

TEST(Meter, ZeroAndNegativeZero) {
  Meter m;
  EXPECT_EQ(m.Get(), 0) << "a new meter reads 0";
  m.Set(0.8f);
  m.Zero();
  EXPECT_EQ(m.Get(), 0);
  m.Set(-0.0f);
  // EXPECT_EQ would accept negative zero as equal to 0, so the sign bit is checked instead.
  EXPECT_FALSE(std::signbit(m.Get())) << "negative zero is stored as 0";
}

TEST(Emotion, NormalizeEmotionLabel) {
  struct Case {
    std::string raw;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"  <|HAPPY|>  ", "happy"},
      {"Angry", "angry"},
      {"neutral", "neutral"},
      {"<|EMO_UNKNOWN|>", ""},
      {"<| happy |>", ""},  // blanks inside the marks stay
      {"sad|>", "sad"},
      {"<|surprised", "surprised"},
      {"\n\t<|Disgusted|>\r\n", "disgusted"},
      {"\xE3\x80\x80"
       "fearful\xC2\xA0",
       "fearful"},          // Unicode blanks around it
      {"<|<|sad|>|>", ""},  // only one pair of marks is dropped
      {"", ""},
      {"<||>", ""},
      {"joy", ""},
      {"happy!", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(NormalizeEmotionLabel(c.raw), c.want);
  }
}

TEST(Errors, VoiceSentinelsMatchByIdentity) {
  Error busy = Wrap(ErrVoiceBusy, "runtimehost: toggle dictation");
  EXPECT_TRUE(Is(busy, ErrVoiceBusy));
  EXPECT_FALSE(Is(busy, ErrVoiceStale));
  // Wrap puts its text in front of the sentinel's text, with ": " between them.
  EXPECT_EQ(busy.Text(), "runtimehost: toggle dictation: voice input is busy");

  Error stale = ErrVoiceStale;
  EXPECT_EQ(stale.Text(), "voice request is stale");
  EXPECT_TRUE(Is(Join({New("other"), stale}), ErrVoiceStale));

  // The same words built afresh are not the sentinel.
  EXPECT_FALSE(Is(New("voice input is busy"), ErrVoiceBusy));
  EXPECT_FALSE(Is(New("voice request is stale"), ErrVoiceStale));
}

TEST(Kinds, StatusWordsRoundTrip) {
  const std::vector<TaskStatus> all = {
      TaskStatus::None, TaskStatus::Running, TaskStatus::Pending, TaskStatus::Cancelling,
      TaskStatus::Done, TaskStatus::Failed,  TaskStatus::Stopped, TaskStatus::Unknown,
  };
  for (TaskStatus s : all) {
    std::string_view word = TaskStatusText(s);
    SCOPED_TRACE(std::string(word));
    std::optional<TaskStatus> back = ParseTaskStatus(word);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, s);
  }
  EXPECT_FALSE(ParseTaskStatus("Done").has_value()) << "words are exact";
  // "completed" is a word of the task-ended head, not a task status word.
  EXPECT_FALSE(ParseTaskStatus("completed").has_value());
}

}  // namespace
}  // namespace qv::core
