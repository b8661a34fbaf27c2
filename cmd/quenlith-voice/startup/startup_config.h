#pragma once
// The start-up steps around the configuration file: the configuration to run with after
// loading config.json (defaults when it is missing or invalid), the default workspace of a first
// run, the notices for the settings window, the recording cap and the conversation hotkey.
// Called once from start-up on the main thread; pure apart from creating the workspace folder.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/result.h"
#include "internal/i18n/phrase.h"
#include "internal/settings/config.h"

namespace qv::cmd {

// The catalog texts these steps show.
struct ConfigNoticeTexts {
  i18n::Phrase ConfigFileInvalid;  // Notice.ConfigFileInvalid
  i18n::Phrase WorkspaceFailed;    // Notice.WorkspaceFailed
};

// Whether a load error says that config.json does not exist (a first run).
bool configMissing(const Error& loadErr);

// The configuration to run with: the loaded one when it loaded, else the defaults. A failure of
// the defaults is fatal to start-up.
Result<settings::Config> startupConfig(const Error& loadErr, const settings::Config& cfg);

// On a first run, creates the default workspace and puts it into the configuration; when that
// fails the configuration is unchanged and the notice is WorkspaceFailed. Otherwise nothing.
std::pair<settings::Config, i18n::Phrase> startupWorkspace(const Error& loadErr,
                                                           settings::Config cfg,
                                                           const ConfigNoticeTexts& texts);

// The configuration notices: none when the file loaded; ConfigFileInvalid when it could not be
// read for any reason but its absence; the workspace notice (if any) on a first run.
std::vector<i18n::Phrase> configNotices(const Error& loadErr, const i18n::Phrase& workspaceNotice,
                                        const ConfigNoticeTexts& texts);

// The dictation recording cap in bytes for dictation_audio_cap (trimmed, exact case): "5g",
// "500m", "none" (0: no cap); anything else 1 GiB.
int64_t recordingCapBytes(std::string_view value);

// The conversation hotkey: the trimmed hotkey setting, or "Alt+V" when it is empty.
std::string conversationHotkey(const settings::Config& cfg);

}  // namespace qv::cmd
