// Cancellation quality of the real canceller on speech: an espeak-ng sentence plays as the
// render signal, the capture hears it through a room-like echo path, and in the second half the
// user talks over it.
//
// The canceller runs in its low-suppression mode: the linear filter removes the echo as well as
// at the higher levels, and on these signals about 40 % of the user's energy survives while the
// echo plays on (the high-suppression mode keeps roughly a fifth). The double-talk floor below
// guards against the user being wiped out entirely.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "internal/audio/echo/processor.h"
#include "internal/testing/spoken_audio.h"
#include "internal/testing/temp_dir.h"

namespace qv::audio::echo {
namespace {

double energy(const std::vector<float>& v, std::size_t from, std::size_t to) {
  double sum = 0;
  for (std::size_t i = from; i < to && i < v.size(); ++i) sum += double(v[i]) * v[i];
  return sum;
}

TEST(Aec3QualityTest, SpeechEchoIsRemovedAndTheUserIsKept) {
  if (!qv::testing::SpeechToolsAvailable()) {
    GTEST_SKIP() << "espeak-ng and sox are needed to make the speech signals";
  }
  qv::testing::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const Result<std::vector<float>> spoken = qv::testing::SpeakToSamples(
      dir.path(),
      "The weather tomorrow will be cloudy in the morning, with light rain spreading from the "
      "west in the afternoon, and temperatures close to twelve degrees.",
      "render", {.voice = "en-us"});
  ASSERT_TRUE(spoken.has_value()) << spoken.error().Text();
  const Result<std::vector<float>> spokenUser =
      qv::testing::SpeakToSamples(dir.path(), "Stop please, I would like to ask something else.",
                                  "near", {.voice = "en-gb+f3"});
  ASSERT_TRUE(spokenUser.has_value()) << spokenUser.error().Text();
  const std::vector<float>& sentence = *spoken;
  const std::vector<float>& user = *spokenUser;
  ASSERT_GT(sentence.size(), 3u * SampleRate);
  ASSERT_GT(user.size(), 1u * SampleRate);

  // The assistant says the sentence twice; the first time only its echo reaches the
  // microphone, the second time the user talks over it.
  const std::size_t half = (sentence.size() / FrameSize + 1) * FrameSize;
  const std::size_t total = 2 * half;
  std::vector<float> render(total, 0.0f);
  std::copy(sentence.begin(), sentence.end(), render.begin());
  std::copy(sentence.begin(), sentence.end(), render.begin() + half);

  // Echo path: 40 ms delay at gain 0.5 and a reflection 5 ms later at gain 0.2; light noise.
  const std::size_t delay = SampleRate * 40 / 1000;
  const std::size_t reflection = delay + SampleRate * 5 / 1000;
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.0005f);
  std::vector<float> echo(total, 0.0f), near(total, 0.0f), capture(total);
  for (std::size_t i = 0; i < total; ++i) {
    if (i >= delay) echo[i] += 0.5f * render[i - delay];
    if (i >= reflection) echo[i] += 0.2f * render[i - reflection];
  }
  const std::size_t userAt = half + SampleRate / 2;
  for (std::size_t i = 0; i < user.size() && userAt + i < total; ++i) near[userAt + i] = user[i];
  for (std::size_t i = 0; i < total; ++i) capture[i] = echo[i] + near[i] + noise(rng);

  auto p = NewProcessor();
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  std::vector<float> out(total);
  for (std::size_t at = 0; at < total; at += FrameSize) {
    auto r = (*p)->Process(std::span<const float>(render).subspan(at, FrameSize),
                           std::span<const float>(capture).subspan(at, FrameSize));
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    std::copy(r->begin(), r->end(), out.begin() + at);
  }
  (*p)->Close();

  // Echo return loss enhancement over the echo-only half, after two seconds to converge.
  const std::size_t converged = 2 * SampleRate;
  const double erle =
      10 * std::log10(energy(capture, converged, half) / energy(out, converged, half));
  // What is left of the user's speech while the echo plays on.
  const std::size_t userEnd = std::min(total, userAt + user.size());
  const double kept = energy(out, userAt, userEnd) / energy(near, userAt, userEnd);
  std::printf("ERLE after convergence: %.1f dB; near-end energy kept in double talk: %.0f%%\n",
              erle, 100 * kept);
  EXPECT_GE(erle, 25.0);
  // The classic canceller's suppressor still takes part of the user's voice while the echo plays;
  // at its low level about 40 % of the energy is left, enough for the recogniser to hear a barge-in.
  EXPECT_GE(kept, 0.35);
}

}  // namespace
}  // namespace qv::audio::echo
