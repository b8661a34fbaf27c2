// The voice router: one cloud voice per language, each client built once and kept.

#include "internal/speech/cloud/voice_router.h"

#include <utility>
#include <vector>

#include "internal/speech/text/shaping.h"

namespace qv::speech {

VoiceRouter::VoiceRouter(VoiceMaker make, std::string zh, std::string en)
    : make(std::move(make)), zh(std::move(zh)), en(std::move(en)) {}

VoiceRouter::~VoiceRouter() { (void)Close(); }

void VoiceRouter::SetVoices(std::string zhVoice, std::string enVoice) {
  std::lock_guard lock(mu);
  zh = std::move(zhVoice);
  en = std::move(enVoice);
}

Error VoiceRouter::Generate(const Context& ctx, std::string_view text, const EmitFunc& emit) {
  std::string id;
  std::shared_ptr<Synthesizer> client;
  {
    std::lock_guard lock(mu);
    if (closed) return errVoiceRouterClosed;
    id = DominantLang(text, "zh") == "en" ? en : zh;
    if (auto it = clients.find(id); it != clients.end()) client = it->second;
  }
  if (client) return client->Generate(ctx, text, emit);

  // Building a voice may be slow: not under the lock. A failure caches nothing.
  Result<std::shared_ptr<Synthesizer>> made = make(id);
  if (!made) return made.error();
  std::shared_ptr<Synthesizer> fresh = std::move(*made);
  std::shared_ptr<Synthesizer> stored;
  {
    std::lock_guard lock(mu);
    if (closed) {
      stored = nullptr;
    } else if (auto it = clients.find(id); it != clients.end()) {
      stored = it->second;  // another call built the same voice meanwhile
    } else {
      clients.emplace(id, fresh);
      stored = fresh;
      fresh = nullptr;
    }
  }
  if (!stored) return fresh->Close();
  if (fresh) (void)fresh->Close();
  return stored->Generate(ctx, text, emit);
}

Error VoiceRouter::Close() {
  std::map<std::string, std::shared_ptr<Synthesizer>> taken;
  {
    std::lock_guard lock(mu);
    if (closed) return nullptr;
    closed = true;
    taken.swap(clients);
  }
  std::vector<Error> errs;
  for (auto& [id, client] : taken) errs.push_back(client->Close());
  return Join(errs);
}

}  // namespace qv::speech
