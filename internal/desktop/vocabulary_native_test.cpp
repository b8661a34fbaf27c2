/*
 * Drives the vocabulary page through pagesFixture. Adding or removing a word queues one job, and
 * runJobs runs it, which appends to applied the whole word list being saved. The page's note and
 * the saving flag change only when that job runs, and Add and Remove stay disabled while a save is
 * running. The last test draws the pages inside the main window frame, switching sh.tab between
 * frames.
 */
#include <gtest/gtest.h>

#include "internal/desktop/app/english_app_test.h"
#include "internal/desktop/dictation/dictation_native.h"
#include "internal/desktop/dictation/dictation_pages_test.h"
#include "internal/desktop/shell.h"
#include "internal/desktop/sidebar.h"
#include "internal/desktop/theme/icons.h"
#include "internal/desktop/ui/fake_platform.h"
#include "internal/desktop/ui/recorder.h"

namespace qv::desktop {
namespace {

// Wraps the page call so the recorder's view draws it with the dark palette.
struct vocabularyView {
  pagesFixture& f;
  void operator()(ui::Ctx& c) { f.pages->vocabularyPage(c, darkInstrument()); }
};

TEST(VocabularyPage, AddSavesTheWholeConfigurationOnTheWorker) {
  pagesFixture f;
  f.words = {"alpha"};
  vocabularyView view{f};
  ui::Recorder r([&](ui::Ctx& c) { view(c); }, 700, 600);
  r.Frame();
  EXPECT_TRUE(r.Has("1 / 50 words · 5 / 500 characters"));
  // Surrounding spaces are trimmed: the saved list holds Quenlith without them.
  ASSERT_TRUE(r.Type("Add a word", "  Quenlith  "));
  ASSERT_TRUE(r.Click("Add"));
  r.Frame();
  EXPECT_TRUE(f.saving);
  EXPECT_EQ(f.previewCancels, 1);
  EXPECT_FALSE(r.Find("Add").enabled) << "Add waits while a save runs";
  EXPECT_FALSE(r.Find("Remove").enabled);
  // Return while the save runs starts nothing.
  ASSERT_TRUE(r.Focus("Add a word"));
  r.PressKey(ui::Key::Return);
  // Still one job: the Return pressed during the save queued nothing.
  EXPECT_EQ(f.jobs.size(), 1u);

  f.runJobs();
  ASSERT_EQ(f.applied.size(), 1u);
  EXPECT_EQ(f.applied[0], (std::vector<std::string>{"alpha", "Quenlith"}));
  EXPECT_FALSE(f.saving);
  r.Frame();
  EXPECT_TRUE(r.Has("Added to vocabulary"));
  EXPECT_EQ(f.pages->vocabularyDraft, "") << "the field empties after a successful add";
  EXPECT_TRUE(r.Has("Quenlith"));

  // The same word again: the duplicate text in the danger colour, nothing saved, field kept.
  ASSERT_TRUE(r.Type("Add a word", "Quenlith"));
  ASSERT_TRUE(r.Click("Add"));
  r.Frame();
  EXPECT_TRUE(r.Has("That word is already in the vocabulary"));
  EXPECT_TRUE(f.pages->vocabularyNoteBad);
  EXPECT_EQ(f.pages->vocabularyDraft, "Quenlith");
  EXPECT_TRUE(f.jobs.empty());

  // Spaces only: no note at all (the earlier one is cleared).
  f.pages->addVocabularyWord("   ", nullptr);
  EXPECT_EQ(f.pages->vocabularyNote, "");

  // Remove: the committed list less that word, no note.
  ASSERT_TRUE(r.Click("Remove"));
  f.runJobs();
  EXPECT_EQ(f.applied.back(), (std::vector<std::string>{"Quenlith"}));
  EXPECT_EQ(f.pages->vocabularyNote, "");
}

// Each row sets how the save ends and checks the note, whether it is marked bad, the restart flag
// and whether the done callback ran. A failure marks the note bad and skips the callback, a worker
// that does not take the job leaves no note, and an installed runner clears the restart flag,
// which starts true.
TEST(VocabularyPage, SaveOutcomesAsATable) {
  struct Case {
    std::string name;
    Error err;
    bool restart;
    bool runner;
    bool workerTakes;
    std::string note;
    bool bad;
    bool restartAfter;  // starts true
    bool ranAfter;
  };
  std::vector<Case> cases = {
      {"saved", nullptr, false, false, true, "Added to vocabulary", false, true, true},
      {"saved with a runner installed", nullptr, false, true, true, "Added to vocabulary", false,
       false, true},
      {"saved and a restart is needed", nullptr, true, false, true, "Added to vocabulary", false,
       true, true},
      {"save failed", qv::New("settings: disk full"), false, false, true,
       "The vocabulary couldn't be saved", true, true, false},
      {"the worker is busy", nullptr, false, false, false, "", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pagesFixture f;
    f.restart = true;
    f.applyErr = c.err;
    f.applyRestart = c.restart;
    f.workerTakes = c.workerTakes;
    if (c.runner) f.app->SetRunnerWithASRRoute(std::make_shared<FakeRunner>(), nullptr);
    bool ran = false;
    f.pages->addVocabularyWord("word", [&] { ran = true; });
    if (!c.workerTakes) {
      EXPECT_FALSE(f.saving) << "a job the worker did not take leaves no save running";
    }
    f.runJobs();
    EXPECT_FALSE(f.saving);
    EXPECT_EQ(f.pages->vocabularyNote, c.note);
    EXPECT_EQ(f.pages->vocabularyNoteBad, c.bad);
    EXPECT_EQ(f.restart.load(), c.restartAfter);
    EXPECT_EQ(ran, c.ranAfter);
    // The stored words change only when the worker took the job and the save succeeded.
    EXPECT_EQ(f.words, c.err || !c.workerTakes ? std::vector<std::string>{}
                                               : std::vector<std::string>{"word"});
  }
}

// A note made while dictationWordFor names a record belongs to that record's field and is hidden
// here until the name is cleared; a word of 21 characters is one over the limit of 20.
TEST(VocabularyPage, EmptyListAndTheDictationFieldOwnsItsNote) {
  pagesFixture f;
  vocabularyView view{f};
  ui::Recorder r([&](ui::Ctx& c) { view(c); }, 700, 600);
  r.Frame();
  EXPECT_TRUE(r.Has("0 / 50 words · 0 / 500 characters"));
  EXPECT_TRUE(r.Has("No words yet. Add a few you say often and that tend to be misheard"));
  // A note that belongs to a dictation record's field does not show here.
  f.pages->dictationWordFor = "rec";
  f.pages->addVocabularyWord(std::string(21, 'x'), nullptr);
  r.Frame();
  EXPECT_FALSE(r.Has("A word can be at most 20 characters"));
  f.pages->dictationWordFor.clear();
  r.Frame();
  EXPECT_TRUE(r.Has("A word can be at most 20 characters"));
}

}  // namespace
}  // namespace qv::desktop

namespace qv::desktop {
namespace {

// loadIcons must return no error before anything is drawn; the shell runs on the fake platform and
// clock, and one recorder draws whichever tab sh.tab names at each frame.
TEST(MainWindowPages, TheDictationAndVocabularyTabsDrawTheirPages) {
  ASSERT_FALSE(loadIcons());
  qv::testing::FakeClock clock;
  ui::FakePlatform platform;
  std::unique_ptr<core::State> state = core::NewState();
  std::unique_ptr<App> app = EnglishApp(nullptr, state.get());
  shell sh(app.get(), &platform, clock);
  ui::Recorder r([&](ui::Ctx& c) { mainWindowFrame(sh, c, darkInstrument()); }, 760, 740);
  sh.tab = tabVocabulary;
  r.Frame();
  EXPECT_TRUE(r.Has("Add a word"));
  sh.tab = tabDictation;
  r.Frame();
  EXPECT_TRUE(r.Has("What each dictation wrote")) << "without a history only the subtitle";
}

}  // namespace
}  // namespace qv::desktop
