/*
 * Assembles the dictation side of a live runtime. recoveryFor picks the recogniser that re-reads
 * stored recordings: on-device, or the configured cloud one, plus a streaming opener when that
 * cloud recogniser is doubao. wireDictation builds the polisher, the history's repair actions and
 * the dictation lane around that recogniser. The lane and the repairs share one retranscriber, one
 * inserter and one record folder. The lane receives the session's captured audio through laneSink,
 * and its begin and end handlers switch the session's acoustic guard and lost-audio keeping off
 * and back on. Those handlers hold the session only weakly and do nothing once it is gone.
 */
#include "cmd/quenlith-voice/dictation/dictation_wiring.h"

#include <utility>

#include "cmd/quenlith-voice/dictation/dictation_polishers.h"
#include "cmd/quenlith-voice/dictation/dictation_recovery.h"
#include "cmd/quenlith-voice/speech/speech_assembly.h"
#include "internal/appdata/paths.h"
#include "internal/asr/doubao/doubao.h"
#include "internal/base/strings.h"
#include "internal/speech/local/local_voice.h"

namespace qv::cmd {
namespace {

// The speech session's capture sink: every captured frame reaches the lane while input is live.
class laneSink final : public speech::CaptureSink, public speech::WholeUtteranceTaker {
 public:
  // Holds the lane shared, so the lane lives at least as long as the session keeps this sink.
  explicit laneSink(std::shared_ptr<dictation::Lane> lane) : lane(std::move(lane)) {}
  void WriteAudio(const core::PCM& pcm) override { lane->WriteAudio(pcm); }
  void MarkGap() override { lane->MarkGap(); }
  bool TakesWholeUtterance() override { return lane->TakesWholeUtterance(); }

 private:
  const std::shared_ptr<dictation::Lane> lane;
};

}  // namespace

// Trims and validates the target language in exact case; for example " zh-Hant " gives "zh-Hant",
// while "JA" gives empty.
std::string nextTargetLanguage(const settings::Config& cfg) {
  return settings::NormalizeDictationTargetLanguage(cfg.DictationTargetLanguage);
}

recoveryParts recoveryFor(const dictationInputs& in) {
  recoveryParts out;
  // Recognition not ready: no retranscriber, no close function and a limit of 0.
  if (!in.plan->recognitionReady) return out;
  if (in.plan->useLocalASR) {
    auto rec =
        std::make_shared<speech::FileRecognizer>(speechConfig(in.root, in.manifest, in.messages));
    // On-device recognition reads recordings in pieces of this limit, which is 60 s in the wiring
    // test.
    out.limit = onDevicePieceLimit;
    out.retranscriber = std::make_shared<wavRetranscriber>(fileSpan(rec), out.limit);
    // The close captures its own reference to the recogniser, so the recogniser stays alive until
    // this close runs.
    out.close = [rec] { return rec->Close(); };
    return out;
  }
  Result<std::shared_ptr<core::CloudASR>> cloud =
      newCloudASR(*in.cfg, in.keys, in.account, in.words, in.endpoints);
  if (!cloud) return out;  // dictation runs on; lost text cannot be recovered
  std::shared_ptr<core::CloudASR> asr = *cloud;
  // The piece limit depends on the provider: the wiring test expects 55 s for xfyun and quenlith,
  // and 0 (the whole recording in one request) for openai and doubao.
  out.limit = cloudPieceLimit(in.cfg->ASRProvider);
  out.retranscriber = std::make_shared<wavRetranscriber>(cloudSpan(asr), out.limit);
  out.close = [asr] { return asr->Close(); };
  // Only a doubao recogniser gets a stream opener; every other cloud provider leaves `streams`
  // empty.
  if (auto doubao = std::dynamic_pointer_cast<asr::doubao::Recognizer>(asr)) {
    out.streams = std::make_shared<dictationStreams>(doubaoSessions(doubao), doubao, in.usage);
  }
  return out;
}

dictationParts wireDictation(const dictationInputs& in) {
  dictationParts out;
  // The polisher plan and the reason polishing is degraded; that reason is passed on for the
  // desktop to show.
  auto [plan, problem] = newDictationPolisher(*in.cfg, in.modelKeys, in.egress, in.usage,
                                              in.messages.Get(), in.local, in.words);
  plan.AppStyleOn = in.appStyleOn;
  out.polishProblem = problem;

  recoveryParts recovery = recoveryFor(in);
  out.recoveryClose = recovery.close;
  // If the dictation folder cannot be resolved, both the repairs and the lane get an empty record
  // folder instead of failing the build.
  Result<std::string> recordDir = appdata::Dictation();

  dictationRepairs::Options repairs;
  repairs.Retranscriber = recovery.retranscriber;
  repairs.RecordDir = recordDir ? *recordDir : std::string();
  repairs.Inserter = in.inserter;
  // A shared holder keeps the reference returned by the Messages function valid after the lambda
  // returns; each call overwrites it with the current catalogue, so a language change shows up on
  // the next call.
  auto current = std::make_shared<i18n::Messages>();
  const i18n::Current messages = in.messages;
  repairs.Messages = [messages, current]() -> const i18n::Messages& {
    *current = messages.Get();
    return *current;
  };
  repairs.CloudASR = in.plan->cloudASR;
  out.repairs = std::make_shared<dictationRepairs>(std::move(repairs));

  // The acoustic guard and lost-audio keeping are for conversation; a dictation keeps every
  // word and its own recording.
  std::weak_ptr<speech::Speech> weak = in.session;
  dictation::LaneOptions opts;
  opts.Buffer = std::make_shared<dictation::Buffer>();
  opts.Inserter = in.inserter;
  opts.OnBegin = [weak] {
    std::shared_ptr<speech::Speech> s = weak.lock();
    if (!s) return;
    // Each switch applies only if the session implements that interface; a session without it is
    // left as it is.
    if (auto* g = dynamic_cast<speech::AcousticGuardSwitch*>(s.get())) g->SetAcousticGuard(false);
    // The cloud trial is reset when a dictation begins and is not touched when it ends.
    if (auto* t = dynamic_cast<speech::CloudTrialReset*>(s.get())) t->ResetCloudTrial();
    // Lost-audio keeping goes off for the dictation and back on in OnEnd, mirroring the acoustic
    // guard.
    setLostAudio(s.get(), false);
  };
  opts.OnEnd = [weak] {
    std::shared_ptr<speech::Speech> s = weak.lock();
    if (!s) return;
    if (auto* g = dynamic_cast<speech::AcousticGuardSwitch*>(s.get())) g->SetAcousticGuard(true);
    setLostAudio(s.get(), true);
  };
  opts.Polish = std::move(plan);
  opts.RecordDir = recordDir ? *recordDir : std::string();
  opts.Retranscriber = recovery.retranscriber;
  opts.Stream = recovery.streams;
  // The lane keeps the whole recording itself only when no streaming recogniser takes the
  // dictation.
  opts.WholeRecording = recovery.streams == nullptr;
  out.lane = std::shared_ptr<dictation::Lane>(dictation::NewLane(std::move(opts)));
  // A session that cannot take a capture sink leaves the lane without captured audio.
  if (auto* setter = dynamic_cast<speech::CaptureSinkSetter*>(in.session.get())) {
    setter->SetCaptureSink(std::make_shared<laneSink>(out.lane));
  }
  out.adapter = std::make_shared<dictationHostLane>(out.lane, in.inserter, in.phase);
  // Seeds the lane with the configured target language and cloud-enhance choice for its next
  // dictation.
  out.lane->SetNextPreferences(nextTargetLanguage(*in.cfg), in.cfg->DictationCloudEnhance);
  return out;
}

}  // namespace qv::cmd
