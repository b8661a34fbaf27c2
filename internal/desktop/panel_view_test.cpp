// The voice panel's view through the recording backend: the top row's plan and controls, the
// notification badge with its privacy line, the caption, which content fills the middle, the
// confirmation cards, the transcript, the tips card, the task detail card and the sign-in that
// stands in for the body.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "internal/desktop/app/fake_account_test.h"
#include "internal/desktop/panel_body.h"
#include "internal/desktop/panel_fixture_test.h"
#include "internal/desktop/sidebar.h"
#include "internal/desktop/ui/desktop_picture_test.h"
#include "internal/desktop/ui/platform.h"
#include "internal/desktop/ui/stage.h"
#include "internal/testing/services.h"

namespace qv::desktop {
namespace {

// The colour a text run was painted in; transparent when it was not painted.
// The colour of a text as painted: of its run, or of its first line when it wraps.
ui::Color textColour(ui::Recorder& r, std::string_view text) {
  // Exact matches are tried first. Without that pass, looking up "Cancel task" could return the
  // colour of an earlier "Cancel" run, because "Cancel" is a prefix of it.
  std::vector<ui::PaintOp> ops = r.Paint();
  for (const ui::PaintOp& op : ops) {
    if (op.kind == "text" && op.text == text) return op.color;
  }
  for (const ui::PaintOp& op : ops) {
    // Empty runs are skipped because an empty string is a prefix of every text.
    if (op.kind == "text" && !op.text.empty() && text.starts_with(op.text)) return op.color;
  }
  return {};
}

// Each case maps a state, a view model and the detail flag to the expected slot plan. Listening
// without a task, and working with the detail open, both expect an empty plan: no primary and no
// chip.
TEST(PanelSlots, TheTopRowFollowsTheState) {
  i18n::Messages m = i18n::En();
  ViewModel idle;
  ViewModel cancellable;
  cancellable.CanCancelTask = true;
  using enum slotIcon;
  struct Case {
    const char* name;
    State st;
    const ViewModel& vm;
    bool detailOpen;
    slotPlan want;
  };
  const Case cases[] = {
      {"off", State::StateOff, idle, false, {"Start listening", slotIconMic, "", slotIconNone}},
      {"speaking",
       State::StateSpeak,
       idle,
       false,
       {"Stop speaking", slotIconStop, "", slotIconNone}},
      {"working", State::StateWork, idle, false, {"View task", slotIconTasks, "", slotIconNone}},
      {"working, detail open", State::StateWork, idle, true, {}},
      {"denied",
       State::StatePermissionDenied,
       idle,
       false,
       {"How to allow", slotIconSettings, "", slotIconNone}},
      {"listening", State::StateListen, idle, false, {}},
      {"hold with a task",
       State::StateHold,
       cancellable,
       false,
       {"", slotIconNone, "Cancel", slotIconCancel, false}},
      {"confirm with a task",
       State::StateConfirm,
       cancellable,
       false,
       {"", slotIconNone, "Cancel", slotIconCancel, false}},
      {"work with a task",
       State::StateWork,
       cancellable,
       false,
       {"View task", slotIconTasks, "Cancel task", slotIconCancel, true}},
      {"listening with a task",
       State::StateListen,
       cancellable,
       false,
       {"", slotIconNone, "Cancel task", slotIconCancel, true}},
  };
  // SCOPED_TRACE tags any failure with the case name, since all cases share one EXPECT.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(panelSlots(c.st, c.vm, c.detailOpen, m), c.want);
  }
}

// A closed session gives the closed sentence and no caption, whatever the route. The cloud-voice
// sentence follows only in open cases whose provider is neither empty nor "local". Every non-empty
// privacy caption is faint.
TEST(PanelPrivacy, SentencesByRouteMuteAndSpeechService) {
  i18n::Messages m = i18n::En();
  const i18n::DetailText& d = m.Panel.Detail;
  using enum ASRRoute;
  struct Case {
    const char* name;
    privacyInputs in;
    std::string detail;
    std::string caption;
  };
  std::string cloudVoice(d.PrivacyDetailCloudVoice);
  const Case cases[] = {
      {"closed", {false, false, ASRRouteLocal, "minimax"}, std::string(d.PrivacyDetailClosed), ""},
      {"muted, cloud voice",
       {true, true, ASRRouteOnline, "minimax"},
       std::string(d.PrivacyDetailMuted) + cloudVoice,
       std::string(d.PrivacyMuted)},
      {"unknown",
       {true, false, ASRRouteUnknown, ""},
       std::string(d.PrivacyDetailUnknown),
       std::string(d.PrivacyUnknown)},
      {"online",
       {true, false, ASRRouteOnline, "local"},
       std::string(d.PrivacyDetailCloudASR),
       std::string(d.PrivacyCloudASR)},
      {"unavailable",
       {true, false, ASRRouteUnavailable, ""},
       std::string(d.PrivacyDetailUnavailable),
       std::string(d.PrivacyUnavailable)},
      {"local, cloud voice",
       {true, false, ASRRouteLocal, "quenlith"},
       std::string(d.PrivacyDetailLocal) + cloudVoice,
       std::string(d.PrivacyLocal)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(privacyDetail(m, c.in), c.detail);
    captionLine line = panelCaption(m, {}, c.in);
    EXPECT_EQ(line.Text, c.caption);
    if (!c.caption.empty()) {
      EXPECT_EQ(line.Tone, captionLine::tone::faint);
    }
  }
  // A dictation feedback line is checked against empty privacy inputs, a closed session. A trouble
  // line still wins there, in the warning tone. A line without trouble takes the muted tone.
  DictationFeedbackLine trouble;
  trouble.Line = "Nothing was heard";
  trouble.Trouble = true;
  EXPECT_EQ(panelCaption(m, trouble, {}),
            (captionLine{"Nothing was heard", captionLine::tone::warning}))
      << "a dictation line shows even while the session is closed";
  trouble.Trouble = false;
  EXPECT_EQ(panelCaption(m, trouble, {true, true, ASRRoute::ASRRouteLocal, ""}).Tone,
            captionLine::tone::muted);
}

// The primary is drawn as a 28 by 28 control. It stays visible but disabled once the runner is
// removed.
TEST_F(PanelTest, ThePrimaryControlIsRoundDisabledWithoutARunnerAndHiddenBehindTheGuide) {
  state->SetReady(true);
  rec->Frame();
  ui::Recorder::Found mic = rec->Find("Start listening");
  ASSERT_TRUE(mic);
  EXPECT_TRUE(mic.enabled);
  EXPECT_EQ(mic.bounds.W, 28);
  EXPECT_EQ(mic.bounds.H, 28);

  app->SetRunnerWithASRRoute(nullptr, nullptr);
  rec->Frame();
  ASSERT_TRUE(rec->Has("Start listening"));
  EXPECT_FALSE(rec->Find("Start listening").enabled);

  // When guideHoldsPage says yes, the guide view takes the panel: no primary and no body, so the
  // empty-transcript text is absent too.
  bool guideDrawn = false;
  sh->guideHoldsPage = [](const core::Snapshot&) { return true; };
  sh->guideView = [&](ui::Ctx& c, const instrumentPalette&, const i18n::Messages&) {
    guideDrawn = true;
    c.Text("the guide");
  };
  rec->Frame();
  EXPECT_FALSE(rec->Has("Start listening")) << "the guide holds the panel";
  EXPECT_TRUE(guideDrawn);
  EXPECT_FALSE(rec->Has("Nothing said yet."));
}

// While speech plays the top row offers no stop control. The chip's wording and colour depend on
// whether a confirmation holds the task.
TEST_F(PanelTest, SpeakingShowsNoPrimaryAndTheCancelChipTakesItsColourFromTheState) {
  state->SetReady(true);
  state->OpenSession();
  state->BeginSpeech();
  rec->Frame();
  EXPECT_FALSE(rec->Has("Stop speaking")) << "the strip's row stops the speech, not the top row";

  Confirmation("click", "", true);
  state->SetRunningTasks(1);
  rec->Frame();
  instrumentPalette pal = sh->palette();
  ASSERT_TRUE(rec->Has("Cancel")) << "a confirmation holds the task: the chip reads Cancel";
  EXPECT_EQ(textColour(*rec, "Cancel"), pal.muted);

  state->ClearConfirmation();
  state->StopSpeech();
  rec->Frame();
  ASSERT_TRUE(rec->Has("Cancel task"));
  EXPECT_EQ(textColour(*rec, "Cancel task"), pal.danger);
  // The click only queues jobs. RunJobs runs them on this thread before the runner's calls are
  // checked: StopTask first, then CancelTask.
  ASSERT_TRUE(rec->Click("Cancel task"));
  rec->Frame();
  RunJobs();
  EXPECT_EQ(runner->Calls(), (std::vector<std::string>{"StopTask", "CancelTask"}));

  // quitting is restored afterwards so the shared shell is left as it was found.
  sh->quitting = true;
  rec->Frame();
  EXPECT_FALSE(rec->Has("Cancel task")) << "no cancel chip while quitting";
  sh->quitting = false;
}

// The badge counts 3: the panel's own errText plus the two notices the app reports. The popover
// lists them in that order, then the privacy sentence.
TEST_F(PanelTest, TheBadgeCountsTheErrorFirstAndItsPopoverEndsWithThePrivacyLine) {
  state->SetReady(true);
  sh->errText = "Could not stop the task";
  app->SetHotkeyStatus("Alt+V is taken");
  app->SetEchoStatus(false);
  std::vector<std::string> notices = app->Notices(En());
  ASSERT_EQ(notices.size(), 2u);
  rec->Frame();
  ui::Recorder::Found badge = rec->Find("Notifications 3");
  ASSERT_TRUE(badge) << rec->Dump();
  EXPECT_FALSE(rec->Has("Could not stop the task")) << "closed until clicked";
  ASSERT_TRUE(rec->Click("Notifications 3"));
  rec->Frame();
  std::vector<std::string> texts = rec->Texts();
  auto at = std::find(texts.begin(), texts.end(), "Could not stop the task");
  ASSERT_NE(at, texts.end());
  // At least four texts must follow from the error on: the error, two notices and the privacy
  // line.
  ASSERT_GE(texts.end() - at, 4);
  EXPECT_EQ(*(at + 1), notices[0]);
  EXPECT_EQ(*(at + 2), notices[1]);
  EXPECT_EQ(*(at + 3), std::string(En().Panel.Detail.PrivacyDetailClosed));
  instrumentPalette pal = sh->palette();
  // The panel's own error is painted in danger and the app's notices in warning.
  EXPECT_EQ(textColour(*rec, "Could not stop the task"), pal.danger);
  EXPECT_EQ(textColour(*rec, notices[0]), pal.warning);

  // Clearing all three sources removes the badge. noticesOpen is left as the user set it.
  sh->errText.clear();
  app->SetHotkeyStatus("");
  app->ClearEchoStatus();
  rec->Frame();
  EXPECT_FALSE(rec->Has("Notifications 3"));
  EXPECT_TRUE(sh->noticesOpen) << "the popover's state stays as the user left it";
}

// A pending confirmation is drawn even when the guide claims the page.
TEST_F(PanelTest, APendingConfirmationBeatsTheGuideAndTheSignInSurface) {
  bool guideDrawn = false;
  sh->guideHoldsPage = [](const core::Snapshot&) { return true; };
  sh->guideView = [&](ui::Ctx&, const instrumentPalette&, const i18n::Messages&) {
    guideDrawn = true;
  };
  Confirmation("click", "", true);
  rec->Frame();
  EXPECT_FALSE(guideDrawn);
  EXPECT_TRUE(rec->Has("⚠ Needs one click"));

  // A sign-in surface owned by the panel without an account source is dropped.
  state->ClearConfirmation();
  sh->guideHoldsPage = nullptr;
  sh->login.loginOpen = true;
  sh->login.loginOwner = static_cast<int>(loginSurface::loginPanel);
  rec->Frame();
  EXPECT_FALSE(sh->login.loginOpen);
  EXPECT_EQ(sh->login.loginOwner, static_cast<int>(loginSurface::loginNone));
  EXPECT_TRUE(rec->Has("Nothing said yet.")) << "the body shows instead";
}

// An expired session while the panel is open signs in on the panel, whether or not the main
// window repaints too, and stays there until the user dismisses it.
TEST_F(PanelTest, AnExpiredSessionSignsInOnThePanel) {
  // The scenario runs twice, once painting only the panel and once painting the main window before
  // each panel frame. Three frames check that the panel keeps ownership of the sign-in each time.
  state->SetReady(true);
  ui::Recorder mainWindow([this](ui::Ctx& c) { mainWindowFrame(*sh, c, sh->palette()); }, 760, 740);
  for (bool withMainWindow : {false, true}) {
    SCOPED_TRACE(withMainWindow ? "with the main window" : "the panel alone");
    // A fresh account, login state and pending top-up for each pass keep the passes independent.
    auto account = std::make_shared<FakeAccount>();
    account->view.State = "expired";
    app->SetAccount(account);
    sh->login = loginState{};
    sh->topUp.waitSignIn = true;
    sh->panelOpen = true;
    for (int frame = 0; frame < 3; ++frame) {
      if (withMainWindow) mainWindow.Frame();
      rec->Frame();
      EXPECT_TRUE(loginOwned(sh->login, loginPanel)) << "frame " << frame;
    }
    EXPECT_TRUE(rec->Has("Sign in to Quenlith")) << rec->Dump();
    EXPECT_TRUE(rec->Has("Sign in to start talking."));
    EXPECT_TRUE(rec->Has("Your session expired. Sign in again."));
    EXPECT_TRUE(rec->Has("Continue with Google"));
    EXPECT_FALSE(rec->Has("Nothing said yet.")) << "the sign-in stands in for the body";
    if (withMainWindow) {
      EXPECT_FALSE(mainWindow.Has("Sign in to Quenlith")) << "no modal over the main window";
    }
    // What closes a sign-in step (the main window also loads the account, once).
    auto closing = [&] {
      std::vector<std::string> got;
      for (const std::string& call : account->calls) {
        if (call == "Cancel" || call == "AcknowledgeExpired") got.push_back(call);
      }
      return got;
    };
    EXPECT_TRUE(closing().empty()) << "nothing is cancelled or acknowledged behind the user";

    // Cancel acknowledges the expiry, closes the panel's sign-in for good and forgets a top-up
    // that was waiting for it.
    ASSERT_TRUE(rec->Click("Cancel"));
    for (int frame = 0; frame < 2; ++frame) {
      if (withMainWindow) mainWindow.Frame();
      rec->Frame();
    }
    EXPECT_EQ(closing(), std::vector<std::string>{"AcknowledgeExpired"});
    EXPECT_FALSE(sh->login.loginOpen);
    EXPECT_FALSE(sh->topUp.waitSignIn);
    EXPECT_TRUE(rec->Has("Nothing said yet."));
  }
}

// The sign-in is drawn through the offscreen Qt platform in both languages. Resetting login before
// each draw makes each picture take the sign-in anew, and the check confirms the panel owns it.
TEST_F(PanelTest, PictureOfTheSignInOnThePanel) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "Qt is not built for the race detector";
#endif
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  Result<std::unique_ptr<ui::Platform>> qt = ui::NewQtPlatform({});
  ASSERT_TRUE(qt) << qt.error().Text();
  state->SetReady(true);
  auto account = std::make_shared<FakeAccount>();
  account->view.State = "expired";
  app->SetAccount(account);
  sh->panelOpen = true;
  for (std::string lang : {"en", "zh"}) {
    SCOPED_TRACE(lang);
    app->localization->current = i18n::NewCurrent(lang);
    sh->login = loginState{};
    Result<std::string> png =
        DrawPicture([this](ui::Ctx& c) { sh->panelView(c); }, panelW, panelJoinedH,
                    qv::testing::ArtifactPath("panel-sign-in-" + lang + ".png"));
    ASSERT_TRUE(png) << png.error().Text();
    EXPECT_TRUE(loginOwned(sh->login, loginPanel));
  }
}

// The operation's content "one\ntwo" is 2 lines and 7 runes, counting the newline, so it gets a
// note. The path is one line of 19 runes, at or under 60, so it gets none, and exactly one note is
// found.
TEST_F(PanelTest, TheClickCardShowsTheOperationAndItsButtonWaitsWhileQuitting) {
  Confirmation("click", "", true);
  rec->Frame();
  ViewModel vm = Project(state->Snapshot(), En());
  ASSERT_FALSE(vm.Click.Label.empty());
  ui::Recorder::Found button = rec->Find(vm.Click.Label);
  ASSERT_TRUE(button) << rec->Dump();
  EXPECT_TRUE(button.enabled);
  EXPECT_TRUE(rec->Has("Working directory: /home/me"));
  EXPECT_TRUE(rec->Has("/home/me/report.txt"));
  // The two-line content carries its size note; the short path does not.
  std::vector<ui::Recorder::Found> notes = rec->FindContaining("(2 lines · 7 characters)");
  EXPECT_EQ(notes.size(), 1u);

  // Quitting keeps the card but disables its button. Quitting is then cleared so the click goes
  // through and queues ConfirmClick, which RunJobs delivers to the runner.
  sh->quitting = true;
  rec->Frame();
  EXPECT_TRUE(rec->Has("⚠ Needs one click")) << "the card stays";
  EXPECT_FALSE(rec->Find(vm.Click.Label).enabled);
  sh->quitting = false;

  rec->Frame();
  ASSERT_TRUE(rec->Click(vm.Click.Label));
  RunJobs();
  EXPECT_EQ(runner->Calls(), (std::vector<std::string>{"ConfirmClick"}));
}

// Without an operation the click card explains why and offers no button. A voice card without a
// phrase drops the "Say: " line but keeps the cancel hint.
TEST_F(PanelTest, CardsWithoutAnOperationOrAPhrase) {
  Confirmation("click", "", false);
  rec->Frame();
  EXPECT_TRUE(rec->Has(En().Panel.Detail.ConfirmNoOperation));
  ViewModel vm = Project(state->Snapshot(), En());
  EXPECT_FALSE(rec->Has(vm.Click.Label)) << "what cannot be shown cannot be authorized";

  state->ClearConfirmation();
  Confirmation("voice", "", true);
  rec->Frame();
  EXPECT_TRUE(rec->Has("🎙 Listening for your answer"));
  EXPECT_TRUE(rec->FindContaining("Say: ").empty());
  EXPECT_TRUE(rec->Has("Say “cancel” to drop it."));
  state->ClearConfirmation();
  Confirmation("voice", "write it", true);
  rec->Frame();
  EXPECT_TRUE(rec->Has("Say: write it"));
}

// The boundary is the one argSizeNote draws: 60 runes gives no note and 61 gives one. Two short
// lines get a note from the line count alone, and the format prints "1 lines" as given.
TEST(PanelBody, ArgumentSizeNotes) {
  i18n::Messages m = i18n::En();
  struct Case {
    const char* name;
    ArgView a;
    std::string want;
  };
  const Case cases[] = {
      {"60 characters", {"Path", std::string(60, 'a'), 1, 60}, ""},
      {"61 characters", {"Path", std::string(61, 'a'), 1, 61}, " (1 lines · 61 characters)"},
      {"two short lines", {"Content", "a\nb", 2, 3}, " (2 lines · 3 characters)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(argSizeNote(m, c.a), c.want);
  }
}

// Twelve alternating lines keep rows 4..11, each with a spacer except the first shown. System
// counts as its own speaker. "narrator" and "" fold into assistant, so none of them gets a spacer.
TEST(PanelBody, TheLastEightLinesWithSpacersWhereTheSpeakerChanges) {
  auto lines = [](std::vector<std::string> who) {
    std::vector<core::TranscriptEntry> out;
    for (std::string& w : who) out.push_back({w, "x"});
    return out;
  };
  struct Case {
    const char* name;
    std::vector<core::TranscriptEntry> in;
    std::vector<transcriptRow> want;
  };
  std::vector<core::TranscriptEntry> twelve;
  for (int i = 0; i < 12; ++i) twelve.push_back({i % 2 == 0 ? "user" : "assistant", "x"});
  std::vector<transcriptRow> lastEight;
  for (int i = 4; i < 12; ++i) lastEight.push_back({i, i != 4});
  const Case cases[] = {
      {"none", {}, {}},
      {"twelve lines", twelve, lastEight},
      {"user, system, user", lines({"user", "system", "user"}), {{0, false}, {1, true}, {2, true}}},
      {"assistant and another voice",
       lines({"assistant", "narrator", ""}),
       {{0, false}, {1, false}, {2, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(transcriptRows(c.in), c.want);
  }
}

TEST_F(PanelTest, TheTranscriptLandsAtItsEndOnlyWhenItsLengthChanges) {
  state->SetReady(true);
  rec->Frame();
  EXPECT_TRUE(rec->Has("Nothing said yet."));
  for (int i = 0; i < 12; ++i) {
    state->AppendTranscript(i % 2 == 0 ? "user" : "assistant",
                            "line " + std::to_string(i) + " with enough words to wrap once");
  }
  rec->Frame();
  EXPECT_FALSE(rec->Has("line 3 with enough words to wrap once"));
  EXPECT_TRUE(rec->Has("line 4 with enough words to wrap once"));
  EXPECT_TRUE(rec->Has("line 11 with enough words to wrap once"));
  ASSERT_GT(sh->scroll.MaxY, 0);
  EXPECT_EQ(sh->scroll.Y, sh->scroll.MaxY);

  ASSERT_TRUE(rec->ScrollBy("line 8 with enough words to wrap once", -100));
  rec->Frame();
  float mine = sh->scroll.Y;
  EXPECT_LT(mine, sh->scroll.MaxY);
  rec->Frame();
  EXPECT_EQ(sh->scroll.Y, mine) << "the user's scrolling stays";
  state->AppendTranscript("assistant", "a new answer");
  rec->Frame();
  EXPECT_EQ(sh->scroll.Y, sh->scroll.MaxY);
}

// One long answer ends the transcript. Each case changes the panel and draws twice. The newest
// line's bottom must then sit within 0.5 points of the viewport's bottom (cut off otherwise) and
// no more than 40 points above it (too much empty room).
TEST_F(PanelTest, TheTranscriptFollowsTheNewestLineWhileTheUserIsAtItsEnd) {
  state->SetReady(true);
  for (int i = 0; i < 5; ++i) {
    state->AppendTranscript(i % 2 == 0 ? "user" : "assistant",
                            "line " + std::to_string(i) + " with enough words to wrap once");
  }
  std::string answer;
  for (int i = 0; i < 12; ++i)
    answer += "The answer goes on with sentence " + std::to_string(i) + ". ";
  answer.pop_back();
  state->AppendTranscript("assistant", answer);
  // The body's viewport and the newest bubble's text, as laid out.
  auto where = [&](ui::RectF* viewport, ui::RectF* newest) {
    for (const ui::Node& n : rec->stage().Current().nodes) {
      if (n.kind == ui::NodeKind::Scroll && n.scroll == &sh->scroll) *viewport = n.rect;
      if (n.kind == ui::NodeKind::Text && n.text == answer) *newest = n.rect;
    }
  };
  // Each case changes the panel after the answer landed at the end, then checks that the end of
  // the newest line is still what the body shows.
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"the answer lands", [] {}},
      {"the panel grows shorter", [&] { rec->Resize(static_cast<float>(panelW), 420); }},
      {"and taller again",
       [&] { rec->Resize(static_cast<float>(panelW), static_cast<float>(panelJoinedH)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    rec->Frame();
    rec->Frame();
    ui::RectF viewport, newest;
    where(&viewport, &newest);
    ASSERT_GT(viewport.H, 0);
    ASSERT_GT(newest.H, 0);
    float bottom = viewport.Y + viewport.H;
    EXPECT_LE(newest.Y + newest.H, bottom + 0.5f) << "the newest line is cut at the bottom";
    EXPECT_GT(newest.Y + newest.H, bottom - 40) << "empty room below the newest line";
  }
}

// A whitespace-only dictation preference falls back to Ctrl+Alt+D, and the TTS provider adds the
// voice line. The fake setter stores TipsSeen only when its write succeeds, so a failed write
// leaves the card up.
TEST_F(PanelTest, TheTipsCardWaitsForTheGuideAndIsGoneOnceSeen) {
  state->SetReady(true);
  panelPreferences prefs;
  prefs.DictationHotkey = "  ";
  prefs.TTSProvider = "quenlith";
  int writes = 0;
  Error writeErr = qv::New("disk full");
  sh->panelPrefs = [&] { return std::optional<panelPreferences>(prefs); };
  sh->setTipsSeen = [&](bool seen) -> Error {
    ++writes;
    if (!writeErr) prefs.TipsSeen = seen;
    return writeErr;
  };
  app->SetHotkey("Alt+V");
  rec->Frame();
  // tipsArmed starts false, so nothing shows until it is set.
  EXPECT_FALSE(rec->Has("Got it")) << "not before the guide was drawn in this run";

  sh->tipsArmed = true;
  rec->Frame();
  EXPECT_TRUE(rec->Has("Press Ctrl+Alt+D in any text field to dictate"));
  EXPECT_TRUE(rec->Has("Tap the microphone or press Alt+V to talk"));
  EXPECT_TRUE(rec->Has(En().Tips.OfficialVoice));
  EXPECT_TRUE(rec->Has("Allow typing into other apps"));

  ASSERT_TRUE(rec->Click("Got it"));
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(sh->errText, "Could not save that; try again.");
  rec->Frame();
  EXPECT_TRUE(rec->Has("Got it")) << "still there after a failed write";

  writeErr = nullptr;
  ASSERT_TRUE(rec->Click("Got it"));
  EXPECT_EQ(sh->errText, "");
  rec->Frame();
  EXPECT_FALSE(rec->Has("Got it"));

  // Where the desktop binds the keys itself, the tips name the keys it bound.
  prefs.TipsSeen = false;
  prefs.DictationHotkey = "Ctrl+Alt+D";
  sh->hotkey = "Alt+V";
  sh->dictationHotkey = "Ctrl+Alt+D";
  // Pointing the shell at the fake shortcuts makes keysForTips read their states. Bound keys show
  // as bound ("Super+T"), while a pending binding still shows the accelerator.
  sh->shortcuts = &platform.shortcuts;
  using Kind = ui::ShortcutState::Kind;
  platform.shortcuts.states["Alt+V"] = {Kind::Bound, "Super+T", ""};
  platform.shortcuts.states["Ctrl+Alt+D"] = {Kind::Pending, "", ""};
  rec->Frame();
  EXPECT_TRUE(rec->Has("Tap the microphone or press Super+T to talk"));
  EXPECT_TRUE(rec->Has("Press Ctrl+Alt+D in any text field to dictate")) << "not bound yet";

  // Where the desktop binds no keys for the program, the tips say so and how to bind one, in the
  // window's language; without a command to offer, where else dictation starts.
  const std::string press = "dbus-send --session --dest=io.quenlith.Voice string:";
  // Unsupported states that carry a command give the no-key conversation line and the
  // bind-this-command dictation line. They are checked in both English and Chinese.
  platform.shortcuts.states["Alt+V"] = {Kind::Unsupported, "", press + "conversation"};
  platform.shortcuts.states["Ctrl+Alt+D"] = {Kind::Unsupported, "", press + "dictation"};
  rec->Frame();
  EXPECT_TRUE(rec->Has("Tap the microphone to talk"));
  EXPECT_TRUE(
      rec->Has("This desktop gives the program no shortcut keys. To dictate, add a "
               "shortcut in its keyboard settings that runs: " +
               press + "dictation"));
  EXPECT_FALSE(rec->Has("Press Ctrl+Alt+D in any text field to dictate"));
  sh->messagesOverride = i18n::Zh();
  rec->Frame();
  EXPECT_TRUE(rec->Has("点麦克风开始对话"));
  EXPECT_TRUE(
      rec->Has("这个桌面不给程序分配快捷键。要听写，请在桌面的键盘设置中添加一个快捷键，"
               "让它运行：" +
               press + "dictation"));
  sh->messagesOverride.reset();
  // A refused dictation binding with no command falls back to the tray wording.
  platform.shortcuts.states["Ctrl+Alt+D"] = {Kind::Refused, "", ""};
  rec->Frame();
  EXPECT_TRUE(rec->Has(
      "This desktop gives the program no shortcut keys: start dictation from the tray icon's "
      "page."));
  platform.shortcuts.states.clear();

  // Asked for, what typing into other apps lacks goes to the notice line.
  app->SetAccessibility([] { return false; }, [] { return std::string("what is missing"); });
  rec->Frame();
  ASSERT_TRUE(rec->Click("Allow typing into other apps"));
  EXPECT_EQ(sh->errText, "what is missing");
  sh->errText.clear();

  // Never while nothing can start.
  state->SetReady(false);
  rec->Frame();
  EXPECT_FALSE(rec->Has("Got it"));
}

// The task has one parsed argument and one target, so Parameters and "Targets (1)" both show.
// Three running tasks are expected to read as "2 more running".
TEST_F(PanelTest, TheTaskDetailOpensFromThePrimaryAndClosesWithBack) {
  state->SetReady(true);
  state->OpenSession();
  core::Task t;
  t.ID = "t1";
  t.Title = "Write the report";
  t.Status = core::TaskStatus::Running;
  core::Operation op;
  op.Name = "files_write";
  op.Args = R"({"path":"/tmp/a"})";
  op.Targets = {"/tmp/a"};
  t.Operation = op;
  ASSERT_FALSE(state->SetTask(t));
  state->SetRunningTasks(3);
  rec->Frame();
  ASSERT_TRUE(rec->Click("View task"));
  rec->Frame();
  EXPECT_TRUE(sh->detailOpen);
  rec->Frame();
  EXPECT_TRUE(rec->Has("Back"));
  EXPECT_TRUE(rec->Has("Parameters"));
  EXPECT_TRUE(rec->Has("Targets (1)"));
  EXPECT_TRUE(rec->Has("2 more running · ask me for details"));
  EXPECT_FALSE(rec->Has("View task")) << "the work primary hides while the detail is open";
  ASSERT_TRUE(rec->Click("Back"));
  rec->Frame();
  EXPECT_FALSE(sh->detailOpen);

  // The detail closes by itself when the task goes away.
  sh->detailOpen = true;
  state->FinishTask("t1", core::TaskStatus::Done);
  state->ClearFinishedTask();
  rec->Frame();
  EXPECT_FALSE(sh->detailOpen);
}

}  // namespace
}  // namespace qv::desktop
