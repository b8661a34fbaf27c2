// Processing one operation to its outcome (polishing or translating, the late tail, the
// decision, delivery, remembering the text as context, the report), the translation retry of a
// recorded dictation, and the cancellation of processing.

#include <utility>

#include "internal/base/strings.h"
#include "internal/core/state.h"
#include "internal/dictation/lane.h"
#include "internal/dictation/text.h"

namespace qv::dictation {
namespace {

// Deliver, or "lost" when there is no inserter to carry a text that is not blank.
Delivery deliverWith(const Context& ctx, Inserter* inserter, std::string_view text,
                     std::string_view app) {
  if (inserter == nullptr) {
    return {TrimSpace(text).empty() ? Outcome::Empty : Outcome::Lost, Method::None, {}};
  }
  return Deliver(ctx, *inserter, text, app);
}

}  // namespace

void Lane::release(const std::shared_ptr<laneOp>& o) {
  {
    std::lock_guard<std::mutex> lock(mu);
    if (op == o) op.reset();
  }
  o->cancel();
}

void Lane::process(const std::shared_ptr<laneOp>& o, operationInput in,
                   const OutcomeHook& outcomeHook, const PhaseHook& phaseHook,
                   const std::function<void()>& beforeReport) {
  PolishPlan plan;
  bool translating = false;
  {
    std::lock_guard<std::mutex> lock(mu);
    plan = o->plan;
    translating = o->translating;
  }
  auto [ctx, cancel] = WithTimeout(o->ctx, polishBudget(), clock);
  if (translating && phaseHook) {
    phaseHook(std::string(core::DictationPolishing), plan.TargetLanguage, true);
  }

  std::string contextText;
  if (!o->retry) {
    std::lock_guard<std::mutex> lock(mu);
    contextText = contextFor(recent, in.startApp, plan.TargetLanguage, in.startedAt);
  }
  auto [text, report] =
      polishBlocks(ctx, plan, splitBlocks(in.heard, polishBlockRunes), contextText, clock);

  std::string heard = std::move(in.heard);
  if (in.waitTail) {
    std::string tail;
    {
      std::lock_guard<std::mutex> lock(mu);
      tail = buffer->TextFrom(in.read);
      // Late segments are refused from here on.
      finishing = false;
      settled.reset();
    }
    if (!TrimSpace(tail).empty()) {
      heard = JoinText(heard, tail);
      auto [tailText, tailReport] =
          polishBlocks(ctx, plan, splitBlocks(tail, polishBlockRunes), text, clock);
      if (translating) {
        // Half a translation is never delivered.
        text = tailReport.Complete ? JoinText(text, tailText) : "";
      } else {
        text = JoinText(text, tailText);
        report.UsedLocalFallback = report.UsedLocalFallback || tailReport.UsedLocalFallback;
      }
      report.Complete = report.Complete && tailReport.Complete;
    }
  }
  cancel();

  // A closed lane reports nothing for an operation it had not yet claimed.
  if (life.Done()) {
    release(o);
    return;
  }
  std::optional<Outcome> decided;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (op != o) return;
    if (o->cancelled) {
      decided = Outcome::ProcessingCancelled;
    } else {
      o->claimed = true;
      if (translating) {
        if (!(plan.CloudEnhance && plan.Cloud)) {
          decided = Outcome::TranslationUnavailable;
        } else if (!report.Complete) {
          decided = Outcome::TranslationFailed;
        }
      }
    }
  }
  if (decided) text.clear();
  if (translating && phaseHook) {
    phaseHook(std::string(core::DictationDelivering), plan.TargetLanguage, false);
  }

  Delivery delivery{};
  if (decided) {
    delivery.Outcome = *decided;
  } else {
    // A claimed operation is delivered even when the lane closes meanwhile, within its own
    // deadline.
    auto [deliverCtx, deliverCancel] = WithTimeout(life, deliverBudget, clock);
    delivery = deliverWith(deliverCtx, opts.Inserter.get(), text, in.startApp);
    deliverCancel();
  }

  if (delivery.Outcome == Outcome::Inserted && report.Complete && !o->retry) {
    const Time at = now();
    std::lock_guard<std::mutex> lock(mu);
    if (!closed) remember(&recent, in.startApp, plan.TargetLanguage, text, at);
  }

  release(o);
  if (beforeReport) beforeReport();
  if (!outcomeHook) return;
  dictation::Result r;
  r.Outcome = delivery.Outcome;
  r.Method = delivery.Method;
  r.Polished = report.Complete;
  r.UsedLocalFallback = report.UsedLocalFallback;
  r.Recovered = in.recovered;
  r.Gap = in.gap;
  r.RecognitionLost = in.lost;
  r.Dropped = std::move(in.dropped);
  r.Text = std::move(text);
  r.Heard = std::move(heard);
  r.App = std::move(in.startApp);
  r.Recording = std::move(in.recording);
  r.Focus = std::move(delivery.Receipt.Focus);
  r.ValueReported = delivery.Receipt.Value;
  r.TargetLanguage = plan.TargetLanguage;
  r.RetryOf = o->retryOf;
  outcomeHook(r);
}

Error Lane::RetryTranslation(const Context& /*ctx*/, const TranslationRetry& retry) {
  std::string heard(TrimSpace(retry.Heard));
  if (heard.empty()) return New("dictation: a retry needs the recognised text");
  if (!translationTargetName(retry.TargetLanguage)) {
    return New("dictation: a retry needs a supported target language");
  }
  std::shared_ptr<laneOp> o;
  std::shared_ptr<Event> doneCh;
  OutcomeHook outcome;
  PhaseHook phase;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (closed) return errLaneClosed;
    if (active || finishing || done || op) return errRetryBusy;
    // The configured plan with the request's target; no destination style for a retry.
    PolishPlan plan = opts.Polish;
    plan.TargetLanguage = retry.TargetLanguage;
    if (nextSet) plan.CloudEnhance = nextCloudEnhance;
    o = newOpLocked(std::move(plan));
    o->retry = true;
    o->retryOf = retry.RecordID;
    op = o;
    finishing = true;
    doneCh = std::make_shared<Event>();
    done = doneCh;
    settled.reset();
    outcome = onOutcome;
    phase = onPhase;
    delivery.Add();
  }
  operationInput in;
  in.heard = std::move(heard);
  in.startApp = retry.App;
  startThread([this, o, in = std::move(in), doneCh, outcome, phase]() mutable {
    process(o, std::move(in), outcome, phase, nullptr);
    {
      std::lock_guard<std::mutex> lock(mu);
      if (done == doneCh) done.reset();
      finishing = false;
    }
    doneCh->Set();
  });
  return nullptr;
}

bool Lane::CancelProcessing() { return cancelProcessing(0, false); }

bool Lane::CancelProcessingFor(uint64_t id) { return cancelProcessing(id, true); }

bool Lane::cancelProcessing(uint64_t id, bool checkID) {
  std::shared_ptr<laneOp> o;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!op || active || closed || (checkID && op->id != id) || !op->translating || op->claimed ||
        op->cancelled) {
      return false;
    }
    op->cancelled = true;
    o = op;
  }
  // Ends a stream finish or recognition still under way, and the translation.
  o->cancel();
  return true;
}

}  // namespace qv::dictation
