/*
 * Binds OfflineRecognizer and OfflineStream to the sherpa-onnx C recogniser. NewOfflineRecognizer
 * checks the thread count and the model and tokens files, fills a zeroed engine configuration from
 * RecognizerConfig, and creates the engine object. Every engine call runs inside engineCall, which
 * reports a failure as an Error carrying the sentinel passed to it. Recognize runs the full
 * sequence on one fresh stream: AcceptWaveform, then Decode by the same recogniser, then
 * GetResult, which copies the engine's result and frees it.
 */
#include "internal/speech/engine/recognizer.h"

#include <cstdlib>

#include "internal/speech/engine/engine_call.h"
#include "internal/speech/engine/model_files.h"
#include "internal/speech/engine/sherpa_capi.h"

namespace qv::speech {

// These types are empty and never instantiated. Pointers to them carry engine handles, which raw
// casts back, so the public header needs no engine types.
struct OfflineRecognizer::engine {};
struct OfflineStream::engine {};

namespace {

const SherpaOnnxOfflineRecognizer* raw(const OfflineRecognizer::engine* e) {
  return reinterpret_cast<const SherpaOnnxOfflineRecognizer*>(e);
}
const SherpaOnnxOfflineStream* raw(const OfflineStream::engine* e) {
  return reinterpret_cast<const SherpaOnnxOfflineStream*>(e);
}

// Metadata keys the engine requires of a SenseVoice model (it ends the process without them).
const std::vector<std::string_view> senseVoiceKeys = {
    "vocab_size",  "lfr_window_size", "lfr_window_shift", "normalize_samples", "with_itn",
    "without_itn", "lang_auto",       "lang_zh",          "lang_en",           "lang_ja",
    "lang_ko",     "lang_yue",        "neg_mean",         "inv_stddev"};

// The existence checks run on both files before either is parsed, so a missing tokens file is
// reported without reading the model.
Error checkSenseVoice(const RecognizerConfig& cfg) {
  if (Error err = checkModelFile("recogniser model", cfg.Model)) return err;
  if (Error err = checkModelFile("recogniser tokens", cfg.Tokens)) return err;
  Result<onnxSummary> model = readOnnxSummary(cfg.Model);
  if (!model) return model.error();
  if (Error err = checkMetadata("recogniser model", cfg.Model, *model, senseVoiceKeys)) return err;
  Result<tokenTable> tokens = readTokens("recogniser tokens", cfg.Tokens);
  if (!tokens) return tokens.error();
  // atoll reads the leading digits of a value checkMetadata has already required to be non-empty.
  // A value with no digits gives 0, and checkVocabulary then has no id to require.
  int64_t vocab = std::atoll(model->metadata["vocab_size"].c_str());
  return checkVocabulary("recogniser tokens", cfg.Tokens, *tokens, vocab);
}

}  // namespace

Result<std::unique_ptr<OfflineRecognizer>> NewOfflineRecognizer(const RecognizerConfig& cfg) {
  if (Error err = checkThreads("recogniser", cfg.NumThreads)) return err;
  if (Error err = checkSenseVoice(cfg)) return err;
  // Value-initialised, so every field not set below is zero or null, including the structs of
  // every other model family. The string pointers borrow cfg's storage, which lasts through the
  // create call.
  SherpaOnnxOfflineRecognizerConfig c{};
  c.feat_config.sample_rate = cfg.SampleRate;
  c.feat_config.feature_dim = cfg.FeatureDim;
  c.model_config.sense_voice.model = cfg.Model.c_str();
  c.model_config.sense_voice.language = cfg.Language.c_str();
  c.model_config.sense_voice.use_itn = cfg.UseITN ? 1 : 0;
  c.model_config.tokens = cfg.Tokens.c_str();
  c.model_config.num_threads = cfg.NumThreads;
  c.model_config.debug = 0;
  c.model_config.provider = cfg.Provider.c_str();
  const SherpaOnnxOfflineRecognizer* rec = nullptr;
  // A failure reported by engineCall during creation is returned as ErrModelDamaged, and the
  // message names the model path.
  Error err = engineCall("recogniser model " + cfg.Model, ErrModelDamaged,
                         [&] { rec = SherpaOnnxCreateOfflineRecognizer(&c); });
  if (err) return err;
  // A null handle with no failure means the engine refused the settings, as the unknown-language
  // test case shows.
  if (rec == nullptr) {
    return WrapText("speech: the speech engine refused the recogniser configuration",
                    ErrEngineRefused);
  }
  return std::unique_ptr<OfflineRecognizer>(
      new OfflineRecognizer(reinterpret_cast<const OfflineRecognizer::engine*>(rec)));
}

OfflineRecognizer::~OfflineRecognizer() { SherpaOnnxDestroyOfflineRecognizer(raw(r_)); }

Result<std::unique_ptr<OfflineStream>> OfflineRecognizer::NewStream() const {
  const SherpaOnnxOfflineStream* s = nullptr;
  Error err = engineCall("recogniser stream", ErrEngineFailed,
                         [&] { s = SherpaOnnxCreateOfflineStream(raw(r_)); });
  if (err) return err;
  if (s == nullptr) return WrapText("speech: recogniser stream could not be made", ErrEngineFailed);
  return std::unique_ptr<OfflineStream>(
      new OfflineStream(reinterpret_cast<const OfflineStream::engine*>(s), this));
}

Error OfflineRecognizer::Decode(OfflineStream& stream) const {
  // Ownership is checked by pointer identity. A stream from another recogniser is refused before
  // reaching the engine and stays usable with its own.
  if (stream.owner_ != this) return ErrForeignStream;
  return engineCall("recognition", ErrEngineFailed,
                    [&] { SherpaOnnxDecodeOfflineStream(raw(r_), raw(stream.s_)); });
}

Result<Recognition> OfflineRecognizer::Recognize(int sampleRate,
                                                 std::span<const float> samples) const {
  // Checking the audio first means bad input fails before any stream is made.
  if (Error err = checkAudio(sampleRate, samples.size())) return err;
  Result<std::unique_ptr<OfflineStream>> stream = NewStream();
  if (!stream) return stream.error();
  if (Error err = (*stream)->AcceptWaveform(sampleRate, samples)) return err;
  if (Error err = Decode(**stream)) return err;
  // The stream is destroyed when it leaves scope, after GetResult has copied the result out.
  return (*stream)->GetResult();
}

OfflineStream::~OfflineStream() { SherpaOnnxDestroyOfflineStream(raw(s_)); }

Error OfflineStream::AcceptWaveform(int sampleRate, std::span<const float> samples) {
  if (Error err = checkAudio(sampleRate, samples.size())) return err;
  // The engine stacks its 10 ms frames seven at a time and reads a whole stack even where the
  // audio holds fewer frames, past the end of its buffer. A recording cut off at once is that
  // short: it gets silence up to a tenth of a second, which is more than one stack.
  std::vector<float> padded;
  // Example: at 16000 Hz, least is 1601, so 400 samples get 1201 zeros added; at 8000 Hz it is
  // 801. Audio at least this long is passed on unchanged.
  const size_t least = static_cast<size_t>(sampleRate / 10) + 1;
  if (samples.size() < least) {
    padded.assign(samples.begin(), samples.end());
    padded.resize(least, 0.0f);
    // samples now views padded, which lives until the engine call below returns.
    samples = padded;
  }
  return engineCall("recogniser input", ErrEngineFailed, [&] {
    // The sample count is narrowed to int32_t, the engine's count type.
    SherpaOnnxAcceptWaveformOffline(raw(s_), sampleRate, samples.data(),
                                    static_cast<int32_t>(samples.size()));
  });
}

Result<Recognition> OfflineStream::GetResult() const {
  const SherpaOnnxOfflineRecognizerResult* r = nullptr;
  Error err = engineCall("recognition result", ErrEngineFailed,
                         [&] { r = SherpaOnnxGetOfflineStreamResult(raw(s_)); });
  if (err) return err;
  if (r == nullptr) return WrapText("speech: the recogniser gave no result", ErrEngineFailed);
  // Null strings from the engine become empty strings, which is how a result without tags shows
  // up.
  auto text = [](const char* s) { return s != nullptr ? std::string(s) : std::string(); };
  Recognition out;
  out.Text = text(r->text);
  out.Lang = text(r->lang);
  out.Emotion = text(r->emotion);
  out.Event = text(r->event);
  // count drives both arrays. An absent array leaves its vector empty while the other still fills.
  for (int32_t i = 0; i < r->count; ++i) {
    if (r->tokens_arr != nullptr) out.Tokens.push_back(text(r->tokens_arr[i]));
    if (r->timestamps != nullptr) out.Timestamps.push_back(r->timestamps[i]);
  }
  // Freed only after every string has been copied, since those strings point into the result.
  SherpaOnnxDestroyOfflineRecognizerResult(r);
  return out;
}

}  // namespace qv::speech
