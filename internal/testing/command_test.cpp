/*
 * Tests for the shell-command helpers, the service switch read from the environment, the WAV
 * reader and spoken-audio synthesis. Each test runs its cases in a loop under SCOPED_TRACE, so a
 * failure names its case. The WAV tests build their input files byte by byte with wavBytes and
 * write them into a TempDir, while the speech test is skipped on machines without the synthesis
 * tools.
 */
#include "internal/testing/command.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "internal/testing/services.h"
#include "internal/testing/spoken_audio.h"
#include "internal/testing/temp_dir.h"

namespace qv::testing {
namespace {

// Every quoted word reaches the command unchanged, however hostile.
TEST(CommandTest, QuotedWordsReachTheCommandUnchanged) {
  // The words cover the empty word, a lone quote, command substitution, backquotes and a
  // semicolon; any one the shell reinterpreted would change the output.
  for (const std::string word :
       {"plain", "", "two words", "it's", "'", "$(echo no)", "a\"b\\c", "`x` ; rm -rf /"}) {
    SCOPED_TRACE(word);
    // printf %s prints the word with no newline added and no backslashes processed, so the output
    // must equal the word byte for byte.
    CommandResult r = RunCommand("printf %s " + ShellQuote(word));
    ASSERT_TRUE(r.Exited());
    EXPECT_EQ(r.ExitCode(), 0);
    EXPECT_EQ(r.output, word);
  }
}

TEST(CommandTest, CapturesTheStreamsAskedFor) {
  struct Case {
    const char* name;
    RunOptions options;
    std::string output;
  };
  // Trimming removes only the final newline; the one between "out" and "err" stays.
  const Case cases[] = {
      {"both", {}, "out\nerr\n"},
      {"errors only", {.capture = Capture::kErrorsOnly}, "err\n"},
      {"trimmed", {.trimEnd = true}, "out\nerr"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A list, so the redirection must cover the whole command, not its last part.
    CommandResult r = RunCommand("echo out; echo err >&2; exit 3", c.options);
    ASSERT_TRUE(r.Exited());
    // Exit code 3 comes from the list's last command, so the status seen is that of the whole
    // braced command.
    EXPECT_EQ(r.ExitCode(), 3);
    EXPECT_EQ(r.output, c.output);
  }
  Error err = RunChecked("echo broken >&2; exit 2");
  ASSERT_TRUE(err);
  // The error text carries the captured standard error, here "broken".
  EXPECT_NE(err.Text().find("broken"), std::string::npos) << err.Text();
  EXPECT_FALSE(RunChecked("true"));
}

TEST(ServicesTest, OnlyTheValueOneCounts) {
  const char* var = "QV_TEST_HELPER_SERVICE";
  // "0", the empty string and "yes" all count as unavailable; only "1" counts.
  for (const char* value : {"1", "0", "", "yes"}) {
    SCOPED_TRACE(value);
    setenv(var, value, 1);
    EXPECT_EQ(ServiceAvailable(var), std::string(value) == "1");
  }
  unsetenv(var);
  EXPECT_FALSE(ServiceAvailable(var));
}

// A WAV file with one fmt chunk and the given samples.
std::string wavBytes(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits,
                     const std::vector<int16_t>& samples) {
  // The integers' bytes are copied in host order, which matches the little-endian layout WAV uses
  // only on a little-endian host.
  auto u16 = [](uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); };
  auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  // Samples are always written as 16-bit values whatever `bits` says, so the 8-bit and stereo
  // cases differ from a good file only in their header fields.
  const std::string data(reinterpret_cast<const char*>(samples.data()), samples.size() * 2);
  // For 16000 Hz mono 16-bit, the byte rate is 16000*1*16/8 = 32000 and the block alignment is 2.
  std::string fmt = u16(format) + u16(channels) + u32(rate) + u32(rate * channels * bits / 8) +
                    u16(static_cast<uint16_t>(channels * bits / 8)) + u16(bits);
  // An odd-sized chunk before the sound data must be stepped over with its pad byte.
  std::string body = "WAVE" + std::string("fmt ") + u32(16) + fmt + "LIST" + u32(3) + "abc" +
                     std::string(1, '\0') + "data" + u32(static_cast<uint32_t>(data.size())) + data;
  // The RIFF size counts every byte after itself, beginning with "WAVE".
  return "RIFF" + u32(static_cast<uint32_t>(body.size())) + body;
}

TEST(WavTest, ReadsMono16BitAndRefusesTheRest) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
    int rate;  // 0: refused
  };
  // The expected floats are each sample divided by 32768: 16384 gives 0.5, -32768 gives -1.0.
  const std::vector<int16_t> samples{0, 16384, -32768, 32767};
  const Case cases[] = {
      {"16 kHz", wavBytes(1, 1, 16000, 16, samples), 16000},
      {"22050 Hz", wavBytes(1, 1, 22050, 16, samples), 22050},
      {"stereo", wavBytes(1, 2, 16000, 16, samples), 0},
      {"8-bit", wavBytes(1, 1, 16000, 8, samples), 0},
      {"float", wavBytes(3, 1, 16000, 16, samples), 0},
      {"not a WAV", "RIFX and more bytes than twelve", 0},
      {"truncated", "RIFF", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Join("in.wav");
    // Each case rewrites the same path, so no earlier case's file is read.
    std::ofstream(path, std::ios::binary) << c.bytes;
    Result<WavSamples> wav = ReadWavMono16(path);
    Result<std::vector<float>> at16k = ReadWav16kMono(path);
    if (c.rate == 0) {
      EXPECT_FALSE(wav.has_value());
      EXPECT_FALSE(at16k.has_value());
      continue;
    }
    ASSERT_TRUE(wav.has_value()) << wav.error().Text();
    EXPECT_EQ(wav->rate, c.rate);
    EXPECT_EQ(wav->samples, (std::vector<float>{0.0f, 0.5f, -1.0f, 32767.0f / 32768.0f}));
    // The 22050 Hz file is read by ReadWavMono16 but refused by ReadWav16kMono.
    EXPECT_EQ(at16k.has_value(), c.rate == 16000);
  }
  EXPECT_FALSE(ReadWavMono16(dir.Join("missing.wav")).has_value());
}

TEST(SpokenAudioTest, SpeaksASentenceAt16kHz) {
  if (!SpeechToolsAvailable()) GTEST_SKIP() << "espeak-ng and sox are needed to make speech";
  TempDir dir;
  Result<std::vector<float>> plain = SpeakToSamples(dir.path(), "Hello there.", "plain");
  ASSERT_TRUE(plain.has_value()) << plain.error().Text();
  // More than 4000 samples, a quarter of a second at 16 kHz.
  EXPECT_GT(plain->size(), 16000u / 4);
  // Undithered padding is exact silence of the asked length on both sides.
  Result<std::vector<float>> padded = SpeakToSamples(
      dir.path(), "Hello there.", "padded", {.padBefore = 0.5, .padAfter = 0.25, .dither = false});
  ASSERT_TRUE(padded.has_value()) << padded.error().Text();
  // 0.5 s before is 8000 samples and 0.25 s after is 4000, 12000 together.
  ASSERT_GE(padded->size(), 12000u);
  for (std::size_t i = 0; i < 8000; ++i) ASSERT_EQ((*padded)[i], 0.0f) << i;
  for (std::size_t i = padded->size() - 4000; i < padded->size(); ++i) {
    ASSERT_EQ((*padded)[i], 0.0f) << i;
  }
  // The padding adds exactly those 12000 samples to the plain sentence, give or take 2.
  EXPECT_NEAR(static_cast<double>(padded->size()), plain->size() + 12000.0, 2.0);
  Result<WavSamples> raw = ReadWavMono16(dir.Join("padded.raw.wav"));
  ASSERT_TRUE(raw.has_value()) << raw.error().Text();
  // The raw file is expected at a rate other than 16000, which shows it is kept as written before
  // conversion.
  EXPECT_NE(raw->rate, 16000) << "the synthesiser's own file is kept as it was";
}

}  // namespace
}  // namespace qv::testing
