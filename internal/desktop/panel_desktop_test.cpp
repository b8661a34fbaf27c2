// The voice panel on a real desktop: Xvfb with openbox and a tray, started by
// scripts/with-services.sh. The panel opens joined to where the strip would first appear, exactly
// over its placed rectangle, with a confirmation card and then with a conversation; the
// conversation page is drawn with the toolkit's own painter. Pictures of all three are kept as
// test artifacts. The loop runs on this test's main thread; the checks on a second thread.

#include <gtest/gtest.h>

#include <thread>

#include "internal/desktop/app/fake_dialogue_test.h"
#include "internal/desktop/app/fake_runner_test.h"
#include "internal/desktop/desktop_fixture_test.h"
#include "internal/desktop/shell.h"
#include "internal/desktop/ui/desktop_picture_test.h"
#include "internal/desktop/ui/render.h"
#include "internal/testing/eventually.h"
#include "internal/testing/services.h"

namespace qv::desktop {
namespace {

using qv::testing::Eventually;

class PanelOnTheDesktop : public DesktopTest {};

TEST_F(PanelOnTheDesktop, OpensOverItsPlaceAndIsPhotographedWithACardAndAConversation) {
  QV_NEED_SERVICES("QV_TEST_DISPLAY", "QV_TEST_WINDOW_MANAGER", "QV_TEST_TRAY");
  setenv("QV_DESKTOP_REDUCED_MOTION", "1", 1);
  ASSERT_NO_FATAL_FAILURE(OpenDesktop(/*dark=*/true));
  ui::Platform& p = *platform;
  state->SetReady(true);
  MakeApp(std::make_shared<FakeRunner>());
  auto dialogue = std::make_shared<FakeDialogue>();
  Time yesterday = RealClock().Now() - std::chrono::hours(24);
  Time today = RealClock().Now() - std::chrono::minutes(5);
  dialogue->Add("user", "What does my day look like?", yesterday);
  dialogue->Add("assistant", "Two meetings: the design review at ten and lunch with Ana.",
                yesterday);
  dialogue->Add("user", "Write the notes of the review into report.txt", today);
  dialogue->Add("assistant", std::string(170, 'n'), today);
  app->SetDialogue(dialogue);
  shell sh(app.get(), &p);

  // A task that waits for one click.
  state->OpenSession();
  core::Task t;
  t.ID = "t1";
  t.Title = "Write the report";
  t.Status = core::TaskStatus::Pending;
  core::Operation op;
  op.Name = "files_write";
  op.Args =
      R"({"path":"/home/me/report.txt","content":"Design review\nDecisions: ship on Friday"})";
  op.Workdir = "/home/me";
  op.Targets = {"/home/me/report.txt"};
  t.Operation = op;
  ASSERT_FALSE(state->SetTask(t));
  core::Confirmation c;
  c.ID = 7;
  c.Generation = state->Snapshot().Generation;
  c.OperationDigest = "digest";
  c.OpenedAt = RealClock().Now();
  c.ExpiresAt = c.OpenedAt + std::chrono::minutes(10);
  c.Kind = "click";
  ASSERT_FALSE(state->SetConfirmation(c));

  std::string cardShot = qv::testing::ArtifactPath("panel-confirmation.png");
  std::string talkShot = qv::testing::ArtifactPath("panel-conversation.png");
  std::string pageShot = qv::testing::ArtifactPath("conversation-page.png");
  struct Seen {
    bool visible = false;
    ui::Rect frame, placed;
  };
  auto seen = [&] {
    Seen s;
    p.RunOnMain([&] {
      if (!sh.panel) return;
      s.visible = sh.panel->Visible();
      s.frame = sh.panel->Frame();
      s.placed = sh.panelRect;
    });
    return s;
  };
  auto check = [&] {
    bool opened = false;
    p.RunOnMain([&] { opened = sh.openPanel(); });
    ASSERT_TRUE(opened);
    Seen s;
    ASSERT_TRUE(Eventually([&] {
      s = seen();
      return s.visible && s.frame == s.placed;
    })) << "panel at "
        << s.frame.X << "," << s.frame.Y << " " << s.frame.Width << "x" << s.frame.Height
        << ", placed at " << s.placed.X << "," << s.placed.Y;
    EXPECT_EQ(s.frame.Width, 420);
    EXPECT_EQ(s.frame.Height, 524);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ASSERT_TRUE(Photograph(s.frame, cardShot));

    // The click is answered; the conversation goes on.
    state->ClearConfirmation();
    state->FinishTask("t1", core::TaskStatus::Done);
    state->ClearFinishedTask();
    state->AppendTranscript("user", "What does my day look like?");
    state->AppendTranscript("assistant", "Two meetings: the design review at ten and lunch.");
    state->AppendTranscript("system", "Microphone muted");
    state->AppendTranscript("user", "Move lunch to one.");
    state->AppendTranscript("assistant", "Done. Lunch with Ana is now at one.");
    p.RunOnMain([&] { sh.refresh(); });
    // The row may have moved with the strip's new plan; the panel follows it.
    ASSERT_TRUE(Eventually([&] {
      s = seen();
      return s.visible && s.frame == s.placed;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    s = seen();
    ASSERT_TRUE(Photograph(s.frame, talkShot));

    Result<std::string> png = qv::New("not drawn");
    p.RunOnMain([&] {
      png = DrawPicture(
          [&](ui::Ctx& ctx) {
            instrumentPalette pal = sh.palette();
            ctx.SetTheme(mainWindowTheme(ctx.TextScale(), sh.dark(), pal));
            ctx.Root().Background(pal.bg).Padding(20).Gap(8);
            sh.conversationPage(ctx, pal);
          },
          560, 520, pageShot);
    });
    ASSERT_TRUE(png) << png.error().Text();

    p.RunOnMain([&] { sh.closePanel(); });
    EXPECT_TRUE(Eventually([&] { return !seen().visible; }));
  };
  Error runErr = RunShell(sh, check);
  EXPECT_FALSE(runErr) << runErr.Text();
  for (const std::string& shot : {cardShot, talkShot}) {
    Picture pic = Measure(shot);
    EXPECT_EQ(pic.width, 420) << shot;
    EXPECT_EQ(pic.height, 524) << shot;
    EXPECT_GT(pic.colours, 20) << shot << " is blank";
  }
  Picture page = Measure(pageShot);
  EXPECT_EQ(page.width, 560);
  EXPECT_GT(page.colours, 20) << "the conversation page's picture is blank";
}

}  // namespace
}  // namespace qv::desktop
