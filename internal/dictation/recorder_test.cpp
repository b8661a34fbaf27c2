/*
 * Google Test cases for the recorder and its two free functions. Each test runs in a fresh
 * temporary folder with a fake clock, so file names can be predicted. The tests check that no file
 * is created before 16 kHz audio arrives, the header bytes and sample conversion, voiced counting,
 * the length cap, retries after a failed creation, and removal when finishing fails. They also
 * check which WAV files `ReadWAV` rejects and where `SplitAtPauses` cuts. The helpers decode
 * little-endian bytes on their own rather than through the code under test.
 */
#include "internal/dictation/recorder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "internal/base/atomic_file.h"
#include "internal/base/gofmt.h"
#include "internal/testing/fake_clock.h"
#include "internal/testing/file_limit.h"
#include "internal/testing/temp_dir.h"

namespace qv::dictation {
namespace {

// Builds a block at 16 kHz unless another rate is given.
core::PCM pcm(std::vector<float> samples, int rate = recordingRate) {
  return core::PCM{rate, std::move(samples)};
}

// Returns an empty string when the read fails, so a missing file never matches the expected
// contents.
std::string slurp(const std::string& path) {
  Result<std::string> r = ReadFile(path, SIZE_MAX);
  return r ? *r : "";
}

uint32_t u32(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

// Reads sample `i` after the 44-byte header as a signed 16-bit integer.
int16_t sampleAt(const std::string& b, size_t i) {
  const size_t at = wavHeaderSize + 2 * i;
  return static_cast<int16_t>(static_cast<unsigned char>(b[at]) |
                              static_cast<unsigned char>(b[at + 1]) << 8);
}

// Each test gets its own temporary folder and a fake clock whose time fixes the recording's name.
class RecorderTest : public ::testing::Test {
 protected:
  qv::testing::TempDir dir;
  qv::testing::FakeClock clock;
};

TEST_F(RecorderTest, NothingTouchesTheDiskUntilA16kHzSample) {
  auto rec = NewRecorder(dir.path(), clock);
  // Audio at 48 kHz and empty blocks are both ignored without an error.
  EXPECT_FALSE(rec->Write(pcm({0.5f, 0.5f}, 48000)));
  EXPECT_FALSE(rec->Write(pcm({})));
  EXPECT_TRUE(qv::testing::ListDir(dir.path()).empty());
  // Without a file, `Close` succeeds with an empty path, and `Discard` has nothing to delete.
  Result<std::string> path = rec->Close();
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, "");
  rec->Discard();
  EXPECT_TRUE(qv::testing::ListDir(dir.path()).empty());
}

TEST_F(RecorderTest, WritesA16BitMonoFileWithItsHeader) {
  auto rec = NewRecorder(dir.path(), clock);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> samples = {1.0f,  -1.0f, 0.5f, -0.5f, 1.5f,
                                      -7.0f, 0.0f,  nan,  1e-5f, -0.99999994f};
  // Worked values: 0.5 × 32767 = 16383.5 truncates to 16383; 1.5 and −7 clip; NaN becomes 0; 1e-5
  // × 32767 ≈ 0.33 truncates to 0; −0.99999994 stays above −1 and truncates to −32766.
  const std::vector<int16_t> want = {32767, -32768, 16383, -16383, 32767, -32768, 0, 0, 0, -32766};
  ASSERT_FALSE(rec->Write(pcm(samples)));
  Result<std::string> path = rec->Close();
  ASSERT_TRUE(path) << path.error().Text();
  EXPECT_EQ(*path, Cat(dir.path(), "/dictation-", UnixNano(clock.Now()), ".wav"));
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  // Created with mode 0600; a umask could only clear bits from it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string b = slurp(*path);
  ASSERT_EQ(b.size(), wavHeaderSize + 2 * samples.size());
  EXPECT_EQ(b.substr(0, 4), "RIFF");
  // 10 samples make 20 data bytes, so the RIFF size is 20 + 36 = 56.
  EXPECT_EQ(u32(b, 4), 2 * samples.size() + 36);
  EXPECT_EQ(b.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u32(b, 16), 16u);
  // One 32-bit read covers two 16-bit fields: the format in the low half and the channel count in
  // the high half.
  EXPECT_EQ(u32(b, 20), 1u | 1u << 16);  // integer PCM, one channel
  EXPECT_EQ(u32(b, 24), 16000u);
  EXPECT_EQ(u32(b, 28), 32000u);
  EXPECT_EQ(u32(b, 32), 2u | 16u << 16);  // two bytes a frame, 16 bits
  EXPECT_EQ(b.substr(36, 4), "data");
  EXPECT_EQ(u32(b, 40), 2 * samples.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sampleAt(b, i), want[i]);
  }

  // Read back as integer / 32,768.
  Result<core::PCM> back = ReadWAV(*path);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->Rate, 16000);
  ASSERT_EQ(back->Samples.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    // Exact float equality holds because `ReadWAV` divides by the same 32768.0f.
    EXPECT_EQ(back->Samples[i], static_cast<float>(want[i]) / 32768.0f);
  }

  // A second Close answers the same without touching the file; Discard then deletes it.
  Result<std::string> again = rec->Close();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *path);
  // The file's bytes are unchanged after the second `Close`.
  EXPECT_EQ(slurp(*path), b);
  rec->Discard();
  EXPECT_TRUE(qv::testing::ListDir(dir.path()).empty());
}

TEST_F(RecorderTest, VoicedSecondsCountWholeBlocks) {
  auto rec = NewRecorder(dir.path(), clock);
  // With 0.01f stored as slightly under 0.01, the mean square does not exceed the threshold.
  ASSERT_FALSE(rec->Write(pcm(std::vector<float>(160, 0.01f))));   // mean square 0.0001: quiet
  ASSERT_FALSE(rec->Write(pcm(std::vector<float>(160, 0.011f))));  // just above: voiced
  std::vector<float> mixed(160, 0.0f);
  mixed[0] = 0.2f;  // one loud sample lifts the whole block: 0.04 / 160 = 0.00025
  ASSERT_FALSE(rec->Write(pcm(mixed)));
  // Two of the three 160-sample blocks are voiced: 320 / 16000 = 0.02 s.
  EXPECT_DOUBLE_EQ(rec->VoicedSeconds(), 320.0 / 16000);
  EXPECT_FALSE(rec->Truncated());
  rec->Discard();
  EXPECT_TRUE(qv::testing::ListDir(dir.path()).empty());
}

TEST_F(RecorderTest, StopsAtTheCap) {
  auto rec = NewRecorder(dir.path(), clock);
  // Fills the recording to 10 samples short of the cap; this one block is written directly.
  ASSERT_FALSE(rec->Write(pcm(std::vector<float>(maxRecordingSamples - 10, 0.0f))));
  EXPECT_FALSE(rec->Truncated());
  // Only 10 of these 11 samples fit, so the recording becomes truncated.
  ASSERT_FALSE(rec->Write(pcm(std::vector<float>(11, 0.5f))));
  EXPECT_TRUE(rec->Truncated());
  // Once truncated, blocks are dropped and no error is returned.
  ASSERT_FALSE(rec->Write(pcm(std::vector<float>(160, 0.5f))));
  // Only the 10 kept samples at 0.5 count as voiced; the silent block counts none.
  EXPECT_DOUBLE_EQ(rec->VoicedSeconds(), 10.0 / 16000);
  Result<std::string> path = rec->Close();
  ASSERT_TRUE(path);
  const std::string head = slurp(*path).substr(0, wavHeaderSize);
  // 9,600,000 samples × 2 = 19,200,000 data bytes, and the RIFF size adds 36.
  EXPECT_EQ(u32(head, 40), 19'200'000u);
  EXPECT_EQ(u32(head, 4), 19'200'036u);
  Result<core::PCM> back = ReadWAV(*path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Samples.size(), static_cast<size_t>(maxRecordingSamples));
  // The last kept sample is 0.5, stored as 16383.
  EXPECT_EQ(back->Samples.back(), 16383.0f / 32768.0f);
}

TEST_F(RecorderTest, CreationFailuresKeepNoFileAndTryAgain) {
  // The folder does not exist yet, so creating the file fails with a not-exist error.
  const std::string folder = dir.Join("later");
  auto rec = NewRecorder(folder, clock);
  Error err = rec->Write(pcm({0.1f}));
  ASSERT_TRUE(err);
  // `rfind(…, 0) == 0` checks that the message starts with this prefix.
  EXPECT_EQ(err.Text().rfind("dictation: create recording: open " + folder + "/dictation-", 0), 0u)
      << err.Text();
  EXPECT_TRUE(Is(err, ErrNotExist));

  // An existing file of that name is never overwritten.
  ASSERT_FALSE(EnsureDir(folder));
  // Takes the exact name the clock will produce, so the exclusive create fails.
  const std::string taken = Cat(folder, "/dictation-", UnixNano(clock.Now()), ".wav");
  ASSERT_FALSE(WriteFileAtomic(taken, "someone else's"));
  err = rec->Write(pcm({0.1f}));
  EXPECT_TRUE(Is(err, ErrExist)) << err.Text();
  EXPECT_EQ(slurp(taken), "someone else's");

  // The next write makes a file under a new name.
  clock.Advance(milliseconds(10));
  ASSERT_FALSE(rec->Write(pcm({0.1f})));
  Result<std::string> path = rec->Close();
  ASSERT_TRUE(path);
  EXPECT_NE(*path, taken);
  EXPECT_EQ(ReadWAV(*path)->Samples.size(), 1u);
}

TEST_F(RecorderTest, AFileThatCannotBeFinishedIsRemoved) {
  auto rec = NewRecorder(dir.path(), clock);
  // 100 samples are 200 bytes, which stay in the write buffer.
  ASSERT_FALSE(rec->Write(pcm(std::vector<float>(100, 0.3f))));  // buffered, not yet written
  {
    // The disk fills up after the header: the next big write and every flush fail.
    qv::testing::FileSizeLimit limit(static_cast<off_t>(wavHeaderSize));
    // 80,000 bytes exceed the buffer, so the 200 buffered bytes are flushed first, and that flush
    // fails.
    Error err = rec->Write(pcm(std::vector<float>(40000, 0.3f)));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text().rfind("dictation: write recording: ", 0), 0u) << err.Text();
    EXPECT_DOUBLE_EQ(rec->VoicedSeconds(), 100.0 / 16000) << "a failed write counts nothing";
    Result<std::string> path = rec->Close();
    // The stored write error makes `Close` fail and remove the file.
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().Text().rfind("dictation: finish recording: ", 0), 0u);
  }
  EXPECT_TRUE(qv::testing::ListDir(dir.path()).empty());
  // `path_` was cleared on failure, so a second `Close` returns an empty path.
  Result<std::string> again = rec->Close();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "");
}

// Builds a header with any field values to feed `ReadWAV`; the byte rate and block align follow
// from the others.
std::string header(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits,
                   uint32_t dataBytes, const char* data = "data") {
  std::string h(wavHeaderSize, '\0');
  auto put = [&h](size_t at, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) h[at + i] = static_cast<char>(v >> (8 * i) & 0xFF);
  };
  std::memcpy(&h[0], "RIFF", 4);
  put(4, dataBytes + 36, 4);
  std::memcpy(&h[8], "WAVEfmt ", 8);
  put(16, 16, 4);
  put(20, format, 2);
  put(22, channels, 2);
  put(24, rate, 4);
  put(28, rate * channels * bits / 8, 4);
  put(32, channels * bits / 8, 2);
  put(34, bits, 2);
  std::memcpy(&h[36], data, 4);
  put(40, dataBytes, 4);
  return h;
}

TEST_F(RecorderTest, ReadWAVRefusesAnythingButTheRecorderFormat) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string err;  // empty: read, with `samples` samples
    size_t samples = 0;
  };
  // Eight bytes of 0x01, so every sample reads as 0x0101 = 257. The cases include 7 data bytes
  // giving 3 samples with trailing bytes ignored, a length of 10 against 8 present, and
  // 0xFFFFFFFF, which must not wrap.
  const std::string four(8, '\x01');
  const Case cases[] = {
      {"ours", header(1, 1, 16000, 16, 8) + four, "", 4},
      {"odd length and trailing bytes", header(1, 1, 16000, 16, 7) + four + "LIST", "", 3},
      {"empty data", header(1, 1, 16000, 16, 0), "", 0},
      {"short", "RIFF", "dictation: recording is shorter than a WAV header"},
      {"not riff", "RIFX" + header(1, 1, 16000, 16, 0).substr(4),
       "dictation: recording is not a WAV file"},
      {"48 kHz", header(1, 1, 48000, 16, 8) + four,
       "dictation: unsupported recording format (format 1, 1 channels, 16 bits, 48000 Hz)"},
      {"stereo", header(1, 2, 16000, 16, 8) + four,
       "dictation: unsupported recording format (format 1, 2 channels, 16 bits, 16000 Hz)"},
      {"float", header(3, 1, 16000, 32, 8) + four,
       "dictation: unsupported recording format (format 3, 1 channels, 32 bits, 16000 Hz)"},
      {"other chunk first", header(1, 1, 16000, 16, 8, "LIST") + four,
       "dictation: recording has no data chunk"},
      {"lying length", header(1, 1, 16000, 16, 10) + four,
       "dictation: recording data is truncated"},
      {"huge length", header(1, 1, 16000, 16, 0xFFFFFFFF) + four,
       "dictation: recording data is truncated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same file atomically.
    const std::string path = dir.Join("f.wav");
    ASSERT_FALSE(WriteFileAtomic(path, c.bytes));
    Result<core::PCM> r = ReadWAV(path);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->Rate, 16000);
      EXPECT_EQ(r->Samples.size(), c.samples);
      if (c.samples > 0) {
        // 257 / 32768, the first stored sample.
        EXPECT_EQ(r->Samples[0], 257.0f / 32768.0f);
      }
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
  Result<core::PCM> missing = ReadWAV(dir.Join("missing.wav"));
  ASSERT_FALSE(missing);
  // The wrapped open error keeps its not-exist kind, as checked below.
  EXPECT_EQ(missing.error().Text(), "dictation: read recording: open " + dir.Join("missing.wav") +
                                        ": no such file or directory");
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
}

TEST(SplitAtPauses, CutsInTheQuietestFrameOfEachLastThird) {
  // 70 s of steady noise with silent 10 ms frames planted: two in the first piece's last third
  // (the earlier wins the tie), one before that third (never looked at), and one in the second
  // piece's last third.
  constexpr int rate = 16000;
  // 70 s at a 30 s limit: `max` is 480,000, and each search starts two-thirds in, at 320,000
  // samples past the piece's start.
  core::PCM audio{rate, std::vector<float>(70 * rate)};
  for (size_t i = 0; i < audio.Samples.size(); ++i) {
    // A ±0.3 pattern gives every unplanted 160-sample frame an energy of 160 × 0.09 = 14.4, so
    // only the planted frames are silent.
    audio.Samples[i] = (i * 7919 % 200 < 100) ? 0.3f : -0.3f;
  }
  auto silence = [&](size_t at) { std::fill_n(audio.Samples.begin() + at, 160, 0.0f); };
  silence(10 * rate);  // 10 s: before the first search, which starts at 20 s
  silence(400000);     // 25 s: on that search's 10 ms grid
  silence(448000);     // 28 s: as quiet, later
  // 800,080 − 400,080 = 400,000, which is on the second piece's grid. Its cut lands mid-frame at
  // 400,000 + 80, i.e. 800,160 overall.
  silence(800080);     // 50 s: on the grid of the second piece, which starts at 400,080
  std::vector<core::PCM> pieces = SplitAtPauses(audio, seconds(30));
  ASSERT_EQ(pieces.size(), 3u);
  // The first cut is the middle of the frame at 400,000: 400,000 + 80.
  EXPECT_EQ(pieces[0].Samples.size(), 400080u);
  EXPECT_EQ(pieces[1].Samples.size(), 800160u - 400080u);
  EXPECT_EQ(pieces[2].Samples.size(), 70u * rate - 800160u);
  size_t at = 0;
  for (const core::PCM& p : pieces) {
    EXPECT_EQ(p.Rate, rate);
    EXPECT_LE(p.Samples.size(), 30u * rate);
    // The pieces rebuild the input in order, with no gaps or overlaps.
    ASSERT_TRUE(std::equal(p.Samples.begin(), p.Samples.end(), audio.Samples.begin() + at));
    at += p.Samples.size();
  }
  EXPECT_EQ(at, audio.Samples.size());
}

TEST(SplitAtPauses, EdgeCases) {
  struct Case {
    const char* name;
    core::PCM audio;
    Duration limit;
    std::vector<size_t> sizes;
  };
  // At 5 ms, `max` is 80 but a frame is 160, so no frame fits and each cut falls at `max`: 80, 80,
  // 80, then 10. At 100 Hz the frame is 1 sample and `max` is 1, so the cut at 0 is forced to 1. A
  // rate of 0 gives a 0 frame, so the audio is not split.
  const Case cases[] = {
      {"fits", {16000, std::vector<float>(16000)}, seconds(1), {16000}},
      {"no limit", {16000, std::vector<float>(100)}, Duration(0), {100}},
      {"negative limit", {16000, std::vector<float>(100)}, -seconds(1), {100}},
      {"no rate", {0, std::vector<float>(100)}, seconds(1), {100}},
      {"frame does not fit", {16000, std::vector<float>(250)}, milliseconds(5), {80, 80, 80, 10}},
      {"one-sample frames", {100, std::vector<float>(5)}, milliseconds(10), {1, 1, 1, 1, 1}},
      {"huge limit", {16000, std::vector<float>(100)}, Duration::max(), {100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<core::PCM> pieces = SplitAtPauses(c.audio, c.limit);
    std::vector<size_t> sizes;
    for (const core::PCM& p : pieces) sizes.push_back(p.Samples.size());
    EXPECT_EQ(sizes, c.sizes);
  }
}

}  // namespace
}  // namespace qv::dictation
