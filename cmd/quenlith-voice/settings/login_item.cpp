#include "cmd/quenlith-voice/settings/login_item.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "internal/base/atomic_file.h"
#include "internal/fspath/within.h"

namespace qv::cmd {

// ---- the XDG autostart entry ----

std::string autostartDesktopEntry(std::string_view name, std::string_view exec) {
  // An Exec argument is quoted; inside the quotes ", `, $ and \ are escaped with a backslash,
  // and a literal % is doubled (field codes).
  std::string quoted = "\"";
  for (char c : exec) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string entry = "[Desktop Entry]\nType=Application\nName=";
  for (char c : name) {
    if (c != '\n' && c != '\r') entry += c;
  }
  entry += "\nExec=" + quoted + "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  return entry;
}

namespace {

class autostartEntry final : public loginItem {
 public:
  autostartEntry(std::string dir, std::string file, std::string text)
      : dir_(std::move(dir)), file_(std::move(file)), text_(std::move(text)) {}

  Error Set(bool on) override {
    if (!on) {
      if (::unlink(file_.c_str()) != 0 && errno != ENOENT) return PathErr("unlink", file_, errno);
      return nullptr;
    }
    if (Error err = EnsureDir(dir_)) return err;
    return WriteFileAtomic(file_, text_, 0600);
  }

  bool Enabled() override {
    struct stat st {};
    return ::lstat(file_.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }

 private:
  const std::string dir_, file_, text_;
};

std::string configHomeFromEnv() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && x[0] == '/') return x;
  const char* h = std::getenv("HOME");
  return fspath::Join(h != nullptr ? h : "", ".config");
}

}  // namespace

std::unique_ptr<loginItem> newAutostartEntry(std::string configHome, std::string name,
                                             std::string exec) {
  if (configHome.empty()) configHome = configHomeFromEnv();
  std::string dir = fspath::Join(configHome, "autostart");
  std::string file = fspath::Join(dir, fspath::Base(name) + ".desktop");
  return std::make_unique<autostartEntry>(std::move(dir), std::move(file),
                                          autostartDesktopEntry(name, exec));
}

// ---- the preference rules ----

std::pair<settings::Config, Error> initializeLoginPreference(settings::Config cfg,
                                                             const loginSet& set,
                                                             const loginEnabled& enabled,
                                                             const configSave& save) {
  const settings::Config previous = cfg;
  if (cfg.LaunchAtLoginAttempted) {
    cfg.LaunchAtLoginOff = !enabled();
    Error err;
    if (cfg.LaunchAtLoginOff != previous.LaunchAtLoginOff) {
      if (Error saveErr = save(cfg)) err = Join({Error(errLoginPreferenceSave), saveErr});
    }
    return {cfg, err};
  }
  // The attempt is remembered before the system is asked, so it is never made twice.
  cfg.LaunchAtLoginAttempted = true;
  if (Error saveErr = save(cfg)) {
    settings::Config back = previous;
    back.LaunchAtLoginOff = !enabled();
    return {back, Join({Error(errLoginPreferenceSave), saveErr})};
  }
  const bool want = !cfg.LaunchAtLoginOff;
  Error err = set(want);
  cfg.LaunchAtLoginOff = !enabled();
  if (!err && want && cfg.LaunchAtLoginOff) err = errLoginPreferenceNotEnabled;
  if (cfg.LaunchAtLoginOff != previous.LaunchAtLoginOff) {
    if (Error saveErr = save(cfg)) err = Join({err, Error(errLoginPreferenceSave), saveErr});
  }
  return {cfg, err};
}

std::pair<settings::Config, Error> changeLoginPreference(settings::Config cfg, bool requested,
                                                         const loginSet& set,
                                                         const loginEnabled& enabled,
                                                         const configSave& save) {
  const bool before = enabled();
  const bool attempted = cfg.LaunchAtLoginAttempted;
  Error requestErr = set(requested);
  const bool actual = enabled();
  cfg.LaunchAtLoginOff = !actual;
  cfg.LaunchAtLoginAttempted = true;
  if (!requestErr && actual != requested) requestErr = errLoginPreferenceNotEnabled;
  Error cause = save(cfg);
  if (!cause) return {cfg, requestErr};

  cfg.LaunchAtLoginAttempted = attempted;
  std::vector<Error> saveErrs = {errLoginPreferenceSave, cause};
  if (!requestErr) {
    // The file could not follow the system: put the system back where the file is.
    if (Error undo = set(before)) {
      saveErrs.push_back(errLoginPreferenceRestore);
      saveErrs.push_back(undo);
    }
    const bool now = enabled();
    cfg.LaunchAtLoginOff = !now;
    if (now != before) saveErrs.push_back(errLoginPreferenceRestore);
  }
  saveErrs.insert(saveErrs.begin(), requestErr);
  return {cfg, Join(saveErrs)};
}

std::pair<settings::Config, Error> loadLoginPreference(const std::string& path,
                                                       const loginEnabled& enabled) {
  Result<settings::Config> loaded = settings::Load(path);
  settings::Config cfg = loaded ? *loaded : settings::Config{};
  cfg.LaunchAtLoginOff = !enabled();
  return {cfg, loaded ? Error() : loaded.error()};
}

Error loginPreferenceProblem(const Error& err, const i18n::NoticeText& notice) {
  if (!err) return nullptr;
  std::vector<Error> parts = {qv::New(std::string(notice.LaunchAtLoginFailed))};
  if (Is(err, errLoginPreferenceSave)) {
    parts.push_back(qv::New(std::string(notice.LaunchAtLoginSaveFailed)));
  }
  if (Is(err, errLoginPreferenceRestore)) {
    parts.push_back(qv::New(std::string(notice.LaunchAtLoginRestoreFailed)));
  }
  return Join(parts);
}

void applyDockVisibility(bool /*hide*/) {}

// ---- the two hooks ----

std::pair<bool, Error> switchLaunchAtLogin(const startupPreferenceOptions& o, bool on) {
  std::lock_guard<std::mutex> lock(*o.configMu);
  const i18n::Messages m = o.messages();
  settings::Config live;
  bool packaged = false;
  if (Error err = o.onMain([&] {
        if (o.settings) live = o.settings();
        packaged = o.packaged && o.packaged();
      })) {
    return {false, err};
  }
  if (!packaged) return {false, qv::New(std::string(m.Notice.StartupUnavailable))};

  // The entry is a file, not a toolkit object: it is switched on this thread, and nothing here
  // can fail to reach the UI thread.
  loginItem* item = o.item.get();
  loginSet set = [item](bool want) { return item->Set(want); };
  loginEnabled enabled = [item] { return item->Enabled(); };
  auto [cfg, loadErr] = loadLoginPreference(o.configPath, enabled);
  if (loadErr) {
    return {!cfg.LaunchAtLoginOff, qv::New(std::string(m.Notice.LaunchAtLoginSaveFailed))};
  }
  const std::string path = o.configPath;
  auto [next, changeErr] = changeLoginPreference(
      cfg, on, set, enabled, [path](const settings::Config& c) { return settings::Save(path, c); });
  Error problem = loginPreferenceProblem(changeErr, m.Notice);
  Error posted = o.onMain([&] {
    live.LaunchAtLoginOff = next.LaunchAtLoginOff;
    live.LaunchAtLoginAttempted = next.LaunchAtLoginAttempted;
    if (o.commitStartupPreferences) o.commitStartupPreferences(live);
  });
  return {!next.LaunchAtLoginOff, Join({problem, posted})};
}

std::pair<bool, Error> switchDockIcon(const startupPreferenceOptions& o, bool shown) {
  std::lock_guard<std::mutex> lock(*o.configMu);
  const i18n::Messages m = o.messages();
  settings::Config live;
  if (Error err = o.onMain([&] {
        if (o.settings) live = o.settings();
      })) {
    return {false, err};
  }
  const Error failed = qv::New(std::string(m.Notice.DockSaveFailed));
  Result<settings::Config> cfg = settings::Load(o.configPath);
  if (!cfg) return {!live.HideDockIcon, failed};
  cfg->HideDockIcon = !shown;
  if (settings::Save(o.configPath, *cfg)) return {!live.HideDockIcon, failed};
  if (Error err = o.onMain([&] {
        applyDockVisibility(!shown);
        live.HideDockIcon = !shown;
        if (o.commitStartupPreferences) o.commitStartupPreferences(live);
      })) {
    return {!live.HideDockIcon, err};
  }
  return {shown, nullptr};
}

}  // namespace qv::cmd
