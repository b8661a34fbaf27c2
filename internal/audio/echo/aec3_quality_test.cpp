// Cancellation quality of the real canceller on speech: an espeak-ng sentence plays as the
// render signal, the capture hears it through a room-like echo path, and in the second half the
// user talks over it.
//
// The canceller runs in its low-suppression mode: the linear filter removes the echo as well as
// at the higher levels, and on these signals about 40 % of the user's energy survives while the
// echo plays on (the high-suppression mode keeps roughly a fifth). The double-talk floor below
// guards against the user being wiped out entirely.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "internal/audio/echo/processor.h"
#include "internal/testing/temp_dir.h"

namespace qv::audio::echo {
namespace {

namespace fs = std::filesystem;

std::string shellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Reads the samples of a 16-bit mono PCM WAV file as floats; empty on any problem.
std::vector<float> readWav16(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
      std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
    return {};
  }
  auto u32 = [&](std::size_t at) {
    uint32_t v;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
  };
  std::size_t at = 12;
  bool pcm16mono = false;
  while (at + 8 <= bytes.size()) {
    std::string id(bytes.data() + at, 4);
    uint32_t size = u32(at + 4);
    std::size_t body = at + 8;
    if (body + size > bytes.size()) size = static_cast<uint32_t>(bytes.size() - body);
    if (id == "fmt " && size >= 16) {
      uint16_t format, channels, bits;
      std::memcpy(&format, bytes.data() + body, 2);
      std::memcpy(&channels, bytes.data() + body + 2, 2);
      std::memcpy(&bits, bytes.data() + body + 14, 2);
      pcm16mono = format == 1 && channels == 1 && bits == 16 && u32(body + 4) == 16000;
    } else if (id == "data" && pcm16mono) {
      std::vector<float> out(size / 2);
      for (std::size_t i = 0; i < out.size(); ++i) {
        int16_t s;
        std::memcpy(&s, bytes.data() + body + 2 * i, 2);
        out[i] = static_cast<float>(s) / 32768.0f;
      }
      return out;
    }
    at = body + size + (size & 1);
  }
  return {};
}

// Speaks `text` with espeak-ng and converts it to 16 kHz mono 16-bit with sox.
std::vector<float> speak(const fs::path& dir, const std::string& name, const std::string& voice,
                         const std::string& text) {
  const fs::path raw = dir / (name + "-raw.wav");
  const fs::path out = dir / (name + ".wav");
  std::string cmd = "espeak-ng -v " + shellQuote(voice) + " -w " + shellQuote(raw.string()) + " " +
                    shellQuote(text) + " && sox " + shellQuote(raw.string()) +
                    " -r 16000 -c 1 -t wavpcm -e signed-integer -b 16 " + shellQuote(out.string()) +
                    " 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return {};
  return readWav16(out);
}

double energy(const std::vector<float>& v, std::size_t from, std::size_t to) {
  double sum = 0;
  for (std::size_t i = from; i < to && i < v.size(); ++i) sum += double(v[i]) * v[i];
  return sum;
}

TEST(Aec3QualityTest, SpeechEchoIsRemovedAndTheUserIsKept) {
  if (std::system("command -v espeak-ng >/dev/null && command -v sox >/dev/null") != 0) {
    GTEST_SKIP() << "espeak-ng and sox are needed to make the speech signals";
  }
  qv::testing::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::vector<float> sentence = speak(
      dir.path(), "render", "en-us",
      "The weather tomorrow will be cloudy in the morning, with light rain spreading from the "
      "west in the afternoon, and temperatures close to twelve degrees.");
  const std::vector<float> user =
      speak(dir.path(), "near", "en-gb+f3", "Stop please, I would like to ask something else.");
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
