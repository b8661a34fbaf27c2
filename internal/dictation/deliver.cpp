#include "internal/dictation/deliver.h"

#include <array>
#include <utility>

#include "internal/base/strings.h"

namespace qv::dictation {

namespace {

constexpr std::array<std::pair<Outcome, std::string_view>, 12> outcomeTexts{{
    {Outcome::Inserted, "inserted"},
    {Outcome::Copied, "copied"},
    {Outcome::Unpermitted, "unpermitted"},
    {Outcome::Lost, "lost"},
    {Outcome::NotLanded, "not-landed"},
    {Outcome::Blocked, "blocked"},
    {Outcome::TargetChanged, "target-changed"},
    {Outcome::Empty, "empty"},
    {Outcome::TranslationFailed, "translation-failed"},
    {Outcome::TranslationUnavailable, "translation-unavailable"},
    {Outcome::ProcessingCancelled, "processing-cancelled"},
    {Outcome::Kept, "kept"},
}};

constexpr std::array<std::pair<Method, std::string_view>, 5> methodTexts{{
    {Method::None, ""},
    {Method::Accessibility, "accessibility"},
    {Method::Paste, "paste"},
    {Method::Clipboard, "clipboard"},
    {Method::Typed, "typed"},
}};

// Leaves the text on the clipboard under `outcome`; a failed copy loses it. `receipt` is what
// the outcome carries either way (only a paste that did not land has one).
Delivery keep(const Context& ctx, Inserter& inserter, std::string_view text, Outcome outcome,
              Receipt receipt = {}) {
  if (inserter.Copy(ctx, text)) return {Outcome::Lost, Method::None, std::move(receipt)};
  return {outcome, Method::Clipboard, std::move(receipt)};
}

}  // namespace

std::string_view OutcomeText(Outcome o) {
  for (const auto& [value, text] : outcomeTexts) {
    if (value == o) return text;
  }
  return "";
}

std::optional<Outcome> ParseOutcome(std::string_view text) {
  for (const auto& [value, t] : outcomeTexts) {
    if (t == text) return value;
  }
  return std::nullopt;
}

std::string_view MethodText(Method m) {
  for (const auto& [value, text] : methodTexts) {
    if (value == m) return text;
  }
  return "";
}

std::optional<Method> ParseMethod(std::string_view text) {
  for (const auto& [value, t] : methodTexts) {
    if (t == text) return value;
  }
  return std::nullopt;
}

Delivery Deliver(const Context& ctx, Inserter& inserter, std::string_view text,
                 std::string_view startedApp) {
  text = TrimSpace(text);
  if (text.empty()) return {Outcome::Empty, Method::None, {}};
  // Permission comes first: without it the front application is not even asked.
  if (!inserter.Permitted(ctx)) return keep(ctx, inserter, text, Outcome::Unpermitted);
  std::string front = inserter.FrontApp(ctx);
  if (front.empty()) return keep(ctx, inserter, text, Outcome::Copied);
  if (front != startedApp) return keep(ctx, inserter, text, Outcome::TargetChanged);

  Insertion ins = inserter.Insert(ctx, text);
  if (!ins.Err) return {Outcome::Inserted, ins.Method, std::move(ins.Receipt)};
  if (Is(ins.Err, ErrNotLanded)) {
    return keep(ctx, inserter, text, Outcome::NotLanded, std::move(ins.Receipt));
  }
  // The user's clipboard is not touched when it could not be saved whole.
  if (Is(ins.Err, ErrClipboardBusy)) return {Outcome::Kept, Method::None, std::move(ins.Receipt)};
  if (Is(ins.Err, ErrSecureInput)) return keep(ctx, inserter, text, Outcome::Blocked);
  if (Is(ins.Err, ErrUntrusted)) return keep(ctx, inserter, text, Outcome::Unpermitted);
  // Any other failure, ErrUnconfirmed included, leaves the text to be pasted by hand.
  return keep(ctx, inserter, text, Outcome::Copied);
}

Landing PasteLanded(int64_t before, const std::function<int64_t()>& sample,
                    const std::function<void(Duration)>& pause) {
  bool unanswered = false;
  for (int i = 0; i < pastePollTries; ++i) {
    pause(pastePollInterval);
    int64_t now = sample();
    if (now == sampleNoAnswer) {
      unanswered = true;
    } else if (now < 0 || now != before) {
      return Landing::Landed;
    }
  }
  return unanswered ? Landing::Unchecked : Landing::NotLanded;
}

}  // namespace qv::dictation
