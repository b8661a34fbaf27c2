// The Dictation tab on a real desktop (Xvfb with openbox, started by scripts/with-services.sh):
// a small history drawn by the real toolkit, photographed in both languages and kept as test
// artifacts. The loop
// runs on this test's main thread; the checks run on a second thread.

#include <gtest/gtest.h>

#include <thread>

#include "internal/desktop/app/fake_runner_test.h"
#include "internal/desktop/desktop_fixture_test.h"
#include "internal/desktop/dictation/dictation_native.h"
#include "internal/desktop/shell.h"
#include "internal/desktop/theme/icons.h"
#include "internal/desktop/ui/desktop_picture_test.h"
#include "internal/testing/eventually.h"
#include "internal/testing/services.h"
#include "internal/testing/temp_dir.h"

namespace qv::desktop {
namespace {

// Photographs the Dictation tab with a five-record history on a real display, once in English and
// once in Chinese, and keeps both pictures as artifacts. The test opens a history store in a
// temporary directory, appends the records and builds a shell over it. Inside RunLoop it then
// handles one language at a time. Each window is created, shown and destroyed through RunOnMain,
// while the checking thread waits for the window to be visible and photographs it. Any failure is
// kept as text and reported only after the loop has returned, and then both pictures and the
// page's loaded state are checked.
class DictationOnTheDesktop : public DesktopTest {};

TEST_F(DictationOnTheDesktop, TheDictationTabWithASmallHistoryIsPhotographed) {
  QV_NEED_SERVICES("QV_TEST_DISPLAY", "QV_TEST_WINDOW_MANAGER");
  ASSERT_NO_FATAL_FAILURE(OpenDesktop());
  // An empty Error means the icons loaded; the page draws with them.
  ASSERT_FALSE(loadIcons());
  qv::testing::TempDir dir;
  auto opened = dictation::history::Open(dir.Join("history.jsonl"), dir.Join("rec"));
  ASSERT_TRUE(opened) << opened.error().Text();
  std::shared_ptr<dictation::history::Store> store(std::move(*opened));
  // Ages are taken from the real clock, so the page shows real relative times; 2900 minutes puts
  // r1 about two days back.
  Time now = RealClock().Now();
  struct Row {
    const char *id, *text, *heard, *outcome, *target;
    int minutesAgo;
  };
  // Rows go in as r1, r2, r3, r5, r4, so storage order differs from age order. r4, at 5 minutes,
  // is the newest, and the final check expects the page to select it. r3 has no text but has a
  // target language, so it stands for a failed translation.
  for (const Row& r : std::vector<Row>{
           {"r1", "Meeting moved to Thursday at ten.\nPlease bring the draft.",
            "meeting moved to thursday at ten please bring the draft", "inserted", "", 2900},
           {"r2", "Order two more boxes of paper", "order two more boxes of paper", "copied", "",
            180},
           {"r3", "", "bonjour à tous", "translation-failed", "en", 42},
           {"r5", "Call the printer shop before noon", "call the printer shop before noon", "kept",
            "", 20},
           {"r4", "The build is green again.", "the build is green again", "inserted", "", 5},
       }) {
    dictationRecord rec;
    rec.ID = r.id;
    rec.Time = now - std::chrono::minutes(r.minutesAgo);
    rec.Text = r.text;
    rec.Heard = r.heard;
    rec.Outcome = r.outcome;
    rec.TargetLanguage = r.target;
    rec.Method = "paste";
    ASSERT_FALSE(store->Append(rec));
  }

  ui::Platform& p = *platform;
  MakeApp(std::make_shared<FakeRunner>());
  app->SetDictationHistory(store);
  shell sh(app.get(), &p);
  // The page reads its retention setting through this callback, which here always answers "1m".
  sh.dictation->host.settings.historyKeep = [] { return std::string("1m"); };

  struct Shot {
    const char* lang;
    std::string file;
  };
  const std::vector<Shot> shots = {{"en", qv::testing::ArtifactPath("dictation-tab.png")},
                                   {"zh", qv::testing::ArtifactPath("dictation-tab-zh.png")}};
  std::unique_ptr<ui::Window> win;
  std::string failure;
  // The lambda is the checking thread; every touch of the window or shell goes through RunOnMain
  // so that only the loop's thread uses UI objects.
  Error runErr = RunLoop([&] {
    for (const Shot& shot : shots) {
      uint64_t id = 0;
      p.RunOnMain([&] {
        // The language is set on the shell before the window exists, so the first frame is already
        // drawn in it.
        sh.messagesOverride = std::string_view(shot.lang) == "zh" ? i18n::Zh() : i18n::En();
        ui::WindowOptions o;
        o.Title = "Dictation";
        o.Width = 760;
        o.Height = 520;
        // The view is drawn by the toolkit on the main thread and captures sh by reference. The
        // palette is built fresh on each draw.
        o.View = [&](ui::Ctx& c) {
          instrumentPalette pal = desktop::palette(false, "");
          c.SetTheme(mainWindowTheme(c.TextScale(), false, pal));
          c.Root().Background(pal.bg).Padding(20).Gap(12);
          sh.dictation->dictationPage(c, pal);
        };
        win = p.NewWindow(o);
        win->Show(true);
        // The native handle is copied out on the main thread so PhotographWindow can use it from
        // this thread.
        id = win->NativeHandle();
      });
      // Visibility is polled through RunOnMain because win may only be read on the main thread.
      bool visible = qv::testing::Eventually([&] {
        bool v = false;
        p.RunOnMain([&] { v = win && win->Visible(); });
        return v;
      });
      if (!visible) failure = "the window never showed";
      // The window is photographed even after a visibility failure; a photograph error replaces
      // the earlier message.
      if (std::string e = PhotographWindow(id, shot.file); !e.empty()) failure = e;
      // The window is destroyed on the main thread before the next language, or before the loop
      // ends on failure.
      p.RunOnMain([&] { win.reset(); });
      if (!failure.empty()) break;
    }
  });
  EXPECT_FALSE(runErr) << runErr.Text();
  ASSERT_TRUE(failure.empty()) << failure;
  // Each saved picture is checked for the window's 760×520 size and for its language.
  for (const Shot& shot : shots) ExpectWindowPicture(shot.file, 760, 520, shot.lang);
  // The page read the history and selected the newest record.
  EXPECT_EQ(sh.dictation->dictationRecords.size(), 5u);
  EXPECT_EQ(sh.dictation->dictationSelected, "r4");
}

}  // namespace
}  // namespace qv::desktop
