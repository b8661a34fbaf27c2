#pragma once
// What the voice strip shows: the `stripPlan` of one paint, derived by the pure `planStrip` from a
// snapshot of the shared state, the last dictation result line and the message table, and the
// shell's composition of the final plan (notice overrides, repair actions that are wired, the
// completion plate, the row joined to the voice panel). The geometry, the strip window and its
// rows, the tray page and the voice visual all read the plan.
//
// Pure functions; any thread. The shell calls the composition on the UI thread.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/core/state.h"
#include "internal/dictation/history/store.h"
#include "internal/i18n/messages.h"

namespace qv::desktop {

struct action;

struct stripPlan {
  bool Visible = false;
  core::VoiceMode Mode = core::VoiceMode::VoiceNone;
  std::string Label;  // "Talk" or "Dictation" for an active plan
  std::string Text;
  bool Trouble = false;
  bool Tidying = false;
  bool Complete = false;
  bool CanFinish = false;
  bool CanCancel = false;
  bool CanToggleConversation = false;
  bool CanEndConversation = false;
  bool CanExpand = false;
  bool CanTalk = false;
  bool CanSend = false;
  bool CanCancelRound = false;
  bool CanRestoreAutomatic = false;
  std::string Subtitle;
  bool PanelOpen = false;
  bool ExpandDown = false;
  uint64_t ID = 0;
  dictation::history::Record Record;
  bool CanUseOriginal = false;
  bool CanRetry = false;
  bool CanDismiss = false;
  std::string TargetLanguage;
  bool CanChooseLanguage = false;
  bool CanCopyOriginal = false;
  bool CanRetryTranslation = false;
  bool NeedsTranslationConsent = false;

  bool operator==(const stripPlan&) const = default;
};

// The last dictation result line as the façade holds it.
struct stripFeedback {
  uint64_t ID = 0;
  std::string Text;
  bool Trouble = false;
  Time At;
  dictation::history::Record Record;
};

inline constexpr Duration dictBarResultFor = std::chrono::seconds(4);
inline constexpr Duration stripFinishFor = std::chrono::milliseconds(200);
// A voice error shows on the strip this long.
inline constexpr Duration voiceErrorFor = std::chrono::seconds(4);

// Visible, and a conversation or a dictation with a label and no trouble.
bool stripActive(const stripPlan& p);
// Visible, a dictation, a label and no trouble.
bool runningDictation(const stripPlan& p);
// How many of the plan's ten controls are offered.
int stripControls(const stripPlan& p);

stripPlan planStrip(const core::Snapshot& s, const stripFeedback& f, const i18n::Messages& m,
                    Time now);
// The result line to show, or empty.
std::string stripResult(const core::Snapshot& s, const stripFeedback& f, Time now);
// `line` while less than 4 s old; else empty.
std::string dictBarResult(std::string_view line, Time at, Time now);
// Minutes and seconds since `since` ("1:01", "60:00"); empty for a zero or future start.
std::string dictationClock(Time since, Time now);

// What the composition reads of the shell besides the snapshot.
struct stripInputs {
  stripFeedback feedback;
  std::set<std::string> retrying;  // record ids with a retry or delivery under way
  bool canDeliver = false;         // the façade has a deliver hook
  bool canRetry = false;           // the façade has a retry hook
  std::string voiceErr;
  Time voiceErrAt;
  bool permissionDenied = false;
  bool permissionPending = false;
  bool panelOpen = false;
  bool rowOnTop = false;  // the joined row sits on top of the panel
};

// The plan of one paint before the voice visual's phase words: planStrip, the repair actions
// that can run, the notice overrides and the panel control's direction.
stripPlan composeStripPlan(const core::Snapshot& s, const stripInputs& in, const i18n::Messages& m,
                           Time now);
// The completion plate while `finishing` and the plan shows nothing; else the plan.
stripPlan stripPlanWithCompletion(const stripPlan& p, bool finishing, const i18n::Messages& m);
// The row inside the voice panel when the composed plan shows nothing: "Microphone is off" with
// the panel control, not visible.
stripPlan panelRowFallback(const stripPlan& p, const stripInputs& in, const i18n::Messages& m);

// The strip's text for a failed voice request; empty without a failure.
std::string voiceFailureText(const i18n::Messages& m, const action& v, const Error& err);

}  // namespace qv::desktop
