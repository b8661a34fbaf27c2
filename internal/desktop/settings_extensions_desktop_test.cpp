// The Extensions tab on a real desktop (Xvfb with openbox and trayer, started by
// scripts/with-services.sh): the main window with an extension's approval dialog open is
// photographed and kept as a test artifact.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/desktop/desktop_fixture_test.h"
#include "internal/desktop/shell.h"
#include "internal/desktop/ui/desktop_picture_test.h"
#include "internal/testing/services.h"

namespace qv::desktop {
namespace {

using namespace std::chrono_literals;

// One extension that was never approved; the UI thread is its only caller.
struct oneExtension final : ExtensionSource {
  Error Approve(std::string) override { return nullptr; }
  std::string Dir() override { return "/tmp/extensions"; }
  std::vector<ExtensionStatus> List() override {
    ExtensionStatus s;
    s.ID = "fx";
    s.Name = "Currency converter";
    s.Description = "Converts amounts between currencies at today's rates.";
    s.State = "off";
    s.NeedsApproval = true;
    s.Timeout = 5s;
    s.Network = {"api.frankfurter.app"};
    s.Params = {{"amount", "number", "How much to convert", true, {}},
                {"to", "string", "The currency wanted", false, {"EUR", "USD", "JPY"}}};
    return {s};
  }
  Error SetEnabled(std::string, bool) override { return nullptr; }
};

class ExtensionsOnTheDesktop : public DesktopTest {};

TEST_F(ExtensionsOnTheDesktop, TheApprovalDialogIsPhotographed) {
  QV_NEED_SERVICES("QV_TEST_DISPLAY", "QV_TEST_WINDOW_MANAGER", "QV_TEST_TRAY");
  ASSERT_NO_FATAL_FAILURE(OpenDesktop());
  MakeApp();
  app->ConfigureSettings({}, nullptr, settings::Config{});
  app->ConfigureExtensions(std::make_shared<oneExtension>(), nullptr);
  shell sh(app.get(), platform.get());

  std::string shot = qv::testing::ArtifactPath("extension-approval.png");
  std::string failure;
  int height = 0;
  Error runErr = RunShell(sh, [&] {
    ui::Platform& p = *platform;
    // Nothing can start, so the voice panel came first; it would lie over the picture.
    uint64_t id = OpenMainWindow(sh, tabExtensions, /*closePanel=*/true, [&] {
      sh.tab = tabExtensions;
      sh.nav = "extensions";
      sh.pluginSection = 1;
      sh.extensionConfirm = "fx";
      sh.invalidate();
    });
    if (id == 0) {
      failure = "the main window did not open";
      return;
    }
    p.RunOnMain([&] { height = mainWindowFirstHeight(p.Screens()); });
    std::this_thread::sleep_for(600ms);
    bool open = false;
    p.RunOnMain([&] { open = sh.extensionConfirm == "fx"; });
    if (!open) failure = "the approval dialog closed";
    if (std::string e = PhotographWindow(id, shot); !e.empty()) failure = e;
  });
  EXPECT_FALSE(runErr) << runErr.Text();
  ASSERT_TRUE(failure.empty()) << failure;
  ExpectWindowPicture(shot, 760, height, "window");
}

}  // namespace
}  // namespace qv::desktop
