/*
 * Tests planTrayPage and the two height functions by turning each plan into one short text line
 * per card followed by the start flags, and comparing that text and the height with expected
 * values over a range of states and snapshots. Snapshots come from two helpers, one fully ready
 * and one with a voice session open, and the view model is projected from the snapshot before
 * planning.
 */
#include <gtest/gtest.h>

#include <functional>

#include "internal/desktop/app/english_app_test.h"
#include "internal/desktop/tray/tray_page.h"

namespace qv::desktop {
namespace {

using namespace std::chrono_literals;
using core::VoiceMode;

// Everything set up: conversation, dictation and read aloud.
core::Snapshot ready() {
  core::Snapshot s;
  s.Ready = true;
  s.DictationReady = true;
  s.ReadAloudReady = true;
  return s;
}

// A ready snapshot with an open voice session of the given mode; phase is stored as the dictation
// phase.
core::Snapshot voice(VoiceMode mode, bool busy = false, std::string phase = "") {
  core::Snapshot s = ready();
  s.SessionOpen = true;
  s.Voice.ID = 1;
  s.Voice.Mode = mode;
  s.Voice.Busy = busy;
  s.Dictation = std::move(phase);
  return s;
}

trayPage plan(State st, const core::Snapshot& s, Time now = t0) {
  // The view model is projected from the same snapshot with the English message table.
  return planTrayPage(st, s, Project(s, M()), M(), now);
}

// The cards as "kind title | detail [buttons]" lines.
std::string describe(const trayPage& p) {
  // Kinds and fixes are written as their numeric values, for example 1 for a problem card and fix4
  // for the credit fix.
  std::string out;
  for (const trayRow& r : p.Rows) {
    out += std::to_string(static_cast<int>(r.Kind)) + " " + r.Title;
    if (!r.Detail.empty()) out += " | " + r.Detail;
    if (r.Fix != trayFix::trayFixNone) out += " fix" + std::to_string(static_cast<int>(r.Fix));
    if (r.OpensPanel) out += " panel";
    if (r.CanReview) out += " review";
    if (r.CanFinish) out += " finish";
    if (r.CanCancelDictation) out += " cancel";
    if (!r.MuteLabel.empty()) out += " [" + r.MuteLabel + "]";
    if (r.CanEnd) out += " end";
    if (r.CanOpenTask) out += " open";
    if (r.CanCancelTask) out += " cancelTask";
    if (r.Others > 0) out += " +" + std::to_string(r.Others);
    out += "\n";
  }
  if (p.Compact) out += "compact ";
  if (p.CanStartConversation) out += "startConversation ";
  if (p.CanStartDictation) out += "startDictation ";
  return out;
}

TEST(TrayPagePlan, CardsStartsAndHeights) {
  struct Case {
    const char* name;
    State st;
    std::function<core::Snapshot()> snap;
    std::string want;
    int height;
    Time now = t0;
  };
  // Heights are 177, plus 106 per card, plus the start block and 12 when any start shows: the
  // denied case has one card and no starts, so 283.
  std::vector<Case> cases = {
      {"idle and ready", State::StateOff, ready, "startConversation startDictation ", 273},
      {"permission denied with nothing else", State::StatePermissionDenied, ready,
       "1 Microphone access denied fix1\n", 283},
      {"credit exhausted wins over unready", State::StateUnready,
       [] {
         core::Snapshot s;
         s.CreditExhausted = true;
         return s;
       },
       "1 Trial credit used up fix4\n", 283},
      {"not set up", State::StateUnready, [] { return core::Snapshot{}; }, "1 Not ready yet fix2\n",
       283},
      {"conversation unready, dictation ready", State::StateOff,
       [] {
         // Only conversation is unready, so the model fix shows and only dictation can start: 177
         // + 106 + 12 + 44.
         core::Snapshot s = ready();
         s.Ready = false;
         return s;
       },
       "1 Conversation isn't set up fix3\nstartDictation ", 177 + 106 + 12 + 44},
      {"voice confirmation", State::StateConfirm,
       [] {
         core::Snapshot s = voice(VoiceMode::VoiceConversation);
         // A voice confirmation during a conversation: the starts go compact and only dictation is
         // offered, giving 177 + 2 × 106 + 12 + 32.
         s.Pending = core::Confirmation{7, 1, "d", t0, t0 + 30s, "voice", "yes"};
         return s;
       },
       "2 Listening for your answer review\n4 Conversation | Talk panel [Mute] end\ncompact "
       "startDictation ",
       177 + 2 * 106 + 12 + 32},
      {"click confirmation", State::StateHold,
       [] {
         core::Snapshot s = voice(VoiceMode::VoiceNone);
         // A click confirmation with no voice mode active keeps both full starts, 84 high.
         s.Pending = core::Confirmation{7, 1, "d", t0, t0 + 30s, "click", ""};
         return s;
       },
       "2 Needs one click review\nstartConversation startDictation ", 177 + 106 + 12 + 84},
      {"muted conversation", State::StateMute,
       [] {
         core::Snapshot s = voice(VoiceMode::VoiceConversation);
         s.Muted = true;
         return s;
       },
       "4 Conversation | Muted panel [Unmute] end\ncompact startDictation ", 177 + 106 + 12 + 32},
      {"dictation recording for seven seconds", State::StateListen,
       [] {
         core::Snapshot s = voice(VoiceMode::VoiceDictation, true, "listening");
         // Recording began seven seconds before now, so the card shows the clock 0:07 instead of
         // the strip text, and with no start offered the page is 177 + 106.
         s.Voice.Since = t0 - 7s;
         return s;
       },
       "3 Dictating | 0:07 finish cancel\ncompact ", 177 + 106},
      {"dictation tidying shows the strip's text", State::StateWork,
       [] { return voice(VoiceMode::VoiceDictation, true, "polishing"); },
       "3 Dictating | Thinking\ncompact ", 177 + 106},
      {"dictation without a strip", State::StateOff,
       [] { return voice(VoiceMode::VoiceDictation, false, ""); }, "compact startConversation ",
       177 + 12 + 32},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    core::Snapshot s = k.snap();
    trayPage p = plan(k.st, s, k.now);
    EXPECT_EQ(describe(p), k.want);
    EXPECT_EQ(trayPageHeight(p), k.height);
    // The summary is the state's own text in every case.
    EXPECT_EQ(p.Summary, stateText(M().Panel.State, k.st));
  }
}

TEST(TrayPagePlan, TaskCards) {
  ViewModel vm;
  vm.CanCancelTask = true;
  // Cancellable work without a task view: the card takes the generic work title and has no open
  // button.
  trayPage p = planTrayPage(State::StateWork, ready(), vm, M(), t0);
  ASSERT_EQ(p.Rows.size(), 1u);
  EXPECT_EQ(describe(p), "5 Working cancelTask\nstartConversation startDictation ");

  auto task = std::make_shared<TaskView>();
  task->Title = "Rename the photos";
  vm.Task = task;
  vm.TaskStatusLabel = "Running";
  // With a task view the card takes its title and status label, can be opened and counts the two
  // other tasks.
  vm.TaskOthers = 2;
  p = planTrayPage(State::StateWork, ready(), vm, M(), t0);
  EXPECT_EQ(describe(p),
            "5 Rename the photos | Running open cancelTask +2\nstartConversation startDictation ");
}

TEST(TrayPagePlan, SummaryOutsideTheStatesIsEmpty) {
  // A state value outside the defined ones yields an empty summary rather than failing.
  EXPECT_EQ(plan(static_cast<State>(11), ready()).Summary, "");
}

TEST(TrayPagePlan, StartsHeight) {
  struct Case {
    bool compact, conversation, dictation;
    int want;
  };
  // Compact always gives 32, both full starts 84, a single start 44.
  for (const Case& k :
       {Case{true, true, true, 32}, Case{true, true, false, 32}, Case{false, true, true, 84},
        Case{false, true, false, 44}, Case{false, false, true, 44}}) {
    trayPage p;
    p.Compact = k.compact;
    p.CanStartConversation = k.conversation;
    p.CanStartDictation = k.dictation;
    EXPECT_EQ(trayStartsHeight(p), k.want);
  }
}

}  // namespace
}  // namespace qv::desktop
