// The Extensions tab: the view records' rules as pure functions, and the tab on a shell that
// is built but not running, with hand-written sources that record what they are asked.

#include "internal/desktop/settings/settings_extensions.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/desktop/settings_page_fixture_test.h"

namespace qv::desktop {
namespace {

using namespace std::chrono_literals;

// Each case checks the order in which extensionViews picks one state. An invalid manifest wins
// over a changed approval, is marked broken and takes the last error as its reason. A changed
// script wins over a changed configuration. A row that was never approved shows no state but still
// needs approval. A script change alone, with no approval change, is quiet and needs nothing.
TEST(ExtensionViews, StatePrecedenceAndTimeout) {
  struct Case {
    std::string name;
    ExtensionStatus s;
    std::string wantState, wantReason;
    bool broken, quiet, needsApproval;
  };
  // Every status shares the id "x" and the same LastError, so an empty wanted Reason shows that
  // only the invalid state brings the error forward; the other states never do.
  auto st = [](std::string state, bool needs, bool changed, bool script) {
    ExtensionStatus s;
    s.ID = "x";
    s.State = std::move(state);
    s.LastError = "manifest: unknown field \"cmd\"";
    s.NeedsApproval = needs;
    s.ApprovalChanged = changed;
    s.ScriptChanged = script;
    return s;
  };
  std::vector<Case> cases = {
      {"invalid wins over a changed approval", st("invalid", false, true, true), "Cannot load",
       "manifest: unknown field \"cmd\"", true, false, true},
      {"script changed", st("off", false, true, true), "Script changed", "", false, false, true},
      {"configuration changed", st("off", false, true, false), "Configuration changed", "", false,
       false, true},
      {"never approved is quiet but needs approval", st("off", true, false, false), "", "", false,
       true, true},
      {"a script change without an approval change is quiet", st("ok", false, false, true), "", "",
       false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One status in gives one view out, and the check further down relies on views coming back in
    // input order.
    std::vector<ExtensionView> v = extensionViews({c.s}, i18n::En());
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].State, c.wantState);
    EXPECT_EQ(v[0].Reason, c.wantReason);
    EXPECT_EQ(v[0].Broken, c.broken);
    EXPECT_EQ(v[0].StateQuiet, c.quiet);
    EXPECT_EQ(v[0].NeedsApproval, c.needsApproval);
  }
  // a has a 2.7 second timeout and b has none. 2700 ms is expected as "2 seconds", so fractions
  // are cut rather than rounded, and a zero timeout reads as a dash.
  ExtensionStatus a, b;
  a.Timeout = 2700ms;  // fractions dropped
  std::vector<ExtensionView> v = extensionViews({a, b}, i18n::En());
  EXPECT_EQ(v[0].Timeout, "At most 2 seconds per call");
  EXPECT_EQ(v[1].Timeout, "—");
}

// The sense states go in this order: invalid first, then changed capabilities, then a missing key
// named in the text, then "Not running" for a stale sense. A stale sense that is switched off is
// quiet instead. A "disabled" state carries the last error, and a healthy sense shows nothing.
TEST(SenseViews, StatePrecedenceRunsReadingsAndSecrets) {
  struct Case {
    std::string name;
    std::function<void(SenseStatus&)> edit;
    std::string wantState, wantReason;
    bool broken, quiet;
  };
  std::vector<Case> cases = {
      {"invalid first",
       [](SenseStatus& s) {
         s.State = "invalid";
         s.ApprovalChanged = true;
         s.MissingSecret = "TOKEN";
       },
       "Failed to load", "boom", true, false},
      {"capabilities changed before a missing key",
       [](SenseStatus& s) {
         s.ApprovalChanged = true;
         s.MissingSecret = "TOKEN";
         s.Stale = true;
       },
       "Capabilities changed", "", false, false},
      {"missing key before not running",
       [](SenseStatus& s) {
         s.MissingSecret = "TOKEN";
         s.Stale = true;
       },
       "Missing key TOKEN", "", false, false},
      {"stale while on", [](SenseStatus& s) { s.Stale = true; }, "Not running", "", false, false},
      {"stale while off is quiet",
       [](SenseStatus& s) {
         s.Stale = true;
         s.Enabled = false;
       },
       "", "", false, true},
      {"disabled after failures, with the error", [](SenseStatus& s) { s.State = "disabled"; },
       "Disabled", "boom", false, false},
      {"running fine", [](SenseStatus&) {}, "", "", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an enabled, healthy sense whose last error is "boom". An edit then
    // changes only what the case is about, so the wanted Reason shows which states pass that error
    // through.
    SenseStatus s;
    s.ID = "weather";
    s.State = "ok";
    s.Enabled = true;
    s.LastError = "boom";
    c.edit(s);
    // A null lookup is passed because these cases take their missing key only from MissingSecret.
    std::vector<SenseView> v = senseViews({s}, nullptr, i18n::En());
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].State, c.wantState);
    EXPECT_EQ(v[0].Reason, c.wantReason);
    EXPECT_EQ(v[0].Broken, c.broken);
    EXPECT_EQ(v[0].StateQuiet, c.quiet);
  }

  // s runs every 300 s with a 10.5 s timeout, three machine capabilities and two secrets. idle has
  // no interval and one secret. The lookup records each (id, name) it is asked for and reports
  // only A as stored.
  SenseStatus s;
  s.ID = "weather";
  s.Interval = 300s;
  s.Timeout = 10500ms;
  s.Capabilities.Machine = {"cpu", "disk", "gpu"};
  s.Capabilities.Secrets = {"A", "B"};
  SenseStatus idle;
  idle.Capabilities.Secrets = {"A"};
  std::vector<std::pair<std::string, std::string>> asked;
  std::vector<SenseView> v = senseViews(
      {s, idle},
      [&](std::string id, std::string name) {
        asked.emplace_back(id, name);
        return name == "A";
      },
      i18n::En());
  // 10500 ms is cut to 10 seconds, just as the extension timeout was. A sense with no interval
  // shows a dash.
  EXPECT_EQ(v[0].Runs, "Every 300 seconds, no longer than 10 seconds each");
  EXPECT_EQ(v[1].Runs, "—");
  // Only "cpu" gets a longer label here; "disk" and "gpu" are expected exactly as declared.
  EXPECT_EQ(v[0].Sys, (std::vector<std::string>{"CPU load", "disk", "gpu"}));
  EXPECT_EQ(v[0].SecretsReady, (std::map<std::string, bool>{{"A", true}, {"B", false}}));
  // SecretsReady is a std::map, so secrets are checked in name order. A is stored, which makes B
  // the first missing one for s. idle's only secret is A, which is stored, so it has none.
  EXPECT_EQ(firstMissingSecret(v[0]), "B");
  EXPECT_EQ(firstMissingSecret(v[1]), std::nullopt);
  // There are three questions: A and B for s, and A for idle. That is one per declared secret,
  // none repeated.
  EXPECT_EQ(asked.size(), 3u);
  // Without the operation every secret reads as not stored.
  EXPECT_EQ(firstMissingSecret(senseViews({s}, nullptr, i18n::En())[0]), "A");
}

// A row shows its id only when the name does not hold that id as a whole word, ignoring case.
// Hyphens, slashes and spaces split words, so "weather" is found in "the weather-report", while
// "rate" is not found in "rates" and "my-tool" is not found in "My tool". An empty id is never
// shown.
TEST(RowNeedsID, WholeWordsIgnoringCase) {
  struct Case {
    std::string id, name;
    bool want;
  };
  for (const Case& c : std::vector<Case>{
           {"weather", "Weather report", false},
           {"WEATHER", "the weather-report", false},
           {"a1", "A1/B2 tool", false},
           {"天气", "天气 助手", false},
           {"rate", "Exchange rates", true},  // "rates" is another word
           {"wx", "Weather", true},
           {"my-tool", "My tool", true},  // a word never holds the separator
           {"", "Anything", false},
       }) {
    SCOPED_TRACE(c.id + " / " + c.name);
    EXPECT_EQ(rowNeedsID(c.id, c.name), c.want);
  }
}

// A skill with a problem text is shown as broken and switched off, even when its source says it is
// enabled. The problem text becomes the row's reason.
TEST(SkillViews, AProblemMeansBrokenAndOff) {
  std::vector<SkillRowView> v =
      skillViews({SkillView{"a", "A", true, ""}, SkillView{"b", "B", true, "no SKILL.md"}});
  EXPECT_TRUE(v[0].Enabled);
  EXPECT_FALSE(v[0].Broken);
  EXPECT_FALSE(v[1].Enabled);
  EXPECT_TRUE(v[1].Broken);
  EXPECT_EQ(v[1].Reason, "no SKILL.md");
}

// --- The tab.

struct fakeExtensions final : ExtensionSource {
  // This is what List returns. Approve and SetEnabled edit it in place, so the next drawn frame
  // sees the change.
  std::vector<ExtensionStatus> list;
  // Each call is recorded in order as "approve id", "on id" or "off id".
  std::vector<std::string> calls;
  Error Approve(std::string id) override {
    calls.push_back("approve " + id);
    for (ExtensionStatus& s : list) {
      if (s.ID == id) {
        // Approving clears both approval flags and turns the row on. Because of this, the switch
        // reads checked after Enable even though SetEnabled is never called.
        s.NeedsApproval = s.ApprovalChanged = false;
        s.Enabled = true;
      }
    }
    return nullptr;
  }
  std::string Dir() override { return "/home/ada/.qv/extensions"; }
  std::vector<ExtensionStatus> List() override { return list; }
  Error SetEnabled(std::string id, bool on) override {
    calls.push_back(std::string(on ? "on " : "off ") + id);
    for (ExtensionStatus& s : list) {
      if (s.ID == id) s.Enabled = on;
    }
    return nullptr;
  }
};

// Approve and SetEnabled only record the call and never touch list, so a sense's flags change only
// when a test edits list directly.
struct fakeSenses final : SenseSource {
  std::vector<SenseStatus> list;
  std::map<std::string, std::string> secrets;  // "id.name" -> value
  std::vector<std::string> calls;
  // When set, SetSecret records the call and returns this error without storing the value.
  Error secretErr;
  Error Approve(std::string id) override {
    calls.push_back("approve " + id);
    return nullptr;
  }
  std::string Dir() override { return "/home/ada/.qv/senses"; }
  bool HasSecret(std::string id, std::string name) override {
    // A secret counts as stored when the key "id.name" is present, whatever its value.
    return secrets.count(id + "." + name) > 0;
  }
  std::vector<SenseStatus> List() override { return list; }
  Error SetEnabled(std::string id, bool on) override {
    calls.push_back(std::string(on ? "on " : "off ") + id);
    return nullptr;
  }
  Error SetSecret(std::string id, std::string name, std::string value) override {
    calls.push_back("secret " + id + "." + name);
    if (secretErr) return secretErr;
    secrets[id + "." + name] = value;
    return nullptr;
  }
};

// Refresh and SetEnabled record the call and return the set errors. Neither one changes list or
// diags.
struct fakeSkills final : SkillSource {
  std::vector<SkillView> list;
  std::vector<SkillDiagnostic> diags;
  Error refreshErr, setErr;
  std::vector<std::string> calls;
  std::vector<SkillDiagnostic> Diagnostics() override { return diags; }
  std::string Dir() override { return "/home/ada/.qv/skills"; }
  std::vector<SkillView> List() override { return list; }
  Error Refresh() override {
    calls.push_back("refresh");
    return refreshErr;
  }
  Error SetEnabled(std::string id, bool on) override {
    calls.push_back(std::string(on ? "on " : "off ") + id);
    return setErr;
  }
};

class ExtensionsTabTest : public SettingsPageTest {
 public:
  void SetUp() override { Build(); }
  ui::Recorder Page() { return TabPage(&shell::settingsExtensionsPage, 1400); }
  // Clicks the switch of a row by its accessible label.
  static bool Flip(ui::Recorder& r, std::string_view label) {
    return ClickOn(r, Control(r, label, ui::Role::Switch));
  }
  // Each recorded text is compared for exact equality. A text that merely contains the wanted
  // words does not count.
  static bool HasText(const ui::Recorder& r, std::string_view text) {
    for (const std::string& t : r.Texts()) {
      if (t == text) return true;
    }
    return false;
  }
};

// Three rows: fx needs approval, calc is healthy and on, and bad has an invalid manifest.
// Switching fx on must open its dialog and call nothing until Enable is clicked.
TEST_F(ExtensionsTabTest, AnUnapprovedExtensionAsksFirstAndCallsNothing) {
  auto ext = std::make_shared<fakeExtensions>();
  ExtensionStatus fx;
  fx.ID = "fx";
  fx.Name = "Currency converter";
  fx.Description = "Converts amounts between currencies.";
  fx.State = "off";
  fx.NeedsApproval = true;
  fx.Timeout = 5s;
  fx.Network = {"api.frankfurter.app"};
  fx.Params = {{"amount", "number", "How much", true, {}},
               {"to", "string", "", false, {"EUR", "USD"}}};
  ExtensionStatus calc;
  calc.ID = "calc";
  calc.Name = "Calc";
  calc.State = "ok";
  calc.Enabled = true;
  ExtensionStatus bad;
  bad.ID = "bad";
  bad.Name = "Broken one";
  bad.State = "invalid";
  bad.LastError = "manifest: missing name";
  ext->list = {fx, calc, bad};
  app->ConfigureExtensions(ext, nullptr);
  sh->pluginSection = 1;
  ui::Recorder r = Page();
  r.Frame();
  // "Currency converter" does not hold "fx" as a word, so the id is shown. "Calc" does hold
  // "calc", so that id is hidden.
  EXPECT_TRUE(HasText(r, "fx")) << "the id follows a name that does not say it";
  EXPECT_FALSE(HasText(r, "calc"));
  EXPECT_TRUE(HasText(r, "Cannot load"));
  EXPECT_TRUE(HasText(r, "manifest: missing name"));
  EXPECT_FALSE(r.Has("Broken one switch")) << "a broken row has no switch";

  ASSERT_TRUE(Flip(r, "Currency converter switch"));
  r.Frame();
  r.Frame();
  EXPECT_EQ(sh->extensionConfirm, "fx");
  EXPECT_TRUE(ext->calls.empty()) << "switching on an unapproved row calls nothing";
  EXPECT_FALSE(r.Find("Currency converter switch").checked);
  // The dialog lists the description, each parameter with its type and whether it is required, the
  // allowed choices joined by commas, the timeout in whole seconds, every host and a line on what
  // the extension may not reach.
  for (std::string want : {"Enable \"Currency converter\"?", "Converts amounts between currencies.",
                           "amount (number, required)", "How much", "to (string, optional)",
                           "EUR, USD", "At most 5 seconds per call", "api.frankfurter.app",
                           "It can only read pages on these sites. No files, no commands, no "
                           "keys."}) {
    EXPECT_TRUE(HasText(r, want)) << want;
  }
  // Cancel clears extensionConfirm and calls nothing, so the switch stays off.
  ASSERT_TRUE(r.Click("Cancel enabling Currency converter"));
  r.Frame();
  EXPECT_EQ(sh->extensionConfirm, "");
  EXPECT_TRUE(ext->calls.empty());
  EXPECT_FALSE(HasText(r, "Enable \"Currency converter\"?"));

  ASSERT_TRUE(Flip(r, "Currency converter switch"));
  r.Frame();
  r.Frame();
  // Enable calls only Approve. The fake's Approve also sets Enabled, which is why the switch then
  // reads checked.
  ASSERT_TRUE(r.Click("Enable Currency converter"));
  r.Frame();
  EXPECT_EQ(ext->calls, std::vector<std::string>{"approve fx"});
  EXPECT_EQ(sh->extensionConfirm, "");
  EXPECT_TRUE(r.Find("Currency converter switch").checked);

  // calc was on and needs no approval, so flipping its switch calls SetEnabled off straight away,
  // with no dialog.
  ASSERT_TRUE(Flip(r, "Calc switch"));
  r.Frame();
  EXPECT_EQ(ext->calls, (std::vector<std::string>{"approve fx", "off calc"}));
}

// Both dialogs are open before each draw. Drawing the page keeps only the dialog of the section on
// show: the sense dialog in section 0, the extension dialog in section 1, and neither in section
// 2.
TEST_F(ExtensionsTabTest, ApprovalDialogsCloseWithTheirSectionOrTheUsagePage) {
  auto ext = std::make_shared<fakeExtensions>();
  ExtensionStatus fx;
  fx.ID = "fx";
  fx.Name = "Fx";
  fx.NeedsApproval = true;
  ext->list = {fx};
  auto senses = std::make_shared<fakeSenses>();
  SenseStatus w;
  w.ID = "weather";
  w.Name = "Weather";
  w.ApprovalChanged = true;
  senses->list = {w};
  app->ConfigureExtensions(ext, nullptr);
  app->ConfigureSenses(senses, nullptr);
  app->ConfigureSkills(std::make_shared<fakeSkills>());
  struct Case {
    std::string name;
    int section;
    bool senseOpen, extensionOpen;
  };
  for (const Case& c : std::vector<Case>{
           {"senses shown", 0, true, false},
           {"extensions shown", 1, false, true},
           {"skills shown", 2, false, false},
       }) {
    SCOPED_TRACE(c.name);
    // Both confirmations are set again for every case, because the previous case's draw may have
    // cleared them.
    sh->senseConfirm = "weather";
    sh->extensionConfirm = "fx";
    sh->pluginSection = c.section;
    ui::Recorder r = Page();
    r.Frame();
    EXPECT_EQ(sh->senseConfirm.empty(), !c.senseOpen);
    EXPECT_EQ(sh->extensionConfirm.empty(), !c.extensionOpen);
  }
  // The sense dialog spells out what the sense may reach.
  sh->pluginSection = 0;
  sh->senseConfirm = "weather";
  ui::Recorder r = Page();
  r.Frame();
  EXPECT_TRUE(HasText(r, "Enable \"Weather\"?"));
  // A row that no longer needs approval closes its dialog.
  senses->list[0].ApprovalChanged = false;
  r.Frame();
  EXPECT_EQ(sh->senseConfirm, "");
  // The frame closes both when it draws the Usage page.
  sh->senseConfirm = "weather";
  sh->extensionConfirm = "fx";
  sh->tab = tabUsage;
  sh->pages[tabUsage] = nullptr;
  // settingsPage draws the whole window for the Usage tab, which has no page of its own here. That
  // draw must clear both confirmations.
  ui::Recorder frame([this](ui::Ctx& c) { sh->settingsPage(c, ViewModel{}, sh->palette()); });
  frame.Frame();
  EXPECT_EQ(sh->senseConfirm, "");
  EXPECT_EQ(sh->extensionConfirm, "");
}

// The sense declares two secrets, API_KEY and then ACCOUNT. The tab shows a single input for the
// first one not stored, and the next one appears only after the first is saved.
TEST_F(ExtensionsTabTest, SenseSecretsOneMissingAtATime) {
  auto senses = std::make_shared<fakeSenses>();
  SenseStatus s;
  s.ID = "stocks";
  s.Name = "Stocks";
  s.Enabled = true;
  s.Interval = 60s;
  s.Timeout = 5s;
  // The secrets in this capability set are API_KEY and ACCOUNT, in that order.
  s.Capabilities = {{"api.example.com"}, {"cpu"}, true, {"API_KEY", "ACCOUNT"}};
  senses->list = {s};
  app->ConfigureSenses(senses, nullptr);
  ui::Recorder r = Page();
  r.Frame();
  ASSERT_TRUE(r.Has("Stocks key"));
  EXPECT_EQ(r.FindAll("Stocks key").size(), 1u) << "one input at a time";
  // Return stores nothing; an empty input stores nothing.
  ASSERT_TRUE(r.Click("Add the Stocks key"));
  // Typing and pressing Return leaves the value in the shell's field for this sense and secret
  // without calling SetSecret.
  ASSERT_TRUE(r.Type("Stocks key", "sk-123"));
  ASSERT_TRUE(r.PressKey(ui::Key::Return));
  r.Frame();
  EXPECT_TRUE(senses->calls.empty());
  EXPECT_EQ(sh->senseField("stocks", "API_KEY").value, "sk-123");
  // A refused key stays typed.
  senses->secretErr = qv::New("sense: vault locked");
  ASSERT_TRUE(r.Click("Add the Stocks key"));
  r.Frame();
  // The Add click calls SetSecret once, which fails, and the typed value stays so it can be tried
  // again.
  EXPECT_EQ(senses->calls, std::vector<std::string>{"secret stocks.API_KEY"});
  EXPECT_EQ(sh->senseField("stocks", "API_KEY").value, "sk-123");
  senses->secretErr = nullptr;
  ASSERT_TRUE(r.Click("Add the Stocks key"));
  r.Frame();
  // On success the value reaches the source under "stocks.API_KEY", and the field is emptied.
  EXPECT_EQ(senses->secrets["stocks.API_KEY"], "sk-123");
  EXPECT_EQ(sh->senseField("stocks", "API_KEY").value, "") << "emptied once stored";
  // The next draw asks for the second secret.
  ASSERT_TRUE(r.Type("Stocks key", "acct-9"));
  ASSERT_TRUE(r.Click("Add the Stocks key"));
  r.Frame();
  EXPECT_EQ(senses->secrets["stocks.ACCOUNT"], "acct-9");
  EXPECT_FALSE(r.Has("Stocks key")) << "every secret stored, no input";
  // No recorded text may contain the typed key, not even after it has been stored.
  for (const std::string& t : r.Texts()) {
    EXPECT_EQ(t.find("sk-123"), std::string::npos) << "a typed key is never shown";
  }
}

// The example sense keeps its stored Chinese name, but under English it is labelled "Computer
// health". A sense of the user's own with the same name keeps that name in both languages, because
// only the example's id gets the label.
TEST_F(ExtensionsTabTest, TheExampleSenseIsNamedInTheInterfacesLanguageUntilRenamed) {
  auto senses = std::make_shared<fakeSenses>();
  SenseStatus example;
  example.ID = "host-health";
  example.Name = "本机健康";  // as the first start writes it
  SenseStatus mine = example;
  mine.ID = "my-health";  // the same name on a sense of the user's own
  senses->list = {example, mine};
  app->ConfigureSenses(senses, nullptr);
  // SetLanguage writes through this hook, which always succeeds and keeps nothing.
  app->localization->write = [](std::string) { return Error(); };
  struct Case {
    std::string language, exampleName;
  };
  for (const Case& c : {Case{"en", "Computer health"}, Case{"zh", "本机健康"}}) {
    SCOPED_TRACE(c.language);
    // SetLanguage returns an Error that is false on success.
    ASSERT_FALSE(app->SetLanguage(c.language));
    ui::Recorder r = Page();
    r.Frame();
    std::vector<std::string> texts = r.Texts();
    // std::count counts exact matches, so each name is checked by how many rows show it.
    auto count = [&](std::string_view t) { return std::count(texts.begin(), texts.end(), t); };
    if (c.language == "en") {
      EXPECT_EQ(count("Computer health"), 1) << r.Dump();
      EXPECT_EQ(count("本机健康"), 1) << "the user's own sense keeps its name";
    } else {
      EXPECT_EQ(count("本机健康"), 2) << r.Dump();
    }
  }
  // Renamed, the example shows the user's name in either language.
  senses->list[0].Name = "Health";
  // Once the example's name has changed, it is shown as stored even in English.
  ASSERT_FALSE(app->SetLanguage("en"));
  ui::Recorder r = Page();
  r.Frame();
  EXPECT_TRUE(HasText(r, "Health"));
  EXPECT_FALSE(HasText(r, "Computer health"));
}

// With no source configured, each of the three sections shows only the not-wired line.
TEST_F(ExtensionsTabTest, SkillsFlagsAndEmptyLists) {
  // No sources: only the not-wired line, in every section.
  for (int section : {0, 1, 2}) {
    SCOPED_TRACE(section);
    sh->pluginSection = section;
    ui::Recorder r = Page();
    r.Frame();
    EXPECT_TRUE(HasText(r, "Settings cannot be saved yet."));
  }
  // Empty lists say where to put plugins; the folder buttons call their openers.
  int opened = 0;
  // Each opener counts its call. One click in section 0 and one in section 1 must reach two
  // different openers.
  app->ConfigureSenses(std::make_shared<fakeSenses>(), [&] { ++opened; });
  app->ConfigureExtensions(std::make_shared<fakeExtensions>(), [&] { ++opened; });
  auto skills = std::make_shared<fakeSkills>();
  app->ConfigureSkills(skills);
  for (int section : {0, 1}) {
    sh->pluginSection = section;
    ui::Recorder r = Page();
    r.Frame();
    ASSERT_TRUE(r.Click("Open the plugin folder"));
  }
  EXPECT_EQ(opened, 2);
  sh->pluginSection = 2;
  ui::Recorder r = Page();
  r.Frame();
  EXPECT_TRUE(HasText(r,
                      "No skills yet. A skill in this folder reaches the background only once "
                      "you switch it on: /home/ada/.qv/skills"));

  // The list, the diagnostics and both errors change together. The next frame reads them through
  // List and Diagnostics.
  skills->list = {SkillView{"notes", "Notes", false, ""}, SkillView{"bad", "Bad", true, "no file"}};
  skills->diags = {{"/home/ada/.qv/skills/x", "unreadable"}, {"/y", "unreadable"}};
  skills->setErr = qv::New("skills: disk full");
  skills->refreshErr = qv::New("skills: unreadable folder");
  r.Frame();
  EXPECT_FALSE(r.Has("Bad skill switch"));
  EXPECT_TRUE(HasText(r, "no file"));
  // Two diagnostics are counted, and only the first path is named as the example.
  EXPECT_TRUE(HasText(r, "2 entries could not be read, such as /home/ada/.qv/skills/x"));
  // Flipping calls SetEnabled, which fails and sets skillSaveFailed. "Read the skills again" calls
  // Refresh, which fails and sets skillRefreshFailed.
  ASSERT_TRUE(Flip(r, "Notes skill switch"));
  r.Frame();
  ASSERT_TRUE(r.Click("Read the skills again"));
  r.Frame();
  EXPECT_EQ(skills->calls, (std::vector<std::string>{"on notes", "refresh"}));
  EXPECT_TRUE(HasText(r, "This switch was not saved. Try it again."));
  EXPECT_TRUE(HasText(r, "The skills could not be read; the list is unchanged."));
  // The fake's list still has Notes off, and the switch shows that rather than the click.
  EXPECT_FALSE(r.Find("Notes skill switch").checked) << "the list shows what the source says";
  // The flags stay across sections until the next switch or refresh.
  sh->pluginSection = 0;
  r.Frame();
  sh->pluginSection = 2;
  r.Frame();
  EXPECT_TRUE(sh->skillSaveFailed && sh->skillRefreshFailed);
  // With the errors cleared, a successful switch and a successful refresh each clear their own
  // flag.
  skills->setErr = skills->refreshErr = nullptr;
  ASSERT_TRUE(Flip(r, "Notes skill switch"));
  r.Frame();
  ASSERT_TRUE(r.Click("Read the skills again"));
  r.Frame();
  EXPECT_FALSE(sh->skillSaveFailed);
  EXPECT_FALSE(sh->skillRefreshFailed);
}

}  // namespace
}  // namespace qv::desktop
