#pragma once
// Polishing and translation of a dictation's heard text, in blocks, through injected polishers.
//
// The lane cuts the heard text with splitBlocks (about 900 characters a block) and hands the
// blocks to polishBlocks, under a context that ends when the dictation's processing is
// cancelled or its 90 s have run out. Each block goes to the cloud polisher first (when cloud
// enhancement is on) and to the local polisher as the fallback; the answer is checked before it
// is taken, and a refused block keeps its heard text. With a target language the blocks are
// translated instead, by the cloud polisher alone and all or nothing. Polishing never fails a
// dictation: the worst outcome is the heard text with `Complete` false.
//
// Threads: polishing runs on the thread that processes the dictation (one per dictation or
// translation retry), one block after another. The polishers must allow calls from those
// threads. contextFor and remember work on the lane's recent list and are called with the lane's
// lock held. Everything else is pure.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/result.h"

namespace qv::dictation {

// One request to a language model: a system instruction and a user message in, the answer out.
class Polisher {
 public:
  virtual ~Polisher() = default;
  virtual qv::Result<std::string> Polish(const Context& ctx, const std::string& system,
                                         const std::string& user) = 0;
  // The polisher is given the bare passage: no context text and no vocabulary.
  virtual bool PassageOnly() const { return false; }
  // An empty answer without an error means the passage held nothing worth keeping; the block is
  // dropped.
  virtual bool PruneEmpty() const { return false; }
};

// How one dictation is polished; copied from the lane's options when the dictation begins.
struct PolishPlan {
  bool CloudEnhance = false;        // the cloud polisher may be used
  std::shared_ptr<Polisher> Cloud;  // the cloud model, or none
  std::shared_ptr<Polisher> Local;  // the local cleanup model, or none
  // The user's vocabulary, read once per pass; none means no vocabulary.
  std::function<std::vector<std::string>()> Vocabulary;
  std::string TargetLanguage;        // a key of translationTargets, or empty
  std::string Style;                 // "agent", "email", "chat", "workchat" or empty
  std::function<bool()> AppStyleOn;  // whether destination styles are switched on
};

struct PolishReport {
  // Every block was accepted from a polisher, or there was nothing to polish, or no polisher was
  // configured; for a translation, the whole translation succeeded.
  bool Complete = false;
  // At least one block came from the local polisher while cloud enhancement was on.
  bool UsedLocalFallback = false;
};

inline constexpr Duration polishTotalBudget = seconds(90);   // a whole pass
inline constexpr Duration cloudPolishBudget = seconds(20);   // one cloud request
inline constexpr Duration localPolishReserve = seconds(10);  // kept back for the local fallback
inline constexpr Duration polishCallTimeout = seconds(30);   // one local request
inline constexpr int polishBlockRunes = 900;
inline constexpr int maxBlockFactor = 4;
inline constexpr size_t polishContextRunes = 800;
inline constexpr Duration contextWindow = seconds(300);
inline constexpr size_t contextKeep = 3;
inline constexpr int polishMaxShare = 25;     // an answer may hold 25/10 of its passage ...
inline constexpr int polishGrowthRunes = 12;  // ... plus 12 characters
inline constexpr size_t polishShortBlockRunes = 20;
inline constexpr size_t polishShortNovelRunes = 3;
inline constexpr size_t translationReplyMaxBytes = 65536;

// The time a whole pass may take; replaceable by tests.
extern std::function<Duration()> polishBudget;

// The translation targets: key and the English name the instruction uses.
struct translationTarget {
  std::string_view key;
  std::string_view name;
};
inline constexpr translationTarget translationTargets[] = {
    {"en", "English"},
    {"zh-Hans", "Simplified Chinese"},
    {"zh-Hant", "Traditional Chinese"},
    {"ja", "Japanese"},
    {"ko", "Korean"},
    {"fr", "French"},
    {"de", "German"},
    {"es", "Spanish"},
};
// The English name of a target, or nothing for a key outside the table.
std::optional<std::string_view> translationTargetName(std::string_view key);

// Polishes the blocks in order, or translates them when the plan has a target language.
// `previous` is the context text for the first block. `clock` measures the time left.
std::pair<std::string, PolishReport> polishBlocks(const Context& ctx, const PolishPlan& plan,
                                                  const std::vector<std::string>& blocks,
                                                  std::string_view previous,
                                                  Clock& clock = RealClock());
std::pair<std::string, PolishReport> translateBlocks(const Context& ctx, const PolishPlan& plan,
                                                     const std::vector<std::string>& blocks,
                                                     std::string_view previous,
                                                     Clock& clock = RealClock());

struct blockAnswer {
  std::string answer;
  bool local = false;  // the answer came from the local polisher
  bool ok = false;     // a polisher's answer was accepted
};
// One block body through the cloud polisher and then the local one, within `deadline`.
blockAnswer attemptBlock(const Context& ctx, const PolishPlan& plan,
                         const std::vector<std::string>& vocabulary, std::string_view body,
                         std::string_view previous, Time deadline, Clock& clock = RealClock());

// One request with its instruction, its message, its own time limit `budget` and the
// acceptance checks; the trimmed answer and whether it was accepted. An empty target polishes.
std::pair<std::string, bool> callPolisher(const Context& ctx, Polisher& polisher,
                                          std::string_view body, std::string_view contextText,
                                          const std::vector<std::string>& vocabulary,
                                          Duration budget, std::string_view target,
                                          std::string_view style, Clock& clock = RealClock());

// Cuts a text into blocks of about `budget` characters at sentence ends (else white space);
// joining the blocks gives the text back exactly. A blank text gives no blocks.
std::vector<std::string> splitBlocks(std::string_view text, int budget);

// A block as its leading white space, its body and its trailing white space.
struct blockEdges {
  std::string_view lead, body, trail;
};
blockEdges edges(std::string_view block);

// The destination style of a bundle identifier: an exact entry, else the first prefix rule.
std::optional<std::string> AppStyle(std::string_view app);

// A text recently inserted by the lane, kept as context for the next dictation.
struct recentWrite {
  std::string app;     // bundle identifier
  std::string target;  // target language, empty for none
  std::string text;    // the trimmed delivered text
  Time at;             // when it was delivered
};

// The context text for a new dictation in `app` with `target`, begun at `now`: the chain of
// recent texts of the same application and target, each at most 300 s before the next, joined
// and cut to its last 800 characters. `recent` is newest last.
std::string contextFor(const std::vector<recentWrite>& recent, std::string_view app,
                       std::string_view target, Time now);
// Records a delivered text, keeping the newest three; nothing for an empty application or text.
void remember(std::vector<recentWrite>* recent, std::string_view app, std::string_view target,
              std::string_view text, Time at);

}  // namespace qv::dictation
