// The echo canceller over the native shim. Its three frame buffers live outside the C++ heap,
// allocated once at creation, so a block costs two copies and no allocation.

#include <cstdlib>
#include <cstring>

#include "internal/audio/echo/aec3shim/aec3shim.h"
#include "internal/audio/echo/errors.h"
#include "internal/audio/echo/processor.h"

namespace qv::audio::echo {
namespace {

// The static_asserts tie this processor's frame to the shim's fixed frame, so every memcpy of
// frameBytes matches exactly what the shim reads and writes.
static_assert(FrameSize == aec3shim::kFrameSamples);
static_assert(SampleRate == aec3shim::kRate);

// Owns one shim handle and three malloc'd frame buffers; Close releases them all and nulls every
// pointer, so the destructor's Close after an explicit Close frees nothing twice.
class aec3Processor final : public Processor {
 public:
  ~aec3Processor() override { Close(); }

  // Takes ownership of `handle`; fails after releasing everything when a buffer is missing.
  Error init(va_aec* handle) {
    handle_ = handle;
    // All three allocations run before any check, so on failure Close can free whichever ones did
    // succeed; free of a null pointer does nothing.
    renderBuffer_ = static_cast<float*>(std::malloc(frameBytes));
    captureBuffer_ = static_cast<float*>(std::malloc(frameBytes));
    outputBuffer_ = static_cast<float*>(std::malloc(frameBytes));
    if (renderBuffer_ == nullptr || captureBuffer_ == nullptr || outputBuffer_ == nullptr) {
      Close();
      return ErrBuffers;
    }
    // Zeroing the output means out_ never views uninitialised memory, even before the first
    // Capture has written into it.
    std::memset(outputBuffer_, 0, frameBytes);
    // out_ is set once, and Process returns this same view every time, so its samples are
    // overwritten by the next block.
    out_ = std::span<const float>(outputBuffer_, FrameSize);
    return nullptr;
  }

  Error Close() override {
    if (handle_ != nullptr) {
      aec3shim::Destroy(handle_);
      handle_ = nullptr;
    }
    std::free(renderBuffer_);
    std::free(captureBuffer_);
    std::free(outputBuffer_);
    renderBuffer_ = captureBuffer_ = outputBuffer_ = nullptr;
    out_ = {};
    return nullptr;
  }

  bool Enabled() const override { return handle_ != nullptr; }
  std::string Notice() const override { return std::string(); }

  Result<std::span<const float>> Process(std::span<const float> render,
                                         std::span<const float> capture) override {
    // The closed check comes first, so a closed processor reports ErrProcessorClosed even when the
    // sizes are also wrong.
    if (handle_ == nullptr) return Error(ErrProcessorClosed);
    if (render.size() != FrameSize || capture.size() != FrameSize) return Error(ErrFrameSize);
    // The inputs are copied because the shim takes non-const pointers and processes the render
    // frame in place; the caller's spans are never written.
    std::memcpy(renderBuffer_, render.data(), frameBytes);
    std::memcpy(captureBuffer_, capture.data(), frameBytes);
    // The shim requires the render frame of each block before its capture frame; a render failure
    // returns before capture runs.
    if (!aec3shim::Render(handle_, renderBuffer_)) return Error(ErrRender);
    if (!aec3shim::Capture(handle_, captureBuffer_, outputBuffer_)) return Error(ErrCapture);
    return out_;
  }

 private:
  va_aec* handle_ = nullptr;
  float* renderBuffer_ = nullptr;
  float* captureBuffer_ = nullptr;
  float* outputBuffer_ = nullptr;
  std::span<const float> out_;  // a view of outputBuffer_
};

}  // namespace

// Creates at 16 kHz, mono, with delay 0 so the canceller estimates the delay itself; when init
// fails it has already destroyed the handle, and p's destructor then closes again with everything
// null.
Result<std::unique_ptr<Processor>> NewProcessor() {
  va_aec* handle = va_aec_create(SampleRate, 1, 0);
  if (handle == nullptr) return Error(ErrCreate);
  auto p = std::make_unique<aec3Processor>();
  if (Error err = p->init(handle)) return err;
  return std::unique_ptr<Processor>(std::move(p));
}

}  // namespace qv::audio::echo
