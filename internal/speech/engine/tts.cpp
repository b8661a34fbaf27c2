#include "internal/speech/engine/tts.h"

#include <cmath>
#include <exception>

#include "internal/speech/engine/engine_call.h"
#include "internal/speech/engine/model_files.h"
#include "internal/speech/engine/sherpa_capi.h"

namespace qv::speech {

struct OfflineTts::engine {};

namespace {

const SherpaOnnxOfflineTts* raw(const OfflineTts::engine* e) {
  return reinterpret_cast<const SherpaOnnxOfflineTts*>(e);
}

// Metadata keys the engine requires of a VITS model (it ends the process without them).
const std::vector<std::string_view> vitsKeys = {"sample_rate", "n_speakers", "language", "comment"};

Error checkVITS(const TTSConfig& cfg) {
  if (Error err = checkModelFile("voice model", cfg.Model)) return err;
  // The engine takes an empty lexicon as "use espeak data", which the voice does not have, and
  // ends the process; a lexicon path that does not exist it accepts silently, and then every
  // word is skipped. Both are a missing file here.
  if (Error err = checkModelFile("voice lexicon", cfg.Lexicon)) return err;
  if (Error err = checkModelFile("voice tokens", cfg.Tokens)) return err;
  size_t from = 0;
  while (from <= cfg.RuleFsts.size() && !cfg.RuleFsts.empty()) {
    size_t comma = cfg.RuleFsts.find(',', from);
    std::string path = cfg.RuleFsts.substr(from, comma == std::string::npos ? comma : comma - from);
    if (Error err = checkModelFile("voice rule file", path)) return err;
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  Result<onnxSummary> model = readOnnxSummary(cfg.Model);
  if (!model) return model.error();
  if (Error err = checkMetadata("voice model", cfg.Model, *model, vitsKeys)) return err;
  Result<tokenTable> tokens = readTokens("voice tokens", cfg.Tokens);
  if (!tokens) return tokens.error();
  // Every word ends with the space token; without it the engine aborts while speaking.
  if (!tokens->hasSpace) {
    return WrapText("speech: voice tokens " + cfg.Tokens + " is damaged: it has no space token",
                    ErrModelDamaged);
  }
  return nullptr;
}

// The state of one Generate call, reached from the engine's callback.
struct pieceSink {
  const PieceFunc* onPiece = nullptr;
  std::exception_ptr failure;  // the callback threw: generation stopped
};

int32_t onEnginePiece(const float* samples, int32_t n, float /*progress*/, void* arg) {
  auto* sink = static_cast<pieceSink*>(arg);
  if (sink->failure) return 0;
  if (!*sink->onPiece) return 1;
  try {
    std::span<const float> piece(samples, n > 0 ? static_cast<size_t>(n) : 0);
    return (*sink->onPiece)(piece) ? 1 : 0;
  } catch (...) {
    // Nothing may unwind through the engine's C frames.
    sink->failure = std::current_exception();
    return 0;
  }
}

}  // namespace

Result<std::unique_ptr<OfflineTts>> NewOfflineTts(const TTSConfig& cfg) {
  if (Error err = checkThreads("voice", cfg.NumThreads)) return err;
  if (cfg.MaxNumSentences < 1) {
    return WrapText("speech: voice sentences per batch must be at least 1", ErrInvalidConfig);
  }
  if (Error err = checkVITS(cfg)) return err;
  SherpaOnnxOfflineTtsConfig c{};
  c.model.vits.model = cfg.Model.c_str();
  c.model.vits.lexicon = cfg.Lexicon.c_str();
  c.model.vits.tokens = cfg.Tokens.c_str();
  c.model.vits.noise_scale = cfg.NoiseScale;
  c.model.vits.noise_scale_w = cfg.NoiseScaleW;
  c.model.vits.length_scale = cfg.LengthScale;
  c.model.num_threads = cfg.NumThreads;
  c.model.debug = 0;
  c.model.provider = cfg.Provider.c_str();
  c.rule_fsts = cfg.RuleFsts.c_str();
  c.max_num_sentences = cfg.MaxNumSentences;
  const SherpaOnnxOfflineTts* t = nullptr;
  Error err = engineCall("voice model " + cfg.Model, ErrModelDamaged,
                         [&] { t = SherpaOnnxCreateOfflineTts(&c); });
  if (err) return err;
  if (t == nullptr) {
    return WrapText("speech: the speech engine refused the voice configuration", ErrEngineRefused);
  }
  return std::unique_ptr<OfflineTts>(
      new OfflineTts(reinterpret_cast<const OfflineTts::engine*>(t)));
}

OfflineTts::~OfflineTts() { SherpaOnnxDestroyOfflineTts(raw(t_)); }

int OfflineTts::SampleRate() const { return SherpaOnnxOfflineTtsSampleRate(raw(t_)); }

int OfflineTts::NumSpeakers() const { return SherpaOnnxOfflineTtsNumSpeakers(raw(t_)); }

Result<GeneratedAudio> OfflineTts::Generate(std::string_view text, int speakerID, float speed,
                                            const PieceFunc& onPiece) const {
  if (!(speed > 0) || !std::isfinite(speed)) {
    return WrapText("speech: voice speed must be a positive number", ErrInvalidConfig);
  }
  if (speakerID < 0) {
    return WrapText("speech: voice speaker id must not be negative", ErrInvalidConfig);
  }
  std::string owned(text);  // the engine needs a terminated string
  SherpaOnnxGenerationConfig g{};
  g.speed = speed;
  g.sid = speakerID;
  pieceSink sink;
  sink.onPiece = &onPiece;
  const SherpaOnnxGeneratedAudio* audio = nullptr;
  Error err = engineCall("speech synthesis", ErrEngineFailed, [&] {
    audio =
        SherpaOnnxOfflineTtsGenerateWithConfig(raw(t_), owned.c_str(), &g, onEnginePiece, &sink);
  });
  GeneratedAudio out;
  out.SampleRate = SampleRate();
  if (audio != nullptr) {
    if (audio->sample_rate > 0) out.SampleRate = audio->sample_rate;
    if (audio->n > 0) out.Samples.assign(audio->samples, audio->samples + audio->n);
    SherpaOnnxDestroyOfflineTtsGeneratedAudio(audio);
  }
  if (err) return err;
  if (sink.failure) std::rethrow_exception(sink.failure);
  return out;
}

}  // namespace qv::speech
