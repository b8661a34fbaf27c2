// The llama.cpp engine's cost on a tiny model written by the benchmark.
//
// BM_Load: opening the engine (libraries already loaded) and closing it again.
// BM_GenerateOverhead: per iteration, 128 tokens through the engine and 128 tokens through a
// plain loop of the same llama.cpp calls on a context of its own over the same file (tokenize,
// clear the cache, decode, greedy sample, render the piece); "overhead_pct" is the engine's extra
// time over the plain loop (target: 5 % at most), "tokens_per_s" the engine's rate.
// BM_UnloadGivesMemoryBack: resident memory after a load, a generation and a close, against
// before ("rss_growth_pct", target: within 5 %).

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "internal/base/strings.h"
#include "internal/localmodel/engine.h"
#include "internal/localmodel/errors.h"
#include "internal/localmodel/tiny_model.h"
#include "internal/testing/source_paths.h"
#include "internal/testing/temp_dir.h"
#include "llama.h"

namespace qv::localmodel {
namespace {

using testing::byteToken;
// The cap for both loops. After the prompt "go:", the tiny model's table below makes greedy
// decoding alternate "abab…", so both loops run the full 128 tokens and time the same amount of
// work.
constexpr int benchTokens = 128;

// The same folder serves the engine, the model writer and plainLoop's dlopen, so all three use one
// set of libraries.
std::string libsDir() { return testing::LlamaLibs(::qv::testing::NpmDir() + "/llama-libs"); }

// The tiny model, written once per run; empty when the libraries are missing.
const std::string& modelPath() {
  // A function-local static, so the temporary folder and the model file in it last until the
  // program exits, past every benchmark that reads the path.
  static qv::testing::TempDir dir;
  // Runs once, on the first call; later calls return the stored path, even when it is empty.
  static std::string path = [] {
    std::string p = dir.Join("tiny.gguf");
    // Next-token table: ':' gives 'a', 'a' gives 'b', 'b' gives 'a'. With the prompt ending in
    // ':', the answer is "abab…" and no end token follows.
    const std::map<int32_t, int32_t> next = {{byteToken(':'), byteToken('a')},
                                             {byteToken('a'), byteToken('b')},
                                             {byteToken('b'), byteToken('a')}};
    // An empty path is what ready() reads as "no llama.cpp libraries".
    return testing::WriteTinyModel(libsDir(), p, next, 256) ? p : std::string();
  }();
  return path;
}

// Returns resident bytes: the second field of /proc/self/statm is resident pages, multiplied here
// by the page size. For example, 51200 pages of 4096 bytes give 200 MiB. It returns 0 when the
// file cannot be opened or read.
long residentBytes() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  // If fewer than two numbers are read, the result is forced to 0 rather than a half-read value.
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return resident * ::sysconf(_SC_PAGESIZE);
}

// The one request both BM_GenerateOverhead loops use: the raw prompt "go:" capped at benchTokens.
// The other fields keep whatever a default Request holds.
Request loop() {
  Request r;
  r.Raw = "go:";
  r.MaxTokens = benchTokens;
  return r;
}

// Skips the benchmark with an error instead of failing it when the model could not be written.
bool ready(benchmark::State& state) {
  if (modelPath().empty()) {
    state.SkipWithError("no llama.cpp libraries");
    return false;
  }
  return true;
}

void BM_Load(benchmark::State& state) {
  if (!ready(state)) return;
  for (auto _ : state) {
    Result<std::unique_ptr<Engine>> e = openLlamaEngine(libsDir(), modelPath(), 1);
    // An opening failure stops the benchmark with the engine's error text; an error from Close is
    // ignored.
    if (!e) {
      state.SkipWithError(e.error().Text().c_str());
      return;
    }
    (void)(*e)->Close();
  }
}
// The time per iteration covers one open and one close.
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond);

// The same work as the engine's loop, written plainly against llama.cpp.
struct plainLoop {
// Declares a member pointer with the exact type of the llama.cpp function of that name, null until
// open() binds it. Because the member has the same name as the function, the bodies of open() and
// run() call through these pointers.
#define QV_FN(name) decltype(&::name) name = nullptr
  QV_FN(llama_model_default_params);
  QV_FN(llama_context_default_params);
  QV_FN(llama_model_load_from_file);
  QV_FN(llama_model_free);
  QV_FN(llama_init_from_model);
  QV_FN(llama_free);
  QV_FN(llama_model_get_vocab);
  QV_FN(llama_tokenize);
  QV_FN(llama_get_memory);
  QV_FN(llama_memory_clear);
  QV_FN(llama_sampler_chain_default_params);
  QV_FN(llama_sampler_chain_init);
  QV_FN(llama_sampler_chain_add);
  QV_FN(llama_sampler_init_greedy);
  QV_FN(llama_sampler_sample);
  QV_FN(llama_sampler_free);
  QV_FN(llama_batch_get_one);
  QV_FN(llama_decode);
  QV_FN(llama_vocab_is_eog);
  QV_FN(llama_token_to_piece);
#undef QV_FN
  // Owned by this struct: created in open(), freed by the destructor.
  llama_model* model = nullptr;
  llama_context* ctx = nullptr;

  // RTLD_NOW resolves every symbol of the library at once, and RTLD_LOCAL keeps its symbols out of
  // the global namespace. Returns false if the library, the model or the context cannot be made.
  bool open() {
    void* h = ::dlopen((libsDir() + "/libllama.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) return false;
#define QV_BIND(name) name = reinterpret_cast<decltype(&::name)>(::dlsym(h, #name))
    QV_BIND(llama_model_default_params);
    QV_BIND(llama_context_default_params);
    QV_BIND(llama_model_load_from_file);
    QV_BIND(llama_model_free);
    QV_BIND(llama_init_from_model);
    QV_BIND(llama_free);
    QV_BIND(llama_model_get_vocab);
    QV_BIND(llama_tokenize);
    QV_BIND(llama_get_memory);
    QV_BIND(llama_memory_clear);
    QV_BIND(llama_sampler_chain_default_params);
    QV_BIND(llama_sampler_chain_init);
    QV_BIND(llama_sampler_chain_add);
    QV_BIND(llama_sampler_init_greedy);
    QV_BIND(llama_sampler_sample);
    QV_BIND(llama_sampler_free);
    QV_BIND(llama_batch_get_one);
    QV_BIND(llama_decode);
    QV_BIND(llama_vocab_is_eog);
    QV_BIND(llama_token_to_piece);
#undef QV_BIND
    llama_model_params mp = llama_model_default_params();
    mp.n_gpu_layers = gpuLayers;
    model = llama_model_load_from_file(modelPath().c_str(), mp);
    if (model == nullptr) return false;
    llama_context_params cp = llama_context_default_params();
    // n_batch equals n_ctx so the whole prompt can go to llama_decode as one batch in run().
    cp.n_ctx = contextTokens;
    cp.n_batch = contextTokens;
    // One thread for decoding and one for batches, matching the 1 passed to openLlamaEngine, so
    // the two timings compare like with like.
    cp.n_threads = 1;
    cp.n_threads_batch = 1;
    ctx = llama_init_from_model(model, cp);
    return ctx != nullptr;
  }
  // The context is freed before the model it was created from.
  ~plainLoop() {
    if (ctx != nullptr) llama_free(ctx);
    if (model != nullptr) llama_model_free(model);
  }
  std::string run(const std::string& prompt, int maxTokens) {
    const llama_vocab* vocab = llama_model_get_vocab(model);
    // Four slots per prompt byte plus eight, e.g. 20 for "go:". If the buffer is too small,
    // llama_tokenize returns a negative count, which the next step turns into no tokens.
    std::vector<llama_token> tokens(4 * prompt.size() + 8);
    const int n = llama_tokenize(vocab, prompt.data(), static_cast<int32_t>(prompt.size()),
                                 tokens.data(), static_cast<int32_t>(tokens.size()), true, true);
    tokens.resize(static_cast<size_t>(n < 0 ? 0 : n));
    // Clears the cache so each run starts at position 0. Otherwise the second iteration would
    // continue after the first, answer differently and fill the context.
    llama_memory_clear(llama_get_memory(ctx), true);
    llama_sampler* chain = llama_sampler_chain_init(llama_sampler_chain_default_params());
    llama_sampler_chain_add(chain, llama_sampler_init_greedy());
    // The first batch is the whole prompt; after each sample the batch is only the sampled token,
    // read through &next before next is overwritten.
    llama_batch batch = llama_batch_get_one(tokens.data(), static_cast<int32_t>(tokens.size()));
    llama_token next = 0;
    std::string out;
    for (int i = 0; i < maxTokens; ++i) {
      // A decode failure ends the loop with the text so far; the comparison in BM_GenerateOverhead
      // then notices the difference.
      if (llama_decode(ctx, batch) != 0) break;
      // -1 samples from the logits of the last token in the batch, using the greedy chain.
      next = llama_sampler_sample(chain, ctx, -1);
      if (llama_vocab_is_eog(vocab, next)) break;
      char buf[pieceBytes];
      // Pieces are appended byte for byte, so a character split over several tokens comes out
      // whole once its bytes are joined, as the engine delivers it.
      const int len = llama_token_to_piece(vocab, next, buf, sizeof buf, 0, true);
      if (len > 0) out.append(buf, static_cast<size_t>(len));
      batch = llama_batch_get_one(&next, 1);
    }
    llama_sampler_free(chain);
    return out;
  }
};

// The engine and the plain loop are opened once, outside the measured loop. Each iteration times
// the engine, then the plain loop, back to back.
void BM_GenerateOverhead(benchmark::State& state) {
  if (!ready(state)) return;
  Result<std::unique_ptr<Engine>> e = openLlamaEngine(libsDir(), modelPath(), 1);
  plainLoop plain;
  if (!e || !plain.open()) {
    state.SkipWithError("cannot open the tiny model");
    return;
  }
  using clock = std::chrono::steady_clock;
  // Kept apart because the framework's own time covers both loops together.
  clock::duration ours{}, theirs{};
  for (auto _ : state) {
    std::string text;
    const auto a = clock::now();
    // The receiver only gathers the text; returning null lets generation go on to the cap.
    Error err = (*e)->Generate(Background(), loop(), [&](std::string_view t) -> Error {
      text += t;
      return nullptr;
    });
    const auto b = clock::now();
    std::string plainText = plain.run(loop().Raw, benchTokens);
    const auto c = clock::now();
    // The engine ends with errTokenCap after 128 tokens, so that error counts as success. Any
    // other error, or a different text, makes the timing meaningless, and the benchmark is
    // skipped.
    if (text != plainText || (err && !Is(err, errTokenCap))) {
      state.SkipWithError("the two loops answered differently");
      return;
    }
    ours += b - a;
    theirs += c - b;
    benchmark::DoNotOptimize(text);
  }
  const double o = std::chrono::duration<double>(ours).count();
  const double t = std::chrono::duration<double>(theirs).count();
  // For example, engine 0.110 s against plain 0.100 s gives (0.110 - 0.100) / 0.100 × 100 = 10 %.
  state.counters["overhead_pct"] = t > 0 ? (o - t) / t * 100 : 0;
  // This takes 128 tokens for every iteration. For example, 10 iterations in 0.5 s of engine time
  // give 1280 / 0.5 = 2560 tokens per second.
  state.counters["tokens_per_s"] =
      o > 0 ? static_cast<double>(benchTokens) * static_cast<double>(state.iterations()) / o : 0;
  (void)(*e)->Close();
}
BENCHMARK(BM_GenerateOverhead)->Unit(benchmark::kMillisecond);

void BM_UnloadGivesMemoryBack(benchmark::State& state) {
  if (!ready(state)) return;
  // One full cycle: open, a generation whose text is dropped, close. It returns false only when
  // opening fails.
  auto cycle = [&] {
    Result<std::unique_ptr<Engine>> e = openLlamaEngine(libsDir(), modelPath(), 1);
    if (!e) return false;
    (void)(*e)->Generate(Background(), loop(), [](std::string_view) -> Error { return nullptr; });
    (void)(*e)->Close();
    return true;
  };
  if (!cycle()) {  // the first cycle pays for what the libraries keep for good
    state.SkipWithError("cannot open the tiny model");
    return;
  }
  // The baseline is taken after the first cycle, so memory the libraries keep after that cycle is
  // not counted as growth.
  const long before = residentBytes();
  long after = before;
  // The peak seen while an engine is open and has generated.
  long loaded = before;
  for (auto _ : state) {
    Result<std::unique_ptr<Engine>> e = openLlamaEngine(libsDir(), modelPath(), 1);
    // An opening failure here ends the benchmark without an error and without counters.
    if (!e) return;
    (void)(*e)->Generate(Background(), loop(), [](std::string_view) -> Error { return nullptr; });
    loaded = std::max(loaded, residentBytes());
    (void)(*e)->Close();
    // Only the last iteration's value after Close is compared with the baseline.
    after = residentBytes();
  }
  state.counters["rss_loaded_mib"] = static_cast<double>(loaded) / (1 << 20);
  state.counters["rss_before_mib"] = static_cast<double>(before) / (1 << 20);
  // For example, 200 MiB before and 204 MiB after give 2 %. When before is 0 because statm could
  // not be read, the result is 0.
  state.counters["rss_growth_pct"] =
      before > 0 ? static_cast<double>(after - before) / static_cast<double>(before) * 100 : 0;
}
BENCHMARK(BM_UnloadGivesMemoryBack)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv::localmodel
