// Attention notices: offering the open findings after a successful turn (at most one automatic
// notice every 10 minutes), the announcement loop that plays offers and read requests one at a
// time when the line is quiet, and the transcript lines about saving the attention file.

#include "internal/runtimehost/attention/attention_text.h"
#include "internal/runtimehost/perception_loop.h"

namespace qv::runtimehost {
namespace {

// Whether an automatic notice may sound now: input is being taken in and no push-to-talk turn
// is under way.
bool listening(const core::Snapshot& snap) {
  return snap.InputCapturing() &&
         snap.Voice.ConversationTurn == core::ConversationTurn::ConversationIdle;
}

}  // namespace

// The turn of the current run: its generation paired with the attention serial.
attentionTurn Host::currentAttentionTurn() {
  std::lock_guard<std::mutex> lock(mu);
  return attentionTurn{.generation = runGeneration, .serial = attentionSerial};
}

attentionTurn Host::eligibleAttentionTurn() {
  std::lock_guard<std::mutex> lock(mu);
  return attentionEligible;
}

// Offers only the turn marked eligible, with a non-zero generation and the current serial, and
// never the same turn twice (lastOffered). The request carries no keys; the play collects the
// pending ones itself.
void Host::offerAttention(attentionTurn turn) {
  perceptionLoop* loop;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (closing || !perception || turn.generation == 0 || turn != attentionEligible ||
        turn.serial != attentionSerial || turn == lastOffered) {
      return;
    }
    lastOffered = turn;
    loop = perception.get();
  }
  attentionRequest request;
  request.turn = turn;
  request.automatic = true;
  (void)enqueueAttention(loop, std::move(request));
}

bool Host::enqueueAttention(perceptionLoop* loop, attentionRequest request) {
  std::lock_guard<std::mutex> lock(mu);
  if (closing || loop == nullptr || loop != perception.get() ||
      request.turn.serial != attentionSerial) {
    return false;
  }
  // A newer request always replaces one still waiting; every sender holds mu, so the slot
  // cannot be taken again between the two steps.
  if (loop->remindWake.TrySend(request)) return true;
  (void)loop->remindWake.TryRecv();
  // The waiting request was just taken out under mu, so this send finds the slot free.
  return loop->remindWake.TrySend(std::move(request));
}

// Plays requests one at a time until the loop's context ends. Only a delivered read advances the
// page; automatic notices never do. remindDone is set on exit so a stopper can wait for it.
void Host::attentionRun(perceptionLoop* loop) {
  for (;;) {
    Result<attentionRequest> request = loop->remindWake.Recv(loop->ctx);
    if (!request) break;
    auto [spoken, delivered] = playAttention(loop, *request);
    if (delivered && !request->automatic) advanceAttentionPage(request->turn, spoken);
  }
  loop->remindDone.Set();
}

// Makes a cancellable play context and stores its cancel in attentionCancel. It then checks the
// cooldown and CanAnnounce, takes up to two tickets, waits for an idle line plus the settle pause,
// and checks everything again under lifeMu, mu and the loop's lock before reserving speech. Only a
// delivered play marks findings announced, records what was heard and consumes the loss.
std::pair<std::vector<attentionTicket>, bool> Host::playAttention(perceptionLoop* loop,
                                                                  const attentionRequest& request) {
  const std::pair<std::vector<attentionTicket>, bool> failed{{}, false};
  attentionOutput* out = nullptr;
  Context play;
  CancelFunc cancelPlay;
  {
    std::lock_guard<std::mutex> lock(mu);
    out = dynamic_cast<attentionOutput*>(speaker.get());
    if (perception.get() != loop || out == nullptr || request.turn.serial != attentionSerial) {
      return failed;
    }
    std::tie(play, cancelPlay) = WithCancel(loop->ctx);
    attentionCancel = cancelPlay;
  }
  Context::Registration parentLink;
  // Cancelling a read's parent context also stops its play.
  if (request.parent) parentLink = request.parent->OnDone(cancelPlay);
  // However the play ends, its context ends with it.
  struct ender {
    CancelFunc f;
    ~ender() { f(); }
  } endPlay{cancelPlay};

  auto sourceActive = [loop](const perception::Origin& o) { return loop->opts.SourceActive(o); };
  std::vector<attentionKey> keys;
  bool cooling = false;
  {
    std::lock_guard<std::mutex> lock(loop->mu);
    const Time t = loop->now.Now();
    // The cooldown applies only to automatic notices; reads ignore it.
    cooling = request.automatic && t < loop->nextAutomatic;
    keys = request.automatic ? loop->book->pending(t, true) : request.keys;
  }
  // Leaving here, or anywhere before sound starts, leaves lastAttempt and nextAutomatic untouched.
  if (cooling || !out->CanAnnounce()) return failed;

  std::vector<attentionTicket> tickets;
  attentionLoss loss;
  {
    std::lock_guard<std::mutex> lock(loop->mu);
    if (request.automatic) {
      // Automatic notices drop keys whose source is inactive. A key with no record is checked
      // against an empty Origin.
      std::erase_if(keys, [&](const attentionKey& k) {
        auto it = loop->book->records.find(k);
        return !sourceActive(it == loop->book->records.end() ? perception::Origin{}
                                                             : it->second->Observation.Origin);
      });
    }
    tickets = loop->book->take(keys, attentionNoticesPerText, loop->now.Now());
    loss = loop->book->loss;
  }
  if (!request.automatic) {
    for (attentionTicket& t : tickets) {
      if (!sourceActive(t.observation.Origin)) t.suspended = true;
    }
  } else if (!listening(state->Snapshot())) {
    return failed;
  }
  // Nothing to speak: no tickets, no loss to tell and no fallback line.
  if (tickets.empty() && loss.sum() == 0 && request.text.empty()) return failed;

  // The idle wait and the settle pause share this one timeout. A result from WaitIdle or Sleep
  // that tests true ends the play.
  auto [wait, stopWait] = WithTimeout(play, attentionIdleWait, loop->now);
  struct waitEnder {
    CancelFunc f;
    ~waitEnder() { f(); }
  } endWait{stopWait};
  if (out->WaitIdle(wait, request.turn.generation)) return failed;
  // The user may start to speak just as the line went quiet.
  if (Sleep(wait, attentionSettle, loop->now)) return failed;
  // A source may have been paused during the wait, so automatic tickets are filtered again.
  if (request.automatic) {
    std::erase_if(tickets,
                  [&](const attentionTicket& t) { return !sourceActive(t.observation.Origin); });
  }

  uint64_t id = 0;
  attentionFormatted said;
  {
    std::lock_guard<std::mutex> life(lifeMu);
    std::lock_guard<std::mutex> lock(mu);
    const core::Snapshot snap = state->Snapshot();
    // The final gate, under lifeMu and mu: the wait has not ended, the serial is unchanged,
    // automatic notices still find the host listening, and the line is quiet for this generation.
    if (wait.Done() || request.turn.serial != attentionSerial ||
        (request.automatic && !listening(snap)) ||
        !quietForAnnouncementLocked(request.turn.generation, out)) {
      return failed;
    }
    {
      std::lock_guard<std::mutex> loopLock(loop->mu);
      // Drops tickets whose record is gone or owned by another, has ended, or was already
      // announced; for automatic notices it also drops suspended records. This runs after the
      // waits, so the book may have changed meanwhile.
      std::erase_if(tickets, [&](const attentionTicket& t) {
        auto it = loop->book->records.find(t.key);
        if (it == loop->book->records.end() || it->second != t.owner) return true;
        const attentionRecord& r = *it->second;
        return !r.EndReason.empty() || r.AnnouncedAt != Time{} ||
               (request.automatic && r.Suspended);
      });
      // A request carrying text (the Empty or NoMore line) speaks only that text, so nothing is
      // chosen, marked or consumed.
      if (request.text.empty()) {
        said = formatAttention(std::move(tickets), loop->book->loss, loop->now.Now(), messages());
      } else {
        said.text = request.text;
      }
    }
    if (said.text.empty()) return failed;
    // attentionID ties this play to its reservation, so a cancel can find it and the cleanup below
    // can recognise it.
    id = speaker->Reserve();
    attentionID = id;
  }
  // From here on the reserved speech is finished however the play ends.
  struct reservation {
    Host* h;
    uint64_t id;
    // Finishes the reserved speech, then clears attentionID and attentionCancel only if they still
    // belong to this play, leaving a newer play's alone.
    ~reservation() {
      h->state->FinishSpeech(id);
      std::lock_guard<std::mutex> lock(h->mu);
      if (h->attentionID == id) {
        h->attentionID = 0;
        h->attentionCancel = nullptr;
      }
    }
  } finishSpeech{this, id};

  auto startedOnce = std::make_shared<std::atomic<bool>>(false);
  const bool automatic = request.automatic;
  // For an automatic notice, the first non-zero start time sets lastAttempt, and nextAutomatic
  // becomes that time plus attentionCooldown. The cooldown therefore counts from when sound began,
  // not from when the request was made.
  Error err = out->AnnounceAttention(play, id, said.text, [loop, automatic, startedOnce](Time at) {
    if (!automatic || at == Time{} || startedOnce->exchange(true)) return;
    {
      std::lock_guard<std::mutex> lock(loop->mu);
      loop->book->lastAttempt = at;
      loop->nextAutomatic = at + attentionCooldown;
      ++loop->rev;
    }
    loop->requestSave();
  });

  bool delivered = false;
  {
    std::lock_guard<std::mutex> lock(mu);
    const core::Snapshot snap = state->Snapshot();
    // Delivery requires all of these: the play did not end and returned no error, the serial and
    // attentionID are unchanged, the session is open in the same generation, an automatic notice
    // still finds the host listening, and the playback id is this one, or the next one with
    // nothing speaking.
    delivered = !play.Done() && !err && request.turn.serial == attentionSerial &&
                attentionID == id && snap.SessionOpen && (!request.automatic || listening(snap)) &&
                snap.Generation == request.turn.generation &&
                (snap.PlaybackID == id || (snap.PlaybackID == id + 1 && !snap.Speaking));
    if (delivered) {
      std::lock_guard<std::mutex> loopLock(loop->mu);
      const Time t = loop->now.Now();
      // Marks AnnouncedAt only on records still owned by the ticket, still open and not yet
      // announced.
      for (const attentionTicket& ticket : said.chosen) {
        auto it = loop->book->records.find(ticket.key);
        if (it != loop->book->records.end() && it->second == ticket.owner &&
            it->second->EndReason.empty() && it->second->AnnouncedAt == Time{}) {
          it->second->AnnouncedAt = t;
        }
      }
      // The recent list is replaced as a whole by copies whose Summary is the spoken text and
      // whose evidence is cleared. attentionContextNote reads these.
      if (!said.chosen.empty()) {
        recentAttention.clear();
        for (const attentionTicket& ticket : said.chosen) {
          attentionTicket copy = ticket;
          copy.observation.Summary = ticket.spoken;
          copy.observation.Evidence.clear();
          recentAttention.push_back(std::make_shared<const attentionTicket>(std::move(copy)));
        }
        attentionSpokenGeneration = request.turn.generation;
        attentionSpokenAt = t;
      }
      // The loss is consumed only by a delivered play, and only as much as the text told.
      loop->book->consumeLoss(said.shown);
      ++loop->rev;
    }
  }
  if (delivered) loop->requestSave();
  return {std::move(said.chosen), delivered};
}

// Writes a transcript line only when the save state changes. It reports recovery when healthy
// after a reported failure, and NotSaved or SnapshotInvalid (depending on writable) the first time
// a failure is seen; failureReported remembers whether a failure was told.
void Host::attentionStorageNotice(perceptionLoop* loop) {
  bool told, healthy, writable;
  {
    std::lock_guard<std::mutex> lock(loop->mu);
    told = loop->failureReported;
    healthy = !loop->persistErr;
    loop->failureReported = !healthy;
    writable = loop->writable;
  }
  if (healthy != told) return;  // healthy and nothing told, or failing and already told
  const i18n::Messages m = messages();
  std::string_view line = healthy    ? m.Attention.SaveRecovered
                          : writable ? m.Attention.NotSaved
                                     : m.Attention.SnapshotInvalid;
  state->AppendTranscript("system", std::string(line));
}

}  // namespace qv::runtimehost
