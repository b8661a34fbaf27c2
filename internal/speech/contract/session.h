#pragma once
// The speech session as the rest of the program uses it: the `Speech` interface, what it is built
// from (a `Decoder` fed with captured frames, a `Synthesizer` voice, a `CaptureSink`) and the
// optional roles each of them may offer. Callers find a role with dynamic_cast; a missing role
// means the feature is off.
//
// A session opens with Start under a generation (a number the caller raises for every session),
// captures from the borrowed duplex device, hands every live frame to the capture sink and the
// decoder and publishes what happens on one event queue of 64 (Events) that never drops: a full
// queue holds the publisher back. Say speaks one text under one playback id and reports
// "playback_done" once the device has played it; session cues (CueSession) share the one
// speaking turn with Say.
//
// Threads: every operation of `Speech` and its roles is safe from any thread. The session runs
// one capture thread per open session; Say and cues run on their callers' threads. Decoders'
// Accept, Reset and input-window calls come from the capture thread only; Close of the decoder
// and every Synthesizer call may come from any caller's thread (Generate once at a time).
// The lock order inside the session is in worker.h.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/audio/pipeline/frame.h"
#include "internal/base/chan.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/core/speech.h"

namespace qv::audio {
class Device;
}
namespace qv::i18n {
class Current;
}

namespace qv::speech {

// The capacity of the session's event queue.
inline constexpr std::size_t eventQueueCapacity = 64;

// ---- the recogniser ----

// A recogniser fed with captured frames by the capture thread.
class Decoder {
 public:
  virtual ~Decoder() = default;
  // The events to publish now for one frame (an "overflow" when its own queue is full); what
  // its workers find later comes through Deliveries.
  virtual Result<std::vector<core::SpeechEvent>> Accept(const audio::Frame& frame) = 0;
  // Starts afresh: the current utterance and any manual window are forgotten.
  virtual Error Reset() = 0;
  virtual Error Close() = 0;
};

// Role: the queue of events the decoder's own workers produce ("speech_start", "final",
// "input_finished", notices). The decoder may close it when its worker ends.
class DecoderDeliveries {
 public:
  virtual ~DecoderDeliveries() = default;
  virtual Chan<core::SpeechEvent>& Deliveries() = 0;
};

// Role: a manual input window identified by the session generation and an input id. Offered by
// the session and by decoders that can drive one.
class InputWindowController {
 public:
  virtual ~InputWindowController() = default;
  virtual Error BeginInputWindow(const Context& ctx, uint64_t generation, uint64_t inputID) = 0;
  virtual Error FinishInputWindow(const Context& ctx, uint64_t generation, uint64_t inputID) = 0;
  virtual Error CancelInputWindow(const Context& ctx, uint64_t generation, uint64_t inputID) = 0;
};

// Role: feeds the input level meter with a frame the decoder does not get.
class FrameMeter {
 public:
  virtual ~FrameMeter() = default;
  virtual void Measure(const audio::Frame& frame) = 0;
};

// Role of the session and of decoders: the acoustic speech guard on or off.
class AcousticGuardSwitch {
 public:
  virtual ~AcousticGuardSwitch() = default;
  virtual void SetAcousticGuard(bool on) = 0;
};

// Role of the session and of the cloud decoder: forget earlier cloud failures.
class CloudTrialReset {
 public:
  virtual ~CloudTrialReset() = default;
  virtual void ResetCloudTrial() = 0;
};

// Role of the session and of the cloud decoder: where audio of lost recognitions is kept ("" for
// nowhere).
class LostAudioKeeper {
 public:
  virtual ~LostAudioKeeper() = default;
  virtual void SetLostAudioDir(const std::string& dir) = 0;
};

// Where recognition happens now.
enum class ASRRoute : uint8_t {
  ASRRouteUnknown = 0,      // no session
  ASRRouteOnline = 1,       // the cloud recogniser
  ASRRouteLocal = 2,        // the on-device recogniser (also a session without the role)
  ASRRouteUnavailable = 3,  // the cloud tripped and there is no on-device recogniser
};

// Role of the session and of the cloud decoder.
class ASRRouter {
 public:
  virtual ~ASRRouter() = default;
  virtual speech::ASRRoute ASRRoute() = 0;
};

// ---- the voice ----

// Receives one synthesised piece; an error stops the voice, which returns it.
using EmitFunc = std::function<Error(const core::PCM& piece)>;

// A voice: text into PCM pieces, in order, through `emit`.
class Synthesizer {
 public:
  virtual ~Synthesizer() = default;
  // Returns when the text is spoken, the context ends (its error) or `emit` fails (that error,
  // unchanged: a SinkError stays a SinkError).
  virtual Error Generate(const Context& ctx, std::string_view text, const EmitFunc& emit) = 0;
  virtual Error Close() = 0;
};

// Role of a voice: a pending notice for the user ("" when none), handed over once.
class SynthesizerNotice {
 public:
  virtual ~SynthesizerNotice() = default;
  virtual std::string Notice() = 0;
};

// Role of a voice that keeps state between sessions; the session resets it at every Start.
class SynthesizerReset {
 public:
  virtual ~SynthesizerReset() = default;
  virtual void Reset() = 0;
};

// A failure on the playing side of speaking (the device refused a piece, or speaking was
// stopped), as opposed to a failure of the voice. Its text is the wrapped error's; Is and As see
// through it. Voice wrappers pass it on and never blame their voice for it.
class SinkError final : public ErrorValue {
 public:
  explicit SinkError(Error err) : Err(std::move(err)) {}
  std::string Text() const override { return Err.Text(); }
  std::vector<Error> Causes() const override { return {Err}; }
  Error Err;
};

// `err` wrapped in a SinkError (null stays null).
Error WrapSinkError(const Error& err);

// ---- the capture sink ----

// Receives every captured frame while input is live (the dictation lane).
class CaptureSink {
 public:
  virtual ~CaptureSink() = default;
  virtual void WriteAudio(const core::PCM& pcm) = 0;
  // Audio was lost or the input ended abruptly: what follows does not join what came before.
  virtual void MarkGap() = 0;
};

// Role of a capture sink: it takes whole utterances now, so the decoder gets no frames.
class WholeUtteranceTaker {
 public:
  virtual ~WholeUtteranceTaker() = default;
  virtual bool TakesWholeUtterance() = 0;
};

// ---- the session ----

class Speech {
 public:
  virtual ~Speech() = default;
  // Opens a session under `generation` and starts its capture thread. `ctx` bounds the whole
  // session (the device's run and the capture thread are its children).
  virtual Error Start(const Context& ctx, uint64_t generation) = 0;
  // The queue of every event of every session; the same queue for the session's whole life.
  virtual Chan<core::SpeechEvent>& Events() = 0;
  // Speaks `text` under `playbackID` and returns once the device has played it.
  virtual Error Say(const Context& ctx, uint64_t playbackID, std::string_view text) = 0;
  // Stops all speaking now; returns the device's StopPlayback error.
  virtual Error StopSpeech() = 0;
  // Plays a short sound now, or "speech: playback is busy".
  virtual Error Cue(const Context& ctx, const core::PCM& pcm) = 0;
  virtual Error SetMuted(bool muted) = 0;
  // Whether the device reports echo cancellation working.
  virtual bool EchoEnabled() = 0;
  // The session offers no spoken authorisation: always false.
  virtual bool VoiceAuthorizationReady() = 0;
  // Ends the open session (if any) and waits for its capture thread.
  virtual Error EndSession() = 0;
  // Ends the session, waits for speaking, closes the voice and the decoder; final.
  virtual Error Close() = 0;
};

// Role of the session: sets or clears (null) the capture sink.
class CaptureSinkSetter {
 public:
  virtual ~CaptureSinkSetter() = default;
  virtual void SetCaptureSink(std::shared_ptr<CaptureSink> sink) = 0;
};

// Role of the session: a hook called once per Say when its first piece went to the device (never
// for cues); an empty function clears it. Called on the speaking thread without a session lock.
class FirstAudioHookSetter {
 public:
  virtual ~FirstAudioHookSetter() = default;
  virtual void SetFirstAudioHook(std::function<void()> hook) = 0;
};

// Role of the session used by the cue service: cues inside the open session, sharing the
// speaking turn with Say under playback ids of their own (2^62 + 1, 2^62 + 2, ...).
class CueSession {
 public:
  virtual ~CueSession() = default;
  // Plays only when nothing else plays, else "speech: playback is busy".
  virtual Error Cue(const Context& ctx, const core::PCM& pcm) = 0;
  // Waits for the speaking turn (and for input changes that hold cues back), then plays.
  virtual Error CueAfterStop(const Context& ctx, const core::PCM& pcm) = 0;
  virtual bool CueSessionOpen() = 0;
};

// The session over a device it borrows (never closes), owning `decoder` (required) and `voice`
// (may be null: speaking then fails with ErrSynthesisUnavailable). Texts come from `catalog`, or
// the Chinese table without one. The device must outlive the session.
Result<std::unique_ptr<Speech>> NewWithBorrowedDevice(audio::Device& device,
                                                      std::shared_ptr<Decoder> decoder,
                                                      std::shared_ptr<Synthesizer> voice,
                                                      const i18n::Current* catalog = nullptr);

}  // namespace qv::speech
