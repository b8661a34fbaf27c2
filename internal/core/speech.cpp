/*
 * Normalises emotion tags from recognisers and gives the word for each speech event kind. Both
 * work by a lookup in a constant table.
 */
#include "internal/core/speech.h"

#include <array>
#include <utility>

#include "internal/base/strings.h"

namespace qv::core {
namespace {

constexpr std::array<std::string_view, 7> emotionLabels{
    "sad", "angry", "happy", "fearful", "neutral", "disgusted", "surprised",
};

constexpr std::array<std::pair<SpeechEventKind, std::string_view>, 11> speechEventWords{{
    {SpeechEventKind::None, ""},
    {SpeechEventKind::SpeechStart, "speech_start"},
    {SpeechEventKind::Final, "final"},
    {SpeechEventKind::Overflow, "overflow"},
    {SpeechEventKind::InputFinished, "input_finished"},
    {SpeechEventKind::DeviceChanged, "device_changed"},
    {SpeechEventKind::Notice, "notice"},
    {SpeechEventKind::EchoStatus, "echo_status"},
    {SpeechEventKind::PlaybackDone, "playback_done"},
    {SpeechEventKind::Error, "error"},
    {SpeechEventKind::BargeIn, "barge_in"},
}};

}  // namespace

// For example, "  <|HAPPY|>  " is trimmed to "<|HAPPY|>", lower-cased to "<|happy|>" and stripped
// of its marks to "happy". Trimming happens before the marks are removed, so blanks inside the
// marks stay and "<| happy |>" gives "".
std::string NormalizeEmotionLabel(std::string_view raw) {
  std::string label = LowerASCII(TrimSpace(raw));
  std::string_view v = label;
  // Each mark is removed at most once, so "<|<|sad|>|>" leaves "<|sad|>", which matches no label.
  if (v.starts_with("<|")) v.remove_prefix(2);
  if (v.ends_with("|>")) v.remove_suffix(2);
  for (std::string_view known : emotionLabels) {
    if (v == known) return std::string(known);
  }
  return "";
}

std::string_view SpeechEventKindText(SpeechEventKind k) {
  for (const auto& [kind, word] : speechEventWords) {
    if (kind == k) return word;
  }
  return "";
}

}  // namespace qv::core
