/*
 * Keeps the launch-at-login choice on a Linux desktop. An XDG autostart .desktop file under the
 * configuration home is the login item, and the configuration file records the choice in
 * LaunchAtLoginOff and LaunchAtLoginAttempted. The preference rules take the item's Set and
 * Enabled as functions and read the system state back after each Set, storing that state rather
 * than the request. When the file cannot be saved after a successful change, the item is switched
 * back. switchLaunchAtLogin and switchDockIcon hold the configuration lock, read the live settings
 * on the UI thread through onMain, save the file, and then commit the live settings back through
 * onMain.
 */
#include "cmd/quenlith-voice/settings/login_item.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "internal/base/atomic_file.h"
#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/fspath/within.h"

namespace qv::cmd {

// ---- the XDG autostart entry ----

namespace {

// One argument of an Exec line. It is quoted; inside the quotes ", `, $ and \ take a backslash,
// and since the value is a string whose own escapes are read first, each of those backslashes
// (and a literal one) is written doubled. A literal % is doubled (field codes).
Result<std::string> execArgument(std::string_view arg) {
  // Non-UTF-8 text is refused before any escaping.
  if (!ValidUTF8(arg)) return qv::New("login item: the program's command line is not UTF-8 text");
  std::string out = "\"";
  for (char c : arg) {
    const auto u = static_cast<unsigned char>(c);
    // Any control byte, newline and tab included, refuses the whole command; a newline would end
    // the Exec line early.
    if (u < 0x20 || u == 0x7f) {
      return qv::New("login item: the program's command line holds a control character");
    }
    switch (c) {
      case '\\':
        out += "\\\\\\\\";
        break;
      case '"':
      case '`':
      case '$':
        // For example, $ is stored as \\$; the string pass reads it as \$ and the quoting pass as
        // $.
        out += "\\\\";
        out += c;
        break;
      case '%':
        // A doubled % stands for one literal %, so that text such as %f is not read as a field
        // code.
        out += "%%";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

}  // namespace

Result<std::string> autostartDesktopEntry(const std::vector<std::string>& command) {
  // The program itself must be named; later empty arguments are kept as "".
  if (command.empty() || command.front().empty()) {
    return qv::New("login item: no program to start");
  }
  std::string exec;
  for (const std::string& arg : command) {
    Result<std::string> quoted = execArgument(arg);
    if (!quoted) return quoted.error();
    // Each argument is quoted on its own and joined by single spaces. For example, {"/usr/bin/qv",
    // "--min"} gives Exec="/usr/bin/qv" "--min".
    if (!exec.empty()) exec += ' ';
    exec += *quoted;
  }
  return "[Desktop Entry]\nType=Application\nName=Quenlith Voice\n"
         "Comment=Voice assistant for dictation and spoken conversation\nExec=" +
         exec + "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

namespace {

// Whether an entry's text tells the desktop to skip it: Hidden=true, or switched off in GNOME's
// startup applications.
bool skipped(std::string_view text) {
  // Only keys inside the [Desktop Entry] group count; any later group header switches this off
  // until [Desktop Entry] appears again.
  bool inEntry = false;
  for (std::string_view line : Split(text, "\n")) {
    line = TrimSpace(line);
    if (!line.empty() && line.front() == '[') {
      inEntry = line == "[Desktop Entry]";
      continue;
    }
    if (!inEntry) continue;
    const size_t eq = line.find('=');
    // Lines without '=' are skipped; this covers blank lines.
    if (eq == std::string_view::npos) continue;
    const std::string_view key = TrimSpace(line.substr(0, eq));
    const std::string_view value = TrimSpace(line.substr(eq + 1));
    if (key == "Hidden" && value == "true") return true;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") return true;
  }
  return false;
}

class autostartEntry final : public loginItem {
 public:
  autostartEntry(std::string dir, std::string file, std::vector<std::string> command)
      : dir_(std::move(dir)), file_(std::move(file)), command_(std::move(command)) {}

  Error Set(bool on) override {
    if (!on) {
      // Switching off removes the file; a file that is already gone counts as off.
      if (::unlink(file_.c_str()) != 0 && errno != ENOENT) return PathErr("unlink", file_, errno);
      return nullptr;
    }
    Result<std::string> text = autostartDesktopEntry(command_);
    if (!text) return text.error();
    if (Error err = EnsureDir(dir_)) return err;
    // Mode 0600 leaves the entry readable and writable by its owner only.
    return WriteFileAtomic(file_, *text, 0600);
  }

  bool Enabled() override {
    struct stat st {};
    // A symlink or any other non-regular file counts as disabled, and so does a read that fails.
    if (::lstat(file_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    Result<std::string> text = ReadFile(file_, maxEntryBytes);
    return text && !skipped(*text);
  }

 private:
  // A 64 KiB cap on how much of the entry is read.
  static constexpr size_t maxEntryBytes = 64 << 10;
  const std::string dir_, file_;
  const std::vector<std::string> command_;
};

std::string configHomeFromEnv() {
  // XDG_CONFIG_HOME is used only when it is an absolute path; otherwise .config under HOME is
  // used.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && x[0] == '/') return x;
  const char* h = std::getenv("HOME");
  return fspath::Join(h != nullptr ? h : "", ".config");
}

}  // namespace

std::unique_ptr<loginItem> newAutostartEntry(std::string configHome, std::string fileName,
                                             std::vector<std::string> command) {
  if (configHome.empty()) configHome = configHomeFromEnv();
  std::string dir = fspath::Join(configHome, "autostart");
  // Only the last element of fileName is used, with .desktop appended, so the entry stays inside
  // the autostart folder.
  std::string file = fspath::Join(dir, fspath::Base(fileName) + ".desktop");
  return std::make_unique<autostartEntry>(std::move(dir), std::move(file), std::move(command));
}

// ---- the preference rules ----

std::pair<settings::Config, Error> initializeLoginPreference(settings::Config cfg,
                                                             const loginSet& set,
                                                             const loginEnabled& enabled,
                                                             const configSave& save) {
  const settings::Config previous = cfg;
  // Once the attempt is recorded, the file only follows the system: LaunchAtLoginOff is refreshed,
  // and the file is saved only if that value changed.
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
    // If the attempt cannot be recorded, the system is left untouched; the old config is returned
    // with the current system state.
    settings::Config back = previous;
    back.LaunchAtLoginOff = !enabled();
    return {back, Join({Error(errLoginPreferenceSave), saveErr})};
  }
  // On the first run the wish is on unless the file already says off.
  const bool want = !cfg.LaunchAtLoginOff;
  Error err = set(want);
  cfg.LaunchAtLoginOff = !enabled();
  // A Set that reports success while the item still reads as off becomes
  // errLoginPreferenceNotEnabled.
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
  // The state before the change is what an undo returns to.
  const bool before = enabled();
  const bool attempted = cfg.LaunchAtLoginAttempted;
  Error requestErr = set(requested);
  const bool actual = enabled();
  cfg.LaunchAtLoginOff = !actual;
  // Attempted is set so that initializeLoginPreference takes its read-only path on later starts.
  cfg.LaunchAtLoginAttempted = true;
  if (!requestErr && actual != requested) requestErr = errLoginPreferenceNotEnabled;
  Error cause = save(cfg);
  if (!cause) return {cfg, requestErr};

  // The save failed, so the file still holds the old Attempted, and the returned config carries it
  // too.
  cfg.LaunchAtLoginAttempted = attempted;
  std::vector<Error> saveErrs = {errLoginPreferenceSave, cause};
  // Only a request that succeeded is undone.
  if (!requestErr) {
    // The file could not follow the system: put the system back where the file is.
    if (Error undo = set(before)) {
      saveErrs.push_back(errLoginPreferenceRestore);
      saveErrs.push_back(undo);
    }
    const bool now = enabled();
    cfg.LaunchAtLoginOff = !now;
    // An undo that reports no error but leaves the state different from before still counts as a
    // restore failure.
    if (now != before) saveErrs.push_back(errLoginPreferenceRestore);
  }
  // The request's own error leads the joined list, ahead of the save and restore errors.
  saveErrs.insert(saveErrs.begin(), requestErr);
  return {cfg, Join(saveErrs)};
}

std::pair<settings::Config, Error> loadLoginPreference(const std::string& path,
                                                       const loginEnabled& enabled) {
  Result<settings::Config> loaded = settings::Load(path);
  // A config that fails to load falls back to defaults, still carrying the system's current state,
  // and the load error is returned with it.
  settings::Config cfg = loaded ? *loaded : settings::Config{};
  cfg.LaunchAtLoginOff = !enabled();
  return {cfg, loaded ? Error() : loaded.error()};
}

// Builds the user's notice: the general failure text, plus the save and restore texts when those
// sentinels are found in err.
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
  // The lock keeps this load, change and save from interleaving with other configuration saves.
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
  // Only a packaged build may set a login item.
  if (!packaged) return {false, qv::New(std::string(m.Notice.StartupUnavailable))};

  // The entry is a file, not a toolkit object: it is switched on this thread, and nothing here
  // can fail to reach the UI thread.
  loginItem* item = o.item.get();
  loginSet set = [item](bool want) { return item->Set(want); };
  loginEnabled enabled = [item] { return item->Enabled(); };
  auto [cfg, loadErr] = loadLoginPreference(o.configPath, enabled);
  if (loadErr) {
    // When the file cannot be loaded nothing is changed, and the reported state is the system's.
    return {!cfg.LaunchAtLoginOff, qv::New(std::string(m.Notice.LaunchAtLoginSaveFailed))};
  }
  const std::string path = o.configPath;
  auto [next, changeErr] = changeLoginPreference(
      cfg, on, set, enabled, [path](const settings::Config& c) { return settings::Save(path, c); });
  Error problem = loginPreferenceProblem(changeErr, m.Notice);
  Error posted = o.onMain([&] {
    // Only the two login fields are copied into the live settings read earlier, so the rest of the
    // live settings stay as they were.
    live.LaunchAtLoginOff = next.LaunchAtLoginOff;
    live.LaunchAtLoginAttempted = next.LaunchAtLoginAttempted;
    if (o.commitStartupPreferences) o.commitStartupPreferences(live);
  });
  // The reported state is the one actually reached, which may differ from the one requested.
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
  // On a load or save failure the reported state is the live one, unchanged.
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
  // Only when the save and the commit both succeed does the reported state follow the request.
  return {shown, nullptr};
}

}  // namespace qv::cmd
