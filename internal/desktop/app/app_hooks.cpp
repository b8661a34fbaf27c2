// The App's injected hooks and sources: each stored under its own lock, copied out and called
// with no App lock held, with a fixed answer when it is missing.

#include <ctime>
#include <utility>

#include "internal/desktop/app/app.h"

namespace qv::desktop {
namespace {

// Hands back a copy taken under `mu`, so the caller uses it (calls a hook, holds a shared_ptr)
// only after the lock is released; a hook that calls back into the App never meets this mutex
// still held.
template <class T>
T copyOf(std::mutex& mu, const T& item) {
  std::lock_guard<std::mutex> lock(mu);
  return item;
}

// Moves `value` in under `mu`. An empty function or null pointer may be stored; the readers below
// then give their fixed answers.
template <class T>
void store(std::mutex& mu, T& item, T value) {
  std::lock_guard<std::mutex> lock(mu);
  item = std::move(value);
}

}  // namespace

void App::SetRetryDictation(std::function<Result<RetryResult>(dictationRecord)> fn) {
  store(retryMu, retry, std::move(fn));
}
// The hook's parameter is a by-value record, so a hook that edits it leaves the caller's record as
// it was; with no hook the answer is a fixed error and nothing is called.
Result<RetryResult> App::RetryDictation(const dictationRecord& r) const {
  auto fn = copyOf(retryMu, retry);
  if (!fn) return qv::New("desktop: no retry is wired");
  return fn(r);
}
// Only a snapshot of whether a hook is set: another thread may clear or set it right after, so the
// next call can still get the not-wired error.
bool App::retryAvailable() const { return static_cast<bool>(copyOf(retryMu, retry)); }

void App::SetDeliverDictation(std::function<Result<RetryResult>(dictationRecord)> fn) {
  store(deliverMu, deliver, std::move(fn));
}
Result<RetryResult> App::DeliverDictation(const dictationRecord& r) const {
  auto fn = copyOf(deliverMu, deliver);
  if (!fn) return qv::New("desktop: no delivery is wired");
  return fn(r);
}
bool App::deliverAvailable() const { return static_cast<bool>(copyOf(deliverMu, deliver)); }

void App::SetCopyDictationOriginal(std::function<Error(dictationRecord)> fn) {
  store(copyOriginalMu, copyOriginal, std::move(fn));
}
Error App::CopyDictationOriginal(const dictationRecord& r) const {
  auto fn = copyOf(copyOriginalMu, copyOriginal);
  if (!fn) return qv::New("desktop: no original-copy is wired");
  return fn(r);
}

void App::SetRetranscribeDictation(std::function<Result<std::string>(dictationRecord)> fn) {
  store(replaceMu, replace, std::move(fn));
}
Result<std::string> App::RetranscribeDictation(const dictationRecord& r) const {
  auto fn = copyOf(replaceMu, replace);
  if (!fn) return qv::New("desktop: no second recognition is wired");
  return fn(r);
}
bool App::retranscribeAvailable() const { return static_cast<bool>(copyOf(replaceMu, replace)); }

// Holding a copied shared_ptr keeps the player alive for the whole Play call even if the stored
// pointer is replaced meanwhile.
Error App::PlayDictationAudio(std::string file, std::function<void()> done) const {
  std::shared_ptr<DictationAudio> a = copyOf(audioMu, audio);
  if (!a) return qv::New("desktop: no player is wired");
  return a->Play(std::move(file), std::move(done));
}

void App::SetDialogue(std::shared_ptr<DialogueSource> d) {
  store(dialogueMu, dialogue, std::move(d));
}
// Each dialogue query copies the source on its own, so Version, Len and Window called one after
// another may reach different sources if one is swapped in between; with none set, version and
// length are both 0.
uint64_t App::DialogueVersion() const {
  std::shared_ptr<DialogueSource> d = copyOf(dialogueMu, dialogue);
  return d ? d->Version() : 0;
}
int App::DialogueLen() const {
  std::shared_ptr<DialogueSource> d = copyOf(dialogueMu, dialogue);
  return d ? d->Len() : 0;
}
// With no source the window collapses at `from` and `to` is ignored: asking (5, 9) gives From = To
// = 5 and no entries.
desktop::DialogueWindow App::DialogueWindow(int from, int to) const {
  std::shared_ptr<DialogueSource> d = copyOf(dialogueMu, dialogue);
  if (!d) {
    desktop::DialogueWindow empty;
    empty.From = empty.To = from;
    return empty;
  }
  return d->Window(from, to);
}

// Both accessibility hooks change in one locked step; each reader copies only the one it needs and
// calls it unlocked, so a hook may call back into the App.
void App::SetAccessibility(std::function<bool()> trusted, std::function<std::string()> request) {
  std::lock_guard<std::mutex> lock(accessibilityMu);
  accessibilityTrusted = std::move(trusted);
  accessibilityRequest = std::move(request);
}
bool App::AccessibilityTrusted() const {
  auto fn = copyOf(accessibilityMu, accessibilityTrusted);
  // No trusted hook means not trusted; no request hook means an empty string.
  return fn ? fn() : false;
}
std::string App::RequestAccessibility() const {
  auto fn = copyOf(accessibilityMu, accessibilityRequest);
  return fn ? fn() : std::string();
}

void App::SetAccount(std::shared_ptr<AccountSource> a) { store(accountMu, account, std::move(a)); }
// The getters hand out the shared_ptr itself, so a caller keeps its object usable even after the
// App is given another.
std::shared_ptr<AccountSource> App::Account() const { return copyOf(accountMu, account); }

void App::SetFeedback(std::shared_ptr<FeedbackSource> f) {
  store(feedbackMu, feedback, std::move(f));
}
std::shared_ptr<FeedbackSource> App::Feedback() const { return copyOf(feedbackMu, feedback); }

void App::SetUsage(std::shared_ptr<usage::Store> u) { store(usageMu, usageLedger, std::move(u)); }
std::shared_ptr<usage::Store> App::Usage() const { return copyOf(usageMu, usageLedger); }

void App::SetDictationHistory(std::shared_ptr<dictation::history::Store> h) {
  store(historyMu, history, std::move(h));
}
std::shared_ptr<dictation::history::Store> App::DictationHistory() const {
  return copyOf(historyMu, history);
}

// This hook shares accountMu with the account source, so setting either waits on the same lock.
void App::setAccountChanged(std::function<void()> fn) {
  store(accountMu, accountChanged, std::move(fn));
}
void App::AccountChanged() const {
  if (auto fn = copyOf(accountMu, accountChanged)) fn();
}

// Refusals come in this order: no target language (checked before the runner is looked at), no
// runner, then a runner that does not also implement dictationTranslationRunner, found by
// dynamic_cast. The local shared_ptr keeps the runtime alive through the call.
Error App::RetryDictationTranslation(const dictationRecord& r) const {
  if (r.TargetLanguage.empty()) return qv::New("desktop: this record was not translated");
  std::shared_ptr<runnerActions> runner = Runner();
  if (!runner) return qv::New("desktop: no runtime to retry with");
  auto* translator = dynamic_cast<dictationTranslationRunner*>(runner.get());
  if (translator == nullptr) return qv::New("desktop: the runtime cannot retry a translation");
  // The revision is read from a fresh snapshot at call time, e.g. 17 right after the state's voice
  // revision was set to 17; with no state attached, 0 is sent.
  uint64_t revision = state != nullptr ? state->Snapshot().Voice.Revision : 0;
  return translator->RetryDictationTranslation(
      Background(), revision,
      TranslationRetry{
          .RecordID = r.ID, .Heard = r.Heard, .TargetLanguage = r.TargetLanguage, .App = r.App});
}

// Empty version gives an empty line, a zero release time gives the version alone, otherwise the
// UTC calendar day is appended; gmtime_r makes the day independent of the local zone.
std::string versionLine(const UpdateView& v) {
  if (v.Version.empty()) return "";
  if (v.Released == Time{}) return v.Version;
  std::time_t secs =
      std::chrono::duration_cast<std::chrono::seconds>(v.Released.time_since_epoch()).count();
  std::tm utc{};
  gmtime_r(&secs, &utc);
  // Sixteen bytes hold the ten characters of YYYY-MM-DD plus the terminator.
  char day[16];
  std::strftime(day, sizeof day, "%Y-%m-%d", &utc);
  return v.Version + " · " + day;
}

}  // namespace qv::desktop
