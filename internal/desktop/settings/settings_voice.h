#pragma once
// The small rules of the Voice tab (shell_settings_voice.cpp), its speech credential blocks
// (speech_credentials.cpp) and its voice preview (voice_preview.cpp, shell_voice_preview.cpp):
// labels and ids of the recognition language and the regions, the hint under a speech source,
// which model packs a row needs, what a credential input says, and which voice a preview speaks
// with.
//
// Pure functions of their arguments and the fixed catalogs; any thread (the pages call them on
// the UI thread).

#include <string>
#include <string_view>
#include <vector>

#include "internal/desktop/app/preferences.h"
#include "internal/i18n/messages.h"
#include "internal/settings/config.h"

namespace qv::desktop {

// --- The Voice tab.

// The caption, a space and the model; empty when the model is.
std::string speechModelLine(std::string_view caption, std::string_view model);
// The recognition language select: the label of a stored language ("zh" Chinese, "en" English,
// anything else Auto) and the id of a chosen label ("zh", "en", else "auto").
std::string asrLanguageLabel(std::string_view id, const i18n::Messages& m);
std::string asrLanguageID(std::string_view label, const i18n::Messages& m);
std::vector<std::string> asrLanguageOptions(const i18n::Messages& m);
// Whether a voice service speaks from the network: neither empty nor "local".
bool cloudVoice(std::string_view id);
// The model packs the on-device recogniser needs (the on-device voice's are ReadAloudPackages
// of local_model_rows.h).
inline const std::vector<std::string> RecognizerPackages = {"asr"};

// --- Speech credentials.

// Whether the recogniser or the voice service is paid through the user's account.
bool speechUsesAccount(std::string_view asr, std::string_view tts);
// The two region labels (Domestic, International) and the id of a chosen one ("intl" for
// International, "cn" for anything else).
std::vector<std::string> regionOptions(const i18n::Messages& m);
std::string regionID(std::string_view label, const i18n::Messages& m);
// The name of a credential field ("API Key", …; any other field its key) and the placeholder of
// its input: the name and "leave blank to keep it".
std::string speechFieldName(std::string_view key, const i18n::Messages& m);
std::string speechFieldPlaceholder(std::string_view key, const i18n::Messages& m);

// --- The voice preview.

// The voice a preview of `lang` speaks with in `draft`: the drafted pair of its voice service
// (the older single voice as the Chinese one when the pair is empty), the English id for "en"
// and the Chinese id otherwise, trimmed; the service's default voice for the language when that
// is empty (which may be empty too).
std::string previewVoiceFor(const settings::Config& draft, std::string_view lang);
// The typed speech keys, trimmed and written back into their inputs; blank ones are left out.
SpeechKeys takeTypedKeys(std::map<std::string, keyField>& inputs);
// `text` with every typed key (as typed and trimmed) replaced by "***": a client's error may
// quote the request it refused, and a typed key must never be shown.
std::string redactTypedKeys(std::string text, const SpeechKeys& keys);

}  // namespace qv::desktop
