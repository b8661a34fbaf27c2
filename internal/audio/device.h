#pragma once
// The duplex audio device: the program's one handle on microphone and speaker.
//
// It owns one native stream through a `streamBackend` and runs it duplex (capture and playback
// on one clock, through the alignment and echo pipeline) or output-only (playback alone). The
// speech session opens a session with Start, reads 10 ms frames of echo-cancelled 16 kHz speech
// from Frames, plays replies by playback id (Play, EndPlayback, StopPlayback, PlaybackEvents)
// and ends with StopCapture; the cue service plays short cues on the idle device
// (PlayOutputCue). Every stream run has one worker thread that pumps packets, delivers frames,
// keeps the playback bookkeeping and ends the run on any failure (a failure frame, and a
// playback failure event when a reply was playing). Nothing restarts by itself.
//
// Threads: every public call is safe from any thread. One worker thread per stream run; the
// driver's real-time callback touches only the native ring inside the backend. The device of
// NewDevice raises its worker's priority (stream/thread_priority.h) and lets the reader of its
// frames ask for the same (CaptureReaderPriority); a worker catching up on a backlog still
// sleeps briefly between pumps, as a real-time thread must.
//
// Locks, in order:
//   lifeMu    serialises the lifecycle (Start, SetInputWanted, StopCapture, Close, stream starts,
//             the cue's claim and clean-up, Play's token step). Held while waiting for a worker
//             to finish, so the worker never takes it.
//   dmu       guards the device record; held only for short reads and writes, never across a
//             backend call or a wait.
//   backendMu held around Open, Start, Stop, Close, Write, Seal and Cancel of the backend and
//             around cancelledSerial.
// lifeMu is taken before dmu or backendMu; dmu and backendMu are never held together. Every
// blocking send of the worker also ends when its context is cancelled, and stopCapture cancels
// that context before it waits, so stopping can never deadlock.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/audio/echo/processor.h"
#include "internal/audio/errors.h"
#include "internal/audio/pipeline/echo_status.h"
#include "internal/audio/pipeline/frame.h"
#include "internal/audio/pipeline/packet.h"
#include "internal/audio/pipeline/pipeline.h"
#include "internal/base/chan.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/core/speech.h"

namespace qv::audio {

// The end of a playback: a completion (CompletedAt set, no Err) or a failure (Err set).
struct PlaybackEvent {
  uint64_t Generation = 0;
  uint64_t PlaybackID = 0;
  Time CompletedAt{};
  Error Err;
};

class Device {
 public:
  virtual ~Device() = default;
  virtual Error Close() = 0;
  virtual Error EndPlayback(const Context& ctx, uint64_t id) = 0;
  virtual Chan<Frame>& Frames() = 0;
  virtual Error Play(const Context& ctx, uint64_t id, const core::PCM& pcm) = 0;
  virtual Chan<PlaybackEvent>& PlaybackEvents() = 0;
  virtual Error SetInputWanted(bool wanted) = 0;
  virtual Error Start(const Context& ctx, uint64_t generation) = 0;
  virtual Error StopCapture() = 0;
  virtual Error StopPlayback() = 0;
};

// Plays one short cue on the idle device; returns when it has been heard.
class OutputCuePlayer {
 public:
  virtual ~OutputCuePlayer() = default;
  virtual Error PlayOutputCue(const Context& ctx, const core::PCM& pcm) = 0;
};

class EchoStateProvider {
 public:
  virtual ~EchoStateProvider() = default;
  virtual audio::EchoStatus EchoStatus() = 0;
};

// A device whose own capture threads run at a raised priority (stream/thread_priority.h): the
// thread that takes its frames off Frames() asks for the same, so a machine busy with other work
// cannot hold it back until the queue of 32 overflows; a thread that works on the frames at
// length (the speech detector) asks for a lower nice value only.
class CaptureReaderPriority {
 public:
  virtual ~CaptureReaderPriority() = default;
  // Raises the calling thread as the device raises its own (`realtime` false: a lower nice
  // value at most), or leaves it when the device raises nothing.
  virtual void RaiseReaderThread(bool realtime) = 0;
};

// The short reason word of a stream run's failure ("read", "stall", "route", ...; "" for nil).
std::string CaptureFailureReason(const Error& err);

inline constexpr std::size_t framesChannelCapacity = 32;
inline constexpr std::size_t eventsChannelCapacity = 8;
inline constexpr int startAttempts = 3;
inline constexpr Duration startRetryDelay = milliseconds(300);
// Over a backend whose driver does not post its packets, the worker polls the ring at half a
// 10 ms driver buffer: frames reach the reader at most 5 ms after the driver gave them.
inline constexpr Duration workerPollInterval = milliseconds(5);
// Over a backend that posts its packets, the worker sleeps until a packet, a signal or its next
// deadline; with none of them it still looks after this long (stalls are judged in seconds).
inline constexpr Duration workerIdleWait = milliseconds(250);
// Played output after which a writer waiting for ring space is woken (a quarter of the ring).
inline constexpr Duration spaceWakeShare = milliseconds(60);
// ... or once the driver has played nothing for this long with some room made (the queue ran
// dry before that share): longer than any driver buffer, so steady playing never counts.
inline constexpr Duration spaceWakePause = milliseconds(50);
inline constexpr char workerThreadName[] = "qv-audio-dev";
// The worker's sleep between two pumps of 32 packets while it catches up on a backlog.
inline constexpr Duration catchUpPause = std::chrono::microseconds(100);
inline constexpr int packetsPerWorkerWake = 32;
inline constexpr Duration stallTimeout = seconds(2);
inline constexpr std::size_t playChunkInputFrames = 1024;
inline constexpr int playMaxSegmentSeconds = 120;

// Progress of the latest playback token, for the watchdog.
struct outputProgress {
  playToken token;
  uint64_t accepted = 0;   // frames the ring took
  uint64_t consumed = 0;   // frames the ring reported played
  bool sealAsked = false;  // everything written, the seal is asked for
  bool sealSeen = false;   // the ring reported the seal played
  bool armed = false;
  Time since{};  // last progress or arming, on the device's clock
};

// Where the worker expects the latest token to end on the stream clock.
struct playTracker {
  playToken token;
  bool haveEnd = false;
  double end = 0;
  bool sealed = false;
};

// One Play call's wait for ring space.
struct outputWait {
  Time since{};
  uint64_t consumed = 0;
  bool started = false;
};

// Linear-interpolation rate conversion of one segment, carried across its chunks.
struct playResampler {
  double step = 1;  // input rate / device rate
  double pos = 0;   // read position in the current chunk; [-1, 0) reaches into the previous one
  float last = 0;
  bool hasLast = false;

  // Appends the converted chunk to out.
  void convert(std::span<const float> in, std::vector<float>& out);
};

// The output cue that owns the device.
struct outputCueRun {
  struct terminal {
    Error err;
  };
  CancelFunc cancel;
  Chan<terminal> result{1};
  std::atomic<bool> once{false};

  // Delivers the first result only; never waits.
  void complete(const Error& err);
};

// The signals of one stream run: sessionDone, workerDone, the failures queue (capacity 1) and
// the one-slot space wake. One condition variable wakes every waiter on any change.
class runSignals {
 public:
  // `workerWake`, when set, is posted on every change as well, for a worker that sleeps on it.
  explicit runSignals(std::shared_ptr<packetWake> workerWake = nullptr);
  void closeSessionDone();
  bool sessionClosed() const;
  // Done once sessionDone closed, for waits that take a context.
  const Context& sessionDoneCtx() const { return doneCtx_; }
  void finishWorker();
  bool workerFinished() const;
  void waitWorker() const;
  bool offerFailure(const Error& err);
  std::optional<Error> takeFailure();
  void offerSpaceWake();
  // Wakes every waiter (a context ended).
  void notify();

  // Waits up to `d` of real time for a change; returns the space wake (consumed) if offered.
  bool waitChange(Duration d);
  // The worker's tick: waits until `until` (real time), a failure, sessionDone or ctx's end.
  void waitTick(std::chrono::steady_clock::time_point until, const Context& ctx);

 private:
  void postWorker();

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool sessionDone_ = false;      // guarded by mu_
  bool workerDone_ = false;       // guarded by mu_
  std::optional<Error> failure_;  // guarded by mu_
  bool spaceWake_ = false;        // guarded by mu_
  uint64_t changes_ = 0;          // guarded by mu_
  Context doneCtx_;
  CancelFunc cancelDone_;
  const std::shared_ptr<packetWake> workerWake_;
};

// One Play at a time, in arrival order; a waiter leaves when its context ends.
class playGate {
 public:
  Error acquire(const Context& ctx);
  void release();

 private:
  // Shared with context wake-ups, which may still run after a waiter has returned.
  struct state {
    std::mutex mu;
    std::condition_variable cv;
    bool busy = false;           // guarded by mu
    uint64_t next = 0;           // guarded by mu
    std::deque<uint64_t> queue;  // guarded by mu: waiters in arrival order
  };
  std::shared_ptr<state> s_ = std::make_shared<state>();
};

class duplexDevice final : public Device,
                           public OutputCuePlayer,
                           public EchoStateProvider,
                           public CaptureReaderPriority {
 public:
  // `raiseThread`, when set, raises the calling thread's priority (real time where granted, or
  // with false a lower nice value at most): every worker calls it as it starts, and so does a
  // reader of the frames (RaiseReaderThread).
  duplexDevice(std::unique_ptr<streamBackend> backend, echo::processorFactory factory, Clock& clock,
               std::function<void(bool realtime)> raiseThread = nullptr);
  ~duplexDevice() override;
  duplexDevice(const duplexDevice&) = delete;
  duplexDevice& operator=(const duplexDevice&) = delete;

  Error Close() override;
  Error EndPlayback(const Context& ctx, uint64_t id) override;
  Chan<Frame>& Frames() override { return frames; }
  Error Play(const Context& ctx, uint64_t id, const core::PCM& pcm) override;
  Chan<PlaybackEvent>& PlaybackEvents() override { return events; }
  Error SetInputWanted(bool wanted) override;
  Error Start(const Context& ctx, uint64_t generation) override;
  Error StopCapture() override;
  Error StopPlayback() override;
  Error PlayOutputCue(const Context& ctx, const core::PCM& pcm) override;
  audio::EchoStatus EchoStatus() override;
  void RaiseReaderThread(bool realtime) override;
  // Moves the oldest diagnostics of the current or last duplex run into dst; (copied, lost).
  std::pair<int, uint64_t> ReadDiagnostics(std::span<Diagnostic> dst);

 private:
  // What one stream run's worker is given.
  struct workerRun {
    Context ctx;
    CancelFunc cancel;
    std::shared_ptr<runSignals> sig;
    uint64_t gen = 0;
    std::shared_ptr<duplexPipeline> pipe;
    std::shared_ptr<outputCueRun> cue;
    Time startedAt{};  // the device clock when the run started
  };
  struct captureProgress {
    bool have = false;
    uint64_t first = 0;
    double at = 0;
    bool observe(const duplexPacket& p);
  };
  struct lateness {
    bool behind = false;
    double worst = 0;
    void note(double age);
  };
  // The worker's own state, made when it starts and dropped when it ends.
  struct workerState {
    duplexPacket packet;  // reused by every read
    playTracker tracker;
    captureProgress capture;
    lateness lag;
    double lastStream = 0;   // the last stream time that moved the clock; NaN at start
    Time lastAdvanceWall{};  // when the stream clock last moved
    Time lastCaptureWall{};  // when capture last advanced
    Error fatal;             // why the worker ends
  };
  struct pumpResult {
    double time = 0;
    Error err;
    bool more = false;  // the pump stopped at its packet limit with packets left
  };

  // Lifecycle (lifeMu held).
  Error startStreamLocked(const Context& ctx, uint64_t generation, streamMode mode);
  Error ensureStreamLocked();
  Error stopCapture();
  // stopCapture, then closes an open backend (its server connection and threads).
  Error stopAndReleaseLocked();
  Error closeBackendLocked();
  void joinWorkerLocked();

  // Worker.
  void runWorker(workerRun run);
  pumpResult pumpOnce(workerRun& run, workerState& st);
  bool backendTime(workerRun& run, workerState& st, double& out, Error& err);
  Error checkStreamClock(workerState& st, double now);
  void deliverFrames(workerRun& run, std::vector<Frame>& batch);
  Error classifyCaptureFailure(const Error& failure, uint64_t generation);
  bool claimStartupRebuild(uint64_t generation);
  void finish(workerRun& run, Error& fatal);

  // Playback.
  Error play(const Context& ctx, uint64_t id, const core::PCM& pcm,
             const std::shared_ptr<outputCueRun>& cue);
  Error queueSegment(const Context& ctx, const std::shared_ptr<runSignals>& sig,
                     const playToken& token, const core::PCM& pcm, const streamFormat& format,
                     outputWait& wait);
  Error segmentBlocked(const Context& ctx, const runSignals& sig, const playToken& token,
                       const outputWait& wait);
  Error segmentBlockedLocked(const Context& ctx, const runSignals& sig, const playToken& token);
  bool stalledWhileWaiting(const outputWait& wait);
  Error waitOutputSpace(const Context& ctx, const std::shared_ptr<runSignals>& sig,
                        outputWait& wait);
  void noteOutputQueuedLocked(const playToken& token, uint64_t frames);
  void noteOutputReceiptLocked(const playSpan& span);
  void trackSpans(const duplexPacket& p, playTracker& tracker);
  Error checkOutputProgress();
  std::optional<PlaybackEvent> completionEvent(playTracker& tracker, double streamTime);
  std::optional<PlaybackEvent> playbackFailureEvent(const Error& failure, uint64_t generation);

  // Output cues.
  Error cueCleanup(const std::shared_ptr<outputCueRun>& run, Error result);

  Time now() { return clock_.Now(); }

  // Posted by the backend's driver per packet and by the run's signals; made before the backend
  // is given it and dropped after the backend, so no driver thread can post to a freed wake.
  const std::shared_ptr<packetWake> wake_;
  const std::unique_ptr<streamBackend> backend;
  const bool packetsPosted;  // the backend posts wake_ per packet: the worker need not poll
  const echo::processorFactory factory;
  Clock& clock_;
  const std::function<void(bool realtime)> raiseThread_;
  Chan<Frame> frames{framesChannelCapacity};
  Chan<PlaybackEvent> events{eventsChannelCapacity};
  playGate gate;

  std::mutex lifeMu;
  std::jthread worker_;  // guarded by lifeMu: the current or last run's worker thread

  std::mutex dmu;
  std::shared_ptr<outputCueRun> cueRun;  // guarded by dmu
  bool closed = false;                   // guarded by dmu
  bool inputWanted = true;               // guarded by dmu
  streamMode mode = streamDuplex;        // guarded by dmu
  audio::EchoStatus lastEcho;            // guarded by dmu
  bool streamFailed = false;             // guarded by dmu
  bool captureSeen = false;              // guarded by dmu
  Time startupTraceAt{};                 // guarded by dmu; zero unless timing lines are on
  bool startupRebuilt = false;           // guarded by dmu
  uint64_t startupRebuiltGen = 0;        // guarded by dmu
  bool running = false;                  // guarded by dmu
  bool backendOpen = false;              // guarded by dmu
  uint64_t gen = 0;                      // guarded by dmu
  streamFormat format;                   // guarded by dmu
  std::shared_ptr<duplexPipeline> pipe;  // guarded by dmu
  std::shared_ptr<runSignals> run_;      // guarded by dmu: sessionDone, workerDone, failures
  std::optional<Context> sessionCtx;     // guarded by dmu; none when no session is open
  CancelFunc workerCancel;               // guarded by dmu
  uint64_t outputConsumed = 0;           // guarded by dmu
  uint64_t serial = 0;                   // guarded by dmu
  playToken curToken;                    // guarded by dmu: the device's playToken
  uint64_t playID = 0;                   // guarded by dmu
  bool endReq = false;                   // guarded by dmu
  outputProgress out;                    // guarded by dmu

  std::mutex backendMu;
  uint64_t cancelledSerial = 0;  // guarded by backendMu

  int startTries = startAttempts;
  Duration startDelay = startRetryDelay;

  friend class deviceTestPeer;
};

// A packet read failure: the backend's error, also matching ErrCaptureRead.
Error newReadFailure(const Error& cause);

// The device over the platform's stream backend (the sound server's own protocol when a server
// answers, PortAudio otherwise) with the echo canceller, its threads at the raised priority of
// the audio threads; not started.
std::unique_ptr<duplexDevice> NewDevice();
// The device over any backend and processor factory; `clock` times capture and playback
// progress, stalls and start retries; `raiseThread` as for the constructor.
std::unique_ptr<duplexDevice> newDuplexDevice(
    std::unique_ptr<streamBackend> backend, echo::processorFactory factory,
    Clock& clock = RealClock(), std::function<void(bool realtime)> raiseThread = nullptr);

}  // namespace qv::audio
