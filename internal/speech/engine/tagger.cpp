/*
 * Builds an audio tagger on the speech engine's C interface, but only after the model and label
 * files exist, load, and agree on the class count. Tagger and stream hold engine handles as
 * pointers to empty local types, which raw() casts back, and free them in their destructors. A
 * clip is tagged by NewStream, one AcceptWaveform and Compute, which copies the engine's events
 * out; Tag runs the three steps for one clip.
 */
#include "internal/speech/engine/tagger.h"

#include "internal/speech/engine/engine_call.h"
#include "internal/speech/engine/model_files.h"
#include "internal/speech/engine/sherpa_capi.h"

namespace qv::speech {

// Only pointers to these empty types ever exist, cast to and from the engine's own types, so the
// header never has to name the engine's types.
struct AudioTagger::engine {};
struct TaggingStream::engine {};

namespace {

const SherpaOnnxAudioTagging* raw(const AudioTagger::engine* e) {
  return reinterpret_cast<const SherpaOnnxAudioTagging*>(e);
}
const SherpaOnnxOfflineStream* raw(const TaggingStream::engine* e) {
  return reinterpret_cast<const SherpaOnnxOfflineStream*>(e);
}

// The label rows must match the model's classes: the engine ends the process when they differ.
Result<int64_t> checkCED(const TaggerConfig& cfg) {
  if (Error err = checkModelFile("tagger model", cfg.Model)) return err;
  if (Error err = checkModelFile("tagger labels", cfg.Labels)) return err;
  Result<onnxSummary> model = readOnnxSummary(cfg.Model);
  if (!model) return model.error();
  Result<int64_t> rows = countLabelRows(cfg.Labels);
  if (!rows) return rows.error();
  const std::vector<int64_t>& dims = model->outputDims.front();
  if (dims.size() != 2) {
    return WrapText(
        "speech: tagger model " + cfg.Model + " is damaged: its output is not [N, classes]",
        ErrModelDamaged);
  }
  // A negative class dimension skips this comparison; otherwise the row count must equal it, e.g.
  // 5 label rows against a model scoring 6 classes fails with both counts in the text.
  if (dims[1] >= 0 && dims[1] != *rows) {
    return WrapText("speech: tagger labels " + cfg.Labels + " name " + std::to_string(*rows) +
                        " classes but the model scores " + std::to_string(dims[1]),
                    ErrModelDamaged);
  }
  // The row count is returned rather than the model's dimension, so the class count is known even
  // when that dimension is negative.
  return *rows;
}

}  // namespace

Result<std::unique_ptr<AudioTagger>> NewAudioTagger(const TaggerConfig& cfg) {
  if (Error err = checkThreads("tagger", cfg.NumThreads)) return err;
  if (cfg.TopK < 1) return WrapText("speech: tagger top-k must be at least 1", ErrInvalidConfig);
  Result<int64_t> classes = checkCED(cfg);
  if (!classes) return classes.error();
  SherpaOnnxAudioTaggingConfig c{};
  c.model.ced = cfg.Model.c_str();
  c.model.num_threads = cfg.NumThreads;
  c.model.debug = 0;
  c.model.provider = cfg.Provider.c_str();
  c.labels = cfg.Labels.c_str();
  c.top_k = cfg.TopK;
  const SherpaOnnxAudioTagging* t = nullptr;
  // A failure while the engine loads the model is reported under ErrModelDamaged with the model
  // path; a null handle without such a failure is a refusal instead.
  Error err = engineCall("tagger model " + cfg.Model, ErrModelDamaged,
                         [&] { t = SherpaOnnxCreateAudioTagging(&c); });
  if (err) return err;
  if (t == nullptr) {
    return WrapText("speech: the speech engine refused the tagger configuration", ErrEngineRefused);
  }
  return std::unique_ptr<AudioTagger>(
      new AudioTagger(reinterpret_cast<const AudioTagger::engine*>(t), static_cast<int>(*classes)));
}

AudioTagger::~AudioTagger() { SherpaOnnxDestroyAudioTagging(raw(t_)); }

Result<std::unique_ptr<TaggingStream>> AudioTagger::NewStream() const {
  const SherpaOnnxOfflineStream* s = nullptr;
  Error err = engineCall("tagger stream", ErrEngineFailed,
                         [&] { s = SherpaOnnxAudioTaggingCreateOfflineStream(raw(t_)); });
  if (err) return err;
  if (s == nullptr) return WrapText("speech: tagger stream could not be made", ErrEngineFailed);
  return std::unique_ptr<TaggingStream>(
      new TaggingStream(reinterpret_cast<const TaggingStream::engine*>(s), this));
}

Result<std::vector<AudioEvent>> AudioTagger::Compute(TaggingStream& stream, int topK) const {
  // Streams are matched to their tagger by pointer, so a stream made by another tagger, even one
  // built from the same files, is refused.
  if (stream.owner_ != this) return ErrForeignStream;
  // defaultTopK (-1) goes to the engine unchanged; any other value below 1 is refused.
  if (topK != defaultTopK && topK < 1) {
    return WrapText("speech: tagger top-k must be at least 1", ErrInvalidConfig);
  }
  const SherpaOnnxAudioEvent* const* events = nullptr;
  Error err = engineCall("audio tagging", ErrEngineFailed, [&] {
    events = SherpaOnnxAudioTaggingCompute(raw(t_), raw(stream.s_), topK);
  });
  if (err) return err;
  std::vector<AudioEvent> out;
  if (events == nullptr) return out;
  // The engine returns a null-terminated array of event pointers; a null result gives an empty
  // list and frees nothing.
  for (int i = 0; events[i] != nullptr; ++i) {
    AudioEvent e;
    // Names are copied into std::string before the engine's results are freed below; a null name
    // stays empty.
    if (events[i]->name != nullptr) e.Name = events[i]->name;
    e.Index = events[i]->index;
    e.Prob = events[i]->prob;
    out.push_back(std::move(e));
  }
  SherpaOnnxAudioTaggingFreeResults(events);
  return out;
}

Result<std::vector<AudioEvent>> AudioTagger::Tag(int sampleRate, std::span<const float> samples,
                                                 int topK) const {
  // Checking first means an empty clip fails with ErrInvalidAudio before any stream is made; the
  // stream's unique_ptr frees it when Tag returns, on every path.
  if (Error err = checkAudio(sampleRate, samples.size())) return err;
  Result<std::unique_ptr<TaggingStream>> stream = NewStream();
  if (!stream) return stream.error();
  if (Error err = (*stream)->AcceptWaveform(sampleRate, samples)) return err;
  return Compute(**stream, topK);
}

TaggingStream::~TaggingStream() { SherpaOnnxDestroyOfflineStream(raw(s_)); }

Error TaggingStream::AcceptWaveform(int sampleRate, std::span<const float> samples) {
  if (Error err = checkAudio(sampleRate, samples.size())) return err;
  return engineCall("tagger input", ErrEngineFailed, [&] {
    SherpaOnnxAcceptWaveformOffline(raw(s_), sampleRate, samples.data(),
                                    static_cast<int32_t>(samples.size()));
  });
}

}  // namespace qv::speech
