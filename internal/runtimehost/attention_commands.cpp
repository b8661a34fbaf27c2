// Attention commands: reading and continuing the retained findings on request, the text
// fallback when nothing can speak them, the reading page, and the context note that tells the
// agent which findings the user has just heard.

#include "internal/base/json.h"
#include "internal/base/timefmt.h"
#include "internal/runtimehost/attention/attention_text.h"
#include "internal/runtimehost/perception_loop.h"

namespace qv::runtimehost {
namespace {

// Added unchanged to every context note as its "guidance" field, beside the items it governs.
constexpr std::string_view contextGuidance =
    "Only explicitly spoken, allowed context can resolve a reference. If absent, withheld, "
    "ambiguous or unrelated, ask for an explicit object; the remaining count does not reveal "
    "unseen notices.";

// Returns the context's own error when it has one. When the context is still live but the read was
// overtaken (a new serial or a replaced loop), it falls back to ErrCanceled.
Error cancelled(const Context& ctx) {
  Error err = ctx.Err();
  return err ? err : Error(ErrCanceled);
}

}  // namespace

// Reads the loop, the running flag and the serial under mu. While a run is in flight, the Busy
// line is written as text. Otherwise it prunes the book, rebuilds or continues the page, and
// either queues the remaining keys for the announcement loop or writes the formatted notices to
// the transcript.
Error Host::readAttention(const Context& ctx, uint64_t generation, bool next) {
  if (Error err = ctx.Err()) return err;
  std::shared_ptr<perceptionLoop> loop;
  bool busy;
  uint64_t serial;
  {
    std::lock_guard<std::mutex> lock(mu);
    loop = perception;
    busy = running;
    serial = attentionSerial;
  }
  // Cancels and restarts bump attentionSerial. Carrying the serial read here lets each later step
  // notice that and drop a stale result.
  const attentionTurn turn{.generation = generation, .serial = serial};
  const i18n::Messages m = messages();
  if (busy) {
    return deliverAttentionText(ctx, turn, loop.get(), std::string(m.Attention.Busy), {}, {});
  }
  std::vector<attentionKey> remaining;
  attentionFormatted formatted;
  if (loop) {
    std::vector<attentionKey> pending;
    {
      std::lock_guard<std::mutex> lock(loop->mu);
      const Time t = loop->now.Now();
      // Pruning changes the book, so rev is bumped under the lock and the save is requested after
      // the lock is released.
      loop->book->prune(t);
      ++loop->rev;
      pending = loop->book->pending(t, false);
    }
    loop->requestSave();
    {
      std::lock_guard<std::mutex> lock(mu);
      // The loop's lock was held without mu, so the serial, the loop's identity and the context
      // are checked again before the page is touched.
      if (attentionSerial != serial || perception != loop || ctx.Done()) return cancelled(ctx);
      // A fresh read, or a continue in another generation, rebuilds the page at offset 0. A
      // continue in the same generation keeps the page and its offset.
      if (!next || generation != attentionPageGeneration) {
        attentionPage = std::move(pending);
        attentionOffset = 0;
        attentionPageGeneration = generation;
      }
      // The offset is clamped to the page size, so a page shorter than the offset yields an empty
      // remainder instead of an out-of-range index.
      const size_t from = std::min(static_cast<size_t>(attentionOffset), attentionPage.size());
      remaining.assign(attentionPage.begin() + static_cast<long>(from), attentionPage.end());
    }
    std::lock_guard<std::mutex> lock(loop->mu);
    std::vector<attentionTicket> tickets =
        loop->book->take(remaining, attentionNoticesPerText, loop->now.Now());
    for (attentionTicket& t : tickets) {
      // A finding from an inactive source is still read, but in the historical wording.
      if (!loop->opts.SourceActive(t.observation.Origin)) t.suspended = true;
    }
    formatted = formatAttention(std::move(tickets), loop->book->loss, loop->now.Now(), m);
  }
  std::string answer;
  // With nothing to say, a first read answers Empty and a continue answers NoMore, even when it is
  // the first request of a new session.
  if (formatted.text.empty()) answer = std::string(next ? m.Attention.NoMore : m.Attention.Empty);

  // When speech is possible, only the keys and the fallback answer travel to the announcement
  // loop, which takes and formats the tickets itself at play time. `answer` is non-empty only when
  // there was nothing to say.
  auto* out = dynamic_cast<attentionOutput*>(speaker.get());
  if (out != nullptr && loop && out->CanAnnounce()) {
    if (Error err = ctx.Err()) return err;
    attentionRequest request{.parent = ctx,
                             .turn = turn,
                             .keys = std::move(remaining),
                             .automatic = false,
                             .text = std::move(answer)};
    // enqueueAttention fails when the host is closing, the loop was replaced or the serial moved
    // on; that is reported as ErrCanceled.
    return enqueueAttention(loop.get(), std::move(request)) ? nullptr : Error(ErrCanceled);
  }
  if (formatted.text.empty()) return deliverAttentionText(ctx, turn, loop.get(), answer, {}, {});
  return deliverAttentionText(ctx, turn, loop.get(), formatted.text, formatted.chosen,
                              formatted.shown);
}

// Writes the text as an assistant transcript line under lifeMu and then mu. It refuses while
// closing, after a serial or loop change, with no open session, for another generation, or while
// muted. Findings written this way are not marked announced, so they stay open.
Error Host::deliverAttentionText(const Context& ctx, attentionTurn turn, perceptionLoop* loop,
                                 const std::string& text,
                                 const std::vector<attentionTicket>& tickets,
                                 const attentionLoss& shown) {
  std::lock_guard<std::mutex> life(lifeMu);
  std::lock_guard<std::mutex> lock(mu);
  if (Error err = ctx.Err()) return err;
  const core::Snapshot snap = state->Snapshot();
  if (closing || turn.serial != attentionSerial || loop != perception.get() || !snap.SessionOpen ||
      snap.Generation != turn.generation || snap.Muted) {
    return ErrCanceled;
  }
  // The loss is consumed only after the line was actually appended, so a refused line leaves the
  // loss to be told later.
  if (!state->AppendTranscriptFor(turn.generation, "assistant", text)) return ErrCanceled;
  if (loop != nullptr) {
    {
      std::lock_guard<std::mutex> loopLock(loop->mu);
      loop->book->consumeLoss(shown);
      ++loop->rev;
    }
    loop->requestSave();
  }
  advanceAttentionPageLocked(turn, tickets);
  return nullptr;
}

void Host::advanceAttentionPage(attentionTurn turn, const std::vector<attentionTicket>& tickets) {
  std::lock_guard<std::mutex> lock(mu);
  advanceAttentionPageLocked(turn, tickets);
}

// Needs mu held. For each ticket it scans forward from the current offset and moves the offset
// just past that key; a key not found leaves the offset where it is. Example: page [one, two,
// three] at offset 0 with one and two spoken gives offset 2, so a continue yields three.
void Host::advanceAttentionPageLocked(attentionTurn turn,
                                      const std::vector<attentionTicket>& tickets) {
  // Results for an older serial, or for a page rebuilt in another generation, are ignored.
  if (turn.serial != attentionSerial || turn.generation != attentionPageGeneration) return;
  for (const attentionTicket& t : tickets) {
    for (size_t i = static_cast<size_t>(attentionOffset); i < attentionPage.size(); ++i) {
      if (attentionPage[i] == t.key) {
        attentionOffset = static_cast<int>(i + 1);
        break;
      }
    }
  }
}

// Builds the JSON note of what the user last heard. Items count only while the session is open in
// this generation and this generation spoke them; otherwise the recent list is cleared before
// counting.
std::string Host::attentionContextNote(uint64_t generation) {
  std::shared_ptr<perceptionLoop> loop;
  std::vector<std::shared_ptr<const attentionTicket>> recent;
  uint64_t spokenGeneration;
  Time spokenAt;
  {
    std::lock_guard<std::mutex> lock(mu);
    loop = perception;
    recent = recentAttention;
    spokenGeneration = attentionSpokenGeneration;
    spokenAt = attentionSpokenAt;
  }
  int64_t remainingCount = 0, withheld = 0;
  json::OrderedValue items = json::OrderedValue::array();
  const core::Snapshot snap = state->Snapshot();
  if (!snap.SessionOpen || snap.Generation != generation || generation != spokenGeneration) {
    recent.clear();
  }
  if (loop) {
    std::vector<std::pair<std::shared_ptr<const attentionTicket>, attentionRecord>> noted;
    Time t;
    {
      std::lock_guard<std::mutex> lock(loop->mu);
      t = loop->now.Now();
      remainingCount = static_cast<int64_t>(loop->book->pending(t, false).size());
      for (const auto& ticket : recent) {
        auto it = loop->book->records.find(ticket->key);
        // Skips a heard finding whose record is gone, now has another owner, or whose latest
        // sample is at least attentionRetention old.
        if (it == loop->book->records.end() || it->second != ticket->owner ||
            t - it->second->Observation.ObservedAt >= attentionRetention) {
          continue;
        }
        noted.emplace_back(ticket, *it->second);
      }
    }
    auto timeText = [](Time x) { return FormatRFC3339NanoLocal(x); };
    for (const auto& [ticket, record] : noted) {
      // With no AllowContext callback, or when it declines, the finding is counted as withheld and
      // not listed.
      if (!loop->opts.AllowContext || !loop->opts.AllowContext(record.Observation)) {
        ++withheld;
        continue;
      }
      // The state is the record's EndReason when it has one. Otherwise it is "fresh" only while
      // the record is not suspended, its source is active and its expiry lies ahead; anything else
      // is "historical".
      std::string stateWord;
      if (!record.EndReason.empty()) {
        stateWord = record.EndReason;
      } else if (!record.Suspended && loop->opts.SourceActive(record.Observation.Origin) &&
                 t < record.Observation.ExpiresAt) {
        stateWord = "fresh";
      } else {
        stateWord = "historical";
      }
      json::OrderedValue item = json::OrderedValue::object();
      item["source"] = ticket->key.Source;
      item["id"] = ticket->key.ID;
      // spoken_summary is the text the user actually heard, because playAttention stores the
      // spoken form in Summary. current_sample follows the record's latest observation.
      item["spoken_summary"] = ticket->observation.Summary;
      item["sampled_at"] = timeText(ticket->observation.ObservedAt);
      item["spoken_at"] = timeText(spokenAt);
      item["current_sample"] = timeText(record.Observation.ObservedAt);
      item["state"] = stateWord;
      items.push_back(std::move(item));
    }
  }
  json::OrderedValue note = json::OrderedValue::object();
  note["generation"] = generation;
  note["remaining"] = remainingCount;
  note["withheld"] = withheld;
  note["items"] = std::move(items);
  note["read_command"] = std::string(messages().Attention.Read);
  note["guidance"] = std::string(contextGuidance);
  Result<std::string> text = json::Marshal(note);
  // A marshal failure yields an empty note rather than an error.
  return text ? *text : std::string();
}

}  // namespace qv::runtimehost
