#pragma once
// Speech output over the speech session's worker: the answer streamed by the host is cut into
// sentences (speech::DeltaSpeaker), gathered into batches while one is being spoken
// (speech::SentenceQueue) and each batch is spoken as one utterance; whole announcements go
// straight to the worker. It also captures how far the listener had heard when the user
// interrupts (from a learned speaking rate), gives up on an answer after three consecutive
// failed batches, and tells the host when it is idle.
//
// An output is one queue and one splitter bound to one session generation; at most one exists.
//
// Threads: the host's threads call every operation; the queue's speaking loop alone calls
// sayFor; the worker's speaking thread calls markFirstAudio. Lock order: lifeMu, then mu, then
// the shared state's lock or the queue's. Nothing calls the worker, the splitter or a hook while
// holding mu; retiring an output under lifeMu cancels the batch in flight and waits for the
// queue's loop, which the worker's prompt return on cancellation keeps short.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/core/speech.h"
#include "internal/core/state.h"
#include "internal/runtimehost/speaker/speaker.h"
#include "internal/runtimehost/speaker/turn_timing.h"
#include "internal/speech/contract/session.h"

namespace qv::speech {
class SentenceQueue;
class DeltaSpeaker;
}  // namespace qv::speech

namespace qv::runtimehost {

// What the speaker needs of the speech session's worker. Optional capabilities, found with
// dynamic_cast: speech::FirstAudioHookSetter and speech::InputWindowController.
class SpeechWorker {
 public:
  virtual ~SpeechWorker() = default;
  virtual Error Cue(const Context& ctx, const core::PCM& pcm) = 0;
  virtual bool EchoEnabled() = 0;
  virtual Error EndSession() = 0;
  // Returns when the playback has finished, failed or been cancelled (promptly on `ctx`).
  virtual Error Say(const Context& ctx, uint64_t playbackID, std::string_view text) = 0;
  virtual Error SetMuted(bool muted) = 0;
  virtual Error Start(const Context& ctx, uint64_t generation) = 0;
  virtual Error StopSpeech() = 0;
};

// The worker over a speech session, offering its first-audio hook and input windows when the
// session does.
std::shared_ptr<SpeechWorker> SessionWorker(std::shared_ptr<speech::Speech> session);

// Consecutive failed answer batches after which the rest of the answer is dropped.
inline constexpr int speechFailureLimit = 3;
// The speaking rate assumed before one was learned, in characters per second.
inline constexpr double defaultSpeakingRate = 4.5;

class WorkerSpeaker final : public Speaker,
                            public cutSpeaker,
                            public overflowed,
                            public attentionOutput,
                            public CueSpeaker,
                            public answerDiscarder,
                            public sentenceHooked,
                            public failureHooked,
                            public speakerCloser,
                            public speech::InputWindowController,
                            public std::enable_shared_from_this<WorkerSpeaker> {
 public:
  ~WorkerSpeaker() override;
  WorkerSpeaker(const WorkerSpeaker&) = delete;
  WorkerSpeaker& operator=(const WorkerSpeaker&) = delete;

  // ---- Speaker ----
  Error Announce(const Context& ctx, uint64_t id, std::string_view text) override;
  Error EndSession() override;
  void Flush() override;
  void OnText(std::string_view text) override;
  uint64_t Reserve() override;
  void ResumeSpeaking() override;
  Error SetMuted(bool muted) override;
  Error Start(const Context& ctx, uint64_t generation) override;
  Error StopSpeaking() override;

  // ---- capabilities ----
  core::CutShort TakeCut() override;
  int TakeOverflowed() override;
  Error AnnounceAttention(const Context& ctx, uint64_t id, std::string_view text,
                          std::function<void(Time)> started) override;
  bool CanAnnounce() override;
  bool Idle(uint64_t generation) override;
  Error WaitIdle(const Context& ctx, uint64_t generation) override;
  Error Cue(const Context& ctx, const core::PCM& pcm) override;
  bool EchoEnabled() override;
  void DiscardAnswer() override;
  void SetSentenceHook(std::function<void()> hook) override;
  void SetSpeechFailureHook(std::function<void(uint64_t, Error)> hook) override;
  void Close() override;
  Error BeginInputWindow(const Context& ctx, uint64_t generation, uint64_t inputID) override;
  Error FinishInputWindow(const Context& ctx, uint64_t generation, uint64_t inputID) override;
  Error CancelInputWindow(const Context& ctx, uint64_t generation, uint64_t inputID) override;

  // ---- wiring ----
  // True while answers must not sound (a dictation, another voice mode, a push-to-talk turn).
  void SetSpeechSuppressed(std::function<bool()> suppressed);
  // Told "read_aloud" once per output when its first batch begins speech.
  void SetReporter(std::function<void(std::string_view feature)> reporter);
  // Whether answers are read aloud (the setting, and whether a voice exists).
  void SetReadAloud(bool enabled);

 private:
  friend std::shared_ptr<WorkerSpeaker> NewWorkerSpeaker(std::shared_ptr<SpeechWorker>,
                                                         std::shared_ptr<core::State>, Clock&);
  friend class workerSpeakerProbe;  // tests
  WorkerSpeaker(std::shared_ptr<SpeechWorker> worker, std::shared_ptr<core::State> state,
                Clock& clock);

  struct output {
    std::shared_ptr<speech::SentenceQueue> queue;
    std::shared_ptr<speech::DeltaSpeaker> splitter;
  };
  struct spokenBatch {
    bool attention = false;
    std::string text;
    int64_t runes = 0;
    Time began;
    Time started;  // zero until the first audio was scheduled
  };

  void installOutput(uint64_t generation);
  void retireOutput();
  Error sayFor(const Context& ctx, uint64_t generation, const std::string& text);
  Error announce(const Context& ctx, uint64_t id, std::string_view text,
                 std::function<void(Time)> started, bool attention);
  void beginBatch(std::string_view text, bool attention);
  void endBatch(bool completed);
  void markFirstAudio();
  void captureCut();  // lifeMu held
  std::optional<output> current();

  const std::shared_ptr<core::State> state;
  const std::shared_ptr<SpeechWorker> word;
  Clock& now;
  lineWriter logf;  // set once; empty unless VOICE_TIMING is "1"

  std::mutex lifeMu;
  bool closed = false;  // lifeMu

  std::mutex mu;
  std::optional<output> out;                       // mu
  std::function<void()> sentence;                  // mu
  std::function<void(uint64_t, Error)> failure;    // mu
  double rate = 0;                                 // mu: characters per second; 0 unknown
  std::optional<spokenBatch> inFlight;             // mu
  bool saying = false;                             // mu
  std::function<void(Time)> attentionStarted;      // mu
  std::function<void(std::string_view)> reporter;  // mu
  bool reportedAnswer = false;                     // mu
  core::CutShort cut;                              // mu
  bool readAloud = true;                           // mu
  int batchFailures = 0;                           // mu
  std::function<bool()> suppressed;                // mu
};

// The speaker over `worker` with read-aloud on, an output installed for the state's generation
// and the worker's first-audio hook registered when it offers one.
std::shared_ptr<WorkerSpeaker> NewWorkerSpeaker(std::shared_ptr<SpeechWorker> worker,
                                                std::shared_ptr<core::State> state,
                                                Clock& clock = RealClock());

// The speaker of a live runtime without a speech session: every spoken path is silent. Reserve
// begins speech in the state; Announce finishes that speech and fails with "speech: synthesis is
// unavailable" (or "runtimehost: the session is not open" for an id that is no longer current).
// It offers none of the optional capabilities.
std::shared_ptr<Speaker> TextSpeaker(std::shared_ptr<core::State> state);

}  // namespace qv::runtimehost
