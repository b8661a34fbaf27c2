#pragma once
// The conversation host: one object per live runtime, built and wired by the runtime assembly,
// that sits between the speech session's events, the agent run (`Runtime`), speech output
// (`Speaker`) and the shared session state (`core::State`). It gates and holds utterances,
// answers local requests itself, asks for consent to tool calls, runs the agent and speaks its
// answer, drives voice modes and dictation, keeps task cards, reminders and attention notices,
// and publishes every change into the shared state that the desktop paints.
//
// The host keeps no generation counter of its own: the session generation lives in the state.
// Every event, recognition, confirmation, run and announcement carries the generation it was
// made for, and the host compares it with a fresh snapshot before it acts.
//
// Threads: every exported operation may be called from any thread. Into the host come the
// desktop shell's worker, the speech event pump (HandleSpeechEvent, one event at a time), the
// agent's event sink on the run thread, timer threads (turn hold, reminders, push-to-talk
// deadlines) and the host's own threads: one per agent run and per run record, one per
// finished-task announcement, the attention loops, the reminder announcer, the held-turn
// committer (which runs only while commits wait). The end of a conversation or a session gives
// the memory the allocator kept back to the system.
//
// Locks, in the order in which they may be nested (a thread holding one may take only those
// after it):
//   1. commitMu      one held-turn commit or push-to-talk submission at a time.
//   2. dictMu        the voice input record `mic`, the voice ids and the dictation flags. The mute
//                    and input-style switches take lifeMu while holding it; nothing takes dictMu
//                    while holding lifeMu, taskMu or mu.
//   3. lifeMu        session-level serialisation: opening and ending the session, claiming,
//                    steering and releasing a run, and every callback run under withSession or
//                    withActiveRun.
//   4. taskMu        publishing the task card.
//   5. mu            every other mutable field; held for short reads and writes. The runtime,
//                    the speaker and the shared state are called after it is released, except
//                    by the announcement step of attention notices and reminders, which hold
//                    lifeMu and mu while they test the speaker's idleness, reserve a playback id
//                    and read the state.
// submissionMu guards only the push-to-talk submission claim; it is taken alone, under dictMu
// or under lifeMu, and nothing is taken while it is held. The shared state, the turn hold, the
// consent store, the perception loop and the reminder book have locks of their own, taken inside
// any of the host's and never calling back into the host while held.
// workersMu guards only the list of the host's threads and is a leaf like submissionMu.
// `link` is outside the order: callbacks that may arrive after the host is gone (speech-failure
// hook, reminder timers, held-turn commits) take its lock and then enter the host; the host
// never takes it while holding one of its own locks.
//
// Atomics, read without a lock by code that must not block: closing, cancelling,
// speechAllowed, conversationTalking, styleSwitching.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/chan.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/base/sync.h"
#include "internal/core/speech.h"
#include "internal/core/state.h"
#include "internal/i18n/messages.h"
#include "internal/perception/inbox.h"
#include "internal/runtimehost/attention/attention.h"
#include "internal/runtimehost/collaborators.h"
#include "internal/runtimehost/errors.h"
#include "internal/runtimehost/reminders.h"
#include "internal/runtimehost/speaker/speaker.h"
#include "internal/runtimehost/speaker/turn_timing.h"
#include "internal/runtimehost/tasks.h"
#include "internal/runtimehost/utterances/final_gate.h"
#include "internal/runtimehost/utterances/intents.h"
#include "internal/runtimehost/utterances/turn_hold.h"
#include "internal/runtimehost/voice_modes.h"

namespace qv::security {
class Consents;
}
namespace qv::speech {
class CueBinding;
class InputWindowController;
}  // namespace qv::speech
namespace qv::earcon {
enum class Kind : int;
}
namespace qv::sense {
class PerceptionInbox;
}

namespace qv::runtimehost {

class Host;
class attentionStorage;
struct attentionRequest;
struct ConsentMiddleware;

// How long a reply may follow "What should I remember?" and still be taken at once.
inline constexpr Duration rememberWindow = seconds(20);

// The disk reader of the local answers: free and total bytes of the file system of a path.
struct diskSpace {
  uint64_t free = 0;
  uint64_t total = 0;
};
using DiskFreeFunc = std::function<Result<diskSpace>(const std::string& path)>;

// A click on a confirmation card.
struct click {
  uint64_t id = 0;
  uint64_t generation = 0;
  std::string digest;
};

// A spoken answer to a confirmation; no error means accepted.
struct voiceAnswer {
  uint64_t id = 0;
  uint64_t generation = 0;
  Error err;
};

// The push-to-talk submission that may still be committed.
struct manualClaim {
  uint64_t id = 0;
  uint64_t generation = 0;
};

// The user turn after which an attention notice may be offered.
struct attentionTurn {
  uint64_t generation = 0;  // 0: none
  uint64_t serial = 0;
  bool operator==(const attentionTurn&) const = default;
};

// The voice mode and its transitions, the input window and the push-to-talk turn.
struct voiceInput {
  core::VoiceMode mode = core::VoiceMode::VoiceNone;
  uint64_t id = 0;       // voice operation id
  uint64_t session = 0;  // generation of the voice session
  bool starting = false;
  core::VoiceMode startMode = core::VoiceMode::VoiceNone;
  bool ending = false;
  bool switching = false;
  bool tearingDown = false;
  uint64_t deliverID = 0;  // dictation being delivered
  // When the current input window opened (a conversation or dictation starts, the microphone is
  // unmuted, a push-to-talk turn begins, the input style changes); zero while muted.
  Time window;
  std::string processingTarget;  // dictation target language
  bool canCancelProcessing = false;
  // When the input window closed (a dictation begins its delivery, a push-to-talk turn
  // finishes); zero while open.
  Time windowEnd;
  core::ConversationInput inputStyle = core::ConversationInput::ConversationAutomatic;
  core::ConversationTurn turnPhase = core::ConversationTurn::ConversationIdle;
  uint64_t turnID = 0;
  uint64_t turnGeneration = 0;
  Context turnCtx;
  CancelFunc turnCancel;
  std::shared_ptr<Timer> turnTimer;
  uint64_t turnSeq = 0;
  std::string turnText;
  int turnBytes = 0;
  int turnSegments = 0;
  core::Recognition turnFirst;
  core::Recognition turnLast;
  finalGate turnGate;
  core::ConversationInput styleTarget = core::ConversationInput::ConversationAutomatic;
  uint64_t styleSeq = 0;
  core::ConversationInputFailure failure = core::ConversationInputFailure::ConversationInputOK;
};

// Callbacks that may arrive after the host is gone enter it through this link: `with` runs the
// function only while the host is alive, and the host's destructor waits for one in progress.
class hostLink {
 public:
  explicit hostLink(Host* h) : host(h) {}
  template <class F>
  bool with(F&& f) {
    std::lock_guard<std::mutex> lock(mu);
    if (host == nullptr) return false;
    f(*host);
    return true;
  }
  void sever() {
    std::lock_guard<std::mutex> lock(mu);
    host = nullptr;
  }
  // The reminder book's due reminders are to be offered.
  void offerReminders();

 private:
  std::mutex mu;
  Host* host;  // guarded by mu; null once the host is gone
};

class Host {
 public:
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // ---- wiring (before first use) ----

  // Utterances are held briefly before they are committed (real timers, wall clock).
  void EnableTurnHold();
  void SetRuntime(std::shared_ptr<Runtime> rt);
  void SetMemory(std::shared_ptr<Memory> memory);
  void SetTracker(std::shared_ptr<Tracker> tracker);
  void SetOnUnauthorized(std::function<void()> hook);
  void SetAccountProvider(std::function<bool()> predicate);
  void SetConsents(std::shared_ptr<security::Consents> consents);
  void SetHousekeeping(std::shared_ptr<housekeeper> k);
  void SetVoice(std::shared_ptr<VoiceControl> v);
  void SetTasks(std::shared_ptr<TaskCommand> t);
  void SetTaskLimit(int n);
  void SetDictation(std::shared_ptr<DictationLane> lane);
  void SetNotifications(speech::CueBinding binding);
  void SetSenses(std::shared_ptr<SenseHost> s);
  // Stored without a lock: call only while wiring.
  void ConfigureLocalization(i18n::Current holder);
  void SetDiskFree(DiskFreeFunc reader);
  // Uses the shared book without owning it; the book this host had is detached (and closed
  // when the host made it).
  void UseReminders(const Reminders& r);

  // ---- actions ----

  // The shared state store the host was built with (or made).
  core::State& State() const { return *state; }
  std::shared_ptr<core::State> SharedState() const { return state; }
  // Opens a conversation session (or restarts the speaker's session of the open one).
  Error OpenSession();
  // One event of the speech session.
  Error HandleSpeechEvent(const core::SpeechEvent& ev);
  // A recognised or typed utterance as turn input.
  Error Input(const Context& ctx, const core::Recognition& rec);
  // Stops speaking now, ends a waiting confirmation and freezes the run's tool calls.
  Error StopSpeech();
  // A turn of the agent is claimed and not yet released.
  bool Running();
  // Forgets the conversation: "runtimehost: the runtime is not configured" without a runtime,
  // the catalog's busy text while the agent answers.
  Error ClearThread();

  // ---- attention (perception_loop.cpp) ----

  // Starts attention: the inbox, the book loaded from the attention file and its two loops.
  // "invalid attention options"; "attention already running or host closed".
  Error StartPerception(AttentionOptions opts);
  // Stops attention, saving the book one last time: none, the last persistence error, or
  // ErrAttentionStopping when the loops did not finish within 3 s (call again later).
  Error StopPerception();
  // One observation of a sense: the inbox's result and whether attention is running (Invalid
  // and false while it is not, or is stopping). Never blocks.
  std::pair<perception::Result, bool> PostObservation(const perception::Observation& o);
  // The sense `primitive` was switched off: its findings are no longer offered.
  void PauseAttentionSource(std::string_view primitive);

  // ---- voice modes, dictation and commands (voice_modes.cpp, conversation.cpp,
  // dictation_host.cpp, commands.cpp) ----

  // The desktop shell's voice command, made for the voice state revision it last showed.
  Error ApplyVoice(core::VoiceCommand cmd);
  // Speech output is held back: dictating, no conversation, or a push-to-talk turn under way.
  bool SpeechSuppressed();
  // Starts a dictation; a microphone that closed during the launch is not an error.
  Error StartDictation();
  Error BeginDictation(const Context& ctx);
  // Finishes the captured dictation for delivery; always no error.
  Error EndDictation();
  void FinishDictation(const Context& ctx);
  // A phase report of the lane for operation `id`; true when taken.
  bool DictationPhase(uint64_t id, std::string_view phase, std::string_view target,
                      bool cancellable);
  // The outcome of operation `id` was recorded; true when it closed the host's delivery.
  bool DictationDelivered(uint64_t id);
  Error RetryDictationTranslation(const Context& ctx, uint64_t expectedRevision,
                                  const dictation::TranslationRetry& retry);
  bool DictationActive();
  // Ends the session (any session): the run is cancelled, capture stops, consent is revoked.
  Error EndSession();
  // The user's microphone switch of the conversation.
  Error SetMuted(bool muted);
  // Cancels the run in flight (and a held turn); always no error.
  Error CancelTask();
  // Shuts the host down; afterwards it takes no input and no voice command.
  Error Close();

  // ---- consent (host_consent.cpp) ----

  // The consent middleware over `store`, asking for every call `needsConsent` says yes to.
  ConsentMiddleware HostConsent(
      std::shared_ptr<security::Consents> store,
      std::function<bool(std::string_view, std::string_view)> needsConsent);
  // Waits until `deadline` for one click; (true, none) when it matches.
  std::pair<bool, Error> WaitForClick(const Context& ctx, uint64_t id, uint64_t generation,
                                      std::string_view digest, Time deadline);
  // Waits until `deadline` for the spoken answer of the confirmation.
  std::pair<bool, Error> WaitForVoice(const Context& ctx, uint64_t id, uint64_t generation,
                                      Time deadline);
  // A click on a confirmation card (desktop); never waits.
  Error ConfirmClick(uint64_t id, uint64_t generation, std::string digest);
  // Asks by click whether local content from `source` may go to the model.
  std::pair<bool, Error> RequestDisclosure(const Context& ctx, std::string_view source);

  // ---- background tasks (tasks.cpp, task_tools.cpp) ----

  // Starts a task within the limit; "runtimehost: no background task lane is configured"
  // without a task runtime, the limit's reason (also written to the transcript) when full.
  Result<TaskInfo> StartTask(std::string_view instruction);
  // Stops the task of `id`, or with a blank id the task a vague request means.
  bool StopTask(std::string_view id);
  // The task of `id`, or with a blank id the newest running (else newest) task.
  std::optional<TaskInfo> TaskStatus(std::string_view id);
  // Hooks of the task runtime, called on its threads.
  void OnTaskProgress(const ToolProgress& p);
  void OnTaskResumed(const TaskInfo& info);
  void OnTaskEnded(const TaskInfo& info, bool speak);
  // The three hooks for the task runtime's configuration; they do nothing once the host is gone.
  struct taskHooks {
    std::function<void(const ToolProgress&)> Progress;
    std::function<void(const TaskInfo&)> Resumed;
    std::function<void(const TaskInfo&, bool)> Ended;
  };
  taskHooks TaskHooks();
  // task_start, task_output, task_stop and task_steer.
  std::vector<std::shared_ptr<core::Tool>> TaskTools();
  // memory_search; voice_set (housekeeping.cpp).
  std::vector<std::shared_ptr<core::Tool>> MemoryTools();
  std::vector<std::shared_ptr<core::Tool>> VoiceTools();

 private:
  friend class hostProbe;       // tests
  friend class attentionProbe;  // tests
  friend class hostLink;
  friend std::unique_ptr<Host> New(std::shared_ptr<Runtime>, std::shared_ptr<core::State>,
                                   std::shared_ptr<Speaker>, Clock&);
  Host(std::shared_ptr<Runtime> rt, std::shared_ptr<core::State> state,
       std::shared_ptr<Speaker> speaker, Clock& clock);

  // ---- sessions (host.cpp) ----
  Error openSession(bool dictation);
  // Runs fn under lifeMu only while the session of `generation` is open.
  template <class F>
  bool withSession(uint64_t generation, F&& fn) {
    std::lock_guard<std::mutex> lock(lifeMu);
    core::Snapshot snap = state->Snapshot();
    if (!snap.SessionOpen || snap.Generation != generation) return false;
    fn();
    return true;
  }
  // The active catalog: the holder's current one, or the Chinese one without a holder.
  i18n::Messages messages() const;

  // ---- speech events and the final gate (speech_events.cpp) ----
  Error handleFinal(const core::SpeechEvent& ev);
  void speechStart(const core::SpeechEvent& ev);
  void overflow(const core::SpeechEvent& ev);
  void markDictationDrop(const std::shared_ptr<DictationLane>& lane, core::VoiceMode mode,
                         std::string_view reason);
  bool immediateIntent(std::string_view text);

  // ---- push-to-talk events (manual_input.cpp) ----
  Error manualSpeechStart(const core::SpeechEvent& ev);
  void manualOverflow(const core::SpeechEvent& ev);
  Error manualFinal(const core::SpeechEvent& ev);
  Error manualInputFinished(const core::SpeechEvent& ev);
  void retireTurnAfterDeviceFailure(const core::SpeechEvent& ev);
  // dictMu held.
  bool manualInputClosedLocked() const;
  void invalidateSubmission();
  // True without a claim; else whether the claim is the current submission of `generation`.
  bool submissionLive(const std::optional<manualClaim>& claim, uint64_t generation);
  // As submissionLive, and a live claim is taken (cleared) for good.
  bool commitSubmission(const std::optional<manualClaim>& claim, uint64_t generation);

  // ---- turn hold and commits (held_turns.cpp) ----
  void holdAdd(const core::Recognition& rec, std::string_view text);
  void holdPause(uint64_t generation);
  void holdResume(uint64_t generation);
  bool holdClear();
  bool holdPending(uint64_t generation);
  void commitHeld(heldTurn turn);
  std::optional<heldTurn> retractable(uint64_t generation);
  bool retract(uint64_t generation, std::string_view text, const core::Recognition& rec);
  bool waitForRunDone(Duration bound);

  // ---- turn input (turn_input.cpp) ----
  Error input(const Context& ctx, const core::Recognition& rec, int shown,
              std::optional<manualClaim> claim);
  Error run(const Context& ctx, const std::string& text, const core::Recognition& rec,
            const core::CutShort& cut, attentionTurn turn, std::optional<manualClaim> claim);
  Error endSessionCommand(uint64_t generation);
  Error cancelCommand(uint64_t generation);
  Error readAttention(const Context& ctx, uint64_t generation, bool more);
  Error remember(std::string content, uint64_t generation);
  Error askWhatToRemember(uint64_t generation);
  void sayLine(std::string_view text);
  core::CutShort takeCut();
  void setFrozen(bool frozen);

  // ---- agent runs (agent_runs.cpp) ----
  struct runClaim {
    Context ctx;
    CancelFunc cancel;
    std::shared_ptr<Event> done;
  };
  // lifeMu held.
  std::optional<runClaim> claimRunLocked(const Context& ctx, uint64_t generation);
  std::optional<runClaim> claimRun(const Context& ctx, uint64_t generation);
  void releaseRun(const CancelFunc& cancelRun, const std::shared_ptr<Event>& done);
  // Runs fn under lifeMu only while the run of `done` is the active, uncancelled run of the
  // open session.
  template <class F>
  bool withActiveRun(const Context& runCtx, const std::shared_ptr<Event>& done, F&& fn) {
    std::lock_guard<std::mutex> life(lifeMu);
    std::shared_ptr<Event> current;
    uint64_t generation;
    {
      std::lock_guard<std::mutex> lock(mu);
      current = runDone;
      generation = runGeneration;
    }
    const core::Snapshot snap = state->Snapshot();
    if (runCtx.Done() || done != current || !snap.SessionOpen || snap.Generation != generation) {
      return false;
    }
    fn();
    return true;
  }
  Error observeRun(const Context& runCtx, const std::shared_ptr<Event>& done, const AgentEvent& ev);
  // One event of the active run (lifeMu held by withActiveRun).
  Error Observe(const AgentEvent& ev);
  void work(runClaim claim, std::string text, core::Emotion emotion, core::CutShort cut);
  // The end of a run while it is still the active one (flush, overflow line, timing, run record,
  // error report and, with `guide`, spoken guidance); the hook to call after the locks.
  std::function<void()> afterRun(const std::shared_ptr<Runtime>& r, const Error& err, bool guide);
  // The transcript line of a failed turn; a hook to call once the locks are released.
  std::function<void()> reportTurnError(const Error& err);
  bool runsOnAccount();
  void recordRun(const std::shared_ptr<Runtime>& r);
  // Runs fn on a thread of the host, joined at the latest when the host goes.
  void spawn(std::function<void()> fn);

  // ---- usage (usage.cpp) ----
  std::shared_ptr<Tracker> currentTracker();
  void trackEvent(std::string_view name);
  void trackFeature(std::string_view name);
  void trackTurn(const Error& err);
  void clearPendingRemember();
  bool takePendingRemember();

  // ---- commands (commands.cpp) ----
  Error stopCaptureLocked();
  void resumeSpeech();
  // lifeMu held.
  Error endSessionLocked();
  Error cancelTaskLocked();
  void revokeWindowLocked();
  // dictMu held.
  bool voiceBusyLocked();
  Error muteSwitch(bool device, bool user, bool writeUser);
  // lifeMu held.
  Error muteSwitchLocked(bool device, bool user, bool writeUser);
  void setWindowRevoker(CancelFunc cancel);

  // ---- voice modes (voice_modes.cpp); dictMu held unless noted ----
  voiceFacts voiceFactsLocked();
  Result<voicePlan> prepareVoiceLocked(const core::VoiceCommand& cmd, bool checkRevision);
  // dictMu not held.
  Error runVoicePlan(voicePlan plan);
  uint64_t voiceRevisionLocked();
  uint64_t nextVoiceIDLocked();
  void publishVoicePhaseLocked(core::VoiceMode mode, uint64_t id, bool busy, bool bump,
                               std::optional<std::string_view> phase);
  void publishVoiceLocked(core::VoiceMode mode, uint64_t id, bool busy, bool bump);
  voiceReservation reserveVoiceLocked(core::VoiceMode mode);
  bool reservedLocked(const voiceReservation& res) const;
  bool abandonStartLocked(const voiceReservation& res);
  void releaseStartInputLocked();
  // Takes dictMu; returns `cause`.
  Error failStart(const voiceReservation& res, Error cause);
  void closeVoiceInputLocked();
  // A dictation is being delivered or a start is reserved.
  bool deliveringOrStartingLocked() const;

  // ---- conversation start, mute, end and teardown (conversation.cpp) ----
  Error launchConversation(const voiceReservation& res);
  uint64_t markConversationToggleLocked();
  Error applyConversationToggle(const voicePlan& plan);
  uint64_t markConversationEndLocked();
  Error applyConversationEnd(const voicePlan& plan);
  void beginVoiceTeardown();
  void closeVoice(uint64_t closingGeneration);
  // Gives the memory the allocator keeps back to the system; at the end of a conversation and
  // of a session, with no lock held (it takes a few milliseconds).
  void giveBackMemory();
  void traceConversationReady(uint64_t id, Time since);

  // ---- host side of dictation (dictation_host.cpp) ----
  Error launchDictation(const Context& ctx, const voiceReservation& res);
  std::pair<uint64_t, bool> beginDictationDelivery();
  // dictMu held.
  std::pair<uint64_t, bool> beginDictationDeliveryLocked();
  std::pair<uint64_t, bool> markDictationCancelLocked();
  std::pair<uint64_t, bool> markDictationProcessingCancelLocked();
  void endDictationLane(const Context& ctx, uint64_t id);
  void cancelDictation(uint64_t id);
  Error cancelDictationProcessing(uint64_t id);
  void dictationDeliveryLost(uint64_t id);
  void abandonDictation(const Context& ctx);
  void endDictationLocked();
  bool dictationActive();
  std::shared_ptr<DictationLane> currentLane();
  // Invalidates the final gate and drops a held turn (clearing Hearing when one was dropped).
  void dropGatedInput();
  void traceDictationStart(const voiceReservation& res, std::string_view stage, bool ok);
  // dictMu held.
  void dictationCueLocked(earcon::Kind kind);
  void cancelDictationCuesLocked(bool all);

  // ---- push-to-talk turns (push_to_talk.cpp); dictMu held unless noted ----
  core::ConversationInput markConversationInputStyleLocked();
  Result<manualTurnHandle> reserveTurnLocked();
  Result<manualTurnHandle> reserveFinishLocked();
  manualTurnHandle retireTurnLocked(core::ConversationInputFailure failure);
  uint64_t nextTurnIDLocked();
  // dictMu not held.
  Error applyInputStyle(const voicePlan& plan);
  Error requestBegin(const manualTurnHandle& turn);
  Error requestFinish(const manualTurnHandle& turn);
  void abandonTurn(const manualTurnHandle& turn);
  Error failTurn(const manualTurnHandle& turn, core::ConversationInputFailure failure, Error cause);
  Error cancelTurnWindowErr(const manualTurnHandle& turn);
  Result<speech::InputWindowController*> inputWindowController();
  bool turnOwned(const manualTurnHandle& turn, core::ConversationTurn phase);
  void armTurnTimerLocked(const manualTurnHandle& turn, Duration delay,
                          core::ConversationInputFailure failure);
  void stopTurnTimerLocked();
  void fireTurnDeadline(const manualTurnHandle& turn, uint64_t seq,
                        core::ConversationInputFailure failure);
  void appendManualTextLocked(std::string_view text, const core::Recognition& rec);
  manualClaim registerSubmission(uint64_t generation);
  void dropSubmission(const manualClaim& claim);
  bool submissionPending();

  // ---- consent answers (consent_answers.cpp) ----
  bool arbitrateConfirmation(const core::Recognition& rec, std::string_view text, Time now);
  void revokeVoiceWindow(uint64_t id, uint64_t generation);
  void sendAnswer(voiceAnswer a);

  // ---- attention (attention.cpp, perception_loop.cpp, attention_notices.cpp,
  // attention_commands.cpp) ----
  friend std::shared_ptr<sense::PerceptionInbox> NewSenseInbox(Host& h);
  uint64_t cancelAttention();
  uint64_t cancelAttentionLocked();
  void clearAttentionBindings();
  // lifeMu and mu held.
  bool quietForAnnouncementLocked(uint64_t generation, attentionOutput* output);
  Error startPerception(AttentionOptions opts, std::shared_ptr<attentionStorage> storage,
                        Clock& loopClock);
  void perceptionRun(perceptionLoop* loop);
  // Joins the loops of a stopped (or, from the destructor, cancelled) attention.
  void joinPerception(const std::shared_ptr<perceptionLoop>& loop);
  void offerAttention(attentionTurn turn);
  bool enqueueAttention(perceptionLoop* loop, attentionRequest request);
  void attentionRun(perceptionLoop* loop);
  std::pair<std::vector<attentionTicket>, bool> playAttention(perceptionLoop* loop,
                                                              const attentionRequest& request);
  attentionTurn currentAttentionTurn();
  attentionTurn eligibleAttentionTurn();
  void attentionStorageNotice(perceptionLoop* loop);
  Error deliverAttentionText(const Context& ctx, attentionTurn turn, perceptionLoop* loop,
                             const std::string& text, const std::vector<attentionTicket>& tickets,
                             const attentionLoss& shown);
  void advanceAttentionPage(attentionTurn turn, const std::vector<attentionTicket>& tickets);
  // mu held.
  void advanceAttentionPageLocked(attentionTurn turn, const std::vector<attentionTicket>& tickets);
  std::string attentionContextNote(uint64_t generation);

  // ---- local answers (local_answers.cpp) ----
  Error answerQuery(uint64_t generation, localQuery query);
  void answerLocally(uint64_t generation, std::string_view line);

  // ---- reminders (host_reminders.cpp) ----
  void useReminderBook(std::shared_ptr<reminderBook> book, bool owns);
  Error setReminder(uint64_t generation, Duration after, std::string thing);
  Error cancelReminders(uint64_t generation);
  void offerReminders();
  bool announceReminders(const Context& ctx);
  void reminderAnnouncer();
  // Waits until no held-turn commit is queued or running (tests).
  void waitCommitsIdle();

  // ---- background tasks (tasks.cpp, task_tools.cpp) ----
  friend class taskTool;
  friend class taskStartTool;
  friend class taskStatusTool;
  friend class taskStopTool;
  friend class taskSteerTool;
  friend class memorySearchTool;
  friend class voiceSetTool;
  std::shared_ptr<TaskCommand> taskCommand();
  Result<TaskInfo> startTask(std::string_view instruction, const TaskOptions& opts);
  int taskLimit();
  int runningCount();
  int runningCountExcept(std::string_view id);
  std::string runningIDs();
  std::optional<TaskInfo> stopTarget(const std::vector<TaskInfo>& all);
  // The running task a spoken cancel stops, chosen as `stopTarget` chooses; none without a
  // task runtime or a running task.
  std::optional<TaskInfo> cancelTarget();
  // taskMu held.
  void publishTasksLocked();
  void finishCard(const TaskInfo& info);
  void clearFinishedCard();
  void speakPending();
  bool waitQuiet(Duration bound);
  // The line about running tasks put before the user's words; empty when none runs.
  std::string backgroundLine();
  std::string describeTask(const TaskInfo& info);
  std::string describeRunning();

  // ---- memory, housekeeping and remembering (housekeeping.cpp, remembering.cpp) ----
  std::shared_ptr<Memory> memoryLayer();
  std::shared_ptr<housekeeper> housekeepingLoop();
  std::shared_ptr<VoiceControl> voiceControl();

  // ---- fields, in the record's order; the guard of each is beside it ----

  std::shared_ptr<speech::CueBinding> notifications;  // dictMu: dictation and reminder cues
  CancelFunc dictationCueCancel;                      // dictMu: the start cue playing
  CancelFunc dictationEndCueCancel;                   // dictMu: the end cue playing
  attentionTurn attentionEligible;                    // mu: after which a notice may be offered
  std::atomic<bool> closing{false};  // set by Close: refuses new input, runs, cues, notices
  // mu: the findings spoken in the last notice (at most 2), for the context note.
  std::vector<std::shared_ptr<const attentionTicket>> recentAttention;
  uint64_t attentionSpokenGeneration = 0;               // mu
  Time attentionSpokenAt;                               // mu
  std::vector<attentionKey> attentionPage;              // mu: the notices being read
  int attentionOffset = 0;                              // mu
  uint64_t attentionPageGeneration = 0;                 // mu
  uint64_t attentionSerial = 0;                         // mu: raised by every attention cancel
  attentionTurn lastOffered;                            // mu
  CancelFunc attentionCancel;                           // mu: cancels the announcement in flight
  uint64_t attentionID = 0;                             // mu: playback id of that announcement
  std::shared_ptr<Runtime> rt;                          // mu: the agent that runs turns
  const std::shared_ptr<core::State> state;             // set once
  const std::shared_ptr<runtimehost::Speaker> speaker;  // set once; may be null
  Chan<click> clicks{1};                                // one-slot: a click on a confirmation card
  Chan<voiceAnswer> answers{1};                  // one-slot: a spoken answer to a confirmation
  std::shared_ptr<Memory> memory;                // mu
  std::shared_ptr<Tracker> tracker;              // mu
  std::shared_ptr<housekeeper> housekeeping;     // mu
  std::function<void()> onUnauthorized;          // mu
  std::function<bool()> accountProvider;         // mu
  std::shared_ptr<VoiceControl> voice;           // mu
  std::shared_ptr<security::Consents> consents;  // mu
  Time pendingRemember;  // mu: when the host last asked what to remember; zero when no question
  std::mutex lifeMu;
  CancelFunc sessionStop;  // mu: cancels the speaker's session context
  std::mutex mu;
  bool guardNoticeShown = false;           // mu: the no-speech-score notice was shown this session
  CancelFunc windowStop;                   // mu: revokes the open confirmation window
  bool running = false;                    // mu: a turn is claimed and not yet released
  CancelFunc cancel;                       // mu: cancels the running turn
  std::shared_ptr<Event> runDone;          // mu: set when the running turn is released
  std::optional<Context> runContext;       // mu
  uint64_t runGeneration = 0;              // mu
  std::string lastText;                    // mu: the answer streamed so far
  std::shared_ptr<TaskCommand> tasks;      // mu
  voiceInput mic;                          // dictMu
  std::atomic<bool> cancelling{false};     // a dictation cancel is in progress
  uint64_t voiceID = 0;                    // dictMu: last voice operation id handed out
  uint64_t voiceRevision = 0;              // dictMu: last voice state revision handed out
  bool closed = false;                     // dictMu: set by Close
  std::atomic<bool> speechAllowed{false};  // the voice mode is conversation
  std::atomic<bool> conversationTalking{false};  // a push-to-talk turn is not idle
  Clock* inputAfter;                             // set once: push-to-talk deadline timers
  Clock* inputNow;                               // set once
  uint64_t turnID = 0;                           // dictMu: last push-to-talk turn id
  std::atomic<bool> styleSwitching{false};       // the conversation input style is switching
  std::mutex submissionMu;
  std::optional<manualClaim> submission;     // submissionMu
  uint64_t submissionSeq = 0;                // submissionMu
  std::shared_ptr<DictationLane> dictation;  // mu
  std::mutex dictMu;
  int limit = 0;  // mu: background tasks that may run at once
  std::mutex taskMu;
  Context base;                                // set once: parent of the host's background work
  CancelFunc baseStop;                         // set once
  bool speakerStopped = false;                 // mu: the user stopped speech in this turn
  bool speechFailed = false;                   // mu: speech output failed in this turn
  finalGate gate;                              // mu
  std::shared_ptr<perceptionLoop> perception;  // mu
  std::shared_ptr<SenseHost> senses;           // mu
  i18n::Current loc;                           // set once; absent: the Chinese catalog
  std::shared_ptr<turnTiming> timing;          // set once
  std::shared_ptr<turnHold> hold;              // set once (EnableTurnHold); may be absent
  Clock* holdNow;                              // set once
  std::optional<heldTurn> heldRun;             // mu: the held turn that started the run
  std::optional<heldTurn> nextHeldRun;         // mu: the held turn being committed
  uint64_t heldRunPlayback = 0;                // mu
  bool heldRunTool = false;                    // mu
  bool retracting = false;                     // mu
  std::mutex commitMu;
  Clock* now;                               // set once
  DiskFreeFunc diskFree;                    // set once
  std::shared_ptr<reminderBook> reminders;  // set once (replaced while wiring)
  bool ownsReminders = false;               // set once
  Duration reminderRetry{seconds(2)};       // mu
  bool reminderAnnouncing = false;          // mu: an announcer thread runs
  bool reminderKnocked = false;             // mu: a reminder fell due meanwhile

  // ---- threads and links of this implementation ----

  Clock& clock;
  const std::shared_ptr<hostLink> link;
  std::jthread reminderThread;  // mu: the announcer; joined before a new one starts
  // The run threads and run-record threads; finished ones are joined when the next starts.
  struct worker {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::mutex workersMu;         // a leaf: nothing is taken while it is held
  std::vector<worker> workers;  // workersMu
  bool workersClosed = false;   // workersMu: the host is going; nothing more starts
  // The held-turn commits run here, one at a time, off the timer thread.
  struct commitQueue;
  std::shared_ptr<commitQueue> commits;
};

// The spoken guidance after a failed turn: NoModel for a missing key, ModelUnreachable for an
// unreachable service or an unavailable key, else empty.
std::string guideLine(const Error& err, const i18n::LocalText& local);
// The line after a memory write: saved, already noted, or failed (the failure also goes to the
// standard error stream).
std::string rememberOutcome(const Result<bool>& saved, const i18n::Messages& m);
// "Stopped <id> (<description>)." followed directly by the still-running count when above 0.
std::string stopLine(const i18n::Messages& m, std::string_view taskID, std::string_view description,
                     int remaining);

// A host over `rt`, `state` and `speaker`, each of which may be null (a fresh state whose window
// is visible is made without one). Never fails. `clock` gives every time and timer of the host.
std::unique_ptr<Host> New(std::shared_ptr<Runtime> rt, std::shared_ptr<core::State> state,
                          std::shared_ptr<Speaker> speaker, Clock& clock = RealClock());

}  // namespace qv::runtimehost
