/*
 * Implements State. Each changing method declares a changeNote and then locks mu_ to edit value_,
 * so the lock is released before the note's destructor runs the change hook. Generation and
 * PlaybackID act as counters that stamp work. BeginSpeechFor, AppendTranscriptFor, AcceptSpeech,
 * FinishSpeech and SetConfirmation compare the caller's stamp with the current one and refuse
 * stale work. Values being thrown away, such as a consent, a task card or the old transcript, are
 * swapped into locals declared before the lock, so they are destroyed only after it is released.
 */
#include "internal/core/state.h"

#include <utility>

namespace qv::core {
namespace {

// A card in a blocking status belongs to an active task.
bool blocking(TaskStatus s) {
  // Running, Pending and Cancelling count as active. Every other status, Unknown included, is
  // final, and that decides whether AppendTaskStep and SetTaskOperation accept work and whether
  // ClearFinishedTask removes the card.
  return s == TaskStatus::Running || s == TaskStatus::Pending || s == TaskStatus::Cancelling;
}

// Appends one line and drops the oldest beyond the limit. Caller holds the lock.
void appendTranscriptLocked(std::vector<TranscriptEntry>& transcript, std::string who,
                            std::string text) {
  transcript.push_back(TranscriptEntry{std::move(who), std::move(text)});
  // Erases from the front so the newest transcriptLimit lines remain: with a limit of 40, the 41st
  // append removes the first line.
  if (transcript.size() > transcriptLimit) {
    transcript.erase(transcript.begin(),
                     transcript.end() - static_cast<std::ptrdiff_t>(transcriptLimit));
  }
}

}  // namespace

bool Snapshot::InputCapturing() const {
  if (!SessionOpen || Muted) return false;
  switch (Voice.Mode) {
    case VoiceMode::VoiceConversation:
      // Automatic input captures in any turn. Manual input captures only while its turn is
      // Recording, so Starting, Idle and Finishing turns do not.
      return Voice.ConversationInput == ConversationInput::ConversationAutomatic ||
             (Voice.ConversationInput == ConversationInput::ConversationManual &&
              Voice.ConversationTurn == ConversationTurn::ConversationRecording);
    case VoiceMode::VoiceDictation:
      // Only the listening phase counts; polishing or delivering text takes no microphone input.
      return Dictation == DictationListening;
    default:
      return false;
  }
}

// Declared before a method's lock, so that it ends after the lock is released: the hook runs
// with no lock of the state held.
class State::changeNote {
 public:
  explicit changeNote(const State* s) : s(s) {}
  ~changeNote() { s->changed(); }
  changeNote(const changeNote&) = delete;
  changeNote& operator=(const changeNote&) = delete;

 private:
  const State* s;
};

void State::changed() const {
  // Copies the shared pointer under hookMu_ and calls it after releasing that lock. A hook may
  // therefore call SetChangeHook without deadlocking, and a hook replaced meanwhile stays alive
  // until this call returns.
  std::shared_ptr<const std::function<void()>> fn;
  {
    std::lock_guard lock(hookMu_);
    fn = hook_;
  }
  if (fn && *fn) (*fn)();
}

void State::SetChangeHook(std::function<void()> fn) {
  auto next = std::make_shared<const std::function<void()>>(std::move(fn));
  std::lock_guard lock(hookMu_);
  hook_ = std::move(next);
}

State::State() { value_.WindowVisible = true; }

// Uses new directly because the constructor is private; std::make_unique could not reach it even
// though NewState is a friend.
std::unique_ptr<State> NewState() { return std::unique_ptr<State>(new State()); }

void State::OpenSession() {
  const changeNote note(this);
  std::lock_guard lock(mu_);
  // Generation rises only when a closed session opens, so repeated opens keep work stamped with
  // the current generation valid.
  if (value_.SessionOpen) return;
  value_.Generation++;
  value_.SessionOpen = true;
}

void State::EndSession() {
  std::optional<Confirmation> dropped;  // freed after the lock is released
  const changeNote note(this);
  std::lock_guard lock(mu_);
  // Raised even when no session was open, so any speech, transcript line or consent stamped with
  // an earlier generation is refused afterward.
  value_.Generation++;
  value_.SessionOpen = false;
  value_.Hearing = false;
  value_.PlaybackID++;
  value_.Speaking = false;
  dropped.swap(value_.Pending);
}

void State::SetHearing(bool v) {
  const changeNote note(this);
  std::lock_guard lock(mu_);
  value_.Hearing = v;
}

void State::SetMuted(bool muted) {
  const changeNote note(this);
  std::lock_guard lock(mu_);
  value_.Muted = muted;
  if (muted) value_.Hearing = false;
}

void State::SetDictation(DictationState v) {
  const changeNote note(this);
  std::lock_guard lock(mu_);
  value_.Dictation.swap(v);
}

void State::SetVoice(VoiceState v) {
  const changeNote note(this);
  std::lock_guard lock(mu_);
  std::swap(value_.Voice, v);
}

void State::SetVoicePhase(VoiceState v, DictationState d) {
  const changeNote note(this);
  std::lock_guard lock(mu_);
  std::swap(value_.Voice, v);
  value_.Dictation.swap(d);
}

void State::SetReady(bool ready) {
  const changeNote note(this);
  std::lock_guard lock(mu_);
  value_.Ready = ready;
}

void State::SetCapabilities(bool dictationReady, bool conversationReady, bool readAloudReady) {
  const changeNote note(this);
  std::lock_guard lock(mu_);
  value_.DictationReady = dictationReady;
  value_.Ready = conversationReady;
  value_.ReadAloudReady = readAloudReady;
  // Reporting capabilities always lifts the credit flag; a caller that still lacks credit must
  // call SetCreditExhausted afterward.
  value_.CreditExhausted = false;
}

void State::SetCreditExhausted(bool v) {
  const changeNote note(this);
  std::lock_guard lock(mu_);
  value_.CreditExhausted = v;
}

uint64_t State::BeginSpeech() {
  const changeNote note(this);
  std::lock_guard lock(mu_);
  value_.PlaybackID++;
  // The id advances even with no session, yet Speaking stays false, so AcceptSpeech refuses it:
  // with PlaybackID 4 and the session closed, this returns 5 with Speaking false.
  value_.Speaking = value_.SessionOpen;
  return value_.PlaybackID;
}

std::optional<uint64_t> State::BeginSpeechFor(uint64_t generation) {
  const changeNote note(this);
  std::lock_guard lock(mu_);
  if (!value_.SessionOpen || generation != value_.Generation) return std::nullopt;
  value_.PlaybackID++;
  value_.Speaking = true;
  return value_.PlaybackID;
}

bool State::AcceptSpeech(uint64_t id) const {
  std::lock_guard lock(mu_);
  return value_.SessionOpen && value_.Speaking && id == value_.PlaybackID;
}

void State::FinishSpeech(uint64_t id) {
  const changeNote note(this);
  std::lock_guard lock(mu_);
  // A late finish for an older playback changes nothing: after BeginSpeech returns 5 and
  // StopSpeech raises the id to 6, FinishSpeech(5) leaves the state alone.
  if (id != value_.PlaybackID) return;
  value_.PlaybackID++;
  value_.Speaking = false;
}

void State::StopSpeech() {
  const changeNote note(this);
  std::lock_guard lock(mu_);
  value_.PlaybackID++;
  value_.Speaking = false;
}

void State::AppendTranscript(std::string who, std::string text) {
  if (text.empty()) return;
  const changeNote note(this);
  std::lock_guard lock(mu_);
  appendTranscriptLocked(value_.Transcript, std::move(who), std::move(text));
}

bool State::AppendTranscriptFor(uint64_t generation, std::string who, std::string text) {
  if (text.empty()) return false;
  const changeNote note(this);
  std::lock_guard lock(mu_);
  if (!value_.SessionOpen || generation != value_.Generation) return false;
  // Repeated system notes collapse: if the last line is a system line with the same text, nothing
  // is appended, but the call still reports acceptance.
  if (who == "system" && !value_.Transcript.empty()) {
    const TranscriptEntry& last = value_.Transcript.back();
    if (last.Who == "system" && last.Text == text) return true;
  }
  appendTranscriptLocked(value_.Transcript, std::move(who), std::move(text));
  return true;
}

void State::SeedTranscript(const std::vector<TranscriptEntry>& entries) {
  // Keeps the newest lines: 50 entries give from = 10, so entries 10 to 49 are copied, and the
  // copy is made before locking.
  size_t from = entries.size() > transcriptLimit ? entries.size() - transcriptLimit : 0;
  std::vector<TranscriptEntry> seed(entries.begin() + static_cast<std::ptrdiff_t>(from),
                                    entries.end());
  const changeNote note(this);
  std::lock_guard lock(mu_);
  value_.Transcript.swap(seed);
}

void State::ClearTranscript() {
  std::vector<TranscriptEntry> old;  // freed after the lock is released
  const changeNote note(this);
  std::lock_guard lock(mu_);
  value_.Transcript.swap(old);
}

void State::ShowWindow() {
  const changeNote note(this);
  std::lock_guard lock(mu_);
  value_.WindowVisible = true;
}

void State::HideWindow() {
  const changeNote note(this);
  std::lock_guard lock(mu_);
  value_.WindowVisible = false;
}

Error State::SetTask(core::Task task) {
  if (task.ID.empty()) return New("task ID is required");
  std::optional<core::Task> card(std::move(task));  // built before locking
  const changeNote note(this);
  std::lock_guard lock(mu_);
  // The previous card goes into card and is destroyed after the lock and the hook. Steps are
  // stored unbounded here.
  value_.Task.swap(card);
  return nullptr;
}

void State::SetRunningTasks(int n) {
  const changeNote note(this);
  std::lock_guard lock(mu_);
  value_.RunningTasks = n < 0 ? 0 : n;
}

Error State::AppendTaskStep(std::string_view taskID, std::string step) {
  if (step.empty()) return nullptr;
  {
    // Scoped inside the block so the hook runs before the error is made. A refused step still
    // calls the hook.
    const changeNote note(this);
    std::lock_guard lock(mu_);
    std::optional<core::Task>& card = value_.Task;
    if (card && card->ID == taskID && blocking(card->Status)) {
      card->Steps.push_back(std::move(step));
      // Trims from the front so the newest taskStepLimit steps stay: 20 stored steps plus one more
      // leave steps 14 to 21.
      if (card->Steps.size() > taskStepLimit) {
        card->Steps.erase(card->Steps.begin(),
                          card->Steps.end() - static_cast<std::ptrdiff_t>(taskStepLimit));
      }
      return nullptr;
    }
  }
  return New("step does not belong to an active task");
}

Error State::SetTaskOperation(std::string_view taskID, core::Operation op) {
  std::optional<core::Operation> next(std::move(op));  // built before locking
  {
    const changeNote note(this);
    std::lock_guard lock(mu_);
    std::optional<core::Task>& card = value_.Task;
    if (card && card->ID == taskID && blocking(card->Status)) {
      card->Operation.swap(next);
      return nullptr;
    }
  }
  return New("operation does not belong to an active task");
}

void State::FinishTask(std::string_view id, TaskStatus status) {
  std::optional<Confirmation> dropped;  // freed after the lock is released
  const changeNote note(this);
  std::lock_guard lock(mu_);
  // Only a matching ID changes the status, yet the pending consent is removed in every case.
  if (value_.Task && value_.Task->ID == id) value_.Task->Status = status;
  dropped.swap(value_.Pending);
}

void State::ClearFinishedTask() {
  std::optional<core::Task> dropped;  // freed after the lock is released
  const changeNote note(this);
  std::lock_guard lock(mu_);
  if (value_.Task && !blocking(value_.Task->Status)) dropped.swap(value_.Task);
}

Error State::SetConfirmation(Confirmation c) {
  // ExpiresAt must be strictly later, so a consent expiring at the moment it opens is refused.
  // Kind and Phrase are not checked.
  bool wellFormed = c.ID != 0 && !c.OperationDigest.empty() && c.ExpiresAt > c.OpenedAt;
  if (wellFormed) {
    std::optional<Confirmation> next(std::move(c));  // built before locking
    const changeNote note(this);
    std::lock_guard lock(mu_);
    // A closed session or another generation refuses the consent and leaves any waiting one in
    // place. The hook still runs for a well-formed consent.
    if (value_.SessionOpen && next->Generation == value_.Generation) {
      value_.Pending.swap(next);
      return nullptr;
    }
  }
  return New("invalid confirmation");
}

void State::ClearConfirmation() {
  std::optional<Confirmation> dropped;  // freed after the lock is released
  const changeNote note(this);
  std::lock_guard lock(mu_);
  dropped.swap(value_.Pending);
}

core::Snapshot State::Snapshot() const {
  std::lock_guard lock(mu_);
  return value_;
}

}  // namespace qv::core
