#pragma once
// State: the one observable state of the running assistant.
//
// Whether a voice session is open, what the microphone and the voice output are doing, which
// session generation and playback are current, what the assistant can do now, the last lines of
// the conversation, the task card, the consent waiting for the user and the voice strip's phase.
// Start-up makes the one instance with `NewState` and hands it to the conversation host (the main
// writer) and the desktop shell (which reads a `Snapshot` on every paint tick).
//
// Threads and locks: one lock, `mu_`, guards every field. Every method takes it at entry and
// releases it before returning, and calls nothing outside while holding it (no hook, no other
// component, no other lock), so any thread may call any method at any time, also while holding
// its own locks. Readers see the whole effect of a method or none of it. `Snapshot` returns a
// deep copy that shares nothing with the state. A change hook (`SetChangeHook`, the desktop's
// wake-up) is called after each change once `mu_` is released; `hookMu_` only guards the hook.
//
// Generations: opening a closed session and every EndSession raise `Generation`; events, speech
// and confirmations carry the generation they were made for, and anything older is ignored.
// Playback ids: BeginSpeech, a successful BeginSpeechFor, StopSpeech, a matching FinishSpeech and
// EndSession raise `PlaybackID`; a playback is current while its id equals PlaybackID and
// Speaking is true.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/core/tool.h"
#include "internal/core/voice.h"

namespace qv::core {

// At most this many transcript lines are kept, the oldest dropping off.
inline constexpr size_t transcriptLimit = 40;
// At most this many steps are kept by AppendTaskStep.
inline constexpr size_t taskStepLimit = 8;

// One line of the conversation as the voice window shows it.
struct TranscriptEntry {
  std::string Who;  // "user", "assistant", or "system" for the program's own notes
  std::string Text;

  bool operator==(const TranscriptEntry&) const = default;
};

// The dictation phase word: empty when no dictation runs.
using DictationState = std::string;
inline constexpr std::string_view DictationListening = "listening";    // recording
inline constexpr std::string_view DictationPolishing = "polishing";    // text being processed
inline constexpr std::string_view DictationDelivering = "delivering";  // text being inserted

// The task card.
struct Task {
  std::string ID;  // never empty in a stored card
  std::string Title;
  TaskStatus Status = TaskStatus::None;
  std::optional<core::Operation> Operation;  // what the task is doing or about to do
  std::vector<std::string> Steps;            // progress lines, oldest first

  bool operator==(const Task&) const = default;
};

// `Confirmation::Kind` words.
inline constexpr std::string_view ConfirmationClick = "click";  // the user must click
inline constexpr std::string_view ConfirmationVoice = "voice";  // the user may answer by voice

// A consent that waits for the user.
struct Confirmation {
  uint64_t ID = 0;              // never 0 in a stored one
  uint64_t Generation = 0;      // the session generation it was opened in
  std::string OperationDigest;  // the digest of the tool call it approves; never empty if stored
  Time OpenedAt;
  Time ExpiresAt;      // after OpenedAt
  std::string Kind;    // "click" or "voice"
  std::string Phrase;  // the phrase to say for a voice consent

  bool operator==(const Confirmation&) const = default;
};

// A copy of the whole state. Plain values throughout: a reader may keep or change it freely.
struct Snapshot {
  bool SessionOpen = false;
  bool Ready = false;            // conversation is available
  bool DictationReady = false;   // dictation is available
  bool ReadAloudReady = false;   // reading answers aloud is available
  bool CreditExhausted = false;  // the metered cloud account has no balance left
  bool Muted = false;            // the microphone is muted by the user
  bool Hearing = false;          // the user is being heard
  uint64_t Generation = 0;
  bool Speaking = false;  // the assistant is speaking
  uint64_t PlaybackID = 0;
  std::optional<core::Task> Task;
  int RunningTasks = 0;  // background tasks running; never negative
  std::optional<Confirmation> Pending;
  bool WindowVisible = false;
  std::vector<TranscriptEntry> Transcript;  // oldest first, at most transcriptLimit
  DictationState Dictation;
  VoiceState Voice;

  // Whether the microphone's input is being taken in now: a session is open and not muted, and
  // either conversation listens (automatic input, or a manual turn that is recording) or
  // dictation is listening. Hearing plays no part.
  bool InputCapturing() const;

  // Every field, following the task, confirmation and transcript contents.
  bool operator==(const Snapshot&) const = default;
};

class State {
 public:
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Session. OpenSession does nothing while a session is open; EndSession acts always: a new
  // generation and playback id, the session closed, hearing and speaking off, no consent.
  void OpenSession();
  void EndSession();

  void SetHearing(bool v);
  // Muting also stops hearing; unmuting leaves it.
  void SetMuted(bool muted);
  void SetDictation(DictationState v);
  // Replaces the voice state whole; the caller supplies ID and Revision.
  void SetVoice(VoiceState v);
  // Replaces the voice state and the dictation phase together.
  void SetVoicePhase(VoiceState v, DictationState d);
  void SetReady(bool ready);
  // Sets the three readiness flags and clears CreditExhausted.
  void SetCapabilities(bool dictationReady, bool conversationReady, bool readAloudReady);
  void SetCreditExhausted(bool v);

  // Speech. BeginSpeech always takes a new playback id; Speaking follows SessionOpen.
  uint64_t BeginSpeech();
  // A new playback id only when a session of `generation` is open; nullopt otherwise.
  std::optional<uint64_t> BeginSpeechFor(uint64_t generation);
  // Whether `id` is the current playback of an open session.
  bool AcceptSpeech(uint64_t id) const;
  // Ends playback `id` when it is the current id; any other id changes nothing.
  void FinishSpeech(uint64_t id);
  void StopSpeech();

  // Transcript. An empty text is dropped; `who` may be empty.
  void AppendTranscript(std::string who, std::string text);
  // Appends only for a non-empty text in the open session of `generation`; a "system" line equal
  // to a "system" last line is taken as already there. Returns whether the line was accepted.
  bool AppendTranscriptFor(uint64_t generation, std::string who, std::string text);
  // The transcript becomes the last transcriptLimit of `entries`, unfiltered.
  void SeedTranscript(const std::vector<TranscriptEntry>& entries);
  void ClearTranscript();

  void ShowWindow();
  void HideWindow();

  // Task card. SetTask stores its copy as given (steps unbounded); "task ID is required" for an
  // empty ID.
  Error SetTask(core::Task task);
  // Stores n, or 0 for a negative n.
  void SetRunningTasks(int n);
  // Appends a step to the card of an active task `taskID`, keeping the last taskStepLimit; an
  // empty step is dropped without error; otherwise "step does not belong to an active task".
  Error AppendTaskStep(std::string_view taskID, std::string step);
  // "operation does not belong to an active task" unless the card is an active task `taskID`.
  Error SetTaskOperation(std::string_view taskID, core::Operation op);
  // Sets the card's status when its ID is `id`; removes the pending consent in every case.
  void FinishTask(std::string_view id, TaskStatus status);
  // Removes the card when its status is final.
  void ClearFinishedTask();

  // Consent. "invalid confirmation" unless a session is open, the generation is current, the ID
  // is not 0, the digest not empty and ExpiresAt after OpenedAt.
  Error SetConfirmation(Confirmation c);
  void ClearConfirmation();

  // A deep copy of the whole state.
  core::Snapshot Snapshot() const;

  // `fn` is called after every call that may change the state (also one that leaves it as it
  // was), on the calling thread, with no lock of the state held: it may take a Snapshot. It must
  // be quick. Replaces the previous hook; an empty function removes it. A call already under way
  // may still run the previous one.
  void SetChangeHook(std::function<void()> fn);

 private:
  friend std::unique_ptr<State> NewState();
  class changeNote;
  State();
  void changed() const;

  mutable std::mutex mu_;
  core::Snapshot value_;  // guarded by mu_
  // Never taken together with mu_.
  mutable std::mutex hookMu_;
  std::shared_ptr<const std::function<void()>> hook_;  // guarded by hookMu_
};

// A state whose window is visible and whose every other field is zero or empty.
std::unique_ptr<State> NewState();

}  // namespace qv::core
