/*
 * Implements the error nodes behind Error: four private ErrorValue kinds (a sentinel reference,
 * plain text, text with causes, and a join of several errors), the constructors New, Wrap,
 * WrapText and Join that build them, and the Is and As lookups that search them. Every lookup goes
 * through walk, a depth-first search that checks a node before its causes and stops at the first
 * node the predicate accepts. The constructors filter out null inputs, so the nodes built here
 * hold no null causes, and Join returns null or its lone survivor rather than building a
 * one-element node.
 */
#include "internal/base/error.h"

namespace qv {
namespace {

class SentinelValue final : public ErrorValue {
 public:
  explicit SentinelValue(const Sentinel* s) : s_(s) {}
  std::string Text() const override { return s_->text(); }
  const Sentinel* AsSentinel() const override { return s_; }

 private:
  // Only the address is kept, and that address is what Is compares; the node does not own the
  // sentinel.
  const Sentinel* s_;
};

class TextValue final : public ErrorValue {
 public:
  explicit TextValue(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

class WrapValue final : public ErrorValue {
 public:
  WrapValue(std::string text, std::vector<Error> causes)
      : text_(std::move(text)), causes_(std::move(causes)) {}
  std::string Text() const override { return text_; }
  std::vector<Error> Causes() const override { return causes_; }

 private:
  std::string text_;
  std::vector<Error> causes_;
};

class JoinValue final : public ErrorValue {
 public:
  explicit JoinValue(std::vector<Error> errs) : errs_(std::move(errs)) {}
  // Each joined error's own text on its own line: "a" and "w: b" give "a\nw: b".
  std::string Text() const override {
    std::string out;
    for (size_t i = 0; i < errs_.size(); ++i) {
      if (i > 0) out.push_back('\n');
      out += errs_[i].Text();
    }
    return out;
  }
  std::vector<Error> Causes() const override { return errs_; }

 private:
  std::vector<Error> errs_;
};

template <class Pred>
const ErrorValue* walk(const ErrorValue* v, const Pred& pred, int depth) {
  // The depth cap bounds recursion: nodes more than 256 levels below the root count as not found.
  if (v == nullptr || depth > 256) return nullptr;
  // Preorder: the node itself, then each cause in order, so the first match found is the
  // shallowest along the leftmost path.
  if (pred(v)) return v;
  for (const Error& c : v->Causes()) {
    if (const ErrorValue* hit = walk(c.get(), pred, depth + 1)) return hit;
  }
  return nullptr;
}

std::vector<Error> nonNull(const std::vector<Error>& errs) {
  std::vector<Error> out;
  for (const Error& e : errs) {
    if (e) out.push_back(e);
  }
  return out;
}

}  // namespace

// The default gives no causes, so typed errors that do not override it are leaves of the tree.
std::vector<Error> ErrorValue::Causes() const { return {}; }

// Each conversion builds a new node; Is still matches because it compares the sentinel's address,
// not the node.
Error::Error(const Sentinel& s) : v_(std::make_shared<const SentinelValue>(&s)) {}

Error New(std::string text) { return Error(std::make_shared<const TextValue>(std::move(text))); }

Error Wrap(const Error& cause, std::string_view context) {
  // A null cause yields null, so a success passed through Wrap stays a success.
  if (!cause) return nullptr;
  std::string text(context);
  text += ": ";
  text += cause.Text();
  // For example, Wrap(ErrA, "inner") has the text "inner: test: a" and ErrA's node as its only
  // cause.
  return Error(std::make_shared<const WrapValue>(std::move(text), std::vector<Error>{cause}));
}

Error WrapText(std::string text, const Error& cause) { return WrapText(std::move(text), {cause}); }

Error WrapText(std::string text, std::initializer_list<Error> causes) {
  return WrapText(std::move(text), std::vector<Error>(causes));
}

Error WrapText(std::string text, const std::vector<Error>& causes) {
  std::vector<Error> kept = nonNull(causes);
  // With every cause null the result is a plain text error that has no causes and so matches
  // nothing in Is.
  if (kept.empty()) return New(std::move(text));
  return Error(std::make_shared<const WrapValue>(std::move(text), std::move(kept)));
}

Error Join(std::initializer_list<Error> errs) { return Join(std::vector<Error>(errs)); }

Error Join(const std::vector<Error>& errs) {
  std::vector<Error> kept = nonNull(errs);
  if (kept.empty()) return nullptr;
  // A single survivor is returned as the same handle, so Is by node identity still finds it.
  if (kept.size() == 1) return kept.front();
  return Error(std::make_shared<const JoinValue>(std::move(kept)));
}

bool Is(const Error& err, const Sentinel& target) {
  return walk(err.get(), [&](const ErrorValue* v) { return v->AsSentinel() == &target; }, 0) !=
         nullptr;
}

bool Is(const Error& err, const Error& target) {
  // A null target matches only a null error.
  if (!target) return !err;
  const ErrorValue* t = target.get();
  const Sentinel* ts = t->AsSentinel();
  return walk(err.get(),
              [&](const ErrorValue* v) {
                // When the target is a sentinel node, any node for the same sentinel matches,
                // since each conversion from a Sentinel makes a distinct node.
                return v == t || (ts != nullptr && v->AsSentinel() == ts);
              },
              0) != nullptr;
}

namespace detail {
// Takes a plain function pointer; the captureless lambda in As converts to one.
const ErrorValue* FindIf(const Error& err, bool (*pred)(const ErrorValue*)) {
  return walk(err.get(), pred, 0);
}
}  // namespace detail

}  // namespace qv
