#pragma once
// The Extensions tab's view records: what one sense, extension or skill row shows, built anew
// from the sources' statuses on every draw, and the small rules behind them (the state badge
// that wins, whether a row shows its id, the first secret still missing). Pure functions over
// the message table; any thread. The tab itself is a member of the shell
// (shell_settings_extensions.cpp).

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/desktop/app/preferences.h"
#include "internal/i18n/messages.h"

namespace qv::desktop {

struct ExtensionView {
  std::string ID, Name, Description;
  std::string State;   // the badge; empty when StateQuiet
  std::string Reason;  // the line under the row
  bool Enabled = false;
  bool NeedsApproval = false;
  std::string Timeout;
  std::vector<ExtensionParam> Params;
  std::vector<std::string> Network;
  bool Broken = false;  // no switch
  bool StateQuiet = false;
};

struct SenseView {
  std::string ID, Name, State, Reason;
  bool Enabled = false;
  bool NeedsApproval = false;
  std::string Runs;
  bool Broken = false;
  bool StateQuiet = false;
  std::vector<std::string> Hosts;
  std::vector<std::string> Sys;  // labels of the machine readings
  std::vector<std::string> Secrets;
  bool ReadsState = false;
  std::map<std::string, bool> SecretsReady;
};

// One skill row (the source's SkillView is the catalog's record).
struct SkillRowView {
  std::string ID, Name, Reason;
  bool Enabled = false;
  bool Broken = false;
};

std::vector<ExtensionView> extensionViews(const std::vector<ExtensionStatus>& statuses,
                                          const i18n::Messages& m);
// `hasSecret` may be empty: every secret then reads as not stored.
std::vector<SenseView> senseViews(const std::vector<SenseStatus>& statuses,
                                  const std::function<bool(std::string, std::string)>& hasSecret,
                                  const i18n::Messages& m);
std::vector<SkillRowView> skillViews(const std::vector<SkillView>& skills);
// "cpu", "memory" and "disk" by their labels; anything else as written.
std::vector<std::string> senseSysWords(const std::vector<std::string>& readings,
                                       const i18n::Messages& m);
// The first declared secret without a stored value, in declaration order.
std::optional<std::string> firstMissingSecret(const SenseView& v);
// Whether a row shows the id after the name: the id is not empty and no word of the name
// (split at every character that is neither a letter nor a digit) equals it, ignoring case.
bool rowNeedsID(std::string_view id, std::string_view name);

}  // namespace qv::desktop
