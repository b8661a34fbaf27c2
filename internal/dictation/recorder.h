#pragma once
// The recording of one dictation: its microphone audio as a 16 kHz, 16-bit mono WAV file in the
// recordings folder, so that lost recognition can be recovered from it and the history can play
// it back or recognise it again later.
//
// The lane makes one Recorder per dictation and passes it every captured block; nothing touches
// the disk until the first 16 kHz sample arrives. Audio at any other rate is ignored. At
// `maxRecordingSamples` (600 s) the rest is dropped and `Truncated` says so. A path returned by
// `Close` always names a complete file with a correct header; a file whose finishing failed is
// removed.
//
// Threads: `Write` comes from the capture thread, `Close`, `Truncated` and `VoicedSeconds` from
// the thread that ends the dictation, `Discard` from the one that abandons it. The recorder's one
// mutex serialises them; disk writes happen under it. `ReadWAV` and `SplitAtPauses` hold no
// state and run on any thread.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/core/speech.h"

namespace qv::dictation {

inline constexpr int recordingRate = 16000;
inline constexpr int64_t maxRecordingSamples = 9'600'000;  // 600 s at 16 kHz
inline constexpr size_t wavHeaderSize = 44;

class Recorder {
 public:
  // `dir` is the recordings folder; `clock` names the file by its creation time.
  explicit Recorder(std::string dir, Clock& clock = RealClock());
  ~Recorder();  // closes the file (finishing it) when Close was never called
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Appends the samples; empty audio and audio at another rate than 16 kHz are ignored.
  Error Write(const core::PCM& pcm);
  // Seconds of audio that lay in voiced blocks (a block's mean square above 0.0001).
  double VoicedSeconds();
  // Samples were dropped at the length cap.
  bool Truncated();
  // Finishes the file and gives its path; empty when no sample was ever written. A second call
  // gives the same path without touching the file.
  qv::Result<std::string> Close();
  // Closes and deletes the file.
  void Discard();

 private:
  Error open();
  Error flush();

  const std::string dir_;
  Clock& clock_;
  std::mutex mu_;
  std::string path_;           // guarded by mu_: the file's path once it exists
  int fd_ = -1;                // guarded by mu_: the file, write-only, or -1
  std::vector<char> out_;      // guarded by mu_: the write buffer
  Error outErr_;               // guarded by mu_: a failed flush sticks, as with any writer
  std::vector<char> scratch_;  // guarded by mu_: reusable conversion buffer
  int64_t written_ = 0;        // guarded by mu_
  int64_t voiced_ = 0;         // guarded by mu_
  bool truncated_ = false;     // guarded by mu_
  bool closed_ = false;        // guarded by mu_
};

std::unique_ptr<Recorder> NewRecorder(std::string dir, Clock& clock = RealClock());

// Reads a recording in exactly the recorder's format; samples are the stored integers / 32,768.
qv::Result<core::PCM> ReadWAV(const std::string& path);

// Cuts audio into consecutive pieces of at most `limit` each, at the quietest 10 ms frame of the
// last third before each cut. Together the pieces hold every sample exactly once.
std::vector<core::PCM> SplitAtPauses(const core::PCM& pcm, Duration limit);

}  // namespace qv::dictation
