#pragma once
// Voice audition: the settings window lets the user hear a cloud voice before saving it. The
// audition synthesises a fixed greeting in the chosen language with a voice client built for
// the draft configuration, writes it to a temporary WAV file, plays it with the desktop's
// command-line sound player and removes the file, turning every failure into one message that
// is ready to show.
//
// Threads: an audition blocks its caller (the settings window's worker) until playback ends or
// the context ends; ending the context kills the player. Auditions share nothing, so two may run
// side by side with separate files and players.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "cmd/quenlith-voice/runtime/activation.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/core/speech.h"
#include "internal/i18n/messages.h"

namespace qv::cmd {

// The greeting: English for "en", Chinese for every other language.
std::string previewTextFor(std::string_view lang);
// 16-bit mono PCM WAV bytes; "wav: no audio to write" without a rate or samples.
Result<std::string> wavBytes(const core::PCM& pcm);
// wavBytes with the notice text for no audio.
Result<std::string> writeWAV(const core::PCM& pcm, const i18n::NoticeText& notice);
// The service's own explanation, or else the network notice of `m`; the cause is not kept. An
// outside service explains itself in its fixed Chinese text whatever `m` is; only the maker's own
// service says its reason with the catalog `m`.
Error explainErr(const Error& err, const i18n::Messages& m);
// Plays `path` with the system player (`player` empty: the first on PATH), killed when the
// context ends.
Error playWithSystemPlayer(const Context& ctx, const std::string& path,
                           const i18n::NoticeText& notice, const std::string& player = "");

struct previewer {
  std::function<Result<core::PCM>(const Context&, const std::string& voiceID)> synthesize;
  std::function<Error(const Context&, const std::string& path)> play;
  std::string tempDir;  // empty: the system's temporary folder
  i18n::Messages messages = i18n::Zh();

  Error run(const Context& ctx, const std::string& voiceID) const;
};

// The audition the activation gives the settings window (`player` empty: the system's).
previewFunc newAudition(std::string player = "", std::string tempDir = "");

}  // namespace qv::cmd
