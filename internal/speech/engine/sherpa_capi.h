/*
 * Declares, for C++ callers, the C structs and functions of the sherpa-onnx library that the
 * binding uses for offline recognition, voice activity detection, text to speech, wave reading and
 * audio tagging. Each engine object is an incomplete struct, handed out as a const pointer by a
 * Create function and returned to the matching Destroy function. Results, segments, generated
 * audio, waves and tagging results are freed through their own functions. Configuration structs
 * are filled by value and passed by pointer, and the static_asserts at the end pin their x86-64
 * sizes.
 */
#pragma once
// Our declarations of the sherpa-onnx C interface, private to the speech engine binding.
//
// They mirror the C ABI of sherpa-onnx 1.13.4 (libsherpa-onnx-c-api.so), which ships without a
// header. The library reads every field of the configuration structs it is given and embeds
// nested structs by value, so each struct below is complete and in the library's field order
// up to its last member: one missing member shifts every field after it. Only the functions the
// binding calls are declared. The version test in engine_test.cpp fails when the loaded
// library is not the one these declarations describe; sizes are pinned below for x86-64.
//
// Never include this header from a public header of the package: nothing of the engine's types
// leaves internal/speech.

#include <cstdint>

extern "C" {

// ---- Version -------------------------------------------------------------------------------

const char* SherpaOnnxGetVersionStr();
const char* SherpaOnnxGetGitSha1();

// ---- Offline recognition -------------------------------------------------------------------

struct SherpaOnnxFeatureConfig {
  // Two 32-bit fields, 8 bytes, at the head of SherpaOnnxOfflineRecognizerConfig; recognizer.cpp
  // copies both from RecognizerConfig.
  int32_t sample_rate;
  int32_t feature_dim;
};

// Three pointers, 24 bytes. As the hr member it closes SherpaOnnxOfflineRecognizerConfig, taking
// it from 584 to 608 bytes.
struct SherpaOnnxHomophoneReplacerConfig {
  const char* dict_dir;
  const char* lexicon;
  const char* rule_fsts;
};

// Three pointers, 24 bytes, the first member of SherpaOnnxOfflineModelConfig; the binding leaves
// them null by zeroing the whole configuration.
struct SherpaOnnxOfflineTransducerModelConfig {
  const char* encoder;
  const char* decoder;
  const char* joiner;
};

struct SherpaOnnxOfflineParaformerModelConfig {
  const char* model;
};

struct SherpaOnnxOfflineNemoEncDecCtcModelConfig {
  const char* model;
};

// Four pointers (32 bytes) plus three int32 fields (12 bytes) make 44, padded to 48 so the struct
// keeps the 8-byte alignment of its pointers.
struct SherpaOnnxOfflineWhisperModelConfig {
  const char* encoder;
  const char* decoder;
  const char* language;
  const char* task;
  int32_t tail_paddings;
  int32_t enable_token_timestamps;
  int32_t enable_segment_timestamps;
};

// Four pointers (32 bytes) plus use_pnc make 36, padded to 40.
struct SherpaOnnxOfflineCanaryModelConfig {
  const char* encoder;
  const char* decoder;
  const char* src_lang;
  const char* tgt_lang;
  int32_t use_pnc;
};

struct SherpaOnnxOfflineCohereTranscribeModelConfig {
  const char* encoder;
  const char* decoder;
  const char* language;
  int32_t use_punct;
  int32_t use_itn;
};

struct SherpaOnnxOfflineFireRedAsrModelConfig {
  const char* encoder;
  const char* decoder;
};

struct SherpaOnnxOfflineFireRedAsrCtcModelConfig {
  const char* model;
};

// Five pointers, 40 bytes, with no padding.
struct SherpaOnnxOfflineMoonshineModelConfig {
  const char* preprocessor;
  const char* encoder;
  const char* uncached_decoder;
  const char* cached_decoder;
  const char* merged_decoder;
};

struct SherpaOnnxOfflineTdnnModelConfig {
  const char* model;
};

// A pointer and a float make 12 bytes, padded to 16, which puts decoding_method at offset 528 of
// the recogniser configuration.
struct SherpaOnnxOfflineLMConfig {
  const char* model;
  float scale;
};

// The only model struct the binding fills: the model path, the language string and use_itn as 0 or
// 1. Its 20 bytes are padded to 24.
struct SherpaOnnxOfflineSenseVoiceModelConfig {
  const char* model;
  const char* language;
  int32_t use_itn;
};

struct SherpaOnnxOfflineDolphinModelConfig {
  const char* model;
};

struct SherpaOnnxOfflineZipformerCtcModelConfig {
  const char* model;
};

struct SherpaOnnxOfflineWenetCtcModelConfig {
  const char* model;
};

struct SherpaOnnxOfflineOmnilingualAsrCtcModelConfig {
  const char* model;
};

// The six pointers end at offset 48 and the four 32-bit fields at 64. language ends at 72, itn is
// padded to 80, and hotwords closes the struct at 88.
struct SherpaOnnxOfflineFunASRNanoModelConfig {
  const char* encoder_adaptor;
  const char* llm;
  const char* embedding;
  const char* tokenizer;
  const char* system_prompt;
  const char* user_prompt;
  int32_t max_new_tokens;
  float temperature;
  float top_p;
  int32_t seed;
  const char* language;
  int32_t itn;
  const char* hotwords;
};

// Four pointers (32 bytes) and five 32-bit fields (20 bytes) give 52, padded to 56 before
// hotwords, for 64 bytes in all.
struct SherpaOnnxOfflineQwen3ASRModelConfig {
  const char* conv_frontend;
  const char* encoder;
  const char* decoder;
  const char* tokenizer;
  int32_t max_total_len;
  int32_t max_new_tokens;
  float temperature;
  float top_p;
  int32_t seed;
  const char* hotwords;
};

struct SherpaOnnxOfflineMedAsrCtcModelConfig {
  const char* model;
};

// The members add up, in this order, to 504 bytes. The five nested structs before tokens take 96
// bytes, so tokens starts at 96, and the fields after it place sense_voice at offset 152.
struct SherpaOnnxOfflineModelConfig {
  SherpaOnnxOfflineTransducerModelConfig transducer;
  SherpaOnnxOfflineParaformerModelConfig paraformer;
  SherpaOnnxOfflineNemoEncDecCtcModelConfig nemo_ctc;
  SherpaOnnxOfflineWhisperModelConfig whisper;
  SherpaOnnxOfflineTdnnModelConfig tdnn;
  const char* tokens;
  int32_t num_threads;
  int32_t debug;
  const char* provider;
  const char* model_type;
  const char* modeling_unit;
  const char* bpe_vocab;
  const char* telespeech_ctc;
  SherpaOnnxOfflineSenseVoiceModelConfig sense_voice;
  SherpaOnnxOfflineMoonshineModelConfig moonshine;
  SherpaOnnxOfflineFireRedAsrModelConfig fire_red_asr;
  SherpaOnnxOfflineDolphinModelConfig dolphin;
  SherpaOnnxOfflineZipformerCtcModelConfig zipformer_ctc;
  SherpaOnnxOfflineCanaryModelConfig canary;
  SherpaOnnxOfflineWenetCtcModelConfig wenet_ctc;
  SherpaOnnxOfflineOmnilingualAsrCtcModelConfig omnilingual;
  SherpaOnnxOfflineMedAsrCtcModelConfig medasr;
  SherpaOnnxOfflineFunASRNanoModelConfig funasr_nano;
  SherpaOnnxOfflineFireRedAsrCtcModelConfig fire_red_asr_ctc;
  SherpaOnnxOfflineQwen3ASRModelConfig qwen3_asr;
  SherpaOnnxOfflineCohereTranscribeModelConfig cohere_transcribe;
};

// feat_config (8 bytes) and model_config (504) put lm_config at 512. With padding after
// max_active_paths, hotwords_score and blank_penalty, the total is 608.
struct SherpaOnnxOfflineRecognizerConfig {
  SherpaOnnxFeatureConfig feat_config;
  SherpaOnnxOfflineModelConfig model_config;
  SherpaOnnxOfflineLMConfig lm_config;
  const char* decoding_method;
  int32_t max_active_paths;
  const char* hotwords_file;
  float hotwords_score;
  const char* rule_fsts;
  const char* rule_fars;
  float blank_penalty;
  SherpaOnnxHomophoneReplacerConfig hr;
};

// GetResult reads text, the three tags, count, tokens_arr and timestamps, taking count as the
// length of both arrays. Padding after count and after segment_count brings the struct to 128
// bytes.
struct SherpaOnnxOfflineRecognizerResult {
  const char* text;
  float* timestamps;
  int32_t count;
  const char* tokens;
  const char* const* tokens_arr;
  const char* json;
  const char* lang;
  const char* emotion;
  const char* event;
  float* durations;
  float* ys_log_probs;
  const float* segment_timestamps;
  const float* segment_durations;
  const char* segment_texts;
  const char* const* segment_texts_arr;
  int32_t segment_count;
};

// Declared and never defined: callers hold only pointers, which recognizer.cpp casts to and from
// its own empty engine types.
struct SherpaOnnxOfflineRecognizer;
struct SherpaOnnxOfflineStream;

// NewOfflineRecognizer treats a null return as the library refusing the configuration.
const SherpaOnnxOfflineRecognizer* SherpaOnnxCreateOfflineRecognizer(
    const SherpaOnnxOfflineRecognizerConfig* config);
void SherpaOnnxDestroyOfflineRecognizer(const SherpaOnnxOfflineRecognizer* recognizer);
const SherpaOnnxOfflineStream* SherpaOnnxCreateOfflineStream(
    const SherpaOnnxOfflineRecognizer* recognizer);
void SherpaOnnxDestroyOfflineStream(const SherpaOnnxOfflineStream* stream);
// The binding passes the sample count narrowed to int32_t.
void SherpaOnnxAcceptWaveformOffline(const SherpaOnnxOfflineStream* stream, int32_t sample_rate,
                                     const float* samples, int32_t n);
void SherpaOnnxOfflineStreamSetOption(const SherpaOnnxOfflineStream* stream, const char* key,
                                      const char* value);
void SherpaOnnxDecodeOfflineStream(const SherpaOnnxOfflineRecognizer* recognizer,
                                   const SherpaOnnxOfflineStream* stream);
void SherpaOnnxDecodeMultipleOfflineStreams(const SherpaOnnxOfflineRecognizer* recognizer,
                                            const SherpaOnnxOfflineStream** streams, int32_t n);
// The result stays with the caller until SherpaOnnxDestroyOfflineRecognizerResult; GetResult
// copies every string it needs before that call.
const SherpaOnnxOfflineRecognizerResult* SherpaOnnxGetOfflineStreamResult(
    const SherpaOnnxOfflineStream* stream);
void SherpaOnnxDestroyOfflineRecognizerResult(const SherpaOnnxOfflineRecognizerResult* r);

// ---- Voice activity detection --------------------------------------------------------------

struct SherpaOnnxSileroVadModelConfig {
  // A pointer and five 32-bit fields make 28 bytes, padded to 32; SherpaOnnxTenVadModelConfig
  // repeats the same layout.
  const char* model;
  float threshold;
  float min_silence_duration;
  float min_speech_duration;
  int32_t window_size;
  float max_speech_duration;
};

struct SherpaOnnxTenVadModelConfig {
  const char* model;
  float threshold;
  float min_silence_duration;
  float min_speech_duration;
  int32_t window_size;
  float max_speech_duration;
};

// silero_vad takes 32 bytes, sample_rate and num_threads run to 40, provider to 48 and debug to
// 52, padding reaches 56, and ten_vad ends at 88, the size pinned below.
struct SherpaOnnxVadModelConfig {
  SherpaOnnxSileroVadModelConfig silero_vad;
  int32_t sample_rate;
  int32_t num_threads;
  const char* provider;
  int32_t debug;
  SherpaOnnxTenVadModelConfig ten_vad;
};

struct SherpaOnnxSpeechSegment {
  int32_t start;
  float* samples;
  int32_t n;
};

struct SherpaOnnxVoiceActivityDetector;

// The detector is paired with SherpaOnnxDestroyVoiceActivityDetector; segments from Front are
// released with SherpaOnnxDestroySpeechSegment.
const SherpaOnnxVoiceActivityDetector* SherpaOnnxCreateVoiceActivityDetector(
    const SherpaOnnxVadModelConfig* config, float buffer_size_in_seconds);
void SherpaOnnxDestroyVoiceActivityDetector(const SherpaOnnxVoiceActivityDetector* p);
void SherpaOnnxVoiceActivityDetectorAcceptWaveform(const SherpaOnnxVoiceActivityDetector* p,
                                                   const float* samples, int32_t n);
int32_t SherpaOnnxVoiceActivityDetectorEmpty(const SherpaOnnxVoiceActivityDetector* p);
int32_t SherpaOnnxVoiceActivityDetectorDetected(const SherpaOnnxVoiceActivityDetector* p);
void SherpaOnnxVoiceActivityDetectorPop(const SherpaOnnxVoiceActivityDetector* p);
void SherpaOnnxVoiceActivityDetectorClear(const SherpaOnnxVoiceActivityDetector* p);
const SherpaOnnxSpeechSegment* SherpaOnnxVoiceActivityDetectorFront(
    const SherpaOnnxVoiceActivityDetector* p);
void SherpaOnnxDestroySpeechSegment(const SherpaOnnxSpeechSegment* p);
void SherpaOnnxVoiceActivityDetectorReset(const SherpaOnnxVoiceActivityDetector* p);
void SherpaOnnxVoiceActivityDetectorFlush(const SherpaOnnxVoiceActivityDetector* p);

// ---- Offline text to speech ----------------------------------------------------------------

struct SherpaOnnxOfflineTtsVitsModelConfig {
  // Four pointers and three floats reach 44 bytes, padded to 48, and dict_dir ends the struct at
  // 56; SherpaOnnxOfflineTtsModelConfig embeds it first.
  const char* model;
  const char* lexicon;
  const char* tokens;
  const char* data_dir;
  float noise_scale;
  float noise_scale_w;
  float length_scale;
  const char* dict_dir;
};

struct SherpaOnnxOfflineTtsMatchaModelConfig {
  const char* acoustic_model;
  const char* vocoder;
  const char* lexicon;
  const char* tokens;
  const char* data_dir;
  float noise_scale;
  float length_scale;
  const char* dict_dir;
};

// The float after four pointers is padded to 8 bytes, so the three trailing pointers run from
// offset 40 to 64.
struct SherpaOnnxOfflineTtsKokoroModelConfig {
  const char* model;
  const char* voices;
  const char* tokens;
  const char* data_dir;
  float length_scale;
  const char* dict_dir;
  const char* lexicon;
  const char* lang;
};

struct SherpaOnnxOfflineTtsKittenModelConfig {
  const char* model;
  const char* voices;
  const char* tokens;
  const char* data_dir;
  float length_scale;
};

// Six pointers (48 bytes) and four floats (16 bytes) make 64 with no padding.
struct SherpaOnnxOfflineTtsZipvoiceModelConfig {
  const char* tokens;
  const char* encoder;
  const char* decoder;
  const char* vocoder;
  const char* data_dir;
  const char* lexicon;
  float feat_scale;
  float t_shift;
  float target_rms;
  float guidance_scale;
};

// Seven pointers (56 bytes) plus one int32 make 60, padded to 64.
struct SherpaOnnxOfflineTtsPocketModelConfig {
  const char* lm_flow;
  const char* lm_main;
  const char* encoder;
  const char* decoder;
  const char* text_conditioner;
  const char* vocab_json;
  const char* token_scores_json;
  int32_t voice_embedding_cache_capacity;
};

struct SherpaOnnxOfflineTtsSupertonicModelConfig {
  const char* duration_predictor;
  const char* text_encoder;
  const char* vector_estimator;
  const char* vocoder;
  const char* tts_json;
  const char* unicode_indexer;
  const char* voice_style;
};

// vits takes 56 bytes, then num_threads and debug run to 64 and provider to 72. matcha (56),
// kokoro (64), kitten (40), zipvoice (64), pocket (64) and supertonic (56) then bring the total to
// 416.
struct SherpaOnnxOfflineTtsModelConfig {
  SherpaOnnxOfflineTtsVitsModelConfig vits;
  int32_t num_threads;
  int32_t debug;
  const char* provider;
  SherpaOnnxOfflineTtsMatchaModelConfig matcha;
  SherpaOnnxOfflineTtsKokoroModelConfig kokoro;
  SherpaOnnxOfflineTtsKittenModelConfig kitten;
  SherpaOnnxOfflineTtsZipvoiceModelConfig zipvoice;
  SherpaOnnxOfflineTtsPocketModelConfig pocket;
  SherpaOnnxOfflineTtsSupertonicModelConfig supertonic;
};

struct SherpaOnnxOfflineTtsConfig {
  // model fills the first 416 bytes. rule_fsts ends at 424, max_num_sentences is padded to 432,
  // rule_fars ends at 440, and silence_scale is padded to the 448 pinned below.
  SherpaOnnxOfflineTtsModelConfig model;
  const char* rule_fsts;
  int32_t max_num_sentences;  // sits between the two strings
  const char* rule_fars;
  float silence_scale;
};

struct SherpaOnnxGeneratedAudio {
  const float* samples;
  int32_t n;
  int32_t sample_rate;
};

// Per-piece callback: return 1 to go on, 0 to stop. The samples live only during the call.
typedef int32_t (*SherpaOnnxGeneratedAudioProgressCallbackWithArg)(const float* samples, int32_t n,
                                                                   float progress, void* arg);

// Two floats and sid take 12 bytes, padded to 16 for reference_audio. The two int32 fields end at
// 32, reference_text at 40, and num_steps is padded to 48, so extra ends the struct at 56.
struct SherpaOnnxGenerationConfig {
  float silence_scale;
  float speed;
  int32_t sid;
  const float* reference_audio;
  int32_t reference_audio_len;
  int32_t reference_sample_rate;
  const char* reference_text;
  int32_t num_steps;
  const char* extra;
};

struct SherpaOnnxOfflineTts;

const SherpaOnnxOfflineTts* SherpaOnnxCreateOfflineTts(const SherpaOnnxOfflineTtsConfig* config);
void SherpaOnnxDestroyOfflineTts(const SherpaOnnxOfflineTts* tts);
int32_t SherpaOnnxOfflineTtsSampleRate(const SherpaOnnxOfflineTts* tts);
int32_t SherpaOnnxOfflineTtsNumSpeakers(const SherpaOnnxOfflineTts* tts);
// The returned audio stays with the caller until SherpaOnnxDestroyOfflineTtsGeneratedAudio.
const SherpaOnnxGeneratedAudio* SherpaOnnxOfflineTtsGenerateWithConfig(
    const SherpaOnnxOfflineTts* tts, const char* text, const SherpaOnnxGenerationConfig* config,
    SherpaOnnxGeneratedAudioProgressCallbackWithArg callback, void* arg);
void SherpaOnnxDestroyOfflineTtsGeneratedAudio(const SherpaOnnxGeneratedAudio* p);

// ---- Wave files ----------------------------------------------------------------------------

struct SherpaOnnxWave {
  const float* samples;
  int32_t sample_rate;
  int32_t num_samples;
};

// Paired with SherpaOnnxFreeWave for the returned struct.
const SherpaOnnxWave* SherpaOnnxReadWave(const char* filename);
void SherpaOnnxFreeWave(const SherpaOnnxWave* wave);

// ---- Audio tagging -------------------------------------------------------------------------

struct SherpaOnnxOfflineZipformerAudioTaggingModelConfig {
  const char* model;
};

// One pointer each for zipformer and ced, two int32 fields and provider: 32 bytes.
struct SherpaOnnxAudioTaggingModelConfig {
  SherpaOnnxOfflineZipformerAudioTaggingModelConfig zipformer;
  const char* ced;
  int32_t num_threads;
  int32_t debug;
  const char* provider;
};

// model (32 bytes) and labels end at 40, and top_k is padded to 48.
struct SherpaOnnxAudioTaggingConfig {
  SherpaOnnxAudioTaggingModelConfig model;
  const char* labels;
  int32_t top_k;
};

struct SherpaOnnxAudioEvent {
  const char* name;
  int32_t index;
  float prob;
};

struct SherpaOnnxAudioTagging;

const SherpaOnnxAudioTagging* SherpaOnnxCreateAudioTagging(
    const SherpaOnnxAudioTaggingConfig* config);
void SherpaOnnxDestroyAudioTagging(const SherpaOnnxAudioTagging* tagger);
// Returns the same SherpaOnnxOfflineStream type that recognition streams use.
const SherpaOnnxOfflineStream* SherpaOnnxAudioTaggingCreateOfflineStream(
    const SherpaOnnxAudioTagging* tagger);
// NULL-terminated, best first; free with SherpaOnnxAudioTaggingFreeResults.
const SherpaOnnxAudioEvent* const* SherpaOnnxAudioTaggingCompute(
    const SherpaOnnxAudioTagging* tagger, const SherpaOnnxOfflineStream* s, int32_t top_k);
void SherpaOnnxAudioTaggingFreeResults(const SherpaOnnxAudioEvent* const* p);

}  // extern "C"

// Sizes of the 1.13.4 structs on x86-64 (LP64). A struct that drifts from the library's
// layout fails to build here rather than misconfiguring the engine at run time.
#if defined(__x86_64__)
static_assert(sizeof(SherpaOnnxOfflineModelConfig) == 504);
// Each value follows from the member sizes and padding traced on the structs above; a layout that
// differs stops the build.
static_assert(sizeof(SherpaOnnxOfflineRecognizerConfig) == 608);
static_assert(sizeof(SherpaOnnxOfflineRecognizerResult) == 128);
static_assert(sizeof(SherpaOnnxVadModelConfig) == 88);
static_assert(sizeof(SherpaOnnxOfflineTtsModelConfig) == 416);
static_assert(sizeof(SherpaOnnxOfflineTtsConfig) == 448);
static_assert(sizeof(SherpaOnnxGenerationConfig) == 56);
static_assert(sizeof(SherpaOnnxAudioTaggingConfig) == 48);
#endif
