#pragma once
// The speech session worker behind `Speech` (session.h): the one object through which the
// program hears and speaks during a voice session.
//
// It borrows the duplex device, owns the decoder and the voice, and turns everything that
// happens in a session into SpeechEvents on one queue of 64 that never drops. Start opens a
// session under a generation and starts one capture thread (capture.cpp), which waits at once on
// the captured frames, the decoder's deliveries, input-window commands and the end of its
// context; it passes live frames to the capture sink and the decoder (whose detector runs here)
// and publishes their events. The captured frames come from a frame reader of the capture
// thread's own, which takes each one off the device's queue of 32 as it comes, at the device's
// capture priority (audio::CaptureReaderPriority), and queues it with room for 5 s: a detector
// held back by the machine's other work delays the events but loses no audio; a queue that does
// fill drops frames and marks the next one incomplete, as the device does.
// Say (speaking.cpp) speaks one text piece by piece under one playback id while holding the
// speaking turn; session cues (cues.cpp) share that turn. Manual input windows (input_window.cpp)
// run as commands on the capture thread, which alone owns the window state.
//
// Threads: every public operation is safe from any thread. One capture thread per open session,
// owned here and joined by the next Start, EndSession or Close; its frame reader starts with it
// and is joined before it returns. Say and cues run on their callers' threads; StopSpeech never
// waits for them.
//
// Locks, in order (a lock may be taken while holding those above it, never the reverse):
//   life      serialises Start, EndSession and Close; held while they wait for the capture
//             thread, which never takes it.
//   muteSeq   serialises SetMuted.
//   (cue blocking: blockCuesForInput is a counter, not a lock, but it waits for a playing cue,
//   so it is raised before inputMu is taken.)
//   inputMu   makes each change of the device's input wish one step (mute, unmute, release after
//             speaking, input-window begin, finish and cancel).
//   mu        guards the fields below; held only for short reads and writes and while calling
//             the device's StopPlayback and EchoStatus and cancelling a speaking context (so an
//             OnDone function on a context given to the voice must not call into the session).
// inputMu is held across the device's SetInputWanted and the decoder's window calls of one input
// change. No lock is held while publishing an event, waiting for the speaking turn, a playback, a
// command reply or the capture thread, or while calling the voice, the sink, the decoder's
// Accept or the first-audio hook. The device's own locks come after all of these.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "internal/audio/device.h"
#include "internal/base/sync.h"
#include "internal/i18n/messages.h"
#include "internal/speech/contract/session.h"

namespace qv::speech {

// Calls `f` when it goes out of scope: `deferred release{blockCuesForInput()};`.
template <class F>
struct deferred {
  F f;
  ~deferred() { f(); }
};
template <class F>
deferred(F) -> deferred<F>;

// The captured frames a session holds for its capture thread: 5 s of audio.
inline constexpr std::size_t capturedFramesCapacity = 500;
// The threads' names, for a profiler.
inline constexpr char captureThreadName[] = "qv-speech-vad";
inline constexpr char frameReaderThreadName[] = "qv-speech-frame";

// The frame reader of one capture run (capture.cpp): started before the device, so that no frame
// waits on the device's queue for the capture thread to come up; stopped and joined as the run
// ends.
class frameReader;
std::shared_ptr<frameReader> startFrameReader(audio::Device& device, const Context& ctx);

// The first playback id of session cues: 2^62. Speech playback ids are small counters.
inline constexpr uint64_t cueIDBase = uint64_t{1} << 62;

enum inputWindowPhase : uint8_t {
  inputWindowIdle = 0,
  inputWindowOpen = 1,
  inputWindowFinishing = 2,
};

// The manual input window one capture thread tracks.
struct inputWindowState {
  inputWindowPhase phase = inputWindowIdle;
  uint64_t generation = 0;
  uint64_t inputID = 0;

  // The state owns the request: a window is tracked and both ids are equal.
  bool owns(uint64_t g, uint64_t id) const {
    return phase != inputWindowIdle && generation == g && inputID == id;
  }
};

enum inputWindowCommandKind : uint8_t {
  inputWindowBegin = 1,
  inputWindowFinish = 2,
  inputWindowCancel = 3,
  inputWindowMute = 4,
};

// The capture thread's answer to one command.
struct inputWindowReply {
  Error err;
};

// A request to the capture thread; it replies once on `reply` (capacity 1, never waits).
struct inputWindowCommand {
  Context ctx;  // the caller's; background for the mute command
  int kind = 0;
  uint64_t generation = 0;
  uint64_t inputID = 0;
  std::shared_ptr<Chan<inputWindowReply>> reply = std::make_shared<Chan<inputWindowReply>>(1);
};

class worker final : public Speech,
                     public CaptureSinkSetter,
                     public AcousticGuardSwitch,
                     public CloudTrialReset,
                     public LostAudioKeeper,
                     public ASRRouter,
                     public InputWindowController,
                     public CueSession,
                     public FirstAudioHookSetter {
 public:
  worker(audio::Device& device, std::shared_ptr<Decoder> decoder,
         std::shared_ptr<Synthesizer> voice, const i18n::Current* catalog);
  ~worker() override;
  worker(const worker&) = delete;
  worker& operator=(const worker&) = delete;

  // Speech.
  Error Start(const Context& ctx, uint64_t generation) override;
  Chan<core::SpeechEvent>& Events() override { return events; }
  Error Say(const Context& ctx, uint64_t playbackID, std::string_view text) override;
  Error StopSpeech() override;
  Error Cue(const Context& ctx, const core::PCM& pcm) override;
  Error SetMuted(bool muted) override;
  bool EchoEnabled() override;
  bool VoiceAuthorizationReady() override { return false; }
  Error EndSession() override;
  Error Close() override;

  // Roles.
  void SetCaptureSink(std::shared_ptr<CaptureSink> sink) override;
  void SetAcousticGuard(bool on) override;
  void ResetCloudTrial() override;
  void SetLostAudioDir(const std::string& dir) override;
  speech::ASRRoute ASRRoute() override;
  Error BeginInputWindow(const Context& ctx, uint64_t generation, uint64_t inputID) override;
  Error FinishInputWindow(const Context& ctx, uint64_t generation, uint64_t inputID) override;
  Error CancelInputWindow(const Context& ctx, uint64_t generation, uint64_t inputID) override;
  Error CueAfterStop(const Context& ctx, const core::PCM& pcm) override;
  bool CueSessionOpen() override;
  void SetFirstAudioHook(std::function<void()> hook) override;

  // The current texts: the catalog's, or the Chinese table without one.
  i18n::Messages messages() const;

  // Tests: called by Say right before it waits for the speaking turn, and by an input-window
  // request once its command is in the slot. Set before use.
  std::function<void()> beforeTurnForTesting;
  std::function<void()> commandQueuedForTesting;

 private:
  // What the capture thread keeps for itself; no other thread touches it.
  struct captureState {
    Context ctx;  // the session's capture context
    uint64_t generation = 0;
    inputWindowState window;
    bool muted = false;  // the mute state the loop last saw
    bool taken = false;  // the last live frame went to a whole-utterance sink
    bool cleaned = false;
  };

  // Session life (worker.cpp).
  Error endSessionLocked();  // life held
  void joinCaptureLocked();  // life held
  Error emit(const Context& ctx, core::SpeechEvent ev);
  Error publishEchoStatus(const Context& ctx, uint64_t generation);
  bool muted();
  bool liveInput();
  void setInputLive(bool live);
  void setWindowSettling(bool settling);
  std::shared_ptr<CaptureSink> captureSink();
  void markGap();
  void releaseInputWhenIdle();

  // The capture thread (capture.cpp).
  void capture(captureState& st, Chan<core::SpeechEvent>* deliveries,
               std::shared_ptr<Chan<inputWindowCommand>> control,
               const std::shared_ptr<frameReader>& reader);
  // Handles one frame; false ends the loop.
  bool captureFrame(captureState& st, const audio::Frame& f);
  void captureFailed(captureState& st, std::string_view source, const Error& err);
  void captureCleanup(captureState& st);

  // Input windows (input_window.cpp).
  // The open session's command slot and the capture context that ends with its thread.
  struct commandRoute {
    std::shared_ptr<Chan<inputWindowCommand>> commands;
    Context signal;
  };
  std::optional<commandRoute> openCommandRoute();
  Error sendInputWindowCommand(const Context& ctx, int kind, uint64_t generation, uint64_t inputID);
  void runInputWindowCommand(captureState& st, const inputWindowCommand& cmd);
  Error beginInputWindow(captureState& st, const inputWindowCommand& cmd);
  Error finishInputWindow(captureState& st, const inputWindowCommand& cmd);
  Error cancelInputWindow(captureState& st, const inputWindowCommand& cmd);
  Error muteInputWindow(captureState& st);
  Error windowRefused(const Context& session, const Context& caller);
  Result<InputWindowController*> windowController();
  Error retireMutedWindow();
  bool keepWindowEvent(const inputWindowState& window, const core::SpeechEvent& ev);
  Error settleInputWindow(captureState& st);

  // Speaking (speaking.cpp).
  Error schedulePiece(const Context& ctx, uint64_t generation, uint64_t epoch, uint64_t id,
                      const core::PCM& pcm);
  Result<Time> waitPlayed(const Context& ctx, uint64_t generation, uint64_t id);
  void publishSynthesizerNotice(const Context& ctx, uint64_t generation);
  void markFirstPiece();
  void giveTurnBack();

  // Session cues (cues.cpp).
  Error cue(const Context& parent, const core::PCM& pcm, bool wait);
  Error playCue(const Context& ctx, uint64_t generation, uint64_t epoch, uint64_t id,
                const core::PCM& pcm);
  std::function<void()> blockCuesForInput();

  audio::Device& device;
  audio::EchoStateProvider* const echo;  // the device's role, or null
  const std::shared_ptr<Decoder> decoder;
  const std::shared_ptr<Synthesizer> synth;  // may be null
  DecoderDeliveries* const deliveriesRole;   // the decoder's roles, or null
  FrameMeter* const meterRole;
  const bool borrowedDevice = true;
  const i18n::Current catalog;  // absent: the Chinese table

  Chan<core::SpeechEvent> events{eventQueueCapacity};
  Chan<bool> sayGate{1};  // the speaking turn: whoever put the one token in may play
  WaitGroup speakers;     // Say and cue calls in progress

  std::mutex life;
  std::jthread captureThread;  // guarded by life: the current or last capture thread

  std::mutex muteSeq;
  std::mutex inputMu;

  std::mutex mu;
  bool open = false;                   // guarded by mu
  bool closed = false;                 // guarded by mu
  uint64_t generation = 0;             // guarded by mu
  uint64_t epoch = 0;                  // guarded by mu: raised by every StopSpeech
  bool inputMuted = false;             // guarded by mu
  bool inputLive = true;               // guarded by mu
  bool windowSettling = false;         // guarded by mu
  uint64_t echoVersion = 0;            // guarded by mu
  CancelFunc captureCancel;            // guarded by mu
  std::shared_ptr<Event> captureDone;  // guarded by mu: set when the capture thread returned
  Context captureSignal;               // guarded by mu: the capture context (ends with it)
  bool haveCaptureSignal = false;      // guarded by mu
  Chan<core::SpeechEvent>* deliveries = nullptr;      // guarded by mu
  std::shared_ptr<Chan<inputWindowCommand>> control;  // guarded by mu
  CancelFunc speechCancel;                            // guarded by mu: what plays now
  CancelFunc cueCancel;                               // guarded by mu: the cue playing now
  std::shared_ptr<Event> cueDone;       // guarded by mu: set when that cue has finished
  int cueBlocked = 0;                   // guarded by mu
  std::shared_ptr<Event> cueUnblocked;  // guarded by mu: set when cueBlocked is back to 0
  uint64_t cueSeq = 0;                  // guarded by mu
  std::function<void()> firstAudio;     // guarded by mu
  bool firstAudioFired = false;         // guarded by mu
  std::shared_ptr<CaptureSink> sink;    // guarded by mu
};

}  // namespace qv::speech
