/*
 * Tests three shared pieces: the PCM decoder's carry of an odd byte from one chunk into the next,
 * a watchdog that fires only for the budget armed last and never after Disarm, and the table of
 * which statuses and kinds StatusRetryable lets through.
 */
#include "internal/tts/common/common.h"

#include <gtest/gtest.h>

#include "internal/testing/fake_clock.h"

namespace qv::tts {
namespace {

TEST(PCMDecoderTest, CarriesTheOddByteIntoTheNextChunk) {
  PCMDecoder d;
  // 0x8000 is the lowest sample, 0x7fff the highest, 0x0100 = 256.
  std::vector<float> a = d.Append(std::string("\x00\x80\xff", 3));
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0], -1.0f);
  EXPECT_TRUE(d.HasCarry());
  // The carried 0xff is the low byte in front of 0x7f, giving 0x7fff; the trailing 0x00 then
  // becomes the new carry.
  std::vector<float> b = d.Append(std::string("\x7f\x00", 2));
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0], 32767.0f / 32768.0f);
  EXPECT_TRUE(d.HasCarry()) << "the 0x00 waits for its partner";
  // The carried 0x00 is the low byte and 0x01 the high one, so the pair is 0x0100.
  std::vector<float> c = d.Append(std::string("\x01", 1));
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0], 256.0f / 32768.0f);
  EXPECT_FALSE(d.HasCarry());
  // With no carry left, an empty chunk makes no samples.
  EXPECT_TRUE(d.Append("").empty());
}

TEST(WatchdogTest, OnlyTheLatestBudgetFires) {
  qv::testing::FakeClock clock;
  int cancels = 0;
  Watchdog w(clock, [&] { ++cancels; });
  w.Arm(seconds(3));
  clock.Advance(seconds(2));
  w.Arm(seconds(5));  // progress: the 3 s budget is replaced
  // The first budget would have ended at 3 s; the second, armed at 2 s, ends at 7 s, so at 6 s
  // neither has fired.
  clock.Advance(seconds(4));
  EXPECT_EQ(cancels, 0);
  EXPECT_FALSE(w.Fired());
  w.Disarm();
  // Once disarmed, no timer fires, however far the clock moves.
  clock.Advance(seconds(10));
  EXPECT_EQ(cancels, 0);
  w.Arm(seconds(5));
  // Armed at 16 s for 5 s, the budget fires once the clock reaches exactly 21 s.
  clock.Advance(seconds(5));
  EXPECT_EQ(cancels, 1);
  EXPECT_TRUE(w.Fired());
}

TEST(StatusRetryableTest, Table) {
  struct Case {
    int status;
    const char* kind;
    bool retryable;
  };
  // Only 429 and statuses from 500 up pass, so 402 and 404 fail; of the kinds, "too-large" and
  // "protocol" are final.
  const Case cases[] = {
      {429, "", true},          {500, "", true},         {503, "", true},
      {400, "", false},         {401, "", false},        {402, "", false},
      {404, "", false},         {0, "network", true},    {0, "timeout", true},
      {0, "empty-audio", true}, {0, "too-large", false}, {0, "protocol", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.kind);
    EXPECT_EQ(StatusRetryable(c.status, c.kind), c.retryable);
  }
}

}  // namespace
}  // namespace qv::tts
