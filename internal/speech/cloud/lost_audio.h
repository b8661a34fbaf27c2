#pragma once
// Lost-audio recordings: when a cloud recogniser fails on a sentence (or is no longer asked) and
// there is no on-device transcript, the cloud decoder keeps the sentence's audio as a WAV file so
// that what was said is not simply gone. One file per sentence, "lost-<Unix nanoseconds>.wav"
// (16 kHz mono 16-bit), in a folder the runtime assembly chooses; at most 50 files, none older
// than 168 hours. Nothing in the program reads them back.
//
// Files are created exclusively with mode 0600, so two writers never overwrite each other and a
// planted file or link is never written through. Every failure leaves at most a removed partial
// file behind. Safe from any thread; several files may be written at once.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/core/speech.h"

namespace qv::speech {

inline constexpr int lostAudioRate = 16000;
inline constexpr Duration lostAudioMaxAge = std::chrono::hours(168);
inline constexpr size_t lostAudioKeep = 50;
inline constexpr size_t wavHeaderBytes = 44;

// Fills the 44-byte header of a 16-bit mono PCM WAV file holding `dataLen` bytes of samples.
void putWAVHeader(unsigned char* header, int rate, uint32_t dataLen);

// Writes `pcm` as a new WAV file at `path` (16-bit, mono, its own rate). Errors:
// "speech: create lost audio: …", "speech: write lost audio: …", "speech: finish lost audio: …".
Error writePCM(const std::string& path, const core::PCM& pcm);

// The time in a lost-audio file name ("lost-<nanoseconds>.wav"); nothing for any other name.
std::optional<Time> lostAudioStamp(std::string_view name);

// Removes the recordings in `dir` stamped more than 168 hours before `now`, then the oldest by
// name beyond the newest 50. A folder that cannot be listed, and removals that fail, are ignored.
void pruneLostAudio(const std::string& dir, Time now);

// Keeps `pcm` in `dir` as "lost-<now>.wav" and prunes the folder; the path, or "" when nothing
// was kept (no folder, audio not 16 kHz or empty, or the write failed).
std::string keepLostAudioIn(const std::string& dir, const core::PCM& pcm, Time now);

}  // namespace qv::speech
