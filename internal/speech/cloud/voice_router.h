#pragma once
// The voice router: a Synthesizer that speaks each text with the configured Chinese or English
// cloud voice, chosen by the text's dominant language (DominantLang), building each voice's
// client on first use and keeping it for later texts. The runtime assembly builds one for the
// configured voice provider and makes it the primary voice of the fail-over voice (failover.h).
//
// Threads: every operation is safe from any thread; Generate may run on several at once. The
// lock guards the voice ids, the clients and the closed flag only: it is never held while a
// voice is built or speaks. Close does not wait for Generate calls in progress (a client closed
// under one answers with its own error).

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/speech/contract/session.h"

namespace qv::speech {

// Builds the client of one voice.
using VoiceMaker = std::function<Result<std::shared_ptr<Synthesizer>>(const std::string& voiceID)>;

inline constinit const Sentinel errVoiceRouterClosed{"speech: voice router is closed"};

class VoiceRouter final : public Synthesizer {
 public:
  VoiceRouter(VoiceMaker make, std::string zh, std::string en);
  ~VoiceRouter() override;

  // Replaces the two voice ids; clients built before stay, so switching back reuses them.
  void SetVoices(std::string zh, std::string en);
  Error Generate(const Context& ctx, std::string_view text, const EmitFunc& emit) override;
  // Closes every client built; later Generate calls fail. A second Close does nothing.
  Error Close() override;

 private:
  const VoiceMaker make;
  std::mutex mu;
  std::string zh;                                               // guarded by mu
  std::string en;                                               // guarded by mu
  std::map<std::string, std::shared_ptr<Synthesizer>> clients;  // guarded by mu
  bool closed = false;                                          // guarded by mu
};

}  // namespace qv::speech
