#pragma once
// Audio blocks, recognised speech and the events of the speech session.
//
// These records travel from capture through the recognisers and the speech session to the
// conversation host, dictation and the desktop shell. They are plain values and hold no lock;
// `PCM::Samples` is copied with the record, so a receiver may keep or change its copy freely.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace qv::core {

// A block of mono audio: samples nominally in [-1, 1] at `Rate` samples per second.
struct PCM {
  int Rate = 0;
  std::vector<float> Samples;
};

// The acoustic speech score of a segment, when one was computed.
struct AcousticEvidence {
  bool Available = false;
  float Speech = 0;
};

// The emotion a recogniser heard.
struct Emotion {
  std::string Label;   // one of the labels of NormalizeEmotionLabel, or empty
  double Score = 0;    // 0 or less when the recogniser gave no score
  std::string Source;  // who judged it: "local" for the on-device recogniser, "cloud"
};

// The label of a raw emotion tag: white space trimmed, lower-cased, one leading "<|" and one
// trailing "|>" dropped; the result when it is one of "sad", "angry", "happy", "fearful",
// "neutral", "disgusted", "surprised", else "".
std::string NormalizeEmotionLabel(std::string_view raw);

// One recognised segment.
struct Recognition {
  uint64_t Generation = 0;  // the session generation it belongs to
  uint64_t SegmentID = 0;
  std::string Text;
  Time StartedAt;  // the segment's audio; zero (the epoch) when unknown
  Time EndedAt;
  // The audio is whole and timed, and the segment ended where the speech ended rather than
  // being cut while speech went on.
  bool Complete = false;
  std::optional<double> Confidence;  // absent when the recogniser gives none
  AcousticEvidence Evidence;
  core::Emotion Emotion;
};

// What a cloud recogniser returns for one utterance.
struct Transcript {
  std::string Text;
  core::Emotion Emotion;
};

// What the user heard of the assistant's last reply when it was cut short.
struct CutShort {
  bool Stopped = false;  // the reply was cut short
  std::string Heard;     // the part of it the user heard
};

// The stage of speech input that failed.
using SpeechFailureSource = std::string;
inline constexpr std::string_view SpeechFailureCapture = "capture";
inline constexpr std::string_view SpeechFailureDecoderReset = "decoder_reset";
inline constexpr std::string_view SpeechFailureDecoderAccept = "decoder_accept";

// The kind of a speech-session event. `None` is the empty word of a record not yet filled.
enum class SpeechEventKind : uint8_t {
  None,           // ""
  SpeechStart,    // "speech_start"
  Final,          // "final"
  Overflow,       // "overflow"
  InputFinished,  // "input_finished"
  DeviceChanged,  // "device_changed"
  Notice,         // "notice"
  EchoStatus,     // "echo_status"
  PlaybackDone,   // "playback_done"
  Error,          // "error"
  BargeIn,        // "barge_in"
};

// The exact word of a kind ("" for None).
std::string_view SpeechEventKindText(SpeechEventKind k);

// One event of the speech session. Which fields a kind fills is noted beside each.
struct SpeechEvent {
  SpeechEventKind Kind = SpeechEventKind::None;
  SpeechFailureSource FailureSource;  // "error": the failing stage
  std::string FailureReason;          // "error": a short reason
  std::string Notice;                 // "notice": the text to show
  bool EchoEnabled = false;           // "echo_status": echo cancellation is active
  int DecisionMs = 0;                 // "barge_in": time taken to decide
  int StopMs = 0;                     // "barge_in": time taken to stop the playback
  // "final": the segment; "speech_start" and "overflow" carry only Generation and SegmentID.
  core::Recognition Recognition;
  Error Err;                // the failure, when there is one
  uint64_t Generation = 0;  // the session generation the event belongs to
  uint64_t InputID = 0;     // the manual input turn; 0 in automatic input
  uint64_t PlaybackID = 0;  // "playback_done": the playback that ended
  Time CompletedAt;         // "playback_done": when it ended
};

// The names under which a speech service's use is recorded. An optional role of recognisers and
// voices; callers find it with dynamic_cast.
class SpeechIdentity {
 public:
  virtual ~SpeechIdentity() = default;
  virtual std::string SpeechModel() const = 0;
  virtual std::string SpeechProvider() const = 0;
};

}  // namespace qv::core
