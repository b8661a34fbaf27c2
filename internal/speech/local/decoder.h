#pragma once
// The local decoder: captured 10 ms frames in, utterance events out.
//
// It feeds the audio to the voice-activity detector in 512-sample windows, cuts each finished
// speech segment out (from where the speech really began when the detector noticed it late:
// speechBefore, decoder_audio.h) with up to 0.25 s of pre-roll, decides whether the segment is
// complete (its audio is whole and timed, and it ended because the speech ended), and hands it to
// its own recognition worker, which recognises it (text, and emotion for segments of 0.8 s or
// more), scores it with the acoustic speech guard and delivers a "final". A "speech_start" goes out
// when the detector enters speech. Everything leaves in order through one deliveries queue of 8.
// `NewDecoder` builds it with the on-device recogniser; `NewVADOnlyDecoder` without one, for the
// cloud decoder, which recognises the segment audio itself.
//
// Manual input windows (the session's press-to-talk): BeginInputWindow starts a fresh round whose
// events carry the window's input id; FinishInputWindow flushes the detector and queues an
// "input_finished" barrier behind the window's jobs; frames are then ignored until Reset.
// Every Reset, BeginInputWindow and matching CancelInputWindow starts a new round: jobs of the
// old round still queued become stale. A stale automatic "final" goes out incomplete and without
// text; every other stale event, and anything of a retired window round, is never delivered.
//
// Threads: Accept, Reset and the window calls come from one thread at a time (the session's
// capture thread) and never wait for the recognition worker: a full job queue (16) turns into an
// "overflow" event returned by Accept. The worker thread is owned here and joined by Close.
// SetAcousticGuard, Deliveries and Close may be called from any thread.
// Locks: captureMu (the capture state; held by Accept, Reset, the window calls and by Close while
// it releases the engine objects) before retireMu (the round change and the window send). The
// worker takes only retireMu, never while it waits; no lock is held while the worker recognises,
// scores or waits for room in the deliveries queue.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "internal/base/chan.h"
#include "internal/base/context.h"
#include "internal/speech/contract/session.h"
#include "internal/speech/engine/vad.h"
#include "internal/speech/local/config.h"
#include "internal/speech/local/decoder_audio.h"
#include "internal/speech/local/guard.h"
#include "internal/speech/local/probe.h"

namespace qv::speech {

inline constexpr size_t decoderWindow = 512;         // samples per detector step
inline constexpr int64_t onsetRingSamples = 24000;   // 1.5 s
inline constexpr int64_t preRollSamples = 4000;      // 0.25 s
inline constexpr int64_t safeSilenceSamples = 6400;  // the detector's minimum silence, 0.4 s
inline constexpr size_t emotionMinSamples = 12800;   // 0.8 s
inline constexpr size_t jobQueueCapacity = 16;
inline constexpr size_t deliveriesCapacity = 8;
inline constexpr Duration publishRetry = std::chrono::milliseconds(5);

// The voice-activity detector as the decoder uses it (the engine's detector, or a script).
class vadEngine {
 public:
  virtual ~vadEngine() = default;
  virtual Error accept(std::span<const float> window) = 0;
  virtual bool detected() = 0;
  virtual bool empty() = 0;
  virtual std::optional<SpeechSegment> front() = 0;
  virtual void pop() = 0;
  virtual void flush() = 0;
  virtual void reset() = 0;
};

std::unique_ptr<vadEngine> engineDetector(std::unique_ptr<VoiceDetector> vad);

// One piece of work for the recognition worker, with its own copies of the audio.
struct segmentJob {
  core::SpeechEvent event;
  std::vector<float> samples;       // recognition audio: pre-roll and segment
  std::vector<float> guardSamples;  // guard audio: recognition audio and trailing audio
  uint64_t epoch = 0;               // the round the job was made in
  bool skipGuard = false;
};

enum windowPhase : uint8_t {
  windowAutomatic = 0,
  windowOpen = 1,
  windowSettled = 2,
};

class nativeDecoder final : public Decoder,
                            public DecoderDeliveries,
                            public InputWindowController,
                            public AcousticGuardSwitch {
 public:
  // `recognizer` and `guard` may be null (no text; no speech scores). Starts the worker.
  nativeDecoder(std::unique_ptr<vadEngine> vad, std::unique_ptr<asrEngine> recognizer,
                std::unique_ptr<voiceGuard> guard);
  ~nativeDecoder() override;
  nativeDecoder(const nativeDecoder&) = delete;
  nativeDecoder& operator=(const nativeDecoder&) = delete;

  // Errors: "decoder is closed", "decoder requires complete timestamped 16 kHz frames",
  // "decoder received a stale session generation", or the detector's failure.
  Result<std::vector<core::SpeechEvent>> Accept(const audio::Frame& frame) override;
  Error Reset() override;
  // Once: stops and joins the worker (which closes the deliveries queue), then releases the
  // detector, the recogniser and the guard. Always succeeds.
  Error Close() override;
  Chan<core::SpeechEvent>& Deliveries() override { return deliver; }
  Error BeginInputWindow(const Context& ctx, uint64_t generation, uint64_t inputID) override;
  // errInputWindowStale without a matching open window, errInputWindowLost when a result of the
  // window was dropped, errRecognizerQueueFull when the barrier does not fit.
  Error FinishInputWindow(const Context& ctx, uint64_t generation, uint64_t inputID) override;
  Error CancelInputWindow(const Context& ctx, uint64_t generation, uint64_t inputID) override;
  void SetAcousticGuard(bool on) override { guardOff.store(!on); }

 private:
  // Capture side (captureMu held).
  void speechStart(std::vector<core::SpeechEvent>& out);
  void drainSegments(std::vector<core::SpeechEvent>& out);
  Error feed(std::span<const float> window);
  void queueJob(segmentJob job, std::vector<core::SpeechEvent>& out);
  void dropOnset();
  void retireCapture();
  void retireRound();
  core::SpeechEvent startEvent(uint64_t segmentID) const;

  // Worker side.
  void work();
  void infer(const std::vector<float>& samples, core::Recognition& rec);
  bool publish(uint64_t epoch, const core::SpeechEvent& ev);

  std::mutex captureMu;
  std::unique_ptr<vadEngine> vad;        // guarded by captureMu; none after Close
  std::vector<float> pending;            // guarded by captureMu: fewer than 512 between calls
  captureClock clock;                    // guarded by captureMu
  bool haveBase = false;                 // guarded by captureMu: a frame came since the last reset
  Time base;                             // guarded by captureMu
  uint64_t generation = 0;               // guarded by captureMu
  uint64_t segment = 0;                  // guarded by captureMu: never reset
  bool voice = false;                    // guarded by captureMu
  bool drop = false;                     // guarded by captureMu: a disturbed stretch is in force
  int64_t dropFrom = 0;                  // guarded by captureMu
  int64_t minCleanStart = 0;             // guarded by captureMu
  int64_t processed = 0;                 // guarded by captureMu: samples fed to the detector
  audioRing ring{onsetRingSamples};      // guarded by captureMu
  std::vector<float> onset;              // guarded by captureMu
  int64_t onsetEnd = 0;                  // guarded by captureMu
  bool onsetValid = false;               // guarded by captureMu
  int64_t settledEnd = 0;                // guarded by captureMu
  windowPhase window = windowAutomatic;  // guarded by captureMu
  uint64_t windowInput = 0;              // guarded by captureMu
  uint64_t windowGeneration = 0;         // guarded by captureMu
  bool windowLost = false;               // guarded by captureMu

  // Owned by the worker; released by Close after it has ended.
  std::unique_ptr<asrEngine> recognizer;
  std::unique_ptr<voiceGuard> guard;

  Chan<segmentJob> queue{jobQueueCapacity};
  Chan<core::SpeechEvent> deliver{deliveriesCapacity};  // closed when the worker ends
  Context done;                                         // ends at Close
  CancelFunc closeDone;
  std::once_flag closeOnce;
  std::atomic<uint64_t> epoch{0};
  std::atomic<bool> guardOff{false};

  std::mutex retireMu;
  std::optional<Context> windowRetire;  // guarded by retireMu: ends when the window round does
  CancelFunc retireWindow;              // guarded by retireMu

  std::jthread worker;  // last: started once everything above exists
};

// Verifies the "asr" and "vad" packs and builds the decoder with the on-device recogniser. The
// guard is built too when its pack is usable; otherwise the decoder logs why and goes without.
Result<std::unique_ptr<nativeDecoder>> NewDecoder(const Config& cfg);
// The same without a recogniser: verifies only "vad"; its finals carry no text.
Result<std::unique_ptr<nativeDecoder>> NewVADOnlyDecoder(const Config& cfg);

}  // namespace qv::speech
