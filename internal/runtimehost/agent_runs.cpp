// Agent runs: claiming and releasing the one run slot, starting a run on its own thread or
// steering the run in flight, the event sink that feeds the answer to speech and the
// transcript, and the work after a run (flush, run record for memory and compaction, error
// reports and spoken guidance, usage). Events and after-run steps of a run that was cancelled,
// replaced or whose session ended are dropped.

#include "internal/base/gofmt.h"
#include "internal/base/strings.h"
#include "internal/llm/errors.h"
#include "internal/runtimehost/host.h"
#include "internal/settings/errors.h"

namespace qv::runtimehost {

// Spoken guidance after a failed run: a missing key gives the no-model line, an unreachable model
// or unavailable key the unreachable line; any other error gives an empty line, which afterRun
// does not speak.
std::string guideLine(const Error& err, const i18n::LocalText& local) {
  if (Is(err, settings::ErrKeyNotFound)) return std::string(local.NoModel);
  if (Is(err, llm::ErrUnreachable) || Is(err, llm::ErrKeyUnavailable)) {
    return std::string(local.ModelUnreachable);
  }
  return {};
}

// StillRunningFmt is added only for a positive count, so stopping the last task gives just the
// stopped line.
std::string stopLine(const i18n::Messages& m, std::string_view taskID, std::string_view description,
                     int remaining) {
  std::string line = Sprintf(m.Voice.StoppedFmt, taskID, description);
  if (remaining > 0) line += Sprintf(m.Voice.StillRunningFmt, remaining);
  return line;
}

void Host::spawn(std::function<void()> fn) {
  // Declared before the lock so these finished jthreads are destroyed, and joined, after workersMu
  // is released.
  std::vector<worker> finished;
  std::lock_guard<std::mutex> lock(workersMu);
  // Once workers are closed, fn is dropped and never runs.
  if (workersClosed) return;
  for (auto it = workers.begin(); it != workers.end();) {
    if (it->finished->load()) {
      finished.push_back(std::move(*it));
      it = workers.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  workers.push_back(worker{.thread = std::jthread([fn = std::move(fn), done] {
                             fn();
                             // Marked only after fn returns, so a worker pruned by a later spawn
                             // has no work left.
                             done->store(true);
                           }),
                           .finished = done});
  // `finished` threads have returned from fn; joining them here is immediate.
}

// Callers hold lifeMu. Claims the one run slot: refuses when ctx is done, the session is closed or
// of another generation, the host is closing, a run is already running, or no runtime is set. On
// success it records a cancellable child context and a done event as the current run.
std::optional<Host::runClaim> Host::claimRunLocked(const Context& ctx, uint64_t generation) {
  const core::Snapshot snap = state->Snapshot();
  if (ctx.Done() || !snap.SessionOpen || snap.Generation != generation) return std::nullopt;
  runClaim c;
  uint64_t playing;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (closing || running || !rt) return std::nullopt;
    std::tie(c.ctx, c.cancel) = WithCancel(ctx);
    c.done = std::make_shared<Event>();
    // Claiming a run cancels the attention playback; its id comes back here.
    playing = cancelAttentionLocked();
    running = true;
    cancel = c.cancel;
    runContext = c.ctx;
    runGeneration = generation;
    runDone = c.done;
  }
  // FinishSpeech is called after mu is released, and only when something was playing.
  if (playing != 0) state->FinishSpeech(playing);
  return c;
}

std::optional<Host::runClaim> Host::claimRun(const Context& ctx, uint64_t generation) {
  std::lock_guard<std::mutex> life(lifeMu);
  return claimRunLocked(ctx, generation);
}

// Cancels the run's context first, then clears the run fields under mu, and sets done last, so a
// waiter on done finds the slot already free. A null cancelRun is skipped.
void Host::releaseRun(const CancelFunc& cancelRun, const std::shared_ptr<Event>& done) {
  std::lock_guard<std::mutex> life(lifeMu);
  if (cancelRun) cancelRun();
  {
    std::lock_guard<std::mutex> lock(mu);
    running = false;
    cancel = nullptr;
    runContext.reset();
    heldRun.reset();
    retracting = false;
  }
  done->Set();
}

// Copies the run fields under mu while lifeMu is held, then takes one of three paths: with a
// runtime and no run in flight it claims and starts a run, with neither it reports the missing
// runtime, and with a run in flight it steers that run.
Error Host::run(const Context& ctx, const std::string& text, const core::Recognition& rec,
                const core::CutShort& cut, attentionTurn turn, std::optional<manualClaim> claim) {
  std::unique_lock<std::mutex> life(lifeMu);
  std::optional<Context> current;
  std::shared_ptr<Runtime> r;
  bool inFlight;
  uint64_t currentGeneration;
  {
    std::lock_guard<std::mutex> lock(mu);
    current = runContext;
    r = rt;
    inFlight = running;
    currentGeneration = runGeneration;
  }
  const core::Snapshot snap = state->Snapshot();
  // A manual submission must commit against its generation before anything else, and fails as
  // cancelled while closing.
  if (claim && (closing || !commitSubmission(claim, turn.generation))) {
    return errSubmissionCancelled;
  }
  const bool sameSession = snap.SessionOpen && snap.Generation == turn.generation;
  const i18n::Messages m = messages();

  if (r && !inFlight) {
    std::optional<runClaim> c = claimRunLocked(ctx, turn.generation);
    if (c) {
      std::lock_guard<std::mutex> lock(mu);
      // No attention cancel came between turn input and the claim's own.
      if (attentionSerial == turn.serial + 1) {
        attentionEligible = {.generation = turn.generation, .serial = attentionSerial};
      }
      // The held-run slot staged in nextHeldRun moves to this run, leaving nextHeldRun empty.
      heldRun = std::exchange(nextHeldRun, std::nullopt);
      heldRunPlayback = snap.PlaybackID;
      heldRunTool = false;
      retracting = false;
    }
    // lifeMu is released before the run is prepared; the `running` flag set by the claim keeps
    // other runs out meanwhile.
    life.unlock();
    if (!c) return qv::New("runtimehost: a run is already in flight");
    const bool active = withActiveRun(c->ctx, c->done, [&] {
      timing->final(rec.EndedAt);
      clearFinishedCard();
      if (speaker) speaker->ResumeSpeaking();
      std::shared_ptr<Memory> mem;
      std::shared_ptr<Runtime> agent;
      {
        std::lock_guard<std::mutex> lock(mu);
        speakerStopped = false;
        speechFailed = false;
        lastText.clear();
        mem = memory;
        agent = rt;
      }
      if (mem && agent) agent->SetMemoryBlock(mem->Block());
    });
    // A run that stopped being active before it began gives up its claim at once, freeing the
    // slot, and reports ErrCanceled.
    if (!active) {
      releaseRun(c->cancel, c->done);
      return ErrCanceled;
    }
    // The run itself proceeds on a worker thread; run() returns at once.
    spawn([this, c = std::move(*c), text, emotion = rec.Emotion, cut]() mutable {
      work(std::move(c), std::move(text), std::move(emotion), std::move(cut));
    });
    return nullptr;
  }

  if (!inFlight) {  // and no runtime
    // The note is written only for the session the turn came from.
    if (sameSession) {
      state->AppendTranscript("system",
                              Sprintf(m.Voice.FailedReasonFmt, m.Voice.RuntimeUnavailable));
      sayLine(m.Local.NoModel);
    }
    return nullptr;
  }

  // A run is in flight: the new words steer it, unless it is stopping.
  if (Error err = ctx.Err()) return err;
  // Steering needs the in-flight run to belong to this same open session and generation with its
  // context not yet done; otherwise the user is told the session is busy.
  const bool live =
      sameSession && currentGeneration == turn.generation && current && !current->Done();
  if (!live) {
    state->AppendTranscriptFor(turn.generation, "system", std::string(m.Voice.SessionBusy));
    return errRunStopping;
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    if (attentionSerial == turn.serial) attentionEligible = turn;
    // A steered run can no longer be retracted.
    heldRun.reset();
    nextHeldRun.reset();
  }
  // Runtimes that take attention context get the generation's note with the steer.
  if (auto* a = dynamic_cast<attentionRunner*>(r.get())) {
    a->SteerWithAttention(text, cut, attentionContextNote(turn.generation));
  } else if (r) {
    r->Steer(text, cut);
  }
  return nullptr;
}

Error Host::observeRun(const Context& runCtx, const std::shared_ptr<Event>& done,
                       const AgentEvent& ev) {
  // Events arriving after the run stopped being active are dropped; the sink always returns no
  // error, so observing never ends the run.
  withActiveRun(runCtx, done, [&] { (void)Observe(ev); });
  return nullptr;
}

Error Host::Observe(const AgentEvent& ev) {
  switch (ev.Kind) {
    case AgentEventKind::Text:
      // Whitespace-only chunks are neither recorded nor spoken.
      if (TrimSpace(ev.Text).empty()) return nullptr;
      {
        std::lock_guard<std::mutex> lock(mu);
        lastText += ev.Text;
      }
      timing->token();
      if (speaker) speaker->OnText(ev.Text);
      return nullptr;
    case AgentEventKind::RunEnd: {
      std::string answer;
      {
        std::lock_guard<std::mutex> lock(mu);
        // The answer is the text gathered over the run, trimmed.
        answer = std::string(TrimSpace(lastText));
        heldRun.reset();
      }
      const i18n::Messages m = messages();
      // A cancelled run and a failed run each get a spoken line instead of a transcript entry; a
      // successful run with an empty answer adds nothing.
      if (Is(ev.Err, ErrCanceled)) {
        sayLine(m.Voice.Cancelled);
      } else if (ev.Err) {
        sayLine(m.Voice.Unfinished);
      } else if (!answer.empty()) {
        state->AppendTranscript("assistant", answer);
      }
      return nullptr;
    }
    case AgentEventKind::ToolStart: {
      // A tool start stops hearing and marks the run as having used a tool.
      state->SetHearing(false);
      std::lock_guard<std::mutex> lock(mu);
      heldRunTool = true;
      return nullptr;
    }
    case AgentEventKind::MessageStart:
      resumeSpeech();
      return nullptr;
    default:
      return nullptr;
  }
}

// Runs on a worker thread with a claimed slot and always ends by releasing it. Success needs no
// error and a context that is still live after the after-run work.
void Host::work(runClaim c, std::string text, core::Emotion emotion, core::CutShort cut) {
  std::shared_ptr<Runtime> r;
  {
    std::lock_guard<std::mutex> lock(mu);
    r = rt;
  }
  bool succeeded = false;
  if (!r) {
    const i18n::Messages m = messages();
    // With no runtime, only a transcript note is written; afterRun and turn tracking are skipped.
    state->AppendTranscript("system", Sprintf(m.Voice.FailedReasonFmt, m.Voice.RuntimeUnavailable));
  } else {
    const Context runCtx = c.ctx;
    const std::shared_ptr<Event> done = c.done;
    AgentSink sink = [this, runCtx, done](const AgentEvent& ev) {
      return observeRun(runCtx, done, ev);
    };
    // The model learns of the running background tasks without having to ask.
    if (std::string line = backgroundLine(); !line.empty()) text = line + "\n\n" + text;
    Error err;
    if (auto* a = dynamic_cast<attentionRunner*>(r.get())) {
      const std::string note = attentionContextNote(currentAttentionTurn().generation);
      err = a->RunWithAttention(runCtx, text, emotion, cut, note, sink);
    } else {
      err = r->Run(runCtx, text, emotion, cut, sink);
    }
    succeeded = !err && !runCtx.Done();
    std::function<void()> hook;
    // After-run work happens only while the run is still active; the hook it returns is called
    // afterwards with no lock held.
    withActiveRun(runCtx, done, [&] { hook = afterRun(r, err, true); });
    // The hook may call back into the host: no lock is held here.
    if (hook) hook();
    trackTurn(err);
  }
  // Read before releaseRun, while this run's attention state is still in place.
  const attentionTurn eligible = eligibleAttentionTurn();
  succeeded = succeeded && !c.ctx.Done();
  // The slot is freed before attention and reminders are offered, so they can start a new run.
  releaseRun(c.cancel, c.done);
  if (succeeded) offerAttention(eligible);
  offerReminders();
}

std::function<void()> Host::afterRun(const std::shared_ptr<Runtime>& r, const Error& err,
                                     bool guide) {
  // Flushes the rest of the answer to speech and notes in the transcript when it was cut for
  // overflow.
  if (speaker) {
    speaker->Flush();
    if (auto* o = dynamic_cast<overflowed*>(speaker.get()); o && o->TakeOverflowed() > 0) {
      state->AppendTranscript("system", std::string(messages().Speech.SpeakTruncated));
    }
  }
  timing->abandon();
  recordRun(r);
  // No error and a cancel both end here without any report or guidance.
  if (!err || Is(err, ErrCanceled)) return nullptr;
  std::function<void()> hook = reportTurnError(err);
  if (guide) {
    std::string line = guideLine(err, messages().Local);
    if (!line.empty()) sayLine(line);
  }
  return hook;
}

// The provider is copied under mu and called outside it, so it may take the host's locks.
bool Host::runsOnAccount() {
  std::function<bool()> onAccount;
  {
    std::lock_guard<std::mutex> lock(mu);
    onAccount = accountProvider;
  }
  return onAccount && onAccount();
}

// On an account, 401 reports expired sign-in and returns onUnauthorized for the caller to run
// unlocked, and 402 marks credit as exhausted. Without an account, only 402 gets its own line.
// Anything else, such as a 401 without an account, gets the generic reason line with the error's
// text.
std::function<void()> Host::reportTurnError(const Error& err) {
  const i18n::Messages m = messages();
  if (const llm::StatusError* s = As<llm::StatusError>(err)) {
    if (runsOnAccount()) {
      if (s->Status == 401) {
        state->AppendTranscript("system", std::string(m.Voice.SignInExpired));
        std::lock_guard<std::mutex> lock(mu);
        return onUnauthorized;
      }
      if (s->Status == 402) {
        state->AppendTranscript("system", std::string(m.Voice.CreditExhausted));
        state->SetCreditExhausted(true);
        return nullptr;
      }
    } else if (s->Status == 402) {
      state->AppendTranscript("system", std::string(m.Voice.ProviderRefusedPayment));
      return nullptr;
    }
  }
  state->AppendTranscript("system", Sprintf(m.Voice.FailedReasonFmt, err.Text()));
  return nullptr;
}

void Host::recordRun(const std::shared_ptr<Runtime>& r) {
  if (!r) return;
  std::shared_ptr<Memory> mem;
  std::shared_ptr<housekeeper> keeper;
  {
    std::lock_guard<std::mutex> lock(mu);
    mem = memory;
    keeper = housekeeping;
  }
  // The run's messages are taken now, before a later run can add to them; memory, compaction and
  // housekeeping then run on a worker.
  std::vector<core::Message> messages = r->TakeRunMessages();
  spawn([this, r, mem, keeper, messages = std::move(messages)]() mutable {
    if (mem) mem->AfterRun(std::move(messages));
    // A compaction failure is only logged.
    if (Error err = r->CompactIfNeeded(base)) stderrLog("compact: " + err.Text());
    if (keeper) keeper->Trigger();
  });
}

Error Host::ClearThread() {
  std::shared_ptr<Runtime> r;
  {
    std::lock_guard<std::mutex> lock(mu);
    r = rt;
  }
  if (!r) return qv::New("runtimehost: the runtime is not configured");
  if (Error err = r->ClearHistory()) {
    // A busy runtime becomes the localized busy message; the transcript is cleared only after the
    // history was.
    if (Is(err, ErrRuntimeBusy)) return qv::New(std::string(messages().Voice.ThreadBusy));
    return err;
  }
  state->ClearTranscript();
  state->AppendTranscript("system", std::string(messages().Voice.ThreadCleared));
  return nullptr;
}

}  // namespace qv::runtimehost
