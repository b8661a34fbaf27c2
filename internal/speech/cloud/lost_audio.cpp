/*
 * Writes a sentence's audio as a 16-bit mono WAV file and keeps the folder of such recordings
 * bounded. keepLostAudioIn is the entry point: it checks the input, names the file after `now`,
 * and writes it with writePCM, which fills the 44-byte header through putWAVHeader and converts
 * each float sample with sample16. Only after a successful write does it prune the folder.
 * pruneLostAudio reads each recording's time back from its name through lostAudioStamp, removes
 * the stale ones, then trims the rest by name order. No state is kept between calls; the folder
 * itself is the only record.
 */
#include "internal/speech/cloud/lost_audio.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "internal/base/atomic_file.h"
#include "internal/base/gofmt.h"

namespace qv::speech {

namespace {

constexpr std::string_view lostPrefix = "lost-";
constexpr std::string_view lostSuffix = ".wav";

// Little-endian, as WAV requires: low byte first, so 0x1234 is stored as 0x34, 0x12.
void putU16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v & 0xFF);
  p[1] = static_cast<unsigned char>(v >> 8);
}

// Little-endian over four bytes, lowest byte at p[0].
void putU32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>((v >> (8 * i)) & 0xFF);
}

// 1 or more is 32767, -1 or less is -32767; anything else is scaled in single precision and
// truncated toward zero.
int16_t sample16(float s) {
  // The range is kept symmetric: -1 maps to -32767, not -32768. For 0.5, 0.5 × 32767 = 16383.5,
  // which truncates to 16383; 0.25 gives 8191.
  if (s >= 1.0f) return 32767;
  if (s <= -1.0f) return -32767;
  return static_cast<int16_t>(s * 32767.0f);
}

// The size check keeps the prefix and suffix from sharing characters. "lost-.wav" still passes
// with empty digits, and lostAudioStamp rejects it.
bool lostName(std::string_view name) {
  return name.size() >= lostPrefix.size() + lostSuffix.size() && name.starts_with(lostPrefix) &&
         name.ends_with(lostSuffix);
}

}  // namespace

// The RIFF size is the file length minus 8, that is dataLen + 36 for a 44-byte header. The byte
// rate is rate × 2 and the block alignment is 2, because each mono sample takes two bytes.
void putWAVHeader(unsigned char* h, int rate, uint32_t dataLen) {
  std::memcpy(h, "RIFF", 4);
  putU32(h + 4, dataLen + 36);
  std::memcpy(h + 8, "WAVE", 4);
  std::memcpy(h + 12, "fmt ", 4);
  putU32(h + 16, 16);
  putU16(h + 20, 1);  // PCM
  putU16(h + 22, 1);  // mono
  putU32(h + 24, static_cast<uint32_t>(rate));
  putU32(h + 28, static_cast<uint32_t>(rate) * 2);
  putU16(h + 32, 2);
  putU16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  putU32(h + 40, dataLen);
}

Error writePCM(const std::string& path, const core::PCM& pcm) {
  // The header counts bytes in 32 bits; nothing near that size is a sentence.
  if (pcm.Samples.size() > (UINT32_MAX - 36) / 2) {
    return Errorf("speech: create lost audio: %w", New("too much audio for one file"));
  }
  // O_CREAT|O_EXCL fails when anything already exists at `path`, a symlink included, and
  // O_NOFOLLOW refuses a link, so an existing file is never truncated or written through.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Errorf("speech: create lost audio: %w", PathErr("open", path, errno));
  const uint32_t dataLen = static_cast<uint32_t>(pcm.Samples.size() * 2);
  // The whole file is built in memory and handed to one WriteAll, so a partial file exists only if
  // that write fails.
  std::string buf(wavHeaderBytes + dataLen, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(buf.data());
  putWAVHeader(bytes, pcm.Rate, dataLen);
  for (size_t i = 0; i < pcm.Samples.size(); ++i) {
    // Casting int16_t to uint16_t keeps the two's-complement bits, so putU16 stores negative
    // samples correctly.
    putU16(bytes + wavHeaderBytes + 2 * i, static_cast<uint16_t>(sample16(pcm.Samples[i])));
  }
  // A failed write closes the descriptor and removes the partial file before returning.
  if (Error err = WriteAll(fd, buf, path)) {
    ::close(fd);
    ::unlink(path.c_str());
    return Errorf("speech: write lost audio: %w", err);
  }
  // A failing close is treated like a failed write: the file is removed.
  if (::close(fd) != 0) {
    Error err = PathErr("close", path, errno);
    ::unlink(path.c_str());
    return Errorf("speech: finish lost audio: %w", err);
  }
  return nullptr;
}

std::optional<Time> lostAudioStamp(std::string_view name) {
  if (!lostName(name)) return std::nullopt;
  // Takes the text between "lost-" and ".wav".
  std::string_view digits =
      name.substr(lostPrefix.size(), name.size() - lostPrefix.size() - lostSuffix.size());
  int64_t ns = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), ns);
  // Rejects a parse failure, trailing characters such as "12x", values beyond int64
  // (result_out_of_range), and zero or negative values such as "-5".
  if (ec != std::errc() || end != digits.data() + digits.size() || ns <= 0) return std::nullopt;
  return FromUnixNano(ns);
}

void pruneLostAudio(const std::string& dir, Time now) {
  DIR* d = ::opendir(dir.c_str());
  // A folder that cannot be opened ends the prune silently.
  if (d == nullptr) return;
  // The stat and unlink calls go through this descriptor, relative to the opened folder, so every
  // name refers to the same listing.
  const int dfd = ::dirfd(d);
  const Time cutoff = now - lostAudioMaxAge;
  std::vector<std::string> survivors;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (!lostName(name)) continue;
    struct stat st {};
    // Looks at the entry itself without following links. Entries that cannot be stat'd and
    // directories are skipped entirely, so they are neither removed nor counted.
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) {
      continue;
    }
    std::optional<Time> stamp = lostAudioStamp(name);
    // A name without a valid stamp is never removed for age, but it still counts toward the limit
    // below.
    if (stamp && *stamp < cutoff) {
      (void)::unlinkat(dfd, name.c_str(), 0);
    } else {
      survivors.push_back(std::move(name));
    }
  }
  if (survivors.size() > lostAudioKeep) {
    // Sorts by name, not by number. Stamps with the same digit count sort oldest first, and
    // "lost-1…" sorts before "lost-l…".
    std::sort(survivors.begin(), survivors.end());
    // Removes the first size − 50 names. With 51 survivors, only index 0 goes.
    for (size_t i = 0; i + lostAudioKeep < survivors.size(); ++i) {
      (void)::unlinkat(dfd, survivors[i].c_str(), 0);
    }
  }
  ::closedir(d);
}

std::string keepLostAudioIn(const std::string& dir, const core::PCM& pcm, Time now) {
  // An empty folder path, a rate other than 16 kHz, or no samples means nothing is written.
  if (dir.empty() || pcm.Rate != lostAudioRate || pcm.Samples.empty()) return "";
  // The name comes from `now` in nanoseconds. A second call with the same `now` fails at O_EXCL
  // and returns "".
  const std::string path = Cat(dir, "/", lostPrefix, UnixNano(now), lostSuffix);
  if (writePCM(path, pcm)) return "";
  // Pruning runs only after a successful write, and the file just written counts among the
  // survivors.
  pruneLostAudio(dir, now);
  return path;
}

}  // namespace qv::speech
