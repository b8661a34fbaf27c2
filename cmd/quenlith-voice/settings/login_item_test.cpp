#include "cmd/quenlith-voice/settings/login_item.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>
#include <string>
#include <vector>

#include "internal/base/atomic_file.h"
#include "internal/testing/temp_dir.h"

namespace qv::cmd {
namespace {

// The system's switch as a test plays it: it may refuse, or silently keep its state.
struct fakeSystem {
  bool on = false;
  bool ignore = false;  // accepts the request and keeps its state
  Error refuse;         // the request's error (state unchanged)
  Error refuseOff;      // only turning off fails
  std::vector<std::string> calls;

  loginSet set() {
    return [this](bool want) -> Error {
      calls.push_back(want ? "set:on" : "set:off");
      if (refuse) return refuse;
      if (!want && refuseOff) return refuseOff;
      if (!ignore) on = want;
      return nullptr;
    };
  }
  loginEnabled enabled() {
    return [this] { return on; };
  }
};

struct fakeFile {
  Error err;
  int saves = 0;
  settings::Config last;
  configSave save() {
    return [this](const settings::Config& c) -> Error {
      ++saves;
      if (err) return err;
      last = c;
      return nullptr;
    };
  }
};

TEST(LoginItem, FirstLaunchInitialisation) {
  const Error diskFull = qv::New("disk full");
  {
    SCOPED_TRACE("first launch turns it on, saved before the system is asked");
    fakeSystem sys;
    fakeFile file;
    auto [cfg, err] = initializeLoginPreference({}, sys.set(), sys.enabled(), file.save());
    EXPECT_FALSE(err) << err.Text();
    EXPECT_TRUE(sys.on);
    EXPECT_TRUE(cfg.LaunchAtLoginAttempted);
    EXPECT_FALSE(cfg.LaunchAtLoginOff);
    EXPECT_EQ(file.saves, 1);  // nothing differs from the first save afterwards
    EXPECT_TRUE(file.last.LaunchAtLoginAttempted);
  }
  {
    SCOPED_TRACE("configured off: the attempt is recorded and the system left off");
    fakeSystem sys;
    fakeFile file;
    settings::Config in;
    in.LaunchAtLoginOff = true;
    auto [cfg, err] = initializeLoginPreference(in, sys.set(), sys.enabled(), file.save());
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(sys.calls, std::vector<std::string>{"set:off"});
    EXPECT_TRUE(cfg.LaunchAtLoginAttempted);
    EXPECT_TRUE(cfg.LaunchAtLoginOff);
  }
  {
    SCOPED_TRACE("the first save fails: the system is not asked");
    fakeSystem sys;
    fakeFile file;
    file.err = diskFull;
    auto [cfg, err] = initializeLoginPreference({}, sys.set(), sys.enabled(), file.save());
    EXPECT_TRUE(Is(err, errLoginPreferenceSave));
    EXPECT_TRUE(Is(err, diskFull));
    EXPECT_TRUE(sys.calls.empty());
    EXPECT_FALSE(cfg.LaunchAtLoginAttempted);
    EXPECT_TRUE(cfg.LaunchAtLoginOff);
  }
  {
    SCOPED_TRACE("the system silently keeps it off");
    fakeSystem sys;
    sys.ignore = true;
    fakeFile file;
    auto [cfg, err] = initializeLoginPreference({}, sys.set(), sys.enabled(), file.save());
    EXPECT_TRUE(Is(err, errLoginPreferenceNotEnabled));
    EXPECT_TRUE(cfg.LaunchAtLoginOff);
    EXPECT_TRUE(file.last.LaunchAtLoginOff);
  }
  {
    SCOPED_TRACE("a later launch only reads the system back, never turns it on again");
    fakeSystem sys;
    fakeFile file;
    settings::Config in;
    in.LaunchAtLoginAttempted = true;
    auto [cfg, err] = initializeLoginPreference(in, sys.set(), sys.enabled(), file.save());
    EXPECT_FALSE(err);
    EXPECT_TRUE(sys.calls.empty());
    EXPECT_TRUE(cfg.LaunchAtLoginOff);
    EXPECT_EQ(file.saves, 1);
  }
}

TEST(LoginItem, ChangeWithUndoOnAFailedSave) {
  const Error diskFull = qv::New("disk full");
  const Error denied = qv::New("denied");
  struct Case {
    std::string name;
    bool before, requested, ignore;
    Error refuseOff, saveErr;
    bool wantOn;  // the system afterwards
    bool wantOff;
    std::vector<const Sentinel*> sentinels;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"on", false, true, false, nullptr, nullptr, true, false, {}, {"set:on"}},
      {"off", true, false, false, nullptr, nullptr, false, true, {}, {"set:off"}},
      {"ignored",
       false,
       true,
       true,
       nullptr,
       nullptr,
       false,
       true,
       {&errLoginPreferenceNotEnabled},
       {"set:on"}},
      {"save fails: undone",
       false,
       true,
       false,
       nullptr,
       diskFull,
       false,
       true,
       {&errLoginPreferenceSave},
       {"set:on", "set:off"}},
      {"save fails after turning off: turned on again",
       true,
       false,
       false,
       nullptr,
       diskFull,
       true,
       false,
       {&errLoginPreferenceSave},
       {"set:off", "set:on"}},
      {"save fails after a refused turning off: nothing to undo",
       true,
       false,
       false,
       denied,
       diskFull,
       true,
       false,
       {&errLoginPreferenceSave},
       {"set:off"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakeSystem sys;
    sys.on = c.before;
    sys.ignore = c.ignore;
    sys.refuseOff = c.refuseOff;
    fakeFile file;
    file.err = c.saveErr;
    auto [cfg, err] = changeLoginPreference({}, c.requested, sys.set(), sys.enabled(), file.save());
    EXPECT_EQ(sys.on, c.wantOn);
    EXPECT_EQ(cfg.LaunchAtLoginOff, c.wantOff);
    EXPECT_EQ(sys.calls, c.calls);
    for (const Sentinel* s : c.sentinels) {
      EXPECT_TRUE(Is(err, *s)) << err.Text();
    }
    if (c.sentinels.empty()) {
      EXPECT_FALSE(err) << err.Text();
    }
    // A failed save leaves the attempt as it was in the file's copy.
    EXPECT_EQ(cfg.LaunchAtLoginAttempted, !c.saveErr);
  }
  // The problem line names the failures, never their causes.
  Error problem = loginPreferenceProblem(
      Join({Error(errLoginPreferenceSave), diskFull, Error(errLoginPreferenceRestore)}),
      i18n::En().Notice);
  EXPECT_EQ(problem.Text(),
            "Could not change startup. Check the startup applications in the system's settings.\n"
            "The login startup setting could not be saved.\n"
            "Could not restore startup. Check the startup applications in the system's "
            "settings.");
  EXPECT_FALSE(loginPreferenceProblem(nullptr, i18n::En().Notice));
}

TEST(LoginItem, AutostartEntryIsWrittenAndRemoved) {
  qv::testing::TempDir home;
  std::unique_ptr<loginItem> item =
      newAutostartEntry(home.Join("config"), "QuenlithVoice", "/opt/Quenlith Voice/bin/q$v");
  EXPECT_FALSE(item->Enabled());
  ASSERT_FALSE(item->Set(true));
  EXPECT_TRUE(item->Enabled());
  const std::string path = home.Join("config/autostart/QuenlithVoice.desktop");
  Result<std::string> text = ReadFile(path, 4096);
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_NE(text->find("Exec=\"/opt/Quenlith Voice/bin/q\\$v\"\n"), std::string::npos) << *text;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_FALSE(item->Set(true));  // again: replaced, still one file
  ASSERT_FALSE(item->Set(false));
  EXPECT_FALSE(item->Enabled());
  EXPECT_NE(::stat(path.c_str(), &st), 0);
  EXPECT_FALSE(item->Set(false));  // already off
}

TEST(LoginItem, SwitchHooksThroughTheConfigurationFile) {
  qv::testing::TempDir dir;
  const std::string path = dir.Join("config.json");
  settings::Config initial;
  initial.Workspace = dir.path();
  ASSERT_FALSE(settings::Save(path, initial));
  std::mutex configMu;
  settings::Config committed;
  startupPreferenceOptions o;
  o.configMu = &configMu;
  o.onMain = [](std::function<void()> fn) {
    fn();
    return Error();
  };
  o.settings = [&committed] { return committed; };
  o.commitStartupPreferences = [&committed](const settings::Config& c) { committed = c; };
  o.configPath = path;
  o.messages = [] { return i18n::En(); };
  bool packaged = false;
  o.packaged = [&packaged] { return packaged; };
  o.item = newAutostartEntry(dir.Join("xdg"), "quenlith-voice", "/usr/bin/quenlith-voice");

  auto [off, err] = switchLaunchAtLogin(o, true);
  EXPECT_FALSE(off);
  EXPECT_EQ(err.Text(), "Opening at login needs an app bundle. Run the packaged app.");
  EXPECT_FALSE(o.item->Enabled());

  packaged = true;
  auto [on, err2] = switchLaunchAtLogin(o, true);
  EXPECT_TRUE(on);
  EXPECT_FALSE(err2) << err2.Text();
  EXPECT_TRUE(o.item->Enabled());
  Result<settings::Config> file = settings::Load(path);
  ASSERT_TRUE(file);
  EXPECT_FALSE(file->LaunchAtLoginOff);
  EXPECT_TRUE(file->LaunchAtLoginAttempted);
  EXPECT_TRUE(committed.LaunchAtLoginAttempted);

  // An unwritable file: the Dock keeps its icon and the switch shows the old state.
  auto [shown, dockErr] = switchDockIcon(o, false);
  EXPECT_FALSE(shown);
  EXPECT_FALSE(dockErr);
  EXPECT_TRUE(committed.HideDockIcon);
  ASSERT_FALSE(WriteFileAtomic(path, "{broken"));
  auto [still, dockErr2] = switchDockIcon(o, true);
  EXPECT_FALSE(still);
  EXPECT_EQ(dockErr2.Text(), "The Dock setting could not be saved.");
  // The same broken file blocks the launch switch before the system is touched.
  auto [stillOn, loginErr] = switchLaunchAtLogin(o, false);
  EXPECT_TRUE(stillOn);
  EXPECT_EQ(loginErr.Text(), "The login startup setting could not be saved.");
  EXPECT_TRUE(o.item->Enabled());
}

}  // namespace
}  // namespace qv::cmd
