/*
 * Runs the history's repair actions one at a time under the `gate` mutex, with one cancellable
 * context made at construction. Close cancels that context before taking the lock, so a
 * recognition under way ends and Close then waits only for the rest of the running action; it then
 * sets `closed`, and every later action answers ErrCannotRetry. Each action checks `closed` and
 * the context on entry. `hear` bounds a recognition with a 90-second timeout derived from the life
 * context, and `note` turns a result's words into the notice line when a catalog is set.
 */
#include "cmd/quenlith-voice/dictation/dictation_repairs.h"

#include <utility>

#include "cmd/quenlith-voice/dictation/dictation_outcome.h"
#include "internal/base/strings.h"
#include "internal/i18n/messages.h"

namespace qv::cmd {

dictationRepairs::dictationRepairs(Options options) : opts(std::move(options)) {
  std::tie(life, endLife) = WithCancel(Background());
}

dictationRepairs::~dictationRepairs() { Close(); }

void dictationRepairs::Close() {
  // Cancel first: taking the lock first would make Close wait out a hearing of up to 90 s.
  endLife();
  std::lock_guard<std::mutex> lock(gate);
  closed = true;
}

qv::Result<std::string> dictationRepairs::hear(const dictation::history::Record& rec) {
  auto [ctx, cancel] =
      WithTimeout(life, retranscribeRetryBudget, opts.Clock != nullptr ? *opts.Clock : RealClock());
  qv::Result<std::string> text = hearRecording(ctx, opts.Retranscriber.get(), opts.RecordDir, rec);
  cancel();
  return text;
}

std::string dictationRepairs::note(const RetryResult& r) {
  if (!opts.Messages) return "";
  dictation::Result res;
  // Words that do not parse fall back to Lost and None, so a notice is still made.
  res.Outcome = dictation::ParseOutcome(r.Outcome).value_or(dictation::Outcome::Lost);
  res.Method = dictation::ParseMethod(r.Method).value_or(dictation::Method::None);
  res.Text = r.Text;
  res.Heard = r.Text;
  return dictationNotice(res, opts.Messages(), opts.CloudASR);
}

qv::Result<std::string> dictationRepairs::Retranscribe(const dictation::history::Record& rec) {
  std::lock_guard<std::mutex> lock(gate);
  if (closed || life.Done()) return Error(desktop::ErrCannotRetry);
  qv::Result<std::string> text = hear(rec);
  // Cut short by the runtime's close.
  if (!text && life.Done()) return Error(desktop::ErrCannotRetry);
  return text;
}

qv::Result<RetryResult> dictationRepairs::Retry(const dictation::history::Record& rec) {
  std::lock_guard<std::mutex> lock(gate);
  if (closed || life.Done()) return Error(desktop::ErrCannotRetry);
  qv::Result<std::string> heard = hear(rec);
  // A close during the recognition delivers nothing.
  if (life.Done()) return Error(desktop::ErrCannotRetry);
  // A failed hearing falls back to the stored text: an error with stored " hi " delivers "hi".
  std::string text = heard ? *heard : std::string(TrimSpace(rec.Text));
  if (text.empty()) return Error(desktop::ErrNothingToDeliver);
  if (!opts.Inserter) return Error(desktop::ErrCannotRetry);
  // Background rather than `life`: a Close arriving now waits for the delivery instead of cutting
  // it short.
  dictation::Delivery d = dictation::Deliver(Background(), *opts.Inserter, text, rec.App);
  RetryResult out;
  out.Text = std::move(text);
  out.Outcome = dictation::OutcomeText(d.Outcome);
  out.Method = dictation::MethodText(d.Method);
  out.Note = note(out);
  return out;
}

qv::Result<RetryResult> dictationRepairs::Deliver(const dictation::history::Record& rec) {
  std::lock_guard<std::mutex> lock(gate);
  // No recognition here, so the entry check is the only one needed.
  if (closed || life.Done() || !opts.Inserter) return Error(desktop::ErrCannotRetry);
  qv::Result<RetryResult> out = deliverHeard(*opts.Inserter, rec);
  if (!out) return out;
  out->Note = note(*out);
  return out;
}

}  // namespace qv::cmd
