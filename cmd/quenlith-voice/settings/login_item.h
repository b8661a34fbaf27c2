#pragma once
// Launch at login and the Dock icon: two preferences the system owns as much as the
// configuration file. Both are switched at once from the settings window, outside its Save,
// and written to the file only together with what the system reports back. Launch at login is
// also turned on once, the first time the packaged program runs, and that attempt is
// remembered so that a user who turns it off is never turned on again.
//
// On Linux, opening at login is an XDG autostart entry (<config home>/autostart/<name>.desktop,
// written atomically with mode 0600, removed when switched off) whose Exec line starts the
// program the way it runs now: its executable with the model folder it was given. An entry the
// desktop was told to skip (Hidden=true, or switched off in GNOME's startup applications) counts
// as off. There is no Dock: the Dock preference is kept in the file and has no other effect.
//
// Threads: the two hooks run on the desktop shell's worker thread and wait for the
// configuration lock, so they never interleave with a settings transition or a single
// preference; what they read of the desktop is read on the UI thread through onMain. The
// autostart entry has no state of its own beyond its file.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cmd/quenlith-voice/startup/app_credentials.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/i18n/messages.h"
#include "internal/settings/config.h"

namespace qv::cmd {

inline constinit const Sentinel errLoginPreferenceSave{"login preference not saved"};
inline constinit const Sentinel errLoginPreferenceRestore{"login preference not restored"};
inline constinit const Sentinel errLoginPreferenceNotEnabled{"login preference not enabled"};

// The system's open-at-login switch.
class loginItem {
 public:
  virtual ~loginItem() = default;
  virtual Error Set(bool on) = 0;
  virtual bool Enabled() = 0;
};

// The XDG autostart entry <configHome>/autostart/<fileName>.desktop starting `command` (the
// program's path, then its arguments). An empty configHome is $XDG_CONFIG_HOME when absolute,
// else ~/.config.
std::unique_ptr<loginItem> newAutostartEntry(std::string configHome, std::string fileName,
                                             std::vector<std::string> command);
// The text of the entry: every argument of the Exec line quoted and escaped as desktop entries
// require. Fails for an argument a desktop entry cannot carry (a control character, text that
// is not UTF-8) or an empty command.
Result<std::string> autostartDesktopEntry(const std::vector<std::string>& command);

using loginSet = std::function<Error(bool)>;
using loginEnabled = std::function<bool()>;
using configSave = std::function<Error(const settings::Config&)>;

// The first packaged launch turns opening at login on unless the configuration says off; later
// launches only read the system's state back.
std::pair<settings::Config, Error> initializeLoginPreference(settings::Config cfg,
                                                             const loginSet& set,
                                                             const loginEnabled& enabled,
                                                             const configSave& save);
// The settings window's switch; a failed save undoes the change in the system.
std::pair<settings::Config, Error> changeLoginPreference(settings::Config cfg, bool requested,
                                                         const loginSet& set,
                                                         const loginEnabled& enabled,
                                                         const configSave& save);
// The file with LaunchAtLoginOff taken from the system, and the load's error.
std::pair<settings::Config, Error> loadLoginPreference(const std::string& path,
                                                       const loginEnabled& enabled);
// The settings window's problem line for a launch-at-login error (the causes' texts are not
// shown).
Error loginPreferenceProblem(const Error& err, const i18n::NoticeText& notice);
// No Dock on Linux: nothing to change.
void applyDockVisibility(bool hide);

struct startupPreferenceOptions {
  std::mutex* configMu = nullptr;                                         // required
  onMainFunc onMain;                                                      // required
  std::function<settings::Config()> settings;                             // UI thread
  std::function<void(const settings::Config&)> commitStartupPreferences;  // UI thread
  std::string configPath;
  std::function<i18n::Messages()> messages;
  // Whether the program runs packaged (opening at login needs a fixed program to start).
  std::function<bool()> packaged;
  std::shared_ptr<loginItem> item;  // required
};

// The launch-at-login hook: the actual state afterwards and the problem.
std::pair<bool, Error> switchLaunchAtLogin(const startupPreferenceOptions& o, bool on);
// The Dock hook: the shown state afterwards and the problem.
std::pair<bool, Error> switchDockIcon(const startupPreferenceOptions& o, bool shown);

}  // namespace qv::cmd
