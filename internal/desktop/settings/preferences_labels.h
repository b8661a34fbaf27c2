#pragma once
// Labels of the settings pickers and the rules behind them: model providers by their translated
// label, which typed key a provider gets, the texts of a failed model-list fetch; speech services
// and voices by label, the voice a select shows for the draft and how a chosen voice is written
// into the draft's voice map.
//
// Pure functions of their arguments and the fixed catalogs; any thread (the pages call them on
// the UI thread).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/desktop/app/preferences.h"
#include "internal/i18n/messages.h"
#include "internal/settings/config.h"
#include "internal/speech/catalog/catalog.h"

namespace qv::desktop {

class App;

// --- Model providers.

// The translated label of a catalog provider; any other id unchanged.
std::string providerLabel(std::string_view id, const i18n::Messages& m);
// The labels of every catalog provider, in catalog order.
std::vector<std::string> providerLabels(const i18n::Messages& m);
// The first catalog provider whose label is `label`; "custom" when none is.
std::string providerID(std::string_view label, const i18n::Messages& m);
// The key sent for a provider: the trimmed typed key when the provider takes one (or is unknown),
// else empty, so a key typed for another provider never reaches a keyless service.
std::string keyForProvider(std::string_view provider, std::string_view typed);
// Whether the draft's provider needs a key that is neither typed nor stored. False without a
// settings record or its modelKeySet hook.
bool modelKeyMissing(const App& app, const settings::Config& draft, std::string_view keyDraft);
// The user's text for a failed model-list fetch.
std::string describeModelListError(const Error& err, const i18n::Messages& m);

// --- Speech services and voices.

std::string speechProviderLabel(std::string_view id, const i18n::Messages& m);
std::vector<std::string> speechProviderOptions(const std::vector<std::string>& ids,
                                               const i18n::Messages& m);
// The first id of `ids` whose label is `label`; the label itself when none is.
std::string speechProviderID(std::string_view label, const std::vector<std::string>& ids,
                             const i18n::Messages& m);
// The ids of the recogniser and the voice-service selects, in catalog order.
std::vector<std::string> asrProviderIDs();
std::vector<std::string> ttsProviderIDs();

std::string languageTag(std::string_view lang, const i18n::Messages& m);
// "name · language", or the id for a voice without a name.
std::string voiceLabelFor(const speech::catalog::Voice& v, const i18n::Messages& m);
// " · default".
std::string defaultTag(const i18n::Messages& m);
speech::catalog::Voice toCatalog(const VoiceOption& v);
std::vector<speech::catalog::Voice> toCatalog(const std::vector<VoiceOption>& v);

// The voice a select shows for a service, a language and a voice id (see the .cpp).
speech::catalog::Voice voiceOrDefault(std::string_view provider, std::string_view lang,
                                      std::string_view id);
// The options of one voice select: the default voice first (tagged), then the list's voices
// of that language, "both" or no language.
std::vector<std::string> voiceLabelsFor(std::string_view provider, std::string_view lang,
                                        const std::vector<speech::catalog::Voice>& voices,
                                        const i18n::Messages& m);
// The voice behind a chosen option; none when no voice of the list matches.
std::optional<speech::catalog::Voice> voiceFromLabel(
    std::string_view provider, std::string_view label,
    const std::vector<speech::catalog::Voice>& voices, const i18n::Messages& m);
// Writes a chosen voice into the draft's voice map entry of its voice service, by the voice's
// language: "en" sets the English voice, "zh" the Chinese one, anything else both.
void applyVoiceChoice(settings::Config& draft, const speech::catalog::Voice& v);
// The labels the two voice selects show for a draft: {Chinese, English}.
std::pair<std::string, std::string> voicePickerLabels(const settings::Config& draft,
                                                      const i18n::Messages& m);

// The General tab's segment positions and the configuration values they stand for: language
// 0 "auto", 1 "zh", 2 "en"; appearance 0 "system", 1 "light", 2 "dark"; accent the position in
// accentOrder(). Values outside the lists map to 0; indices outside map to the first value
// ("blue" for accents).
int languageIndex(std::string_view language);
std::string languageValue(int index);
int appearanceIndex(std::string_view appearance);
std::string appearanceValue(int index);
int accentIndex(std::string_view accent);
std::string accentValue(int index);

}  // namespace qv::desktop
