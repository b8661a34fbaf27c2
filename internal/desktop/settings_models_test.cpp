// The Models tab on a shell that is built but not running: model-list jobs stay in the queue
// until the test runs them, and what they post to the UI thread runs at once on the test's thread.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/desktop/app/fake_account_test.h"
#include "internal/desktop/settings/preferences_labels.h"
#include "internal/desktop/settings_page_fixture_test.h"
#include "internal/desktop/ui/stage.h"
#include "internal/llm/catalog.h"
#include "internal/llm/errors.h"

namespace qv::desktop {
namespace {

using settings::Config;
using Names = std::vector<std::string>;

// Every test starts from a saved OpenAI configuration that also names a conversation model, with a
// models hook that records each request and plays back the queued `answers`.
class ModelsTabTest : public SettingsPageTest {
 protected:
  void SetUp() override {
    Config c = OpenAI();
    c.ConversationModel = "gpt-4o-mini";
    MakeApp(c);
    // Each call pops the front of `answers`; once they run out the hook returns an empty ModelList
    // (no names, no error), which `refreshModels` turns into the catalog's built-in names for that
    // provider.
    app->Preferences()->models = [this](const Context&, std::string provider, std::string endpoint,
                                        std::string key) {
      asked.push_back({provider, endpoint, key});
      ModelList answer = answers.empty() ? ModelList{} : answers.front();
      if (!answers.empty()) answers.erase(answers.begin());
      return answer;
    };
    MakeShell();
  }

  ui::Recorder Page() {
    return SettingsPageTest::Page(
        [this](ui::Ctx& c) { sh->settingsModelPage(c, vm, sh->palette()); });
  }
  // Takes the next waiting job out of the queue without running it.
  job Take() {
    // On an empty queue the expectation fails, and a do-nothing job is returned so the caller's
    // `Take()()` still has something to call.
    std::optional<job> j = sh->jobs.TryRecv();
    EXPECT_TRUE(j.has_value());
    return j ? *j : job([] { return Error(); });
  }
  size_t Waiting() { return sh->jobs.Len(); }
  // Picks `label` in the provider picker as the user does: opens its list and clicks the entry.
  // (The row's label text carries the same name as the picker, so the picker is found by role.)
  bool PickProvider(ui::Recorder& r, const std::string& label) {
    // The label text matches both the row label and the picker, so only the ComboBox is taken; the
    // Frame between opening it and clicking lets the opened list be drawn before the entry is
    // looked for.
    for (const ui::Recorder::Found& f : r.FindAll(std::string(En().Settings.ModelProvider))) {
      if (f.role != ui::Role::ComboBox) continue;
      if (!r.stage().Activate(f.id)) return false;
      r.Frame();
      return r.Click(label);
    }
    return false;
  }
  std::string Label(std::string_view id) { return providerLabel(id, En()); }

  struct Asked {
    std::string provider, endpoint, key;
  };
  std::vector<Asked> asked;
  std::vector<ModelList> answers;
  ViewModel vm;
};

// Only a real change clears the typed key and the conversation model. For example, "No such
// service" becomes custom, and the saved OpenAI endpoint stays because custom has no catalog
// BaseURL to copy in.
TEST_F(ModelsTabTest, ApplyProviderChoice) {
  std::string ollamaURL = llm::LookupProvider("ollama").first.BaseURL;
  struct Case {
    const char* name;
    std::string label;
    bool changed;
    std::string provider, endpoint;
  };
  std::vector<Case> cases = {
      {"to a local service: its default endpoint", Label("ollama"), true, "ollama", ollamaURL},
      {"to custom: the endpoint stays", Label("custom"), true, "custom",
       "https://api.openai.com/v1"},
      {"an unknown label is custom", "No such service", true, "custom",
       "https://api.openai.com/v1"},
      {"the label already chosen", Label("openai"), false, "openai", "https://api.openai.com/v1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case restores the saved config, so every pick is measured against openai and the preset
    // conversation model.
    sh->discardDraft();
    sh->keyDraft = "sk-typed";
    sh->providerChoice = c.label;
    EXPECT_EQ(sh->applyProviderChoice(), c.changed);
    EXPECT_EQ(sh->draft.Provider, c.provider);
    EXPECT_EQ(sh->draft.Endpoint, c.endpoint);
    EXPECT_EQ(sh->draft.Model, "gpt-4o") << "the model name is kept";
    EXPECT_EQ(sh->keyDraft.empty(), c.changed);
    EXPECT_EQ(sh->draft.ConversationModel.empty(), c.changed);
  }
}

TEST_F(ModelsTabTest, FirstBuildFetchesAndAProviderChangeFetchesForTheNewService) {
  // Three listed names, so the Model row's hint is expected to read "3 models" once the answer is
  // taken.
  answers = {{{"gpt-a", "gpt-b", "gpt-c"}, nullptr}};
  ui::Recorder r = Page();
  r.Frame();
  ASSERT_EQ(Waiting(), 1u) << "the first build fetches";
  EXPECT_TRUE(r.Has("Loading models…"));
  EXPECT_FALSE(r.Find("Refresh").enabled) << "disabled while a fetch runs";
  // Running the job calls the hook once. Its posted answer is applied before the next Frame draws
  // the count.
  Take()();
  ASSERT_EQ(asked.size(), 1u);
  r.Frame();
  EXPECT_TRUE(r.Has("3 models"));
  // The first build set `modelListLoaded`, so rebuilding the page queues nothing more.
  EXPECT_EQ(Waiting(), 0u) << "later builds do not fetch again";

  // The same label again: nothing.
  ASSERT_TRUE(PickProvider(r, Label("openai")));
  r.Frame();
  EXPECT_EQ(Waiting(), 0u);

  ASSERT_TRUE(PickProvider(r, Label("ollama")));
  r.Frame();
  ASSERT_EQ(Waiting(), 1u);
  // Ollama's catalog row needs no key, so the key row shows the no-key text in place of a masked
  // field.
  EXPECT_TRUE(r.Has("Local model, no key needed"));
  EXPECT_FALSE(r.Has(std::string(En().Settings.ModelKeyPlaceholder)));
  Take()();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].provider, "ollama");
  EXPECT_EQ(asked[1].endpoint, llm::LookupProvider("ollama").first.BaseURL);
  EXPECT_EQ(asked[1].key, "") << "a keyless service never gets the typed key";
}

// `refreshModels` captures provider, trimmed endpoint and key when it is called. The edits made
// before the job runs must not reach the hook, and both padded values are expected trimmed.
TEST_F(ModelsTabTest, TheJobAsksWithWhatWasDraftedWhenItStarted) {
  sh->draft.Endpoint = "  https://api.openai.com/v1  ";
  sh->keyDraft = "  sk-one  ";
  sh->refreshModels();
  sh->draft.Endpoint = "https://elsewhere.example/v1";
  sh->keyDraft = "sk-two";
  sh->draft.Provider = "anthropic";
  Take()();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].provider, "openai");
  EXPECT_EQ(asked[0].endpoint, "https://api.openai.com/v1");
  EXPECT_EQ(asked[0].key, "sk-one");
}

// Each `refreshModels` bumps `modelListEpoch`. The older job's answer carries the smaller number,
// so its callback returns without touching the tab in either arrival order.
TEST_F(ModelsTabTest, OnlyTheLatestAnswerIsTaken) {
  // Each service answers with its own names, so the test can tell whose answer was taken.
  app->Preferences()->models = [](const Context&, std::string provider, std::string, std::string) {
    return ModelList{{provider + "-listed"}, nullptr};
  };
  // discardDraft puts the provider back to openai, so the older job asks for openai and the newer
  // one for deepseek.
  for (bool olderLast : {false, true}) {
    SCOPED_TRACE(olderLast ? "older answer arrives last" : "older answer arrives first");
    sh->discardDraft();
    sh->refreshModels();
    job older = Take();
    sh->providerChoice = Label("deepseek");
    ASSERT_TRUE(sh->applyProviderChoice());
    sh->refreshModels();
    job newer = Take();
    if (olderLast) {
      newer();
      older();
    } else {
      older();
      // The older answer was dropped, so the newer fetch's busy flag and its built-in deepseek
      // names are still what the tab shows.
      EXPECT_TRUE(sh->modelListBusy) << "the busy flag stays as the newer fetch set it";
      EXPECT_EQ(sh->modelOptions, llm::LookupProvider("deepseek").first.Models)
          << "still the built-in names the newer fetch put up";
      newer();
    }
    EXPECT_FALSE(sh->modelListBusy);
    EXPECT_EQ(sh->modelOptions, (Names{"deepseek-listed"}));
  }
}

// Discarding the draft is expected to drop the list state, so the late answer is ignored and the
// next build starts a fresh fetch.
TEST_F(ModelsTabTest, CancelDropsTheAnswerInFlightAndTheNextBuildFetchesAgain) {
  answers = {{{"late"}, nullptr}, {{"fresh"}, nullptr}};
  ui::Recorder r = Page();
  r.Frame();
  job inFlight = Take();
  sh->draft.Model = "edited";
  sh->discardDraft();
  inFlight();
  EXPECT_TRUE(sh->modelOptions.empty());
  EXPECT_FALSE(sh->modelListBusy);
  r.Frame();
  ASSERT_EQ(Waiting(), 1u);
  Take()();
  EXPECT_EQ(sh->modelOptions, (Names{"fresh"}));
}

// Returned names win even beside an error. With no names the built-in list is used. The line shows
// an error before a count.
TEST_F(ModelsTabTest, FailedFetches) {
  Names builtIn = llm::LookupProvider("openai").first.Models;
  struct Case {
    const char* name;
    ModelList answer;
    Names options;
    std::string line;
  };
  std::vector<Case> cases = {
      {"remembered names beside the failure",
       {{"remembered-a", "remembered-b"}, Error(llm::ErrUnreachable)},
       {"remembered-a", "remembered-b"},
       describeModelListError(Error(llm::ErrUnreachable), i18n::En())},
      {"nothing remembered: the built-in names",
       {{}, Error(llm::ErrNoModelList)},
       builtIn,
       "This provider does not list its models"},
      {"an empty list without error: the built-in names",
       {{}, nullptr},
       builtIn,
       builtIn.empty() ? "" : std::to_string(builtIn.size()) + " models"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answers = {c.answer};
    sh->refreshModels();
    Take()();
    EXPECT_EQ(sh->modelOptions, c.options);
    EXPECT_EQ(sh->modelListLine(), c.line);
    // The job returns no error, so a failed listing never reaches `errText`.
    EXPECT_TRUE(sh->errText.empty()) << "not the window's error line";
  }
}

// The cases follow `modelListLine`'s order of checks: blank endpoint, then busy, then error, then
// count, then nothing.
TEST_F(ModelsTabTest, ModelListLine) {
  struct Case {
    const char* name;
    std::string endpoint;
    bool busy;
    std::string err;
    Names options;
    std::string want;
  };
  std::vector<Case> cases = {
      {"empty endpoint: nothing, whatever the list", "  ", true, "bad", {"a"}, ""},
      {"busy first", "https://x/v1", true, "bad", {"a"}, "Loading models…"},
      {"then the error", "https://x/v1", false, "bad", {"a"}, "bad"},
      {"then the count", "https://x/v1", false, "", {"a", "b"}, "2 models"},
      {"nothing known", "https://x/v1", false, "", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sh->draft.Endpoint = c.endpoint;
    sh->modelListBusy = c.busy;
    sh->modelListErr = c.err;
    sh->modelOptions = c.options;
    EXPECT_EQ(sh->modelListLine(), c.want);
  }
}

TEST_F(ModelsTabTest, WithoutTheHookOrWithAFullQueue) {
  sh->modelListLoaded = true;
  // Filling the queue to `jobCapacity` makes the fetch's `enqueue` refuse, which must clear the
  // busy flag `refreshModels` had just set.
  for (size_t i = 0; i < jobCapacity; ++i) ASSERT_TRUE(sh->enqueue([] { return Error(); }));
  sh->refreshModels();
  EXPECT_FALSE(sh->modelListBusy) << "a refused job leaves the tab idle";
  EXPECT_TRUE(sh->modelListErr.empty());
  // Drain the filler jobs and clear the error line so the second half starts from an empty queue.
  while (sh->jobs.TryRecv()) {
  }
  sh->errText.clear();

  // With no hook, the first build still sets `modelListLoaded`, but `refreshModels` returns early,
  // so nothing is queued. `canList` is false, which keeps Refresh disabled.
  app->Preferences()->models = nullptr;
  sh->modelListLoaded = false;
  ui::Recorder r = Page();
  r.Frame();
  EXPECT_EQ(Waiting(), 0u);
  EXPECT_FALSE(sh->modelListBusy);
  ui::Recorder::Found refresh = r.Find("Refresh");
  ASSERT_TRUE(refresh);
  EXPECT_FALSE(refresh.enabled);
}

// The cases cover two credential branches: a key field (known key or optional-key services and
// unknown providers) and the no-key text (keyless services). An open session fills the reload
// hint, which replaces the optional-key hint and disables the keychain reload button.
TEST_F(ModelsTabTest, CredentialRowByProviderAndReloadHints) {
  const i18n::SettingsText& s = En().Settings;
  struct Case {
    const char* name;
    std::string provider;
    bool sessionOpen;
    std::string hint;  // empty: none of the reload hints
    bool keyField, getKey, reloadEnabled;
  };
  std::vector<Case> cases = {
      {"a key service: Get a key", "openai", false, "", true, true, true},
      {"optional key, nothing blocking", "magpie", false, std::string(s.ModelKeyOptional), true,
       false, true},
      {"optional key, microphone open", "magpie", true, std::string(s.WindowReloadSession), true,
       false, false},
      {"keyless local service", "ollama", false, "", false, false, true},
      {"keyless, microphone open", "ollama", true, std::string(s.WindowReloadSession), false, false,
       false},
      {"unknown provider takes a key", "someday", false, "", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sh->draft.Provider = c.provider;
    // Set so that rebuilding the page in each case queues no model fetch.
    sh->modelListLoaded = true;
    vm.SessionOpen = c.sessionOpen;
    ui::Recorder r = Page();
    r.Frame();
    EXPECT_EQ(r.Has(std::string(s.ModelKeyNotNeeded)), !c.keyField);
    // Both non-account branches label their row with ModelKey, so it is found whether or not a
    // field is shown.
    EXPECT_EQ(static_cast<bool>(r.Find(std::string(s.ModelKey)).ok), true);
    EXPECT_EQ(r.Has(std::string(s.ModelKeyGet)), c.getKey);
    for (std::string_view h : {s.ModelKeyOptional, s.WindowReloadSession}) {
      EXPECT_EQ(r.Has(std::string(h)), h == c.hint) << h;
    }
    ui::Recorder::Found reload = r.Find(std::string(s.WindowReloadKeychain));
    ASSERT_TRUE(reload);
    EXPECT_EQ(reload.enabled, c.reloadEnabled);
    EXPECT_FALSE(r.Has(std::string(s.ModelAccount)));
  }
}

TEST_F(ModelsTabTest, GetAKeyOpensTheProvidersPage) {
  std::vector<std::string> opened;
  // The injected opener replaces the platform's. It reports a failure through `done`, which the
  // Get-a-key handler ignores.
  sh->openURL = [&](std::string_view url, std::function<void(Error)> done) {
    opened.emplace_back(url);
    done(Error(llm::ErrUnreachable));  // a failure is not reported
  };
  sh->modelListLoaded = true;
  ui::Recorder r = Page();
  r.Frame();
  ASSERT_TRUE(r.Click(std::string(En().Settings.ModelKeyGet)));
  EXPECT_EQ(opened, (Names{llm::LookupProvider("openai").first.KeyURL}));
  EXPECT_TRUE(sh->errText.empty());
}

// A provider with an account row replaces the key field with sign-in controls taken from the fake
// account's status.
TEST_F(ModelsTabTest, AccountRowSignsInAndOut) {
  auto account = std::make_shared<FakeAccount>();
  app->SetAccount(account);
  sh->draft.Provider = "quenlith";
  sh->modelListLoaded = true;
  const i18n::Messages& m = En();
  ui::Recorder r = Page();
  r.Frame();
  EXPECT_TRUE(r.Has(std::string(m.Settings.ModelAccount)));
  EXPECT_TRUE(r.Has(std::string(m.Settings.ProviderNoteQuenlith)));
  EXPECT_FALSE(r.Has(std::string(m.Settings.ModelKeyPlaceholder)));
  ASSERT_TRUE(r.Click(std::string(m.Settings.ModelAccountSignIn)));
  // Signing in goes through `signInToConnect`, expected to mark the login to connect once signed
  // in.
  EXPECT_TRUE(sh->login.connectOnSignIn);

  {
    // The fake's view is changed under its own mutex; the next Frame reads the new status and
    // shows the signed-in row.
    std::lock_guard lock(account->mu);
    account->view.State = "signed_in";
    account->view.Email = "me@example.com";
  }
  r.Frame();
  EXPECT_TRUE(r.Has("Signed in · me@example.com"));
  ASSERT_TRUE(r.Click(std::string(m.Settings.ModelAccountSignOut)));
  // Held to the end so `calls` is read under the same lock the fake uses.
  std::lock_guard lock(account->mu);
  EXPECT_EQ(account->calls.back(), "SignOut");
}

}  // namespace
}  // namespace qv::desktop
