// The Extensions tab's view records: what one sense, extension or skill row shows and the small
// rules behind them. Pure functions; any thread.

#include "internal/desktop/settings/settings_extensions.h"

#include <chrono>
#include <utility>

#include "internal/base/gofmt.h"
#include "internal/base/unicode_case.h"
#include "internal/base/utf8.h"
#include "internal/desktop/settings/settings_rows.h"

namespace qv::desktop {

namespace {

// duration_cast truncates toward zero, so 1.9 s becomes 1.
int wholeSeconds(Duration d) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// The example sense written on the first start (internal/sense/seed.cpp). Its manifest has one
// name, in Chinese; while the user keeps that name the row shows the interface's own.
constexpr std::string_view exampleSenseID = "host-health";
// The name is compared as well, so a user who renamed the example sense keeps their own name.
constexpr std::string_view exampleSenseName = "本机健康";

std::string senseName(const SenseStatus& s, const i18n::Messages& m) {
  if (s.ID == exampleSenseID && s.Name == exampleSenseName) {
    return std::string(m.Settings.SenseExampleName);
  }
  return s.Name;
}

}  // namespace

// NeedsApproval is set by either approval flag. A timeout of zero or less shows ExtensionNone.
// Only one badge is chosen, in this order: invalid (Broken, with LastError as the reason),
// approval changed together with a script change, approval changed alone. Otherwise the row is
// quiet with an empty State.
std::vector<ExtensionView> extensionViews(const std::vector<ExtensionStatus>& statuses,
                                          const i18n::Messages& m) {
  const auto& t = m.Settings;
  std::vector<ExtensionView> out;
  for (const ExtensionStatus& s : statuses) {
    ExtensionView v;
    v.ID = s.ID;
    v.Name = s.Name;
    v.Description = s.Description;
    v.Enabled = s.Enabled;
    v.Params = s.Params;
    v.Network = s.Network;
    v.NeedsApproval = s.NeedsApproval || s.ApprovalChanged;
    v.Timeout = s.Timeout > Duration::zero()
                    ? Sprintf(t.ExtensionTimeoutFmt, wholeSeconds(s.Timeout))
                    : std::string(t.ExtensionNone);
    if (s.State == "invalid") {
      v.State = std::string(t.ExtensionStateInvalid);
      v.Broken = true;
      v.Reason = s.LastError;
    } else if (s.ApprovalChanged && s.ScriptChanged) {
      v.State = std::string(t.ExtensionStateScriptChanged);
    } else if (s.ApprovalChanged) {
      v.State = std::string(t.ExtensionStateChanged);
    } else {
      v.StateQuiet = true;
    }
    out.push_back(std::move(v));
  }
  return out;
}

// The output keeps the input's order and length. Only the three known readings are replaced with
// labels.
std::vector<std::string> senseSysWords(const std::vector<std::string>& readings,
                                       const i18n::Messages& m) {
  std::vector<std::string> out;
  for (const std::string& r : readings) {
    if (r == "cpu") {
      out.emplace_back(m.Settings.SenseSysCPU);
    } else if (r == "memory") {
      out.emplace_back(m.Settings.SenseSysMemory);
    } else if (r == "disk") {
      out.emplace_back(m.Settings.SenseSysDisk);
    } else {
      out.push_back(r);
    }
  }
  return out;
}

// One badge is chosen, in this order: invalid, approval changed, missing secret, enabled and
// stale, then enabled while the source reports "disabled", which also carries LastError. Otherwise
// the row is quiet. The stale and disabled badges apply only to enabled senses. An Interval of
// zero or less shows SenseNone instead of the run line.
std::vector<SenseView> senseViews(const std::vector<SenseStatus>& statuses,
                                  const std::function<bool(std::string, std::string)>& hasSecret,
                                  const i18n::Messages& m) {
  const auto& t = m.Settings;
  std::vector<SenseView> out;
  for (const SenseStatus& s : statuses) {
    SenseView v;
    v.ID = s.ID;
    v.Name = senseName(s, m);
    v.Enabled = s.Enabled;
    v.Hosts = s.Capabilities.Hosts;
    v.Secrets = s.Capabilities.Secrets;
    v.ReadsState = s.Capabilities.LocalState;
    v.NeedsApproval = s.NeedsApproval || s.ApprovalChanged;
    v.Sys = senseSysWords(s.Capabilities.Machine, m);
    v.Runs = s.Interval > Duration::zero()
                 ? Sprintf(t.SenseRuns, wholeSeconds(s.Interval), wholeSeconds(s.Timeout))
                 : std::string(t.SenseNone);
    // There is one map entry per declared secret name, so a name declared twice is asked about
    // twice but stored once.
    for (const std::string& name : v.Secrets) {
      v.SecretsReady[name] = hasSecret ? hasSecret(s.ID, name) : false;
    }
    if (s.State == "invalid") {
      v.State = std::string(t.SenseStateInvalid);
      v.Broken = true;
      v.Reason = s.LastError;
    } else if (s.ApprovalChanged) {
      v.State = std::string(t.SenseStateChanged);
    } else if (!s.MissingSecret.empty()) {
      v.State = Sprintf(t.SenseStateMissingSecret, s.MissingSecret);
    } else if (s.Enabled && s.Stale) {
      v.State = std::string(t.SenseStateStale);
    } else if (s.Enabled && s.State == "disabled") {
      v.State = std::string(t.SenseStateDisabled);
      v.Reason = s.LastError;
    } else {
      v.StateQuiet = true;
    }
    out.push_back(std::move(v));
  }
  return out;
}

// A skill with a non-empty Problem is marked Broken and shows that problem as its reason.
std::vector<SkillRowView> skillViews(const std::vector<SkillView>& skills) {
  std::vector<SkillRowView> out;
  for (const SkillView& s : skills) {
    SkillRowView v;
    v.ID = s.ID;
    v.Name = s.Name;
    v.Reason = s.Problem;
    v.Broken = !s.Problem.empty();
    v.Enabled = s.Enabled && !v.Broken;  // a skill with a problem counts as off
    out.push_back(std::move(v));
  }
  return out;
}

// A declared secret missing from the map counts as missing, the same as one mapped to false.
std::optional<std::string> firstMissingSecret(const SenseView& v) {
  for (const std::string& name : v.Secrets) {
    auto it = v.SecretsReady.find(name);
    if (it == v.SecretsReady.end() || !it->second) return name;
  }
  return std::nullopt;
}

// Walks the name as UTF-8. Letters and digits build up a word, and any other rune ends the word
// and compares it. A rune that fails to decode advances one byte. For id "git", name "Git tools"
// gives false, while "GitHub" gives true. An id containing a separator, such as "host-health", can
// never equal a word, so it always gives true.
bool rowNeedsID(std::string_view id, std::string_view name) {
  if (id.empty()) return false;
  std::string want = LowerText(id);
  std::string word;
  auto matches = [&] { return !word.empty() && LowerText(word) == want; };
  for (size_t i = 0; i < name.size();) {
    DecodedRune r = DecodeRune(name.substr(i));
    size_t n = r.size > 0 ? r.size : 1;
    if (IsLetter(r.rune) || IsDigit(r.rune)) {
      word.append(name.substr(i, n));
    } else {
      if (matches()) return false;
      word.clear();
    }
    i += n;
  }
  // The last word has no separator after it, so it is compared here.
  return !matches();
}

}  // namespace qv::desktop
