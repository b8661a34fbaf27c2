// The processor used when echo cancellation is off: the capture passes through unchanged.

#include <algorithm>
#include <array>

#include "internal/audio/echo/errors.h"
#include "internal/audio/echo/processor.h"

namespace qv::audio::echo {
namespace {

// Holds only a copy buffer, the reason and a closed flag; Close just sets the flag, so it can be
// repeated, and every later Process fails.
class bypassProcessor final : public Processor {
 public:
  explicit bypassProcessor(std::string reason) : reason_(std::move(reason)) {}

  Error Close() override {
    closed_ = true;
    return nullptr;
  }
  // Reports false from creation on, not just after Close.
  bool Enabled() const override { return false; }
  std::string Notice() const override { return reason_; }

  Result<std::span<const float>> Process(std::span<const float> render,
                                         std::span<const float> capture) override {
    if (closed_) return Error(ErrProcessorClosed);
    if (render.size() != FrameSize || capture.size() != FrameSize) return Error(ErrFrameSize);
    // The capture is copied into the processor's own array so the returned span follows the
    // Processor contract, a buffer overwritten by the next call, instead of aliasing the caller's
    // data.
    std::copy(capture.begin(), capture.end(), out_.begin());
    return std::span<const float>(out_);
  }

 private:
  std::array<float, FrameSize> out_{};
  std::string reason_;
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<Processor> NewBypassProcessor(std::string reason) {
  return std::make_unique<bypassProcessor>(std::move(reason));
}

}  // namespace qv::audio::echo
