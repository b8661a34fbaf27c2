/*
 * Polishes or translates a dictation block by block, through a cloud polisher, a local one or
 * both, under one deadline for the whole pass. polishBlocks walks the blocks and hands each one's
 * body, with the previous block's result as context, to attemptBlock, which tries the cloud first
 * and the local model second. callPolisher builds the prompts, runs one request under its own
 * timeout and rejects answers that the checks find unfit. A block that fails keeps its original
 * text and marks the report incomplete, while translateBlocks uses only the cloud and delivers all
 * or nothing.
 */
#include "internal/dictation/polish.h"

#include <algorithm>

#include "internal/base/strings.h"
#include "internal/dictation/polish_checks.h"

namespace qv::dictation {

// Read anew by passDeadline on each pass, so assigning it takes effect from the next pass on.
std::function<Duration()> polishBudget = [] { return polishTotalBudget; };

namespace {

// The end of the whole pass: the context's own deadline, else the budget from now.
Time passDeadline(const Context& ctx, Clock& clock) {
  if (std::optional<Time> d = ctx.Deadline()) return *d;
  return clock.Now() + polishBudget();
}

std::vector<std::string> readVocabulary(const PolishPlan& plan) {
  return plan.Vocabulary ? plan.Vocabulary() : std::vector<std::string>{};
}

std::string joined(const std::vector<std::string>& blocks) {
  std::string out;
  for (const std::string& b : blocks) out += b;
  return out;
}

}  // namespace

std::pair<std::string, bool> callPolisher(const Context& ctx, Polisher& polisher,
                                          std::string_view body, std::string_view contextText,
                                          const std::vector<std::string>& vocabulary,
                                          Duration budget, std::string_view target,
                                          std::string_view style, Clock& clock) {
  static const std::vector<std::string> none;
  // A passage-only polisher gets neither the preceding context nor the vocabulary; `none` is
  // static so the reference to it stays valid.
  const bool bare = polisher.PassageOnly();
  if (bare) contextText = {};
  const std::vector<std::string>& terms = bare ? none : vocabulary;

  std::string system;
  std::string user;
  // An empty target means polishing: the editing instruction plus the section for the app style,
  // if any. Otherwise it builds a translation prompt, and an unknown target fails before any
  // request goes out.
  if (target.empty()) {
    system = std::string(editingInstruction());
    if (std::string_view section = appStyleSection(style); !section.empty()) {
      system += "\n\n";
      system += section;
    }
    user = polishUser(body, contextText, terms);
  } else {
    std::optional<std::string_view> name = translationTargetName(target);
    if (!name) return {"", false};
    system = translationSystem(*name);
    user = translationUser(body, contextText, terms);
  }

  // The request runs under a timeout of `budget` derived from ctx, and cancel releases that
  // derived context as soon as the reply is in.
  auto [requestCtx, cancel] = WithTimeout(ctx, budget, clock);
  qv::Result<std::string> reply = polisher.Polish(requestCtx, system, user);
  cancel();
  if (!reply) return {"", false};
  std::string answer(TrimSpace(*reply));

  if (!target.empty()) {
    // A translation must be non-empty, pass the translation check and arrive before a
    // cancellation; otherwise the result is empty and false.
    const bool ok = !answer.empty() && translationAnswerFits(answer) && !ctx.Done();
    return {ok ? answer : "", ok};
  }
  // An answer that arrives after the dictation was cancelled is never taken, empty or not.
  if (answer.empty()) return {"", polisher.PruneEmpty() && !ctx.Done()};
  // Each check compares the answer with the body it replaces; if any check fails, or the dictation
  // was cancelled meanwhile, the answer is dropped.
  if (notARewrite(answer, body) || tooLong(answer, body) || outgrowsShortBlock(answer, body) ||
      dropsCorrection(answer, body) || shrank(answer, body) || ctx.Done()) {
    return {"", false};
  }
  return {answer, true};
}

blockAnswer attemptBlock(const Context& ctx, const PolishPlan& plan,
                         const std::vector<std::string>& vocabulary, std::string_view body,
                         std::string_view previous, Time deadline, Clock& clock) {
  if (plan.CloudEnhance && plan.Cloud && !ctx.Done()) {
    // With a local fallback the cloud never eats the last 10 s.
    Duration left = deadline - clock.Now();
    if (plan.Local) left -= localPolishReserve;
    // Example: with 25 s left and a local fallback, 15 s remain for the cloud, then capped at
    // cloudPolishBudget.
    left = std::min(left, cloudPolishBudget);
    if (left > Duration::zero()) {
      auto [answer, ok] =
          callPolisher(ctx, *plan.Cloud, body, previous, vocabulary, left, "", plan.Style, clock);
      // The middle field says whether the answer came from the local model: false here, true
      // below.
      if (ok) return {std::move(answer), false, true};
    }
  }
  // After a cancellation nothing more is asked.
  if (!ctx.Done() && plan.Local) {
    // The local call gets no reserve: only the pass deadline and polishCallTimeout bound it.
    const Duration left = std::min(deadline - clock.Now(), polishCallTimeout);
    if (left > Duration::zero()) {
      auto [answer, ok] =
          callPolisher(ctx, *plan.Local, body, previous, vocabulary, left, "", plan.Style, clock);
      if (ok) return {std::move(answer), true, true};
    }
  }
  return {};
}

std::pair<std::string, PolishReport> polishBlocks(const Context& ctx, const PolishPlan& plan,
                                                  const std::vector<std::string>& blocks,
                                                  std::string_view previous, Clock& clock) {
  // No blocks is a complete, empty result with no request made.
  if (blocks.empty()) return {"", PolishReport{true, false}};
  if (!plan.TargetLanguage.empty()) return translateBlocks(ctx, plan, blocks, previous, clock);
  // With no polisher that could run, the text goes through unchanged and counts as complete.
  if (!(plan.CloudEnhance && plan.Cloud) && !plan.Local) {
    return {joined(blocks), PolishReport{true, false}};
  }
  const std::vector<std::string> vocabulary = readVocabulary(plan);
  const Time deadline = passDeadline(ctx, clock);

  std::string out;
  std::string context(previous);
  PolishReport report{true, false};
  for (const std::string& block : blocks) {
    // Past the deadline, or once the dictation is cancelled, no further request goes out.
    if (clock.Now() >= deadline || ctx.Done()) {
      out += block;
      context = std::string(TrimSpace(block));
      report.Complete = false;
      continue;
    }
    const blockEdges e = edges(block);
    // White space alone holds nothing to polish.
    if (e.body.empty()) {
      out += block;
      continue;
    }
    blockAnswer a = attemptBlock(ctx, plan, vocabulary, e.body, context, deadline, clock);
    if (!a.ok) {
      out += block;
      // A failed block keeps its original text, and its body becomes the next block's context.
      context = std::string(e.body);
      report.Complete = false;
    } else if (!a.answer.empty()) {
      out += e.lead;
      out += a.answer;
      out += e.trail;
      context = std::move(a.answer);
      // The fallback is reported only when the cloud was meant to answer; a plan that is local
      // only never reports it.
      if (a.local && plan.CloudEnhance) report.UsedLocalFallback = true;
    } else {
      // A pruning polisher dropped the block: it leaves nothing, not even context.
      context.clear();
    }
  }
  return {out, report};
}

std::pair<std::string, PolishReport> translateBlocks(const Context& ctx, const PolishPlan& plan,
                                                     const std::vector<std::string>& blocks,
                                                     std::string_view previous, Clock& clock) {
  const std::pair<std::string, PolishReport> failed{"", PolishReport{false, false}};
  if (!translationTargetName(plan.TargetLanguage)) return failed;
  // A text of white space alone translates, successfully, to nothing, even without a cloud
  // polisher.
  if (TrimSpace(joined(blocks)).empty()) return {"", PolishReport{true, false}};
  // The local model never translates.
  if (!(plan.CloudEnhance && plan.Cloud)) return failed;
  const std::vector<std::string> vocabulary = readVocabulary(plan);
  const Time deadline = passDeadline(ctx, clock);

  std::string out;
  std::string context(previous);
  for (const std::string& block : blocks) {
    const blockEdges e = edges(block);
    if (e.body.empty()) {
      out += block;
      continue;
    }
    const Time now = clock.Now();
    // Unlike polishing, running out of time midway throws away every block translated so far.
    if (now >= deadline || ctx.Done()) return failed;
    auto [answer, ok] =
        callPolisher(ctx, *plan.Cloud, e.body, context, vocabulary,
                     std::min(deadline - now, cloudPolishBudget), plan.TargetLanguage, "", clock);
    // All or nothing: half a translation is never delivered.
    if (!ok) return failed;
    out += e.lead;
    out += answer;
    out += e.trail;
    context = std::move(answer);
  }
  // A cancellation during the last request still discards the whole translation.
  if (ctx.Done()) return failed;
  return {out, PolishReport{true, false}};
}

}  // namespace qv::dictation
