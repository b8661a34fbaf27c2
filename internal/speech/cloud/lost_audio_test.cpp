/*
 * Tests the lost-audio writer and pruner on real files in a temporary folder. They cover the exact
 * WAV bytes and file mode, the refusal to overwrite or follow links, the cleanup after a failed
 * write, the parsing of names into times, pruning by age and by count, and which inputs
 * keepLostAudioIn keeps. Every time is taken relative to the fixed `now`, so file names and ages
 * are the same on each run.
 */
#include "internal/speech/cloud/lost_audio.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/base/atomic_file.h"
#include "internal/base/gofmt.h"
#include "internal/testing/file_limit.h"
#include "internal/testing/temp_dir.h"

namespace qv::speech {
namespace {

// 1.7e18 ns. Its name has 19 digits, as do all the offsets used below, so name order matches time
// order.
const Time now = FromUnixNano(1'700'000'000'000'000'000);

std::string readAll(const std::string& path) {
  // Reads at most 16 MiB. A failed read is reported and yields "".
  Result<std::string> data = ReadFile(path, 1 << 24);
  EXPECT_TRUE(data) << data.error().Text();
  return data.value_or("");
}

// Reads a little-endian uint32, assembling from the highest byte down.
uint32_t u32(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}
// Reads a little-endian int16 from two bytes.
int16_t s16(const std::string& b, size_t at) {
  return static_cast<int16_t>(static_cast<unsigned char>(b[at]) |
                              static_cast<unsigned char>(b[at + 1]) << 8);
}

// Creates a one-byte file containing "x", so an overwrite would show as changed content.
void touch(const std::string& path) { std::ofstream(path) << "x"; }

// Builds names exactly as keepLostAudioIn does.
std::string lostName(Time t) { return Cat("lost-", UnixNano(t), ".wav"); }

TEST(LostAudioTest, WritesA16BitWAVFile) {
  qv::testing::TempDir dir;
  const std::string path = dir.Join("lost-1.wav");
  // The samples test clipping at 1.5 and -3.0, the exact ends ±1, and truncation: 0.5 gives 16383
  // and 0.25 gives 8191.
  core::PCM pcm{16000, {1.5f, 1.0f, -1.0f, -3.0f, 0.5f, -0.5f, 0.0f, 0.25f}};
  ASSERT_FALSE(writePCM(path, pcm));
  const std::string b = readAll(path);
  // 44 header bytes plus 8 samples × 2 bytes.
  ASSERT_EQ(b.size(), 44u + 16u);
  EXPECT_EQ(b.substr(0, 4), "RIFF");
  // The RIFF size is 16 data bytes + 36 = 52.
  EXPECT_EQ(u32(b, 4), 16u + 36u);
  EXPECT_EQ(b.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u32(b, 16), 16u);
  EXPECT_EQ(s16(b, 20), 1);  // PCM
  EXPECT_EQ(s16(b, 22), 1);  // mono
  EXPECT_EQ(u32(b, 24), 16000u);
  // The byte rate is 16000 × 2.
  EXPECT_EQ(u32(b, 28), 32000u);
  EXPECT_EQ(s16(b, 32), 2);
  EXPECT_EQ(s16(b, 34), 16);
  EXPECT_EQ(b.substr(36, 4), "data");
  EXPECT_EQ(u32(b, 40), 16u);
  const int16_t want[] = {32767, 32767, -32767, -32767, 16383, -16383, 0, 8191};
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(s16(b, 44 + 2 * i), want[i]) << i;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the permission bits are compared; the file must be readable and writable by its owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(LostAudioTest, NeverOverwritesOrFollows) {
  qv::testing::TempDir dir;
  const std::string existing = dir.Join("lost-1.wav");
  touch(existing);
  const std::string target = dir.Join("victim");
  touch(target);
  const std::string link = dir.Join("lost-2.wav");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  core::PCM pcm{16000, {0.1f}};
  struct Case {
    const char* name;
    // Each case must fail at the open, so every error carries the "create" prefix.
    std::string path;
  } cases[] = {
      {"a file already there", existing},
      {"a planted link", link},
      {"a missing folder", dir.Join("missing/lost-3.wav")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = writePCM(c.path, pcm);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text().rfind("speech: create lost audio: ", 0), 0u) << err.Text();
  }
  // Both files still read "x", so neither the existing file nor the link's target was written.
  EXPECT_EQ(readAll(existing), "x");
  EXPECT_EQ(readAll(target), "x");
}

TEST(LostAudioTest, AFailedWriteLeavesNothing) {
  qv::testing::TempDir dir;
  const std::string path = dir.Join("lost-1.wav");
  Error err;
  {
    // A 100-byte size limit while the file needs 44 + 2000 bytes: the open succeeds and the write
    // fails.
    qv::testing::FileSizeLimit limit(100);  // as on a full disk
    err = writePCM(path, core::PCM{16000, std::vector<float>(1000, 0.1f)});
  }
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("speech: write lost audio: ", 0), 0u) << err.Text();
  // The partial file was removed after the failed write.
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(LostAudioTest, ReadsStamps) {
  struct Case {
    const char* name;
    std::optional<Time> want;
  } cases[] = {
      {"lost-1700000000000000000.wav", now},
      {"lost-1.wav", FromUnixNano(1)},
      {"lost-0.wav", std::nullopt},
      {"lost--5.wav", std::nullopt},
      {"lost-abc.wav", std::nullopt},
      {"lost-12x.wav", std::nullopt},
      {"lost-.wav", std::nullopt},
      {"lost-99999999999999999999.wav", std::nullopt},  // beyond 64 bits
      {"lost-5.WAV", std::nullopt},
      {"found-5.wav", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lostAudioStamp(c.name), c.want);
  }
}

TEST(LostAudioTest, PrunesByAgeAndCount) {
  qv::testing::TempDir dir;
  // 169 hours is past the 168-hour limit, so this file is removed; the 167-hour one stays.
  const std::string old = lostName(now - hours(169));
  const std::string recent = lostName(now - hours(167));
  touch(dir.Join(old));
  touch(dir.Join(recent));
  // Passes the name test but has no stamp.
  touch(dir.Join("lost-letters.wav"));  // no stamp: never removed by age, but counted
  touch(dir.Join("notes.txt"));         // not a recording
  // A directory with a stale-looking name is skipped by the directory check, so it is neither
  // removed nor counted.
  std::filesystem::create_directory(dir.Join(lostName(now - hours(500))));  // a folder
  pruneLostAudio(dir.path(), now);
  EXPECT_FALSE(std::filesystem::exists(dir.Join(old)));
  EXPECT_TRUE(std::filesystem::exists(dir.Join(recent)));
  EXPECT_TRUE(std::filesystem::exists(dir.Join("lost-letters.wav")));
  EXPECT_TRUE(std::filesystem::exists(dir.Join("notes.txt")));
  EXPECT_TRUE(std::filesystem::exists(dir.Join(lostName(now - hours(500)))));

  // 49 more recent files: 51 recordings with the letters one; the first by name goes ("lost-1…"
  // sorts before "lost-l…").
  for (int i = 0; i < 49; ++i) touch(dir.Join(lostName(now - minutes(i + 1))));
  // With recent, the letters file and 49 more there are 51 survivors. The smallest name is this
  // 167-hour one: it has the lowest number, and digits sort before letters.
  const std::string first = lostName(now - hours(167));
  pruneLostAudio(dir.path(), now);
  EXPECT_FALSE(std::filesystem::exists(dir.Join(first)));
  size_t recordings = 0;
  for (const std::string& name : qv::testing::ListDir(dir.path())) {
    if (name.starts_with("lost-") && name.ends_with(".wav")) ++recordings;
  }
  // The listing counts names only, so the directory still matches the prefix and suffix.
  EXPECT_EQ(recordings, 51u);                // 50 files and the folder
  // A folder that does not exist must neither crash nor create anything.
  pruneLostAudio(dir.Join("missing"), now);  // nothing to list: nothing happens
}

TEST(LostAudioTest, KeepsOnlySixteenKilohertzAudio) {
  qv::testing::TempDir dir;
  struct Case {
    const char* name;
    std::string dir;
    core::PCM pcm;
    bool kept;
  } cases[] = {
      {"16 kHz", dir.path(), {16000, {0.1f, 0.2f}}, true},
      {"24 kHz", dir.path(), {24000, {0.1f}}, false},
      {"no samples", dir.path(), {16000, {}}, false},
      {"no folder", "", {16000, {0.1f}}, false},
      {"a missing folder", dir.Join("missing"), {16000, {0.1f}}, false},
  };
  // Each case advances a second, so every kept file gets its own name and none fails at O_EXCL.
  Time at = now;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    at += seconds(1);
    std::string path = keepLostAudioIn(c.dir, c.pcm, at);
    EXPECT_EQ(!path.empty(), c.kept);
    if (c.kept) {
      EXPECT_EQ(path, dir.Join(lostName(at)));
      // One 16-bit sample is 2 bytes after the 44-byte header.
      EXPECT_EQ(readAll(path).size(), 44u + 2 * c.pcm.Samples.size());
    }
  }
}

}  // namespace
}  // namespace qv::speech
