/*
 * Tests the launch-at-login logic against fakes, and the autostart entry as real files in a
 * temporary folder. fakeSystem plays the system's switch: it records each request as "set:on" or
 * "set:off" and can refuse every request, refuse only turning off, or accept a request and keep
 * its state. fakeFile plays the configuration save: it counts calls and keeps the last config it
 * accepted. The first two tests drive initializeLoginPreference and changeLoginPreference through
 * these fakes. The next two write, read and remove .desktop files. The last runs both hooks
 * against a real config file, with an onMain that runs its function inline.
 */
#include "cmd/quenlith-voice/settings/login_item.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "internal/base/atomic_file.h"
#include "internal/testing/command.h"
#include "internal/testing/temp_dir.h"

namespace qv::cmd {
namespace {

// Uses lstat, so the path itself is checked and a symbolic link counts even when its target is
// gone.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The system's switch as a test plays it: it may refuse, or silently keep its state.
struct fakeSystem {
  // The state enabled() reports back; false unless a test sets it.
  bool on = false;
  bool ignore = false;  // accepts the request and keeps its state
  Error refuse;         // the request's error (state unchanged)
  Error refuseOff;      // only turning off fails
  // Each request in order, recorded before any refusal, so refused requests still appear.
  std::vector<std::string> calls;

  // The closure captures this, so the fakeSystem must outlive the returned loginSet. refuse is
  // checked first, then refuseOff for a request to turn off, then ignore. Example: with on=true
  // and refuseOff set, set(false) records "set:off", returns refuseOff and leaves on true.
  loginSet set() {
    return [this](bool want) -> Error {
      calls.push_back(want ? "set:on" : "set:off");
      if (refuse) return refuse;
      if (!want && refuseOff) return refuseOff;
      if (!ignore) on = want;
      return nullptr;
    };
  }
  // Reads the live field, so the code under test sees each change that set() makes at once.
  loginEnabled enabled() {
    return [this] { return on; };
  }
};

// saves counts every call, failed ones included; last changes only on success, so after a failure
// it keeps the previous good save or a default Config.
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
    // A default Config has the attempt unrecorded, so this counts as the first packaged launch.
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
    // Even when configured off, the system gets exactly one request: to turn off.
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
    // The returned error wraps both the sentinel and the save's own error, so Is matches either
    // one.
    EXPECT_TRUE(Is(err, errLoginPreferenceSave));
    EXPECT_TRUE(Is(err, diskFull));
    EXPECT_TRUE(sys.calls.empty());
    EXPECT_FALSE(cfg.LaunchAtLoginAttempted);
    // On a failed first save the returned config still has the attempt unrecorded and launch at
    // login marked off.
    EXPECT_TRUE(cfg.LaunchAtLoginOff);
  }
  {
    SCOPED_TRACE("the system silently keeps it off");
    fakeSystem sys;
    sys.ignore = true;
    fakeFile file;
    auto [cfg, err] = initializeLoginPreference({}, sys.set(), sys.enabled(), file.save());
    // The request is accepted but enabled() stays false; the file records the state read back, not
    // the request.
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
    // The attempt is already recorded and the fake system is off, so no request is made and the
    // one save marks launch at login off.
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
  // before is the system's state on entry; wantOff is the expected LaunchAtLoginOff; every
  // sentinel listed must match the error, and calls is the exact request sequence.
  struct Case {
    std::string name;
    bool before, requested, ignore;
    Error refuseOff, saveErr;
    bool wantOn;  // the system afterwards
    bool wantOff;
    std::vector<const Sentinel*> sentinels;
    std::vector<std::string> calls;
  };
  // Trace of "save fails: undone": the system is off, set:on succeeds, the save returns diskFull,
  // so a set:off undoes it and the config says off. In the last case refuseOff makes set:off fail,
  // the system stays on, and there is nothing to undo.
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
    // Each case starts from a default Config, so a recorded attempt in the result comes from
    // changeLoginPreference itself.
    auto [cfg, err] = changeLoginPreference({}, c.requested, sys.set(), sys.enabled(), file.save());
    EXPECT_EQ(sys.on, c.wantOn);
    EXPECT_EQ(cfg.LaunchAtLoginOff, c.wantOff);
    EXPECT_EQ(sys.calls, c.calls);
    for (const Sentinel* s : c.sentinels) {
      EXPECT_TRUE(Is(err, *s)) << err.Text();
    }
    // A case with no sentinels must return no error at all.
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
  // Three lines joined by newlines, none of them carrying diskFull's text.
  EXPECT_EQ(problem.Text(),
            "Could not change startup. Check the startup applications in the system's settings.\n"
            "The login startup setting could not be saved.\n"
            "Could not restore startup. Check the system startup applications.");
  // A null error gives a null problem, so the window shows no line.
  EXPECT_FALSE(loginPreferenceProblem(nullptr, i18n::En().Notice));
}

TEST(LoginItem, AutostartEntryIsWrittenAndRemoved) {
  qv::testing::TempDir home;
  // The arguments hold a space, $, double quotes, backticks, a backslash and %, all of which the
  // Exec line must escape.
  const std::vector<std::string> command = {"/opt/Quenlith Voice/bin/q$v", "--models",
                                            "/home/a \"b\"/`c` \\d 100%"};
  std::unique_ptr<loginItem> item =
      newAutostartEntry(home.Join("config"), "quenlith-voice", command);
  // No file exists yet, so the entry reads as off.
  EXPECT_FALSE(item->Enabled());
  ASSERT_FALSE(item->Set(true));
  EXPECT_TRUE(item->Enabled());
  const std::string path = home.Join("config/autostart/quenlith-voice.desktop");
  Result<std::string> text = ReadFile(path, 4096);
  ASSERT_TRUE(text) << text.error().Text();
  // Each argument quoted; ", `, $ and \ escaped inside the quotes and those escapes escaped
  // again as the value's own; % doubled.
  EXPECT_NE(text->find("\nExec=\"/opt/Quenlith Voice/bin/q\\\\$v\" \"--models\" "
                       "\"/home/a \\\\\"b\\\\\"/\\\\`c\\\\` \\\\\\\\d 100%%\"\n"),
            std::string::npos)
      << *text;
  // The validator runs only if it is installed at this path. Any output, warnings included, fails
  // the check, as does a nonzero exit.
  if (::access("/usr/bin/desktop-file-validate", X_OK) == 0) {
    qv::testing::CommandResult v =
        qv::testing::RunCommand("/usr/bin/desktop-file-validate " + qv::testing::ShellQuote(path));
    EXPECT_TRUE(v.Exited() && v.ExitCode() == 0 && v.output.empty()) << v.output;
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the permission bits are compared, and the expected value is owner read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_FALSE(item->Set(true));  // again: replaced, still one file
  ASSERT_FALSE(item->Set(false));
  EXPECT_FALSE(item->Enabled());
  // stat fails because turning off removed the file.
  EXPECT_NE(::stat(path.c_str(), &st), 0);
  EXPECT_FALSE(item->Set(false));  // already off

  // An entry the desktop was told to skip is off; turning the switch on writes it anew.
  for (const char* off : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
    SCOPED_TRACE(off);
    // Written directly, bypassing the item, so Set(true) must replace a foreign entry.
    ASSERT_FALSE(WriteFileAtomic(
        path, std::string("[Desktop Entry]\nType=Application\n") + off + "\nExec=/usr/bin/true\n"));
    EXPECT_FALSE(item->Enabled());
    ASSERT_FALSE(item->Set(true));
    EXPECT_TRUE(item->Enabled());
  }
}

TEST(LoginItem, ACommandNoEntryCanCarryIsRefusedAndNothingWritten) {
  qv::testing::TempDir home;
  struct Case {
    std::string name;
    std::vector<std::string> command;
  };
  // An empty command, a line break inside an argument, and a byte that makes the program path
  // invalid UTF-8.
  const std::vector<Case> cases = {
      {"no program", {}},
      {"a line break", {"/opt/q", "--models", "/home/a\nb"}},
      {"not UTF-8", {"/opt/q\xff"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<loginItem> item = newAutostartEntry(home.Join("config"), "q", c.command);
    Error err = item->Set(true);
    ASSERT_TRUE(err);
    // rfind from position 0 is a prefix check: the text must start with "login item: ".
    EXPECT_EQ(err.Text().rfind("login item: ", 0), 0u) << err.Text();
    EXPECT_FALSE(item->Enabled());
    // A refused command leaves no file behind.
    EXPECT_FALSE(exists(home.Join("config/autostart/q.desktop")));
  }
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
  // Runs the function on the calling thread and reports no error, so the hooks' UI-thread reads
  // and commits happen synchronously within the test.
  o.onMain = [](std::function<void()> fn) {
    fn();
    return Error();
  };
  // Both closures share committed, so what a hook commits is what the next call reads.
  o.settings = [&committed] { return committed; };
  o.commitStartupPreferences = [&committed](const settings::Config& c) { committed = c; };
  o.configPath = path;
  o.messages = [] { return i18n::En(); };
  // Starts as a development run, so the launch switch must refuse before touching the entry.
  bool packaged = false;
  o.packaged = [&packaged] { return packaged; };
  o.item = newAutostartEntry(dir.Join("xdg"), "quenlith-voice",
                             {"/usr/bin/quenlith-voice", "--models", "/srv/models"});

  // A development run: nothing is written, in either language.
  for (const auto& [lang, want] :
       {std::pair{"en",
                  "Opening at login needs the installed program. Run the program scripts/run.sh "
                  "builds."},
        std::pair{"zh", "开机启动需要安装好的程序，请运行 scripts/run.sh 构建的程序。"}}) {
    // Captures its own copy of the language code, so the closure does not depend on the loop's
    // pair.
    o.messages = [lang = std::string(lang)] { return i18n::For(lang); };
    // Returns the unchanged off state and the localized message.
    auto [off, err] = switchLaunchAtLogin(o, true);
    EXPECT_FALSE(off);
    EXPECT_EQ(err.Text(), want);
    EXPECT_FALSE(o.item->Enabled());
  }
  o.messages = [] { return i18n::En(); };

  packaged = true;
  auto [on, err2] = switchLaunchAtLogin(o, true);
  EXPECT_TRUE(on);
  EXPECT_FALSE(err2) << err2.Text();
  EXPECT_TRUE(o.item->Enabled());
  // Reloaded from disk to check that the hook saved the state read back and the recorded attempt.
  Result<settings::Config> file = settings::Load(path);
  ASSERT_TRUE(file);
  EXPECT_FALSE(file->LaunchAtLoginOff);
  EXPECT_TRUE(file->LaunchAtLoginAttempted);
  EXPECT_TRUE(committed.LaunchAtLoginAttempted);
  Result<std::string> entry = ReadFile(dir.Join("xdg/autostart/quenlith-voice.desktop"), 4096);
  ASSERT_TRUE(entry);
  EXPECT_NE(entry->find("\nExec=\"/usr/bin/quenlith-voice\" \"--models\" \"/srv/models\"\n"),
            std::string::npos)
      << *entry;

  // An unwritable file: the Dock keeps its icon and the switch shows the old state.
  auto [shown, dockErr] = switchDockIcon(o, false);
  // Hiding succeeds: shown is false and the committed config records the icon hidden.
  EXPECT_FALSE(shown);
  EXPECT_FALSE(dockErr);
  EXPECT_TRUE(committed.HideDockIcon);
  // A file that cannot be parsed, so the next Load fails.
  ASSERT_FALSE(WriteFileAtomic(path, "{broken"));
  auto [still, dockErr2] = switchDockIcon(o, true);
  // The reported state stays hidden, as before the request.
  EXPECT_FALSE(still);
  EXPECT_EQ(dockErr2.Text(), "The Dock setting could not be saved.");
  // The same broken file blocks the launch switch before the system is touched.
  auto [stillOn, loginErr] = switchLaunchAtLogin(o, false);
  // The system is never asked, so the entry stays on and the hook reports on.
  EXPECT_TRUE(stillOn);
  EXPECT_EQ(loginErr.Text(), "The login startup setting could not be saved.");
  EXPECT_TRUE(o.item->Enabled());

  // Turned off: the entry goes and the file says off.
  ASSERT_FALSE(settings::Save(path, initial));
  auto [nowOn, offErr] = switchLaunchAtLogin(o, false);
  EXPECT_FALSE(nowOn);
  EXPECT_FALSE(offErr) << offErr.Text();
  EXPECT_FALSE(exists(dir.Join("xdg/autostart/quenlith-voice.desktop")));
  EXPECT_TRUE(settings::Load(path)->LaunchAtLoginOff);
}

}  // namespace
}  // namespace qv::cmd
