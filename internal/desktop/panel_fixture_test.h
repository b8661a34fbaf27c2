#pragma once
// The voice panel with its windows on the fake platform and the window seams replaced. The shell
// is not started: the test is the UI thread, runs what was posted with `platform.RunPending()`
// and draws the panel's view through a recorder of the panel's size.

#include <gtest/gtest.h>

#include "internal/desktop/theme/icons.h"
#include "internal/desktop/voice_windows_fixture_test.h"

namespace qv::desktop {

class PanelTest : public VoiceWindowsTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(loadIcons());
    ASSERT_NO_FATAL_FAILURE(BuildShell());
    rec = std::make_unique<ui::Recorder>([this](ui::Ctx& c) { sh->panelView(c); },
                                         static_cast<float>(panelW),
                                         static_cast<float>(panelJoinedH));
  }
  void TearDown() override {
    // Posted window operations refer to the shell; run them while it lives.
    platform.RunPending();
  }

  std::string name(ui::Window* w) const override {
    if (w == sh->panel.get()) return "panel";
    if (w == sh->panelAnchor.get()) return "panel-carrier";
    return "other";
  }
  ui::FakeWindow* panelWin() { return static_cast<ui::FakeWindow*>(sh->panel.get()); }
  ui::FakeWindow* anchorWin() { return static_cast<ui::FakeWindow*>(sh->panelAnchor.get()); }

  // A conversation that the strip shows (after one tick).
  void Conversation() {
    state->SetReady(true);
    VoiceWindowsTest::Conversation();
    sh->tick();
  }

  // An open session with a task running `op` (when given) and a confirmation of `kind` for it.
  void Confirmation(std::string kind, std::string phrase, bool withOperation) {
    state->SetReady(true);
    state->OpenSession();
    core::Task t;
    t.ID = "t1";
    t.Title = "Write the report";
    t.Status = core::TaskStatus::Pending;
    if (withOperation) {
      core::Operation op;
      op.ID = "op1";
      op.Name = "files_write";
      op.Args = R"({"path":"/home/me/report.txt","content":"one\ntwo"})";
      op.Workdir = "/home/me";
      op.Targets = {"/home/me/report.txt"};
      t.Operation = op;
    }
    ASSERT_FALSE(state->SetTask(t));
    core::Confirmation c;
    c.ID = 7;
    c.Generation = state->Snapshot().Generation;
    c.OperationDigest = "digest";
    c.OpenedAt = clock.Now();
    c.ExpiresAt = clock.Now() + std::chrono::minutes(1);
    c.Kind = std::move(kind);
    c.Phrase = std::move(phrase);
    ASSERT_FALSE(state->SetConfirmation(c));
  }

  // Runs the jobs the panel queued, one after another, on this thread.
  void RunJobs() {
    while (std::optional<job> j = sh->jobs.TryRecv()) {
      if (*j) (*j)();
    }
  }

  i18n::Messages En() { return i18n::En(); }

  std::unique_ptr<ui::Recorder> rec;
};

}  // namespace qv::desktop
