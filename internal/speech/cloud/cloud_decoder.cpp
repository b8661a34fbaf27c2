// The cloud decoder: sessions, the pump over the local decoder's deliveries, the recognition
// workers, ordered completion with shedding, delivery and notices.

#include "internal/speech/cloud/cloud_decoder.h"

#include <utility>

#include "internal/base/gofmt.h"
#include "internal/speech/cloud/lost_audio.h"
#include "internal/speech/contract/errors.h"
#include "internal/speech/local/config.h"

namespace qv::speech {

namespace {

using core::SpeechEvent;
using core::SpeechEventKind;

// Kinds that belong to a session's segments and follow its ownership rules.
bool ordered(SpeechEventKind k) {
  // These four kinds are checked against the current session in owner and again in deliver, so one
  // from another window or an ended session never goes out. Notices and other kinds pass whatever
  // their InputID.
  return k == SpeechEventKind::Final || k == SpeechEventKind::Overflow ||
         k == SpeechEventKind::SpeechStart || k == SpeechEventKind::InputFinished;
}

// A final that carries only the segment's times: nothing was recognised.
SpeechEvent hollow(const SpeechEvent& local) {
  // Only the segment's identity and times are copied. The local text, confidence, evidence and
  // emotion stay behind, so a segment reported as not recognised carries none of the on-device
  // result.
  SpeechEvent ev;
  ev.Kind = SpeechEventKind::Final;
  ev.Generation = local.Generation;
  ev.InputID = local.InputID;
  ev.Recognition.Generation = local.Recognition.Generation;
  ev.Recognition.SegmentID = local.Recognition.SegmentID;
  ev.Recognition.StartedAt = local.Recognition.StartedAt;
  ev.Recognition.EndedAt = local.Recognition.EndedAt;
  return ev;
}

}  // namespace

std::unique_ptr<cloudDecoder> NewCloudDecoder(std::shared_ptr<Decoder> local,
                                              std::shared_ptr<core::CloudASR> cloud,
                                              const i18n::Current* cur, core::UsageRecorder* usage,
                                              bool hasLocalTranscript, Clock& clock) {
  return std::make_unique<cloudDecoder>(std::move(local), std::move(cloud), cur, usage,
                                        hasLocalTranscript, clock);
}

// windows is null when the local decoder lacks the window role, and every window call then fails
// early. Without a catalog, messages is built over a default Current.
cloudDecoder::cloudDecoder(std::shared_ptr<Decoder> l, std::shared_ptr<core::CloudASR> c,
                           const i18n::Current* cur, core::UsageRecorder* u,
                           bool hasLocalTranscript, Clock& clk)
    : local(std::move(l)),
      cloud(std::move(c)),
      windows(dynamic_cast<InputWindowController*>(local.get())),
      messages(speechCopy(cur != nullptr ? *cur : i18n::Current())),
      usage(u),
      hasLocal(hasLocalTranscript),
      clock(clk) {
  // This scope belongs to the decoder, not to any session. Only Close cancels it, and that is what
  // ends the pump and the workers.
  auto [ctx, cancel] = WithCancel(Background());
  doneCtx = ctx;
  doneCancel = cancel;
  // A session exists before the first frame, so owner and submit have a current session to match
  // events against.
  startSession(false, 0, 0);
  for (size_t i = 0; i < cloudWorkers; ++i) workers.emplace_back([this] { work(); });
  // The pump runs only when the local decoder has its own delivery queue. Otherwise its events
  // reach handle solely through Accept's return value.
  if (dynamic_cast<DecoderDeliveries*>(local.get()) != nullptr) {
    pumpThread = std::jthread([this] { pump(); });
  }
}

// Close returns at once when already closed, so destroying the decoder after an explicit Close
// does nothing more.
cloudDecoder::~cloudDecoder() { (void)Close(); }

// ---- sessions ----

void cloudDecoder::startSession(bool manual, uint64_t generation, uint64_t inputID) {
  {
    std::lock_guard lock(mu);
    if (closed) return;
    // Cancelling the old scope ends its in-flight cloud calls, and currentLocked no longer accepts
    // it. Its late results, fence and notices are then dropped.
    if (current) current->cancel();
    auto s = std::make_shared<cloudSession>();
    auto [ctx, cancel] = WithCancel(Background());
    s->ctx = ctx;
    s->cancel = cancel;
    s->generation = generation;
    s->manual = manual;
    // The window's id and generation are fixed here for owner and the Finish and Cancel checks.
    // Accept later overwrites generation, but not these two.
    s->windowID = inputID;
    s->windowGeneration = generation;
    current = std::move(s);
    retired = false;
  }
  // The audio is emptied outside mu, so a segment of the new session cannot cut audio captured
  // before it.
  window.reset();
}

// With no current session, owner rejects every ordered event, ASRRoute reports Unknown and Accept
// drops frames, until startSession runs again.
void cloudDecoder::retireWindow() {
  {
    std::lock_guard lock(mu);
    if (current) current->cancel();
    current = nullptr;
    retired = true;
  }
  window.reset();
}

bool cloudDecoder::currentLocked(const session& s) const {
  return !closed && s && s == current && !s->ctx.Done();
}

// Even when the kind is not ordered, *s is filled so that notices can take the session's
// generation. A manual window owns only events with its exact pair. For window 5/9, a final with
// 4/9 or 0/0 is refused.
bool cloudDecoder::owner(const SpeechEvent& ev, session* s) {
  std::lock_guard lock(mu);
  *s = current;
  if (!ordered(ev.Kind)) return true;
  if (closed || !current || current->ctx.Done()) return false;
  if (current->manual) {
    return ev.InputID == current->windowID && ev.Generation == current->windowGeneration;
  }
  return ev.InputID == 0;
}

// ---- the capture side ----

Result<std::vector<SpeechEvent>> cloudDecoder::Accept(const audio::Frame& frame) {
  bool isRetired = false;
  {
    std::lock_guard lock(mu);
    // Retirement drops frames only while the decoder is open.
    isRetired = retired && !closed;
    // The session's generation follows the last accepted frame, and tombstones and notices are
    // stamped with it.
    if (!isRetired && current) current->generation = frame.Generation;
  }
  if (isRetired) return std::vector<SpeechEvent>{};
  // The frame enters the window before the local decoder sees it, so a segment that ends on this
  // frame can already be cut.
  window.append(frame);
  Result<std::vector<SpeechEvent>> out = local->Accept(frame);
  if (!out) return out.error();
  // Events returned synchronously are dispatched on the capture thread. The caller gets nothing
  // back, and results arrive only through Deliveries.
  for (SpeechEvent& ev : *out) handle(std::move(ev));
  return std::vector<SpeechEvent>{};
}

Error cloudDecoder::Reset() {
  // The new automatic session clears the failure count, the ordering state and the audio window
  // before the local decoder resets.
  startSession(false, 0, 0);
  return local->Reset();
}

Error cloudDecoder::BeginInputWindow(const Context& ctx, uint64_t generation, uint64_t inputID) {
  if (windows == nullptr) return errInputWindowUnsupported;
  {
    std::lock_guard lock(mu);
    if (closed) return errSpeechClosed;
  }
  // The session is in place before the local call, so events of the new window find it current. If
  // the local decoder refuses the window, input is retired until a new session.
  startSession(true, generation, inputID);
  if (Error err = windows->BeginInputWindow(ctx, generation, inputID)) {
    retireWindow();
    return err;
  }
  return nullptr;
}

Error cloudDecoder::FinishInputWindow(const Context& ctx, uint64_t generation, uint64_t inputID) {
  if (windows == nullptr) return errInputWindowUnsupported;
  bool matches = false;
  {
    std::lock_guard lock(mu);
    matches = !closed && current && current->manual && current->windowID == inputID &&
              current->windowGeneration == generation && !current->ctx.Done();
  }
  // A finish for a window that is not the live manual one is never forwarded. After a cancel or
  // Reset, even the right pair is stale.
  if (!matches) return errCloudWindowStale;
  return windows->FinishInputWindow(ctx, generation, inputID);
}

Error cloudDecoder::CancelInputWindow(const Context& ctx, uint64_t generation, uint64_t inputID) {
  if (windows == nullptr) return errInputWindowUnsupported;
  bool matches = false;
  {
    std::lock_guard lock(mu);
    matches = current && current->manual && current->windowID == inputID &&
              current->windowGeneration == generation;
  }
  // Cancelling any other window is a silent success. For the matching window, an automatic session
  // replaces it first, which drops its pending results and held fence.
  if (!matches) return nullptr;
  startSession(false, 0, 0);
  return windows->CancelInputWindow(ctx, generation, inputID);
}

void cloudDecoder::SetAcousticGuard(bool on) {
  // Without the role on the local decoder, this call does nothing; Measure below behaves the same.
  if (auto* g = dynamic_cast<AcousticGuardSwitch*>(local.get())) g->SetAcousticGuard(on);
}

void cloudDecoder::Measure(const audio::Frame& frame) {
  if (auto* m = dynamic_cast<FrameMeter*>(local.get())) m->Measure(frame);
}

void cloudDecoder::ResetCloudTrial() {
  std::lock_guard lock(mu);
  if (!current) return;
  // With the count at zero, ASRRoute reports Online and submit asks the cloud again. Forgetting
  // the last loss lets the next failure notice show at once. emptyWarned is kept.
  current->failed = 0;
  current->lastLost.reset();
  current->lastLostText.clear();
}

void cloudDecoder::SetLostAudioDir(const std::string& dir) {
  {
    std::lock_guard lock(mu);
    lostAudioDir = dir;
  }
  // Old recordings are pruned outside mu, using the injected clock.
  if (!dir.empty()) pruneLostAudio(dir, clock.Now());
}

speech::ASRRoute cloudDecoder::ASRRoute() {
  std::lock_guard lock(mu);
  if (closed || !current || current->ctx.Done()) return ASRRoute::ASRRouteUnknown;
  // For example, failed 2 is still Online. At 3 the route is Local when an on-device recogniser
  // exists, and Unavailable otherwise.
  if (current->failed < cloudTrip) return ASRRoute::ASRRouteOnline;
  return hasLocal ? ASRRoute::ASRRouteLocal : ASRRoute::ASRRouteUnavailable;
}

Error cloudDecoder::Close() {
  session s;
  {
    std::lock_guard lock(mu);
    if (closed) return nullptr;
    closed = true;
    // Taking the session out makes every later ordered event and finish find nothing current.
    s = std::exchange(current, nullptr);
  }
  // Both scopes are cancelled before the joins, so a blocked Recv or a hanging cloud call returns
  // and the joins end. The delivery queue closes last, after the threads that feed it have
  // stopped.
  doneCancel();
  if (s) s->cancel();
  if (pumpThread.joinable()) pumpThread.join();
  for (std::jthread& w : workers) {
    if (w.joinable()) w.join();
  }
  Error cloudErr = cloud ? cloud->Close() : nullptr;
  Error localErr = local->Close();
  deliveries.Close();
  return Join({cloudErr, localErr});
}

// ---- dispatch ----

void cloudDecoder::pump() {
  // The cast cannot fail here, because the pump thread is started only when it succeeded.
  Chan<SpeechEvent>& in = dynamic_cast<DecoderDeliveries*>(local.get())->Deliveries();
  while (!doneCtx.Done()) {
    Result<SpeechEvent> ev = in.Recv(doneCtx);
    // Recv fails once doneCtx ends or the local queue closes, and the pump then stops.
    if (!ev) return;
    handle(std::move(*ev));
  }
}

void cloudDecoder::handle(SpeechEvent ev) {
  session s;
  // Events not owned by the current session are dropped without notice.
  if (!owner(ev, &s)) return;
  switch (ev.Kind) {
    case SpeechEventKind::InputFinished:
      inputFinished(s, std::move(ev));
      return;
    case SpeechEventKind::Final:
      // An incomplete final still keeps its turn in the order, but its audio is never sent to the
      // cloud.
      if (ev.Recognition.Complete) {
        submit(s, ev);
      } else {
        settleIncomplete(s, std::move(ev));
      }
      return;
    case SpeechEventKind::Overflow:
      // An overflow marks the session lost, so the window's input_finished will carry
      // errInputWindowLost.
      markLost(s);
      deliver(s, std::move(ev));
      return;
    default:
      deliver(s, std::move(ev));
  }
}

void cloudDecoder::submit(const session& s, const SpeechEvent& ev) {
  SpeechEvent localEv;
  localEv.Kind = SpeechEventKind::Final;
  localEv.Generation = ev.Recognition.Generation;
  localEv.InputID = ev.InputID;
  localEv.Recognition = ev.Recognition;
  const uint64_t id = ev.Recognition.SegmentID;
  int failed = 0;
  {
    std::lock_guard lock(mu);
    if (!currentLocked(s)) return;
    // The id is queued before the cut so its turn is reserved. Every path below then fills
    // done[id] through finish or settle, or drainLocked would wait on it forever.
    s->queue.push_back(id);
    failed = s->failed;
  }
  // When the window lacks the span, for example audio older than 35 s or across a gap, the local
  // event goes out as it is, after a notice.
  std::optional<core::PCM> pcm = window.cut(ev.Recognition.StartedAt, ev.Recognition.EndedAt);
  if (!pcm) {
    notice(s, std::string(messages().Speech.SliceEmpty));
    finish(s, id, std::move(localEv));
    return;
  }
  if (failed < cloudTrip) {
    bool open = false;
    {
      std::lock_guard lock(mu);
      // Checked again because the cut ran without mu, and the session may have ended meanwhile.
      open = !closed && !s->ctx.Done();
    }
    if (!open) {
      finish(s, id, std::move(localEv));
      return;
    }
    auto t = std::make_shared<task>(task{s, id, std::move(localEv), std::move(*pcm)});
    // TrySend never blocks the capture or pump thread.
    if (tasks.TrySend(t)) return;
    // Every recogniser is busy and the backlog is full: the cloud is not keeping up, which counts
    // as a failed segment rather than one more waiting thread.
    settle(*t, Error(errCloudBusy));
    return;
  }
  // Once tripped, a segment with on-device text takes that text without a cloud call.
  if (!localEv.Recognition.Text.empty()) {
    finish(s, id, std::move(localEv));
    return;
  }
  (void)keepLostAudio(*pcm);
  noticeLost(s, std::string(messages().Speech.CloudPausedNoLocal));
  finish(s, id, hollow(localEv));
}

void cloudDecoder::settleIncomplete(const session& s, SpeechEvent ev) {
  const uint64_t id = ev.Recognition.SegmentID;
  {
    std::lock_guard lock(mu);
    if (!currentLocked(s)) return;
    s->queue.push_back(id);
  }
  // finish marks the session lost because this final is incomplete.
  finish(s, id, std::move(ev));
}

// ---- recognition ----

void cloudDecoder::work() {
  while (!doneCtx.Done()) {
    Result<std::shared_ptr<task>> t = tasks.Recv(doneCtx);
    if (!t) return;
    recognize(**t);
  }
}

void cloudDecoder::recognize(task& t) {
  // A task of an ended session is skipped before any usage is recorded.
  if (t.s->ctx.Done()) return;
  // Usage is recorded per attempt, so a retried segment is charged twice.
  recordUsage(t.pcm);
  const Time began = clock.Now();
  Result<core::Transcript> out = cloud->Recognize(t.s->ctx, t.pcm);
  // Without an on-device transcript a quick failure that may pass is worth one more short try.
  if (!out && t.local.Recognition.Text.empty() && !t.s->ctx.Done() &&
      core::Retryable(out.error()) && clock.Now() - began <= cloudRetryAfter) {
    recordUsage(t.pcm);
    auto [ctx, cancel] = WithTimeout(t.s->ctx, cloudAttemptBudget, clock);
    out = cloud->Recognize(ctx, t.pcm);
    cancel();
  }
  settle(t, out);
}

void cloudDecoder::settle(task& t, const Result<core::Transcript>& out) {
  const session& s = t.s;
  // Results of an ended session are discarded, and its failure count is left unchanged.
  if (s->ctx.Done()) return;
  const i18n::Messages all = messages();
  const i18n::SpeechText& m = all.Speech;
  if (!out) {
    const Error& err = out.error();
    if (!t.local.Recognition.Text.empty()) {
      int failed = 0;
      {
        std::lock_guard lock(mu);
        // The count rises with each consecutive failure. Failures 1 and 2 give the reasoned
        // notice, and the third gives the paused text.
        failed = ++s->failed;
      }
      noticeLost(s, failed < cloudTrip ? reasoned(all, m.CloudFailedLocal, err)
                                       : std::string(m.CloudPausedLocal));
      finish(s, t.id, t.local);
      return;
    }
    const std::string kept = keepLostAudio(t.pcm);
    int failed = 0;
    {
      std::lock_guard lock(mu);
      failed = ++s->failed;
    }
    // Kept audio takes precedence in the notice over the failure count.
    std::string text = !kept.empty()        ? reasoned(all, m.CloudLostKept, err)
                       : failed < cloudTrip ? reasoned(all, m.CloudFailedNoLocal, err)
                                            : std::string(m.CloudPausedNoLocal);
    noticeLost(s, std::move(text));
    finish(s, t.id, hollow(t.local));
    return;
  }
  bool warn = false;
  {
    std::lock_guard lock(mu);
    // Any answer, even an empty one, ends the run of failures.
    s->failed = 0;
    if (out->Text.empty() && !s->emptyWarned) {
      s->emptyWarned = true;
      warn = true;
    }
  }
  if (warn) notice(s, std::string(m.CloudEmptyIgnored));
  SpeechEvent ev = t.local;
  ev.Recognition.Text = out->Text;
  // An empty text also drops the cloud's emotion, leaving it blank.
  ev.Recognition.Emotion = out->Text.empty() ? core::Emotion{} : out->Emotion;
  finish(s, t.id, std::move(ev));
}

// ---- ordered completion ----

void cloudDecoder::finish(const session& s, uint64_t id, std::optional<SpeechEvent> ev) {
  // deliveryMu is held from the drain through the sends, so two concurrent finishes cannot
  // interleave their batches and segment order holds on the queue.
  std::lock_guard delivery(deliveryMu);
  std::vector<SpeechEvent> batch;
  {
    std::lock_guard lock(mu);
    if (!currentLocked(s)) return;
    // An id whose held result was shed keeps its tombstone as the only substitute.
    if (s->tombstones.count(id) != 0) return;  // shed: its text is never delivered
    if (ev && ev->Kind == SpeechEventKind::Final && !ev->Recognition.Complete) s->lost = true;
    s->done[id] = std::move(ev);
    batch = drainLocked(*s);
    // Shedding runs after the drain, so it counts only results still blocked behind an unfinished
    // segment.
    shedLocked(*s);
  }
  deliverOrdered(s, std::move(batch));
}

void cloudDecoder::inputFinished(const session& s, SpeechEvent ev) {
  std::lock_guard delivery(deliveryMu);
  std::vector<SpeechEvent> batch;
  {
    std::lock_guard lock(mu);
    if (!currentLocked(s)) return;
    // The fence is held until every queued segment of the session has been delivered.
    s->fence = std::move(ev);
    batch = drainLocked(*s);
  }
  deliverOrdered(s, std::move(batch));
}

std::vector<SpeechEvent> cloudDecoder::drainLocked(cloudSession& s) {
  std::vector<SpeechEvent> batch;
  while (!s.queue.empty()) {
    // The drain stops at the first queued id without a result. For example, with queue [1,2,3] and
    // done {2,3}, nothing goes out until 1 arrives, and then all three go.
    auto it = s.done.find(s.queue.front());
    if (it == s.done.end()) break;
    const uint64_t id = it->first;
    s.queue.pop_front();
    if (it->second) {
      batch.push_back(std::move(*it->second));
    } else if (auto tomb = s.tombstones.find(id); tomb != s.tombstones.end()) {
      batch.push_back(std::move(tomb->second));
      s.tombstones.erase(tomb);
    }
    s.done.erase(it);
  }
  return batch;
}

void cloudDecoder::shedLocked(cloudSession& s) {
  for (;;) {
    size_t stored = 0;
    std::map<uint64_t, std::optional<SpeechEvent>>::iterator oldest = s.done.end();
    for (auto it = s.done.begin(); it != s.done.end(); ++it) {
      if (!it->second) continue;
      if (oldest == s.done.end()) oldest = it;
      ++stored;
    }
    // With cloudPending at 4, a fifth held result sheds the lowest id, because the map is ordered.
    // This repeats until at most four are held, and 0 disables shedding.
    if (cloudPending == 0 || stored <= cloudPending) return;
    // Too much is held behind a segment that has not finished: give up the oldest held text and
    // deliver a hollow final in its place when its turn comes.
    ++s.spilled;
    s.lost = true;
    oldest->second.reset();
    SpeechEvent tomb;
    tomb.Kind = SpeechEventKind::Final;
    // The tombstone takes its generation and input id from the session, not from the shed segment.
    tomb.Generation = s.generation;
    tomb.InputID = s.windowID;
    tomb.Recognition.Generation = s.generation;
    tomb.Recognition.SegmentID = oldest->first;
    s.tombstones[oldest->first] = std::move(tomb);
  }
}

void cloudDecoder::deliverOrdered(const session& s, std::vector<SpeechEvent> batch) {
  for (SpeechEvent& ev : batch) deliver(s, std::move(ev));
  std::optional<SpeechEvent> fence;
  {
    std::lock_guard lock(mu);
    if (s->fence && s->queue.empty()) {
      fence = std::exchange(s->fence, std::nullopt);
      // An error the fence already carries is left as it is.
      if (s->lost && !fence->Err) fence->Err = errInputWindowLost;
    }
  }
  if (fence) deliver(s, std::move(*fence));
}

// ---- delivery and notices ----

void cloudDecoder::deliver(const session& s, SpeechEvent ev) {
  if (ordered(ev.Kind)) {
    std::lock_guard lock(mu);
    // Ordered kinds are rechecked here because the session may have ended after owner accepted the
    // event.
    if (!currentLocked(s)) return;
  }
  const bool isNotice = ev.Kind == SpeechEventKind::Notice;
  if (deliveries.TrySend(std::move(ev))) {
    // Each successful send first tries to report earlier drops.
    if (s) reportSpill(s);
    return;
  }
  if (!s) return;
  std::lock_guard lock(mu);
  ++s->spilled;
  // A dropped notice is only counted. Any other dropped kind marks the window's end as lost.
  if (!isNotice) s->lost = true;
}

void cloudDecoder::reportSpill(const session& s) {
  int n = 0;
  {
    std::lock_guard lock(mu);
    n = s->spilled;
    // The count is taken and zeroed under mu. If the report cannot be sent, it is added back and
    // reported with a later send.
    if (n > 0) s->spilled = 0;
  }
  if (n == 0) return;
  SpeechEvent ev;
  ev.Kind = SpeechEventKind::Notice;
  ev.Notice = Sprintf(messages().Speech.CloudDroppedFmt, n);
  if (deliveries.TrySend(std::move(ev))) return;
  std::lock_guard lock(mu);
  s->spilled += n;
}

void cloudDecoder::markLost(const session& s) {
  if (!s) return;
  std::lock_guard lock(mu);
  s->lost = true;
}

void cloudDecoder::notice(const session& s, std::string text) {
  SpeechEvent ev;
  ev.Kind = SpeechEventKind::Notice;
  ev.Notice = std::move(text);
  if (s) {
    // No InputID is set, so a notice carries 0 and never passes through owner's window match.
    if (s->ctx.Done()) return;
    std::lock_guard lock(mu);
    ev.Generation = s->generation;
  }
  deliver(s, std::move(ev));
}

void cloudDecoder::noticeLost(const session& s, std::string text) {
  {
    std::lock_guard lock(mu);
    const Time now = clock.Now();
    // The same loss again soon after is not worth another notice.
    if (s->lastLost && s->lastLostText == text && now - *s->lastLost < cloudLostQuiet) return;
    s->lastLost = now;
    s->lastLostText = text;
  }
  notice(s, std::move(text));
}

std::string cloudDecoder::reasoned(const i18n::Messages& m, const i18n::ReasonedText& text,
                                   const Error& err) const {
  const std::string why = core::ExplainError(err, m);
  // Without an explanation the bare text is used; otherwise the explanation is formatted into
  // With.
  if (why.empty()) return std::string(text.Bare);
  return Sprintf(text.With, why);
}

void cloudDecoder::recordUsage(const core::PCM& pcm) {
  if (usage == nullptr || pcm.Rate <= 0) return;
  core::SpeechUsage u;
  u.Kind = std::string(core::SpeechUsageASR);
  if (const auto* id = dynamic_cast<const core::SpeechIdentity*>(cloud.get())) {
    u.Provider = id->SpeechProvider();
    u.Model = id->SpeechModel();
  }
  // Seconds of audio sent: for example, 1600 samples at 16000 Hz give 0.1.
  u.Quantity = static_cast<double>(pcm.Samples.size()) / pcm.Rate;
  usage->RecordSpeech(u);
}

std::string cloudDecoder::keepLostAudio(const core::PCM& pcm) {
  std::string dir;
  {
    std::lock_guard lock(mu);
    dir = lostAudioDir;
  }
  // The file is written outside mu. settle treats an empty returned path as audio that was not
  // kept.
  return keepLostAudioIn(dir, pcm, clock.Now());
}

}  // namespace qv::speech
