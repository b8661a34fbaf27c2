#pragma once
// The dictation lane: one dictation at a time, from the first captured block to a delivered and
// reported outcome.
//
// While a dictation is captured the speech session hands every captured block to `WriteAudio`,
// which writes it to the dictation's recording and, when a stream opener is configured, to a
// streaming recogniser opened for this dictation; recognised segments arrive from the
// conversation host through `Append`. `End` stops capture and finishes the dictation on a thread
// of its own (lane_finish.cpp): it waits briefly for late text, recovers lost recognition from
// the recording, then processes the text (lane_process.cpp): polishes or translates it in blocks,
// delivers it into the front application and reports a `Result` to the outcome hook. A recorded
// dictation can be translated again later (`RetryTranslation`).
//
// Which operation does what in which state (idle, capturing, settling, processing, delivering,
// retrying, closed) is written beside each method. The speech session reaches the lane through
// a small capture-sink adapter of the runtime assembly (WriteAudio, MarkGap,
// TakesWholeUtterance); the host through its dictation interface.
//
// Threads: `WriteAudio` and `MarkGap` come from the speech session's capture thread; every other
// public method from the host's threads. Each `End` starts one finishing thread and each
// accepted retry one retry thread; at most one of them works at a time (`Begin` waits and a retry
// is refused while one runs), except that the previous operation's outcome hook may still be
// running when the next dictation begins. The threads are owned here and joined by `Close`.
// The hooks (OnBegin, OnEnd, phase, outcome), the polishers, the inserter, the recogniser calls
// and the recorder's and stream's writes all run without a lane lock. Never call `Close` or
// destroy the lane from inside a hook: it waits for the thread that runs the hook.
//
// Locks, in order: `beginMu` (serialises `Begin`; held while it opens the capture stream, so a
// slow opener holds back only another `Begin`), then `mu` (every field below; held only for
// short reads and writes, never across a call out of the lane). Capture takes only `mu`, and
// only to read three fields, so `Append`, `End` and the finishing thread never wait behind a
// disk write, and a slow stream opener never holds up capture.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/base/sync.h"
#include "internal/core/speech.h"
#include "internal/dictation/deliver.h"
#include "internal/dictation/polish.h"

namespace qv::dictation {

class Recorder;

inline constinit const Sentinel errLaneClosed{"dictation: the lane is closed"};
inline constinit const Sentinel errRetryBusy{"dictation: the lane is busy"};

// One recognised piece of a dictation.
struct Segment {
  std::string Text;
};

// The segments of the current dictation. Not locked: the lane reads and changes it only under
// its own lock, and nothing else may touch it while the lane holds it.
class Buffer {
 public:
  // Appends only when the text is not blank; the text is kept as given.
  void Append(Segment seg);
  int Len() const;
  void Reset();
  // Every segment's text trimmed, joined in order with JoinText's spacing.
  std::string Text() const;
  // Text() of the segments from index n on (a negative n counts as 0).
  std::string TextFrom(int n) const;

 private:
  std::vector<Segment> segs;
};

// The streaming recogniser of one dictation. `Write` may arrive during or after `Finish` or
// `Abort` (a block taken just before capture ended) and must then be ignored without harm.
class UtteranceStream {
 public:
  virtual ~UtteranceStream() = default;
  virtual void Abort() = 0;
  // Ends the audio and gives the recognised text within the context's deadline.
  virtual qv::Result<std::string> Finish(const Context& ctx) = 0;
  virtual void Write(const core::PCM& pcm) = 0;
};

// Opens a stream for each dictation; none (null) means the dictation goes without one. Called
// with the lane's life context from `Begin`, without the lane's lock.
class StreamOpener {
 public:
  virtual ~StreamOpener() = default;
  virtual std::shared_ptr<UtteranceStream> OpenStream(const Context& ctx) = 0;
};

// Recognises a finished recording (a WAV file of the recorder) within the context's deadline.
class Retranscriber {
 public:
  virtual ~Retranscriber() = default;
  virtual qv::Result<std::string> Retranscribe(const Context& ctx, const std::string& path) = 0;
};

// A request to translate a recorded dictation again.
struct TranslationRetry {
  std::string RecordID;        // the history record's id
  std::string Heard;           // the record's recognised text
  std::string TargetLanguage;  // a key of translationTargets
  std::string App;             // where the record was dictated
};

// The outcome of one dictation or translation retry.
struct Result {
  dictation::Outcome Outcome = dictation::Outcome::Empty;
  dictation::Method Method = dictation::Method::None;
  bool Polished = false;             // the processing report's Complete
  bool UsedLocalFallback = false;    // a block came from the local polisher while cloud was on
  bool Recovered = false;            // the heard text came from recognising the recording again
  bool Gap = false;                  // the captured audio had a gap
  bool RecognitionLost = false;      // recognition was lost, implausibly short, or failed
  std::vector<std::string> Dropped;  // reasons noted, each once, in order
  std::string Text;       // what was given to delivery; empty when processing decided the outcome
  std::string Heard;      // the recognised text before polishing, late tail joined
  std::string App;        // the front application when the dictation began (a retry: the record's)
  std::string Recording;  // the recording's path; empty when none
  std::string Focus;      // the delivery receipt's Focus
  bool ValueReported = false;  // the delivery receipt's Value
  std::string TargetLanguage;
  std::string RetryOf;  // a retry's history record id

  bool operator==(const Result&) const = default;
};

// Phase reports of a translating operation: "listening", "polishing" (cancellable) and
// "delivering", with the target language.
using PhaseHook =
    std::function<void(const std::string& phase, const std::string& target, bool cancellable)>;
using OutcomeHook = std::function<void(const dictation::Result&)>;

struct LaneOptions {
  std::shared_ptr<dictation::Buffer> Buffer;      // the segment buffer; a fresh one when null
  std::shared_ptr<dictation::Inserter> Inserter;  // none: a text to deliver is "lost"
  std::function<void()> OnBegin;                  // after a dictation has begun
  std::function<void()> OnEnd;                    // when capture ends, by End or Abort
  PolishPlan Polish;                              // the configured polishing plan
  OutcomeHook OnOutcome;  // the first outcome hook; SetOnOutcome replaces it
  std::string RecordDir;  // the recordings folder; empty: nothing is recorded
  std::shared_ptr<dictation::Retranscriber> Retranscriber;  // optional
  std::shared_ptr<StreamOpener> Stream;                     // optional
  // Recognise the whole recording at the end instead of using segments (only without a stream,
  // with a retranscriber and a recording).
  bool WholeRecording = false;
  std::function<Time()> Now;  // start times and remembered writes; the clock's Now when absent
  // The wait for late text, the time limits and the recordings' names; the real clock when null.
  qv::Clock* Clock = nullptr;
};

// Waits for late text: dictationAwaitFor when a recognition result is still on its way,
// dictationSettleFor otherwise. Replaceable by tests and benchmarks.
inline constexpr Duration dictationAwaitFor = seconds(5);
inline constexpr Duration dictationSettleFor = Duration::zero();
extern std::function<Duration(bool awaiting)> settleFor;
// The time limit of one stream finish and of one recognition of the recording.
inline constexpr Duration retranscribeBudget = seconds(90);

// At least 2 s of voiced audio and fewer than 2.5 visible characters per voiced second.
bool textFallsShort(std::string_view heard, double voicedSeconds);

// Appends `reason` unless it is already there.
void noteReason(std::vector<std::string>& reasons, std::string_view reason);

// One operation: a dictation's processing or a translation retry. `id`, `ctx`, `cancel`, `retry`
// and `retryOf` are fixed when it is made; the rest is guarded by the lane's mu.
struct laneOp {
  uint64_t id = 0;
  Context ctx;        // derived from the lane's life; cancelled by a cancel, Close or release
  CancelFunc cancel;  // cancels ctx
  PolishPlan plan;
  bool translating = false;
  bool retry = false;   // a translation retry
  std::string retryOf;  // the retry's history record id
  bool cancelled = false;
  bool claimed = false;  // processing reached its decision: no longer cancellable
};

// What finishing hands to processing.
struct operationInput {
  std::string heard;
  int read = 0;  // buffered segments when the wait for late text ended
  std::string startApp;
  Time startedAt;
  std::string recording;
  bool gap = false;
  bool lost = false;
  bool recovered = false;
  std::vector<std::string> dropped;
  bool waitTail = false;  // late segments are still accepted and must be joined as a tail
};

class Lane {
 public:
  explicit Lane(LaneOptions options);
  ~Lane();  // Close, then joins every thread
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  // Begins a dictation for `frontApp`. Waits while an earlier operation's finishing or retry
  // thread runs; returns at once (changing nothing) while a dictation is captured;
  // errLaneClosed once closed. `ctx` is not consulted: the work runs under the lane's life.
  Error Begin(const Context& ctx, const std::string& frontApp);

  // Capture sink: recorded and streamed while capturing, ignored otherwise; never fails.
  void WriteAudio(const core::PCM& pcm);
  void MarkGap();
  // While capturing with a recogniser of its own (a stream, or a whole-recording dictation).
  bool TakesWholeUtterance();

  // What the host reports about recognition. Append and MarkDropped count only while
  // capturing or finishing; the flags are set in every state and cleared by Begin.
  void Append(const Segment& seg);
  void MarkLost();
  void MarkDropped(const std::string& reason);

  // Ends capture and starts finishing; `awaiting`: a recognition result is still on its way.
  // Ignored unless capturing. `ctx` is not consulted.
  void End(const Context& ctx, bool awaiting);
  // Abandons the captured dictation: its recording is deleted and nothing is reported.
  void Abort();

  // Translates a recorded dictation again on a thread of its own.
  Error RetryTranslation(const Context& ctx, const TranslationRetry& retry);
  // Cancels a translating operation's processing until it is claimed; true when cancelled.
  bool CancelProcessing();
  bool CancelProcessingFor(uint64_t id);

  // The translation target (one of translationTargets, anything else means none) and cloud
  // enhancement for the next dictation, and for the one being captured.
  void SetNextPreferences(const std::string& target, bool cloudEnhance);
  void SetOnPhase(PhaseHook hook);
  void SetOnOutcome(OutcomeHook hook);
  void SetOperationID(uint64_t id);

  bool Active();
  bool Finishing();
  // Blocks until every finishing and retry thread has returned.
  void Wait();
  // Stops everything: capture is dropped (its recording kept), unclaimed processing ends without
  // a report, a claimed delivery completes and is reported. Idempotent; always null.
  Error Close();

  // Tests: called when Begin starts waiting for an earlier operation.
  std::function<void()> beginWaitsForTesting;

 private:
  Time now();
  // A new operation (mu held).
  std::shared_ptr<laneOp> newOpLocked(PolishPlan plan);
  // Starts a finishing or retry thread that `delivery` already counts (mu not held).
  void startThread(std::function<void()> body);

  // Finishing (lane_finish.cpp).
  void finish(std::shared_ptr<Event> done, std::shared_ptr<Event> settled,
              std::shared_ptr<UtteranceStream> stream, bool whole, std::shared_ptr<laneOp> op,
              OutcomeHook onOutcome, PhaseHook onPhase);
  void awaitSettle(const std::shared_ptr<Event>& settled);
  struct streamResult {
    std::string text;
    bool recovered = false;
    bool failed = false;
  };
  streamResult finishStream(const Context& ctx, UtteranceStream& stream, const std::string& path,
                            bool whole);
  streamResult recogniseRecording(const Context& ctx, const std::string& path);
  void unsetDone(const std::shared_ptr<Event>& done);

  // Processing (lane_process.cpp).
  void process(const std::shared_ptr<laneOp>& op, operationInput in, const OutcomeHook& onOutcome,
               const PhaseHook& onPhase, const std::function<void()>& beforeReport);
  void release(const std::shared_ptr<laneOp>& op);
  bool cancelProcessing(uint64_t id, bool checkID);

  const LaneOptions opts;
  qv::Clock& clock;
  const std::shared_ptr<dictation::Buffer> buffer;
  Context life;  // cancelled by Close
  CancelFunc lifeCancel;

  std::mutex beginMu;

  std::mutex mu;
  OutcomeHook onOutcome;                    // guarded by mu
  PhaseHook onPhase;                        // guarded by mu
  bool active = false;                      // guarded by mu
  bool finishing = false;                   // guarded by mu
  Time graceUntil;                          // guarded by mu
  std::shared_ptr<Event> settled;           // guarded by mu: set by the first late segment
  std::shared_ptr<Event> done;              // guarded by mu: set when the thread has finished
  std::string startApp;                     // guarded by mu
  Time startedAt;                           // guarded by mu
  std::shared_ptr<Recorder> recorder;       // guarded by mu
  std::shared_ptr<UtteranceStream> stream;  // guarded by mu
  bool gap = false;                         // guarded by mu
  bool lost = false;                        // guarded by mu
  std::vector<std::string> dropped;         // guarded by mu
  std::string nextTarget;                   // guarded by mu
  bool nextCloudEnhance = false;            // guarded by mu
  bool nextSet = false;                     // guarded by mu
  std::shared_ptr<laneOp> op;               // guarded by mu
  uint64_t nextOperationID = 0;             // guarded by mu
  bool closed = false;                      // guarded by mu
  std::vector<recentWrite> recent;          // guarded by mu: newest last, at most 3

  WaitGroup delivery;  // finishing and retry threads still running
  struct laneThread {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> exited;
  };
  std::vector<laneThread> threads;  // guarded by mu
};

std::unique_ptr<Lane> NewLane(LaneOptions options);

}  // namespace qv::dictation
