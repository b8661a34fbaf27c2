// The Models tab on a real desktop (Xvfb with openbox, started by scripts/with-services.sh): a
// model pack is downloaded from a loopback server through the real pack installer, started from
// the tab's pack row with the keyboard. The server holds the archive halfway so the row's progress
// can be seen and photographed; once it lets go the pack is installed and the row disappears.
// The loop runs on this test's main thread; the checks run on a second thread.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "internal/desktop/desktop_fixture_test.h"
#include "internal/desktop/shell.h"
#include "internal/desktop/ui/desktop_keyboard_test.h"
#include "internal/desktop/ui/desktop_picture_test.h"
#include "internal/modelpack/fixture_test.h"
#include "internal/modelpack/installer.h"
#include "internal/testing/command.h"
#include "internal/testing/eventually.h"
#include "internal/testing/raw_http_server.h"
#include "internal/testing/services.h"
#include "internal/testing/temp_dir.h"

namespace qv::desktop {
namespace {

using qv::testing::Eventually;
using qv::testing::RawHTTPServer;
using qv::testing::RawReply;
using qv::testing::RawRequest;
using qv::testing::RunCommand;
using qv::testing::ShellQuote;
namespace fix = qv::modelpack::testfix;

// The archive's second half waits until the test lets it go.
struct Hold {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  void Wait() {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return released; });
  }
  void Release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};

std::string stateText(modelpack::State s) {
  switch (s) {
    case modelpack::StateInstalled:
      return "installed";
    case modelpack::StateOutdated:
      return "outdated";
    default:
      return "missing";
  }
}

class ModelsTabOnTheDesktop : public DesktopTest {};

TEST_F(ModelsTabOnTheDesktop, PackDownloadedThroughTheInstallerIsPhotographedHalfway) {
  QV_NEED_SERVICES("QV_TEST_DISPLAY", "QV_TEST_WINDOW_MANAGER");
  // A pack whose archive does not compress, so that half the archive is half the download.
  qv::testing::TempDir dir;
  std::string weights(3 << 20, '\0');
  std::mt19937 rng(71);
  for (char& ch : weights) ch = static_cast<char>(rng());
  std::string source = dir.Join("source"), root = dir.Join("root");
  fix::WriteAll(source + "/manifest.json",
                fix::ManifestText({fix::PackJSON(
                    "asr", {{"asr/model.int8.onnx", weights}, {"asr/tokens.txt", "a 0\nb 1\n"}},
                    "https://models.example/asr.tar.bz2")}));
  fix::WriteTarBz2(dir.Join("asr.tar.bz2"), {{"sense-voice/model.int8.onnx", weights},
                                             {"sense-voice/tokens.txt", "a 0\nb 1\n"}});
  std::string archive = fix::ReadAll(dir.Join("asr.tar.bz2"));
  Hold hold;
  RawHTTPServer srv([&](const RawRequest&) {
    RawReply r;
    r.body = archive;
    r.pieceSize = 64 << 10;
    r.beforePiece = [&](size_t sent) {
      if (sent >= archive.size() / 2) hold.Wait();
    };
    return r;
  });
  Result<std::unique_ptr<modelpack::Installer>> made =
      modelpack::New(source, root, {modelpack::WithClient(fix::LoopbackClient(srv.URL("")))});
  ASSERT_TRUE(made) << made.error().Text();
  modelpack::Installer* installer = made->get();

  ASSERT_NO_FATAL_FAILURE(OpenDesktop());
  MakeApp();
  settings::Config cfg;
  cfg.Provider = "ollama";
  cfg.Endpoint = "http://localhost:11434/v1";
  cfg.Model = "llama3";
  app->ConfigureSettings({}, nullptr, cfg);
  GuideDeps deps;
  deps.Reports = [installer] {
    std::vector<ModelReport> out;
    for (const modelpack::Report& r : installer->Reports()) {
      out.push_back({r.ID, stateText(r.State), r.Bytes, r.Done, r.Total});
    }
    return out;
  };
  deps.Download = [installer](const Context& ctx, std::string id) {
    return installer->Download(ctx, id, nullptr);
  };
  deps.DownloadFeature = [installer](const Context& ctx, std::vector<std::string> ids) {
    for (const std::string& id : ids) {
      if (Error err = installer->Download(ctx, id, nullptr)) return err;
    }
    return Error();
  };
  app->SetGuide(deps);
  shell sh(app.get(), platform.get());

  std::string shot = qv::testing::ArtifactPath("models-tab-download.png");
  std::string failure;
  auto check = [&] {
    ui::Platform& p = *platform;
    // Nothing can start yet, so the first surface is the voice panel; it would cover the tab.
    uint64_t id = OpenMainWindow(sh, tabModel, /*closePanel=*/true);
    if (id == 0) {
      failure = "the main window did not open";
      return;
    }
    // The tab is drawn, so its controls are there for the keyboard.
    if (std::string e = PhotographWindow(id, qv::testing::ArtifactPath("models-tab.png"));
        !e.empty()) {
      failure = e;
      hold.Release();
      return;
    }
    // The pack row's Download is the window's last control: Shift+Tab reaches it from nowhere,
    // and Space presses it. The keys go through the server's keyboard once the window holds the
    // focus.
    RunCommand("xdotool windowactivate " + std::to_string(id));
    if (!ui::AwaitFocus(id)) {
      failure = "the main window never held the focus; " + ui::DesktopReport();
      hold.Release();
      return;
    }
    RunCommand("xdotool key shift+Tab space");
    bool halfway = Eventually([&] {
      for (const modelpack::Report& r : installer->Reports()) {
        if (r.ID == "asr" && r.Total > 0 && r.Done >= r.Total / 2) return true;
      }
      return false;
    });
    if (!halfway) {
      failure = "the download did not start from the tab";
      hold.Release();
      return;
    }
    bool busy = false;
    p.RunOnMain([&] {
      busy = sh.guideBusy && static_cast<bool>(sh.guideCancel);
      sh.invalidate();
    });
    EXPECT_TRUE(busy) << "the download runs as the shell's download job";
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    if (std::string e = PhotographWindow(id, shot); !e.empty()) failure = e;
    hold.Release();
    bool installed = Eventually([&] {
      bool done = false;
      p.RunOnMain([&] { done = !sh.guideCancel && !sh.guideBusy; });
      return done;
    });
    if (!installed) failure = "the download job did not end";
    std::string err;
    p.RunOnMain([&] { err = sh.guideDownloadErr; });
    EXPECT_EQ(err, "");
  };
  Error runErr = RunShell(sh, check);
  EXPECT_FALSE(runErr) << runErr.Text();
  ASSERT_TRUE(failure.empty()) << failure;
  std::vector<modelpack::Report> after = installer->Reports();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].State, modelpack::StateInstalled);
  ExpectWindowPicture(shot, 760, 0, "tab");
}

}  // namespace
}  // namespace qv::desktop
