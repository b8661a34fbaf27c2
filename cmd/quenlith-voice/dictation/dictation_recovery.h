#pragma once
// The dictation lane's helpers from the runtime assembly, and the history's repair actions:
// - `wavRetranscriber` recognises a finished recording again, cut at pauses into pieces no
//   longer than what its recogniser accepts in one request;
// - `dictationStreams` opens a streaming recognition for each dictation and `meteredStream`
//   records its usage exactly once, whichever of Finish and Abort comes first;
// - `hearRecording` and `deliverHeard` recognise a history record's recording again and deliver
//   its heard text again;
// - `dictationPlayer` plays a recording with the desktop's sound player.
//
// Threads: the retranscriber and the two repair functions keep no state and run on the lane's
// finishing thread or a retry thread of the desktop. A metered stream is written from the
// capture thread and finished from the finishing thread. The player is called from the UI and
// worker threads; each play has a thread of its own that waits for the player process, owned by
// the player and joined when it is destroyed. Its one lock guards the running process only.

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/core/cloud.h"
#include "internal/core/speech.h"
#include "internal/core/usage.h"
#include "internal/desktop/app/app.h"
#include "internal/dictation/deliver.h"
#include "internal/dictation/history/store.h"
#include "internal/dictation/lane.h"

namespace qv::speech {
class FileRecognizer;
}
namespace qv::asr::doubao {
class Recognizer;
}

namespace qv::cmd {

// Recognises one piece of audio.
class spanRecognizer {
 public:
  virtual ~spanRecognizer() = default;
  virtual qv::Result<std::string> Recognize(const Context& ctx, const core::PCM& pcm) = 0;
};

// The recogniser of pieces over a cloud recogniser (its text; the emotion is dropped) and over
// the on-device whole-utterance recogniser.
std::shared_ptr<spanRecognizer> cloudSpan(std::shared_ptr<core::CloudASR> asr);
std::shared_ptr<spanRecognizer> fileSpan(std::shared_ptr<speech::FileRecognizer> rec);

// The longest piece sent in one request: 60 s on the device, 55 s for the services that take
// no more ("xfyun", "quenlith"), the whole recording otherwise.
inline constexpr Duration onDevicePieceLimit = std::chrono::seconds(60);
Duration cloudPieceLimit(std::string_view provider);

class wavRetranscriber final : public dictation::Retranscriber {
 public:
  // `limit` 0 sends the whole recording at once.
  wavRetranscriber(std::shared_ptr<spanRecognizer> rec, Duration limit)
      : rec(std::move(rec)), limit(limit) {}
  // The pieces' texts joined; the first failure ends it with no text.
  qv::Result<std::string> Retranscribe(const Context& ctx, const std::string& path) override;

 private:
  // The recognition itself; `audioMs` is set to the recording's length.
  qv::Result<std::string> retranscribe(const Context& ctx, const std::string& path,
                                       int64_t* audioMs);

  const std::shared_ptr<spanRecognizer> rec;
  const Duration limit;
};

// One streaming recognition session of the cloud recogniser.
struct streamAnswer {
  std::string Text;
  std::string Emotion;
  double Score = 0;
};
class doubaoStream {
 public:
  virtual ~doubaoStream() = default;
  virtual void Abort() = 0;
  // The audio written so far.
  virtual Duration Written() = 0;
  virtual qv::Result<streamAnswer> Finish(const Context& ctx) = 0;
  virtual void Write(const core::PCM& pcm) = 0;
};

class meteredStream final : public dictation::UtteranceStream {
 public:
  meteredStream(std::shared_ptr<doubaoStream> s, std::shared_ptr<core::SpeechIdentity> ident,
                std::shared_ptr<core::UsageRecorder> usage)
      : s(std::move(s)), ident(std::move(ident)), usage(std::move(usage)) {}
  void Abort() override;
  qv::Result<std::string> Finish(const Context& ctx) override;
  void Write(const core::PCM& pcm) override { s->Write(pcm); }

 private:
  void record();
  const std::shared_ptr<doubaoStream> s;
  const std::shared_ptr<core::SpeechIdentity> ident;
  const std::shared_ptr<core::UsageRecorder> usage;
  std::once_flag recorded;
};

class dictationStreams;
// Opens a streaming session of the doubao recogniser for each dictation.
std::function<std::shared_ptr<doubaoStream>(const Context& ctx)> doubaoSessions(
    std::shared_ptr<asr::doubao::Recognizer> rec);

class dictationStreams final : public dictation::StreamOpener {
 public:
  using Open = std::function<std::shared_ptr<doubaoStream>(const Context& ctx)>;
  dictationStreams(Open open, std::shared_ptr<core::SpeechIdentity> ident,
                   std::shared_ptr<core::UsageRecorder> usage)
      : open(std::move(open)), ident(std::move(ident)), usage(std::move(usage)) {}
  std::shared_ptr<dictation::UtteranceStream> OpenStream(const Context& ctx) override;

 private:
  const Open open;
  const std::shared_ptr<core::SpeechIdentity> ident;
  const std::shared_ptr<core::UsageRecorder> usage;
};

// What a repair action of the history did.
struct RetryResult {
  std::string Text;
  std::string Outcome;  // the outcome word
  std::string Method;   // the delivery method word
  std::string Note;     // shown under the result
};

// The time a repair may spend recognising a recording again.
inline constexpr Duration retranscribeRetryBudget = std::chrono::seconds(90);

// The record's recording (always inside `folder`) recognised again, trimmed.
qv::Result<std::string> hearRecording(const Context& ctx, dictation::Retranscriber* r,
                                      const std::string& folder,
                                      const dictation::history::Record& rec);

// The record's heard text delivered again into the application it was dictated into.
qv::Result<RetryResult> deliverHeard(dictation::Inserter& inserter,
                                     const dictation::history::Record& rec);

// The desktop's command-line sound player: `player` when it is given and executable, else the
// first of paplay, pw-play and aplay on PATH.
qv::Result<std::string> findSystemPlayer(const std::string& player);

// Plays recordings with the desktop's sound player, one at a time.
class dictationPlayer final : public desktop::DictationAudio {
 public:
  // `player`: the program, given the file as its one argument; empty means the first of
  // paplay, pw-play and aplay found on PATH, looked up at each play.
  dictationPlayer(std::string dir, std::string player = "");
  ~dictationPlayer() override;  // stops the recording playing and waits for its thread

  // Stops what plays and starts `file` (its last path element, in the recordings folder);
  // `done` runs once the player has ended, naturally or stopped. A missing file is reported
  // without stopping what plays.
  Error Play(std::string file, std::function<void()> done) override;
  // Ends the recording playing, if any.
  void Stop() override;

 private:
  qv::Result<std::string> findPlayer() const;

  const std::string dir;
  const std::string player;
  std::mutex mu;
  pid_t cmd = -1;  // guarded by mu: the player process, or -1
  struct waiter {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> exited;
  };
  std::vector<waiter> waiters;  // guarded by mu: one per play, joined once ended
};

}  // namespace qv::cmd
