/*
 * Writes 16 kHz float audio into a 16-bit mono WAV file, reads such files back, and cuts long
 * audio into pieces at quiet frames. The file is created on the first accepted `Write`. `open`
 * puts a header with zero sizes in place, and each later block is converted into `scratch_` and
 * then either gathered in `out_` or written straight through. `Close` flushes, rewrites the header
 * with the real sizes at offset 0, and removes the file if any of those steps fail. All recorder
 * state sits behind `mu_`, and the first write error stays in `outErr_`, so every later write and
 * the final `Close` report it.
 */
#include "internal/dictation/recorder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "internal/base/atomic_file.h"
#include "internal/base/gofmt.h"

namespace qv::dictation {
namespace {

// `out_` grows to at most this many bytes. A converted block of at least this size (16,384
// samples) skips the buffer and goes to the file directly.
constexpr size_t writeBufferSize = 32768;
// A block counts as voiced when its mean square exceeds this (about -40 dBFS).
constexpr double voicedMeanSquare = 0.0001;

// Little-endian: the low byte comes first, as WAV requires.
void putU16(char* p, uint16_t v) {
  p[0] = static_cast<char>(v & 0xFF);
  p[1] = static_cast<char>(v >> 8);
}

void putU32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Little-endian read; the caller makes sure `at + 1` is inside `b`.
uint16_t getU16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) |
                               static_cast<unsigned char>(b[at + 1]) << 8);
}

// Goes from the highest byte down, so `b[at]` ends up as the low byte.
uint32_t getU32(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

// The 44-byte header of a 16 kHz, 16-bit mono file holding dataBytes of samples.
std::string wavHeader(uint32_t dataBytes) {
  std::string h(wavHeaderSize, '\0');
  std::memcpy(&h[0], "RIFF", 4);
  // The RIFF size is the file length minus the 8 bytes of "RIFF" and this field: 44 − 8 = 36, plus
  // the data.
  putU32(&h[4], dataBytes + 36);
  std::memcpy(&h[8], "WAVE", 4);
  std::memcpy(&h[12], "fmt ", 4);
  putU32(&h[16], 16);
  putU16(&h[20], 1);
  putU16(&h[22], 1);
  putU32(&h[24], recordingRate);
  // Byte rate is 16000 × 2 bytes = 32000. The next two fields are the block align (2 bytes) and
  // the sample width (16 bits).
  putU32(&h[28], recordingRate * 2);
  putU16(&h[32], 2);
  putU16(&h[34], 16);
  std::memcpy(&h[36], "data", 4);
  putU32(&h[40], dataBytes);
  return h;
}

// A sample as a 16-bit integer: clipped at full scale, truncated toward zero in between. A NaN
// (a broken capture block) is silence rather than an undefined conversion.
int16_t toInt16(float s) {
  // NaN fails both comparisons, so it reaches the NaN check. In range, 0.5 × 32767 = 16383.5
  // truncates to 16383, and −0.99999994 gives −32766, because only values at or below −1 become
  // −32768.
  if (s >= 1) return 32767;
  if (s <= -1) return -32768;
  if (std::isnan(s)) return 0;
  return static_cast<int16_t>(s * 32767.0f);
}

}  // namespace

Recorder::Recorder(std::string dir, Clock& clock) : dir_(std::move(dir)), clock_(clock) {}

// Any error from finishing the file is dropped here.
Recorder::~Recorder() { (void)Close(); }

std::unique_ptr<Recorder> NewRecorder(std::string dir, Clock& clock) {
  return std::make_unique<Recorder>(std::move(dir), clock);
}

Error Recorder::open() {
  // The name comes from the clock's time in nanoseconds, so two opens at the same instant collide
  // and the second fails with an exists error.
  const std::string path = Cat(dir_, "/dictation-", UnixNano(clock_.Now()), ".wav");
  // Exclusive creation: an existing file is never overwritten; the next write tries again
  // under a new name.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  // `fd_` stays −1, so the next `Write` calls `open` again.
  if (fd < 0) return Errorf("dictation: create recording: %w", PathErr("open", path, errno));
  // The header holds zero sizes until `Close` rewrites it. If it cannot be written, the partial
  // file is removed so that no file is left behind.
  if (Error err = WriteAll(fd, wavHeader(0), path)) {
    ::close(fd);
    ::unlink(path.c_str());
    return Errorf("dictation: write recording header: %w", err);
  }
  // State is set only after the header is in place, and the buffer and the stored error are reset
  // for the new file.
  fd_ = fd;
  path_ = path;
  out_.clear();
  out_.reserve(writeBufferSize);
  outErr_ = nullptr;
  return nullptr;
}

Error Recorder::flush() {
  // Once a write has failed, no further write is tried.
  if (outErr_) return outErr_;
  if (!out_.empty()) {
    outErr_ = WriteAll(fd_, std::string_view(out_.data(), out_.size()), path_);
    // The buffer is emptied after every attempt, whether it succeeded or failed.
    out_.clear();
  }
  return outErr_;
}

Error Recorder::Write(const core::PCM& pcm) {
  // Ignored audio returns no error and is checked before the lock is taken.
  if (pcm.Rate != recordingRate || pcm.Samples.empty()) return nullptr;
  std::lock_guard<std::mutex> lock(mu_);
  // After `Close` or the cap, blocks are dropped without an error.
  if (closed_ || truncated_) return nullptr;
  if (fd_ < 0) {
    if (Error err = open()) return err;
  }
  const int64_t room = maxRecordingSamples - written_;
  if (room <= 0) {
    truncated_ = true;
    return nullptr;
  }
  size_t n = pcm.Samples.size();
  // Example: with 9,599,990 samples written, an 11-sample block has room for 10, so 10 are kept
  // and the recording is marked truncated.
  if (static_cast<int64_t>(n) > room) {
    truncated_ = true;
    n = static_cast<size_t>(room);
  }

  scratch_.resize(n * 2);
  double sumSquares = 0;
  for (size_t i = 0; i < n; ++i) {
    const float s = pcm.Samples[i];
    const int16_t v = toInt16(s);
    putU16(&scratch_[2 * i], static_cast<uint16_t>(v));
    // NaN samples add nothing to the energy but still count in `n`, the divisor below.
    if (!std::isnan(s)) sumSquares += static_cast<double>(s) * static_cast<double>(s);
  }

  Error err = outErr_;
  // Flushing before appending or writing directly keeps the bytes in order.
  if (!err && out_.size() + scratch_.size() > writeBufferSize) err = flush();
  if (!err) {
    if (scratch_.size() >= writeBufferSize) {
      err = WriteAll(fd_, std::string_view(scratch_.data(), scratch_.size()), path_);
      // A failed direct write sticks in the same way as a failed flush.
      outErr_ = err;
    } else {
      out_.insert(out_.end(), scratch_.begin(), scratch_.end());
    }
  }
  // On failure nothing is counted, so `written_` keeps matching the bytes that reached the file or
  // the buffer.
  if (err) return Errorf("dictation: write recording: %w", err);

  written_ += static_cast<int64_t>(n);
  // Whole-block decision: a 160-sample block with one sample at 0.2 has a mean square of 0.04 /
  // 160 = 0.00025, so all 160 samples count as voiced.
  if (sumSquares / static_cast<double>(n) > voicedMeanSquare) voiced_ += static_cast<int64_t>(n);
  return nullptr;
}

double Recorder::VoicedSeconds() {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<double>(voiced_) / recordingRate;
}

bool Recorder::Truncated() {
  std::lock_guard<std::mutex> lock(mu_);
  return truncated_;
}

Result<std::string> Recorder::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  // A second call returns the same path; after a failed finish that path is empty.
  if (closed_) return path_;
  closed_ = true;
  // Setting `closed_` first means a later `Write` cannot create a file.
  if (fd_ < 0) return std::string();

  std::vector<Error> errs;
  if (Error err = flush()) {
    errs.push_back(err);
  } else {
    // This cannot overflow: the cap of 9.6 M samples is 19.2 M bytes.
    const std::string header = wavHeader(static_cast<uint32_t>(written_ * 2));
    // `pwrite` writes at offset 0 without moving the file position. The header is rewritten only
    // when the flush succeeded.
    ssize_t n = ::pwrite(fd_, header.data(), header.size(), 0);
    if (n < 0) {
      errs.push_back(PathErr("write", path_, errno));
    } else if (static_cast<size_t>(n) != header.size()) {
      // A short write is reported as EIO.
      errs.push_back(PathErr("write", path_, EIO));
    }
  }
  // The descriptor is closed even after an earlier failure.
  if (::close(fd_) != 0) errs.push_back(PathErr("close", path_, errno));
  fd_ = -1;
  // Assigning empty containers releases their memory, not only their contents.
  out_ = {};
  scratch_ = {};
  // Any failure removes the file and clears `path_`, so no returned path ever names an unfinished
  // file.
  if (!errs.empty()) {
    ::unlink(path_.c_str());
    path_.clear();
    return Errorf("dictation: finish recording: %w", Join(errs));
  }
  return path_;
}

void Recorder::Discard() {
  Result<std::string> path = Close();
  // When `Close` fails the file is already gone, and an empty path means no file was made.
  if (path && !path->empty()) ::unlink(path->c_str());
}

Result<core::PCM> ReadWAV(const std::string& path) {
  Result<std::string> data = ReadFile(path, SIZE_MAX);
  if (!data) return Errorf("dictation: read recording: %w", data.error());
  const std::string& b = *data;
  // This length check ensures that every fixed offset read below lies inside `b`.
  if (b.size() < wavHeaderSize) return New("dictation: recording is shorter than a WAV header");
  if (b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0 ||
      b.compare(12, 4, "fmt ") != 0) {
    return New("dictation: recording is not a WAV file");
  }
  const uint16_t format = getU16(b, 20);
  const uint16_t channels = getU16(b, 22);
  const uint16_t bits = getU16(b, 34);
  const uint32_t rate = getU32(b, 24);
  // Only these four fields are checked; the byte rate and block align are not.
  if (format != 1 || channels != 1 || bits != 16 || rate != recordingRate) {
    return Errorf(
        "dictation: unsupported recording format (format %d, %d channels, %d bits, %d Hz)", format,
        channels, bits, rate);
  }
  // The data chunk follows the format chunk directly, as the recorder writes it.
  if (b.compare(36, 4, "data") != 0) return New("dictation: recording has no data chunk");
  // 64 bits so that 44 + 0xFFFFFFFF cannot wrap and pass the length check.
  const uint64_t dataBytes = getU32(b, 40);
  // Bytes after the data chunk are ignored.
  if (b.size() < wavHeaderSize + dataBytes) return New("dictation: recording data is truncated");

  core::PCM pcm;
  pcm.Rate = recordingRate;
  // An odd byte count drops the last byte: 7 bytes give 3 samples.
  pcm.Samples.resize(dataBytes / 2);
  for (size_t i = 0; i < pcm.Samples.size(); ++i) {
    const auto v = static_cast<int16_t>(getU16(b, wavHeaderSize + 2 * i));
    // Division by 32768 maps −32768 to exactly −1, and 32767 to just under 1.
    pcm.Samples[i] = static_cast<float>(v) / 32768.0f;
  }
  return pcm;
}

std::vector<core::PCM> SplitAtPauses(const core::PCM& pcm, Duration limit) {
  // Samples in `limit`, computed wide so that no limit overflows.
  const __int128 wide = static_cast<__int128>(pcm.Rate) * limit.count() / 1'000'000'000;
  const int64_t max = wide > INT64_MAX ? INT64_MAX : wide < 0 ? -1 : static_cast<int64_t>(wide);
  // A 10 ms frame, 160 samples at 16 kHz. Rates under 100 Hz give 0, and the audio comes back
  // whole.
  const int64_t frame = pcm.Rate / 100;
  const auto total = static_cast<int64_t>(pcm.Samples.size());
  if (max <= 0 || frame <= 0 || total <= max) return {pcm};

  std::vector<core::PCM> pieces;
  const float* rest = pcm.Samples.data();
  int64_t left = total;
  while (left > max) {
    int64_t cut = max;
    double quietest = 0;
    bool found = false;
    // Only whole frames from two-thirds of `max` up to `max` are searched. With `max` = 480,000
    // that means starts from 320,000 to 479,840. The strict `<` below keeps the earliest of
    // equally quiet frames.
    for (int64_t start = 2 * max / 3; start + frame <= max; start += frame) {
      double energy = 0;
      for (int64_t i = start; i < start + frame; ++i) {
        energy += static_cast<double>(rest[i]) * static_cast<double>(rest[i]);
      }
      if (!found || energy < quietest) {
        quietest = energy;
        // The cut goes in the middle of the frame. If no frame fits, `cut` stays at `max`.
        cut = start + frame / 2;
        found = true;
      }
    }
    // A cut at the very start would never make progress (only with a one-sample frame).
    if (cut <= 0) cut = max;
    // Each piece copies at most `max` samples, and the remainder left after the loop is at most
    // `max` as well.
    pieces.push_back(core::PCM{pcm.Rate, std::vector<float>(rest, rest + cut)});
    rest += cut;
    left -= cut;
  }
  pieces.push_back(core::PCM{pcm.Rate, std::vector<float>(rest, rest + left)});
  return pieces;
}

}  // namespace qv::dictation
