/*
 * Tests the page-source adapters end to end. A fixture builds real sense and extension registries
 * and a skills catalog over temporary folders, installs them through an activation into a real
 * desktop App, and drives the tab's sources. Further tests check three things: a runtime without
 * parts clears the sources while installing none keeps them, the memory page reaches the runtime's
 * memory, and the factories give null for null. Every runtime the fixture makes is recorded so
 * TearDown can stop its senses and close its host.
 */
#include "cmd/quenlith-voice/runtime/page_sources.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cmd/quenlith-voice/runtime/activation.h"
#include "cmd/quenlith-voice/startup/startup_secrets.h"
#include "internal/base/atomic_file.h"
#include "internal/desktop/settings/settings_assistant.h"
#include "internal/desktop/settings/settings_extensions.h"
#include "internal/extension/registry.h"
#include "internal/memory/document.h"
#include "internal/memory/memory.h"
#include "internal/memory/store.h"
#include "internal/runtimehost/host.h"
#include "internal/security/egress.h"
#include "internal/sense/registry.h"
#include "internal/settings/fake_keychain_test.h"
#include "internal/settings/vault.h"
#include "internal/skills/catalog.h"
#include "internal/testing/temp_dir.h"

namespace qv::cmd {
namespace {

// The Extensions tab over a real App, wired by the activation from a runtime whose sense and
// extension registries and skills catalog are the real ones over temporary folders, their
// secrets in a vault over an in-memory keychain.
class PageSources : public ::testing::Test {
 protected:
  void SetUp() override {
    // The attention store the activation starts lives in the data folder.
    if (const char* h = std::getenv("HOME")) oldHome = h;
    ::setenv("HOME", tmp.Join("home").c_str(), 1);
    // The App is made over the shared state, and the vault is loaded from the in-memory keychain
    // before any runtime is built, since the sense registry's secret backend writes into that
    // vault.
    app = desktop::New(nullptr, state.get());
    vault = settings::NewVault(keychain.factory(), {});
    ASSERT_FALSE(vault->Load());
  }
  void TearDown() override {
    // Stops each sense registry before closing its host; runtimes made without parts have no
    // senses, hence the check.
    for (const std::shared_ptr<liveRuntime>& l : made) {
      if (l->senses) l->senses->Stop();
      (void)l->host->Close();
    }
    // An empty former HOME is treated like an unset one, so it is removed rather than restored as
    // empty.
    if (oldHome.empty()) {
      ::unsetenv("HOME");
    } else {
      ::setenv("HOME", oldHome.c_str(), 1);
    }
  }

  void write(const std::string& rel, const std::string& text) {
    const std::string path = tmp.Join(rel);
    // Creates the parent folder, cut at the last slash, with owner-only permissions; the joined
    // path always contains a slash.
    ASSERT_FALSE(EnsureDir(path.substr(0, path.rfind('/')), 0700));
    ASSERT_FALSE(WriteFileAtomic(path, text));
  }

  // One sense, one extension and one skill, each not yet approved or switched on.
  void seed() {
    // One host, one machine capability, local state and one secret, read back later as the sense's
    // capabilities.
    write("senses/weather/sense.json",
          R"({"id":"weather","name":"Weather","intervalSeconds":3600,"capabilities":)"
          R"({"http":["api.example.com"],"sys":["cpu"],"state":true,"secrets":["apikey"]}})");
    write("senses/weather/sense.js", "function tick(ctx) {}");
    // The JSON-schema parameters yield one required string parameter q with no allowed values.
    write("extensions/currency/extension.json",
          R"({"id":"currency","name":"Currency","description":"rates",)"
          R"("parameters":{"type":"object","properties":{"q":{"type":"string",)"
          R"("description":"what"}},"required":["q"],"additionalProperties":false}})");
    write("extensions/currency/extension.js", "function run(args) { return 'ok'; }");
    // Front matter with a name and description makes a valid skill; a file without it is written
    // later to produce a diagnostic.
    write("skills/pdf/SKILL.md", "---\nname: pdf\ndescription: reads PDF files\n---\n# Do\n");
  }

  // Builds a live runtime with a host and an egress policy. With parts it also opens real
  // registries and a catalog, and secrets go through the fixture's vault. A failed open is
  // reported but only leaves that part null.
  std::shared_ptr<liveRuntime> runtime(bool parts) {
    auto l = std::make_shared<liveRuntime>();
    l->host = runtimehost::New(nullptr, state, nullptr, RealClock());
    l->egress = std::shared_ptr<security::Egress>(security::NewEgress());
    if (parts) {
      sense::Deps sd;
      sd.SecretBackend = std::make_shared<vaultSecretBackend>(vault);
      Result<std::unique_ptr<sense::Registry>> s = sense::OpenRegistry(tmp.Join("senses"), sd);
      EXPECT_TRUE(s) << s.error().Text();
      if (s) l->senses = std::move(*s);
      Result<std::unique_ptr<extension::Registry>> e =
          extension::OpenRegistry(tmp.Join("extensions"), {});
      EXPECT_TRUE(e) << e.error().Text();
      if (e) l->extensions = std::move(*e);
      // The catalog keeps its on/off switches in this state file, read again later to check
      // persistence.
      l->skills = skills::Open(tmp.Join("skills"), tmp.Join("state/skills.json"));
    }
    made.push_back(l);
    return l;
  }

  activation makeActivation() {
    activationOptions o;
    o.slot = &slot;
    o.deps = &d;
    o.state = state;
    // Runs main-thread work inline, so every UI update is done by the time Install returns.
    o.onMain = [](std::function<void()> fn) -> Error {
      fn();
      return nullptr;
    };
    o.ui = appHooks(*app, std::make_shared<committedSettings>());
    o.cur = i18n::NewCurrent("en");
    // Records each folder asked for and fails, so the test can check both the requested paths and
    // that the failure reaches the caller.
    o.openFolder = [this](const std::string& dir) -> Error {
      opened.push_back(dir);
      return qv::New("xdg-open: not found");  // never shown by the page
    };
    o.log = [](const std::string&) {};
    return activation(std::move(o));
  }

  qv::testing::TempDir tmp;
  std::string oldHome;
  settings::testing::FakeKeychain keychain;
  std::shared_ptr<settings::Vault> vault;
  std::shared_ptr<core::State> state = std::shared_ptr<core::State>(core::NewState());
  liveDeps d;
  liveSlot slot;
  std::unique_ptr<desktop::App> app;
  std::vector<std::string> opened;
  std::vector<std::shared_ptr<liveRuntime>> made;
};

// What the tab lists comes from the registries, and what it does goes through their own checks:
// nothing switches on before the user approved it as it is now, and a secret lands in the vault.
TEST_F(PageSources, TheExtensionsTabShowsAndDrivesTheRuntimesRegistries) {
  seed();
  activation act = makeActivation();
  ASSERT_FALSE(act.Install(runtime(true)));
  const i18n::Messages m = i18n::NewCurrent("en").Get();

  // Senses: the row the page builds from the registry's status.
  std::shared_ptr<desktop::SenseSource> senses = app->Senses();
  ASSERT_NE(senses, nullptr);
  EXPECT_EQ(senses->Dir(), tmp.Join("senses"));
  std::vector<desktop::SenseStatus> ss = senses->List();
  ASSERT_EQ(ss.size(), 1u);
  EXPECT_EQ(ss[0].ID, "weather");
  EXPECT_EQ(ss[0].Name, "Weather") << ss[0].LastError;
  EXPECT_TRUE(ss[0].NeedsApproval);
  EXPECT_FALSE(ss[0].Enabled);
  EXPECT_EQ(ss[0].Interval, seconds(3600));
  EXPECT_EQ(ss[0].Capabilities,
            (desktop::SenseCapabilities{{"api.example.com"}, {"cpu"}, true, {"apikey"}}));
  // senseViews asks HasSecret for each declared secret; with nothing stored yet, the first missing
  // one is apikey.
  std::vector<desktop::SenseView> rows = desktop::senseViews(
      ss, [&](std::string id, std::string name) { return senses->HasSecret(id, name); }, m);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(desktop::firstMissingSecret(rows[0]), "apikey");

  // Enabling before approval is refused with the registry's own text and leaves the sense off.
  EXPECT_EQ(senses->SetEnabled("weather", true).Text(),
            "sense: this plugin has not been approved as it is now");
  EXPECT_FALSE(senses->List()[0].Enabled);
  // Approving switches the sense on and clears NeedsApproval, as the next List shows.
  ASSERT_FALSE(senses->Approve("weather"));
  ss = senses->List();
  EXPECT_TRUE(ss[0].Enabled);
  EXPECT_FALSE(ss[0].NeedsApproval);
  ASSERT_FALSE(senses->SetEnabled("weather", false));
  EXPECT_FALSE(senses->List()[0].Enabled);
  // An unknown id gives an error.
  EXPECT_TRUE(senses->SetEnabled("nobody", true));

  EXPECT_FALSE(senses->HasSecret("weather", "apikey"));
  // The value lands in the vault under the plugin's id and the secret's name, where it is read
  // back directly.
  ASSERT_FALSE(senses->SetSecret("weather", "apikey", "k-123"));
  Result<std::string> stored = vault->PluginBlob("weather", "apikey")->Get();
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_EQ(*stored, "k-123");
  EXPECT_TRUE(senses->HasSecret("weather", "apikey"));
  // A secret the sense does not declare is refused, and an empty value is refused as well.
  EXPECT_EQ(senses->SetSecret("weather", "other", "x").Text(),
            R"(sense: "weather" does not declare the secret "other")");
  EXPECT_TRUE(senses->SetSecret("weather", "apikey", ""));

  // Extensions.
  std::shared_ptr<desktop::ExtensionSource> exts = app->Extensions();
  ASSERT_NE(exts, nullptr);
  EXPECT_EQ(exts->Dir(), tmp.Join("extensions"));
  std::vector<desktop::ExtensionStatus> es = exts->List();
  ASSERT_EQ(es.size(), 1u);
  EXPECT_EQ(es[0].ID, "currency");
  EXPECT_EQ(es[0].Description, "rates");
  EXPECT_EQ(es[0].Params,
            (std::vector<desktop::ExtensionParam>{{"q", "string", "what", true, {}}}));
  EXPECT_TRUE(es[0].NeedsApproval);
  // The state is "off" before approval and "ok" after it.
  EXPECT_EQ(es[0].State, "off");
  EXPECT_EQ(exts->SetEnabled("currency", true).Text(),
            "extension: this extension has not been approved as it is now");
  EXPECT_FALSE(exts->List()[0].Enabled);
  ASSERT_FALSE(exts->Approve("currency"));
  es = exts->List();
  EXPECT_TRUE(es[0].Enabled);
  EXPECT_EQ(es[0].State, "ok");
  ASSERT_FALSE(exts->SetEnabled("currency", false));
  EXPECT_FALSE(exts->List()[0].Enabled);
  // Approving an unknown id gives an error.
  EXPECT_TRUE(exts->Approve("nobody"));

  // Skills: the switch is kept in the catalog's state file.
  std::shared_ptr<desktop::SkillSource> sk = app->Skills();
  ASSERT_NE(sk, nullptr);
  EXPECT_EQ(sk->Dir(), tmp.Join("skills"));
  std::vector<desktop::SkillView> skills = sk->List();
  ASSERT_EQ(skills.size(), 1u);
  EXPECT_EQ(skills[0].Name, "pdf");
  EXPECT_FALSE(skills[0].Enabled);
  ASSERT_FALSE(sk->SetEnabled(skills[0].ID, true));
  EXPECT_TRUE(sk->List()[0].Enabled);
  // Reopening the catalog over the same folders shows that the switch persisted in the state file.
  EXPECT_TRUE(skills::Open(tmp.Join("skills"), tmp.Join("state/skills.json"))->List()[0].Enabled);
  write("skills/broken/SKILL.md", "# no front matter\n");
  // The broken skill is not seen until Refresh rescans the folder.
  EXPECT_TRUE(sk->Diagnostics().empty());
  ASSERT_FALSE(sk->Refresh());
  std::vector<desktop::SkillDiagnostic> diags = sk->Diagnostics();
  ASSERT_EQ(diags.size(), 1u);
  EXPECT_EQ(diags[0].Path, tmp.Join("skills/broken/SKILL.md"));

  // The folder buttons open the registries' folders; the browser's failure is not shown.
  EXPECT_TRUE(app->OpenSenseFolder());
  EXPECT_TRUE(app->OpenExtensionFolder());
  EXPECT_EQ(opened, (std::vector<std::string>{tmp.Join("senses"), tmp.Join("extensions")}));
}

// A runtime without the parts empties the tab; no runtime at all leaves it as it was.
TEST_F(PageSources, SourcesFollowTheInstalledRuntime) {
  seed();
  activation act = makeActivation();
  ASSERT_FALSE(act.Install(runtime(true)));
  std::shared_ptr<desktop::SenseSource> senses = app->Senses();
  ASSERT_NE(senses, nullptr);
  ASSERT_NE(app->Extensions(), nullptr);
  ASSERT_NE(app->Skills(), nullptr);

  // Installing no runtime leaves the previous sources in place, down to the same sense source
  // object.
  ASSERT_FALSE(act.Install(nullptr));
  EXPECT_EQ(app->Senses(), senses);
  EXPECT_NE(app->Extensions(), nullptr);
  EXPECT_NE(app->Skills(), nullptr);
  EXPECT_TRUE(app->OpenSenseFolder());

  // A runtime without parts clears every source, and the folder buttons then give no error.
  ASSERT_FALSE(act.Install(runtime(false)));
  EXPECT_EQ(app->Senses(), nullptr);
  EXPECT_EQ(app->Extensions(), nullptr);
  EXPECT_EQ(app->Skills(), nullptr);
  EXPECT_FALSE(app->OpenSenseFolder());
  EXPECT_FALSE(app->OpenExtensionFolder());
}

// The Assistant tab's memory line and buttons reach the runtime's memory; a runtime without one,
// and no runtime, leave the page without them.
TEST_F(PageSources, TheMemoryPageShowsTheRuntimesMemory) {
  app->ConfigureSettings({}, nullptr, settings::Config{});
  const Time now = RealClock().Now();
  std::shared_ptr<memory::Store> store = memory::NewStore(tmp.Join("data/memory"));
  memory::Document doc;
  // Two profile entries and one event give Active 2 and Events 1 below; the view reports a 30-day
  // window.
  doc.Append("preference", "likes green tea", now, nullptr);
  doc.Append("fact", "has a cat called Tofu", now, nullptr);
  ASSERT_FALSE(store->WriteProfile(doc));
  ASSERT_FALSE(store->AppendEvent(now, "asked about the weather"));
  memory::Options mo;
  mo.Store = store;  // no model: a tidy-up is refused
  std::shared_ptr<memory::Memory> mem = memory::New(std::move(mo));

  activation act = makeActivation();
  std::shared_ptr<liveRuntime> l = runtime(false);
  // A runtime without registries but with this memory, so only the memory hooks are set.
  l->mem = mem;
  ASSERT_FALSE(act.Install(l));
  desktop::preferences* p = app->Preferences();
  // All three hooks are set while the installed runtime has a memory.
  ASSERT_TRUE(p->view && p->folder && p->consolidate);
  const desktop::MemoryView v = p->view();
  EXPECT_TRUE(v.Configured);
  EXPECT_EQ(v.Active, 2);
  EXPECT_EQ(v.Events, 1);
  EXPECT_EQ(v.Days, 30);
  const std::string line = desktop::memoryStatusLine(v, i18n::NewCurrent("en").Get());
  EXPECT_EQ(line.rfind("Remembered 2 preferences and facts; 1 records in the last 30 days.", 0), 0u)
      << line;
  Result<std::string> folder = p->folder();
  ASSERT_TRUE(folder) << folder.error().Text();
  EXPECT_EQ(*folder, tmp.Join("data/memory"));
  // With no model the tidy-up is refused with the memory's own text.
  EXPECT_EQ(p->consolidate().Text(), "memory: no model");

  // Unlike the tab's sources, no runtime clears these hooks. Reinstalling the same runtime brings
  // them back, and a runtime without memory clears them again.
  ASSERT_FALSE(act.Install(nullptr));
  EXPECT_FALSE(p->view || p->folder || p->consolidate);
  ASSERT_FALSE(act.Install(l));
  EXPECT_TRUE(p->view);
  ASSERT_FALSE(act.Install(runtime(false)));
  EXPECT_FALSE(p->view || p->folder || p->consolidate);
}

// Each factory gives null for null.
TEST(PageSourceAdapters, NoneGivesNone) {
  EXPECT_EQ(newSenseSource(nullptr), nullptr);
  EXPECT_EQ(newExtensionSource(nullptr), nullptr);
  EXPECT_EQ(newSkillSource(nullptr), nullptr);
}

}  // namespace
}  // namespace qv::cmd
