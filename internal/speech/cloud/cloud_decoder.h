#pragma once
// The cloud decoder: a cloud recogniser behind the local segmentation.
//
// The local decoder it wraps (with the on-device recogniser, or the detector-only build) cuts the
// captured frames into segments and reports them as "final" events. For every complete segment
// the cloud decoder takes the same audio out of its own 35 s window, has the cloud recogniser
// transcribe it, and delivers the resulting finals strictly in segment order on its own queue of
// 8. When the cloud fails it falls back to the on-device transcript, trips after three failed
// segments in a row for the rest of the session, keeps audio nobody could transcribe as a WAV
// file, tells the user what happened with "notice" events, and records the seconds of audio sent
// as usage. Incomplete finals pass through in their turn; other events pass straight through.
//
// A session (one per Reset or manual input window) owns the ordering state and a cancellation
// scope of its own; replacing, retiring or closing it cancels that scope, so the recognitions of
// an old session end promptly and their results are dropped.
//
// Threads: the speech session's capture thread calls Accept, Reset and the window calls; one pump
// thread takes the local decoder's deliveries; a fixed pool of `cloudWorkers` threads runs the
// recognitions from a queue of `cloudBacklog` (a segment that finds it full counts as a failed
// one). Every thread is owned here and joined by Close. Nothing ever blocks on the consumer of
// the delivery queue: a full queue drops the event and counts it.
// Locks: deliveryMu (ordered delivery) before mu (every other field and the session). mu is never
// held while calling the cloud, the local decoder, the window or the lost-audio store, nor while
// offering to the queue; ordered finals and the window's fence go out under deliveryMu, notices
// and pass-through events without it.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/chan.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/core/cloud.h"
#include "internal/core/usage.h"
#include "internal/i18n/messages.h"
#include "internal/speech/cloud/cloud_window.h"
#include "internal/speech/contract/session.h"

namespace qv::speech {

inline constexpr int cloudTrip = 3;        // failed segments in a row that stop the cloud
inline constexpr size_t cloudPending = 4;  // finished results held behind an unfinished segment
inline constexpr Duration cloudRetryAfter = std::chrono::milliseconds(2500);
inline constexpr Duration cloudAttemptBudget = std::chrono::seconds(2);
inline constexpr Duration cloudLostQuiet = std::chrono::seconds(5);
inline constexpr size_t cloudDeliveries = 8;
// Recognitions that run at once, and segments that may wait for one.
inline constexpr size_t cloudWorkers = 4;
inline constexpr size_t cloudBacklog = 8;

// The ordering and failure state of one session or manual input window; replaced, never reused.
struct cloudSession {
  Context ctx;  // from a fresh background scope; cancelled when the session ends
  CancelFunc cancel;
  uint64_t generation = 0;     // of the last accepted frame
  std::deque<uint64_t> queue;  // segment ids in arrival order, not yet delivered
  // Finished segments waiting for their turn; an empty entry delivers only its tombstone, if any.
  std::map<uint64_t, std::optional<core::SpeechEvent>> done;
  std::map<uint64_t, core::SpeechEvent> tombstones;  // substitutes of shed segments
  int failed = 0;                                    // consecutive failed cloud segments
  bool emptyWarned = false;
  int spilled = 0;  // events lost since the last spill notice
  std::optional<Time> lastLost;
  std::string lastLostText;
  bool manual = false;
  uint64_t windowID = 0;
  uint64_t windowGeneration = 0;
  std::optional<core::SpeechEvent> fence;  // the held "input_finished" of the window
  bool lost = false;                       // some result of this session was lost or shed
};

class cloudDecoder final : public Decoder,
                           public DecoderDeliveries,
                           public InputWindowController,
                           public AcousticGuardSwitch,
                           public FrameMeter,
                           public CloudTrialReset,
                           public LostAudioKeeper,
                           public ASRRouter {
 public:
  cloudDecoder(std::shared_ptr<Decoder> local, std::shared_ptr<core::CloudASR> cloud,
               const i18n::Current* cur, core::UsageRecorder* usage, bool hasLocalTranscript,
               Clock& clock);
  ~cloudDecoder() override;
  cloudDecoder(const cloudDecoder&) = delete;
  cloudDecoder& operator=(const cloudDecoder&) = delete;

  // Never returns events (results come through Deliveries); the error is the local decoder's.
  Result<std::vector<core::SpeechEvent>> Accept(const audio::Frame& frame) override;
  // A new automatic session (the trip count starts again), then the local decoder's Reset.
  Error Reset() override;
  // Once: ends the session, joins the pump and the recognitions, closes the cloud recogniser and
  // then the local decoder (their errors joined), and closes the delivery queue.
  Error Close() override;
  Chan<core::SpeechEvent>& Deliveries() override { return deliveries; }
  Error BeginInputWindow(const Context& ctx, uint64_t generation, uint64_t inputID) override;
  Error FinishInputWindow(const Context& ctx, uint64_t generation, uint64_t inputID) override;
  Error CancelInputWindow(const Context& ctx, uint64_t generation, uint64_t inputID) override;
  void SetAcousticGuard(bool on) override;
  void Measure(const audio::Frame& frame) override;
  void ResetCloudTrial() override;
  void SetLostAudioDir(const std::string& dir) override;
  speech::ASRRoute ASRRoute() override;

 private:
  using session = std::shared_ptr<cloudSession>;

  // One complete segment for a recognition worker.
  struct task {
    session s;
    uint64_t id = 0;
    core::SpeechEvent local;  // the segment as the local decoder delivered it, rebuilt
    core::PCM pcm;
  };

  void startSession(bool manual, uint64_t generation, uint64_t inputID);
  void retireWindow();
  bool currentLocked(const session& s) const;  // mu held
  // Whether the event belongs to the current session (and that session, if any).
  bool owner(const core::SpeechEvent& ev, session* s);
  void pump();
  void handle(core::SpeechEvent ev);
  void submit(const session& s, const core::SpeechEvent& ev);
  void settleIncomplete(const session& s, core::SpeechEvent ev);
  void work();
  void recognize(task& t);
  void settle(task& t, const Result<core::Transcript>& out);
  void finish(const session& s, uint64_t id, std::optional<core::SpeechEvent> ev);
  void inputFinished(const session& s, core::SpeechEvent ev);
  std::vector<core::SpeechEvent> drainLocked(cloudSession& s);                  // mu held
  void shedLocked(cloudSession& s);                                             // mu held
  void deliverOrdered(const session& s, std::vector<core::SpeechEvent> batch);  // deliveryMu held
  void deliver(const session& s, core::SpeechEvent ev);
  void reportSpill(const session& s);
  void markLost(const session& s);
  void notice(const session& s, std::string text);
  void noticeLost(const session& s, std::string text);
  // `text` of the catalog `m`, with the error's explanation (asked with `m`) where it has one.
  std::string reasoned(const i18n::Messages& m, const i18n::ReasonedText& text,
                       const Error& err) const;
  void recordUsage(const core::PCM& pcm);
  std::string keepLostAudio(const core::PCM& pcm);

  const std::shared_ptr<Decoder> local;
  const std::shared_ptr<core::CloudASR> cloud;
  InputWindowController* const windows;  // the local decoder's role, or null
  cloudBuffer window{cloudWindowKeep};
  const std::function<i18n::Messages()> messages;
  core::UsageRecorder* const usage;  // may be null
  const bool hasLocal;
  Clock& clock;

  std::mutex deliveryMu;
  Chan<core::SpeechEvent> deliveries{cloudDeliveries};

  std::mutex mu;
  bool closed = false;       // guarded by mu
  bool retired = false;      // guarded by mu: frames are ignored until a new session
  session current;           // guarded by mu
  std::string lostAudioDir;  // guarded by mu

  Context doneCtx;  // ends at Close: stops the pump and the workers
  CancelFunc doneCancel;
  Chan<std::shared_ptr<task>> tasks{cloudBacklog};
  std::jthread pumpThread;
  std::vector<std::jthread> workers;
};

// The cloud decoder over `local`, with texts from `cur` (the Chinese table when null) and usage
// recorded to `usage` (may be null). `hasLocalTranscript` says whether an on-device recogniser
// exists (only the reported route depends on it). Never fails.
std::unique_ptr<cloudDecoder> NewCloudDecoder(std::shared_ptr<Decoder> local,
                                              std::shared_ptr<core::CloudASR> cloud,
                                              const i18n::Current* cur, core::UsageRecorder* usage,
                                              bool hasLocalTranscript, Clock& clock = RealClock());

}  // namespace qv::speech
