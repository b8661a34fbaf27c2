#pragma once
// Usage records and the recorder every model and speech client reports its spending to.
//
// The usage ledger implements `UsageRecorder`; its methods may be called from any thread, return
// nothing and must not block on disk. A client given no recorder records nothing.

#include <cstdint>
#include <string>
#include <string_view>

namespace qv::core {

// One language-model call.
struct ModelUsage {
  std::string Provider;  // the provider identifier of the model service
  std::string Model;
  int64_t Input = 0;       // input tokens, the cached part included
  int64_t Output = 0;      // output tokens
  int64_t CacheRead = 0;   // input tokens read from the provider's prompt cache
  int64_t CacheWrite = 0;  // input tokens written to it
};

// `SpeechUsage::Kind` words, as stored in the ledger.
inline constexpr std::string_view SpeechUsageASR = "asr";  // recognition; Quantity in seconds
inline constexpr std::string_view SpeechUsageTTS = "tts";  // speech output; Quantity in characters

// One use of a cloud speech service.
struct SpeechUsage {
  std::string Kind;  // "asr" or "tts"
  std::string Provider;
  std::string Model;
  double Quantity = 0;  // seconds of audio for "asr", characters of text for "tts"
};

class UsageRecorder {
 public:
  virtual ~UsageRecorder() = default;
  // Recording never fails toward the caller.
  virtual void RecordModel(const ModelUsage& u) = 0;
  virtual void RecordSpeech(const SpeechUsage& u) = 0;
};

}  // namespace qv::core
