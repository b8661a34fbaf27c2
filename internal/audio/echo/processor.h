#pragma once
// Echo processors: turn one aligned 10 ms block (the render audio that played and the capture
// audio heard at the same instants, 16 kHz mono) into echo-reduced capture audio.
//
// Two processors exist: the canceller over the native shim (`NewProcessor`) and the bypass
// processor, which passes the capture through unchanged and says why cancellation is off. The
// duplex pipeline makes processors through a factory and replaces a failing one rather than
// repairing it.
//
// Threads: a processor is not safe for concurrent use; its one owner (the pipeline, under its
// lock) makes every call.

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "internal/base/result.h"

namespace qv::audio::echo {

inline constexpr int SampleRate = 16000;
inline constexpr std::size_t FrameSize = 160;  // samples per 10 ms block
inline constexpr std::size_t frameBytes = FrameSize * sizeof(float);

class Processor {
 public:
  virtual ~Processor() = default;
  // Releases the processor; always succeeds. Later Process calls fail with ErrProcessorClosed.
  virtual Error Close() = 0;
  // Whether echo cancellation is active.
  virtual bool Enabled() const = 0;
  // Why cancellation is off, for the user; empty when it is on.
  virtual std::string Notice() const = 0;
  // Processes one block: `render` and `capture` must each hold FrameSize samples. The result
  // is the processor's own buffer, overwritten by the next call: callers copy it.
  virtual Result<std::span<const float>> Process(std::span<const float> render,
                                                 std::span<const float> capture) = 0;
};

// Makes a new processor for the pipeline; the device passes NewProcessor.
using processorFactory = std::function<Result<std::unique_ptr<Processor>>()>;

// A new echo canceller over the native shim, or ErrCreate / ErrBuffers.
Result<std::unique_ptr<Processor>> NewProcessor();

// A processor that returns the capture unchanged; `reason` becomes its Notice.
std::unique_ptr<Processor> NewBypassProcessor(std::string reason);

}  // namespace qv::audio::echo
