// The engine over llama.cpp, whose libraries are loaded at run time from a folder. The
// libraries and the back-ends stay loaded for the life of the process (llama.cpp cannot be
// unloaded safely); models and contexts are freed on Close.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/atomic_file.h"
#include "internal/base/gofmt.h"
#include "internal/base/strings.h"
#include "internal/localmodel/engine.h"
#include "internal/localmodel/errors.h"
#include "llama.h"

namespace qv::localmodel {

namespace {

// The llama.cpp functions this engine calls, bound from the loaded libraries.
struct llamaAPI {
// Each member is a pointer with the exact type of the llama.cpp function it is named after. It
// stays null until `loadLlama` binds it.
#define QV_LLAMA_FN(name) decltype(&::name) name = nullptr
  QV_LLAMA_FN(llama_log_set);
  QV_LLAMA_FN(llama_backend_init);
  QV_LLAMA_FN(ggml_backend_load_all_from_path);
  QV_LLAMA_FN(llama_model_default_params);
  QV_LLAMA_FN(llama_context_default_params);
  QV_LLAMA_FN(llama_sampler_chain_default_params);
  QV_LLAMA_FN(llama_model_load_from_file);
  QV_LLAMA_FN(llama_model_free);
  QV_LLAMA_FN(llama_init_from_model);
  QV_LLAMA_FN(llama_free);
  QV_LLAMA_FN(llama_model_chat_template);
  QV_LLAMA_FN(llama_model_get_vocab);
  QV_LLAMA_FN(llama_tokenize);
  QV_LLAMA_FN(llama_vocab_bos);
  QV_LLAMA_FN(llama_vocab_is_eog);
  QV_LLAMA_FN(llama_token_to_piece);
  QV_LLAMA_FN(llama_get_memory);
  QV_LLAMA_FN(llama_memory_clear);
  QV_LLAMA_FN(llama_sampler_chain_init);
  QV_LLAMA_FN(llama_sampler_chain_add);
  QV_LLAMA_FN(llama_sampler_init_temp);
  QV_LLAMA_FN(llama_sampler_init_top_p);
  QV_LLAMA_FN(llama_sampler_init_dist);
  QV_LLAMA_FN(llama_sampler_init_greedy);
  QV_LLAMA_FN(llama_sampler_sample);
  QV_LLAMA_FN(llama_sampler_free);
  QV_LLAMA_FN(llama_batch_get_one);
  QV_LLAMA_FN(llama_decode);
#undef QV_LLAMA_FN
};

// Installed as the log callback, so llama.cpp prints nothing.
void discardLog(enum ggml_log_level, const char*, void*) {}

// A first look at the model file, so that what is plainly not a model never reaches the loader.
Error checkModelFile(const std::string& path) {
  // The descriptor is closed before any verdict, so no return path keeps it open. Only a regular
  // file is read. A directory gives "not a file", and a file shorter than four bytes or with other
  // leading bytes gives "not a GGUF model".
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathErr("open", path, errno);
  struct stat st {};
  char magic[4] = {};
  const bool statted = ::fstat(fd, &st) == 0;
  const ssize_t n = statted && S_ISREG(st.st_mode) ? ::pread(fd, magic, sizeof magic, 0) : -1;
  ::close(fd);
  if (!statted || !S_ISREG(st.st_mode)) return New(path + " is not a file");
  if (n != static_cast<ssize_t>(sizeof magic) || std::memcmp(magic, "GGUF", 4) != 0) {
    return New(path + " is not a GGUF model");
  }
  return nullptr;
}

// Loads the libraries once per process; later calls answer the first outcome.
Result<const llamaAPI*> loadLlama(const std::string& libs) {
  // All state is static and guarded by `mu`. A repeat call with the same folder returns the same
  // table, and one with another folder fails. A failed load leaves `loaded` false, so a later call
  // tries again.
  static std::mutex mu;
  static llamaAPI api;
  static bool loaded = false;
  static std::string folder;
  std::lock_guard lock(mu);
  if (loaded) {
    if (folder != libs) {
      return Errorf("localmodel: load llama.cpp libraries: %w",
                    New("already loaded from " + folder));
    }
    return &api;
  }
  std::vector<void*> handles;
  // The libraries are opened in this order. `RTLD_NOW` makes unresolved symbols fail here rather
  // than on first use. `RTLD_LOCAL` keeps their symbols out of the global scope, which is why each
  // handle is searched with `dlsym` below.
  for (const char* name : {"ggml-base", "ggml", "llama"}) {
    const std::string path = Sprintf("%s/lib%s.so", libs, name);
    void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
      const char* why = ::dlerror();
      return Errorf("localmodel: load llama.cpp libraries: %w",
                    New(why != nullptr ? why : "cannot open " + path));
    }
    handles.push_back(h);
  }
  llamaAPI a;
  std::string missing;
  // The first handle that has the symbol wins. Unfound names are collected so that one error lists
  // all of them, for example "missing llama_decode, llama_free".
  auto bind = [&](auto& fn, const char* name) {
    for (void* h : handles) {
      if (void* sym = ::dlsym(h, name)) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(sym);
        return;
      }
    }
    if (!missing.empty()) missing += ", ";
    missing += name;
  };
#define QV_BIND(name) bind(a.name, #name)
  QV_BIND(llama_log_set);
  QV_BIND(llama_backend_init);
  QV_BIND(ggml_backend_load_all_from_path);
  QV_BIND(llama_model_default_params);
  QV_BIND(llama_context_default_params);
  QV_BIND(llama_sampler_chain_default_params);
  QV_BIND(llama_model_load_from_file);
  QV_BIND(llama_model_free);
  QV_BIND(llama_init_from_model);
  QV_BIND(llama_free);
  QV_BIND(llama_model_chat_template);
  QV_BIND(llama_model_get_vocab);
  QV_BIND(llama_tokenize);
  QV_BIND(llama_vocab_bos);
  QV_BIND(llama_vocab_is_eog);
  QV_BIND(llama_token_to_piece);
  QV_BIND(llama_get_memory);
  QV_BIND(llama_memory_clear);
  QV_BIND(llama_sampler_chain_init);
  QV_BIND(llama_sampler_chain_add);
  QV_BIND(llama_sampler_init_temp);
  QV_BIND(llama_sampler_init_top_p);
  QV_BIND(llama_sampler_init_dist);
  QV_BIND(llama_sampler_init_greedy);
  QV_BIND(llama_sampler_sample);
  QV_BIND(llama_sampler_free);
  QV_BIND(llama_batch_get_one);
  QV_BIND(llama_decode);
#undef QV_BIND
  if (!missing.empty()) {
    return Errorf("localmodel: load llama.cpp libraries: %w", New("missing " + missing));
  }
  // Runs only once every function is bound: silence logging, initialize, then load the back-ends
  // from the same folder. The static table is filled only after this succeeds.
  a.llama_log_set(discardLog, nullptr);
  a.llama_backend_init();
  a.ggml_backend_load_all_from_path(libs.c_str());
  api = a;
  folder = libs;
  loaded = true;
  return &api;
}

class llamaEngine final : public Engine {
 public:
  // Takes ownership of `model` and `ctx`, which `Close` frees. The prefix is derived once from the
  // template; `chatTemplate` is declared before `assistantPrefix`, so it is already set when that
  // happens.
  llamaEngine(const llamaAPI& api, llama_model* model, llama_context* ctx, std::string tmpl)
      : api(api),
        model(model),
        ctx(ctx),
        vocab(api.llama_model_get_vocab(model)),
        chatTemplate(std::move(tmpl)),
        assistantPrefix(assistantPrefixFor(chatTemplate)) {}
  ~llamaEngine() override { (void)Close(); }

  // `std::exchange` nulls each pointer as it is freed, so repeated calls, and the destructor after
  // an explicit `Close`, do nothing. The context is freed before the model it was made from.
  Error Close() override {
    if (ctx != nullptr) api.llama_free(std::exchange(ctx, nullptr));
    if (model != nullptr) api.llama_model_free(std::exchange(model, nullptr));
    return nullptr;
  }

  Error Generate(const Context& cctx, const Request& req, const TextFunc& emit) override {
    if (ctx == nullptr) return New("localmodel: the engine is closed");
    // A non-empty `Raw` prompt is used as it is. Otherwise the chat prompt is built, with the
    // request's prefix taking precedence over the one derived from the template.
    std::string prompt = req.Raw;
    if (prompt.empty()) {
      Result<std::string> p =
          chatPrompt(req, req.AssistantPrefix.empty() ? assistantPrefix : req.AssistantPrefix);
      if (!p) return p.error();
      prompt = std::move(*p);
    }
    Result<std::vector<llama_token>> tokens = tokenize(prompt);
    if (!tokens) return tokens.error();
    if (tokens->empty()) return errEmptyPrompt;
    // A BOS token is added only when the template starts with that literal marker and the tokens
    // do not already begin with BOS.
    if (TrimSpace(chatTemplate).starts_with("{{- bos_token }}")) {
      const llama_token bos = api.llama_vocab_bos(vocab);
      if (bos != LLAMA_TOKEN_NULL && tokens->front() != bos) tokens->insert(tokens->begin(), bos);
    }
    // At least one context slot must remain for the answer. For example, a 4095-token prompt is
    // accepted and a 4096-token one is refused.
    if (tokens->size() >= static_cast<size_t>(contextTokens)) {
      return New("localmodel: the prompt does not fit the context");
    }
    llama_memory_t mem = api.llama_get_memory(ctx);
    if (mem == nullptr) {
      return Errorf("localmodel: clear the cache: %w", New("the context has no memory"));
    }
    // Clears the context's memory so that tokens from an earlier request do not carry into this
    // one.
    api.llama_memory_clear(mem, true);

    // With a temperature above 0, the chain is temperature, then top-p when `TopP` is above 0
    // (keeping at least one candidate), then random selection. Otherwise it is greedy selection
    // alone.
    llama_sampler* chain = api.llama_sampler_chain_init(api.llama_sampler_chain_default_params());
    if (req.Temperature > 0) {
      api.llama_sampler_chain_add(chain,
                                  api.llama_sampler_init_temp(static_cast<float>(req.Temperature)));
      if (req.TopP > 0) {
        api.llama_sampler_chain_add(chain,
                                    api.llama_sampler_init_top_p(static_cast<float>(req.TopP), 1));
      }
      api.llama_sampler_chain_add(chain, api.llama_sampler_init_dist(0));
    } else {
      api.llama_sampler_chain_add(chain, api.llama_sampler_init_greedy());
    }
    // The chain is freed whatever `decodeLoop` returns.
    Error err = decodeLoop(cctx, req.MaxTokens, *tokens, chain, emit);
    api.llama_sampler_free(chain);
    return err;
  }

 private:
  // The size cap keeps both the length and the buffer size of bytes plus 2 within `int32_t`. A
  // negative count means the buffer was too small, and its magnitude is the size needed, so one
  // retry with that size follows.
  Result<std::vector<llama_token>> tokenize(const std::string& text) {
    if (text.size() > static_cast<size_t>(INT32_MAX / 2)) {
      return New("localmodel: the prompt is too long");
    }
    const int32_t len = static_cast<int32_t>(text.size());
    std::vector<llama_token> out(text.size() + 2);
    int32_t n = api.llama_tokenize(vocab, text.data(), len, out.data(),
                                   static_cast<int32_t>(out.size()), true, true);
    if (n < 0) {  // more tokens than bytes: the buffer says how many it needs
      out.resize(static_cast<size_t>(-n));
      n = api.llama_tokenize(vocab, text.data(), len, out.data(), static_cast<int32_t>(out.size()),
                             true, true);
    }
    if (n < 0) return New("localmodel: the prompt could not be tokenized");
    out.resize(static_cast<size_t>(n));
    return out;
  }

  // The first iteration decodes the whole prompt as one batch, and every later one decodes the
  // single token sampled before it. `room` caps how many tokens are sampled: a 4000-token prompt
  // gives room 96, so the 97th iteration returns the context error instead of decoding.
  Error decodeLoop(const Context& cctx, int maxTokens, std::vector<llama_token>& prompt,
                   llama_sampler* chain, const TextFunc& emit) {
    llama_batch batch = api.llama_batch_get_one(prompt.data(), static_cast<int32_t>(prompt.size()));
    llama_token next = 0;
    pieceJoiner joiner;
    bool ended = false;
    const size_t room = contextTokens - prompt.size();
    for (int produced = 0; produced < maxTokens; ++produced) {
      // Cancellation is checked once per token, before each decode.
      if (Error err = cctx.Err()) return err;
      if (static_cast<size_t>(produced) >= room) {
        return New("localmodel: the answer filled the context before it ended");
      }
      if (int32_t rc = api.llama_decode(ctx, batch); rc != 0) {
        return Errorf("localmodel: decode: %w", New(Sprintf("llama_decode returned %d", rc)));
      }
      next = api.llama_sampler_sample(chain, ctx, -1);
      // The end-of-generation token itself is never emitted.
      if (api.llama_vocab_is_eog(vocab, next)) {
        ended = true;
        break;
      }
      char buf[pieceBytes];
      // A result of 0, a negative result or one larger than the buffer is skipped without emitting
      // anything.
      const int32_t n = api.llama_token_to_piece(vocab, next, buf, sizeof buf, 0, true);
      if (n > 0 && static_cast<size_t>(n) <= pieceBytes) {
        std::string ready = joiner.add(std::string_view(buf, static_cast<size_t>(n)));
        if (!ready.empty()) {
          if (Error err = emit(ready)) return err;
        }
      }
      // The batch points at `next`. It is declared outside the loop, so the pointer stays valid
      // until the next decode reads it.
      batch = api.llama_batch_get_one(&next, 1);
    }
    // Bytes still held by the joiner are flushed both after an end token and at the token cap. An
    // emit error returns at once.
    if (std::string rest = joiner.rest(); !rest.empty()) {
      if (Error err = emit(rest)) return err;
    }
    // Only stopping at an end-of-generation token counts as success.
    return ended ? nullptr : Error(errTokenCap);
  }

  // Refers to the static table in `loadLlama`, which lives for the whole process.
  const llamaAPI& api;
  llama_model* model;
  llama_context* ctx;
  const llama_vocab* vocab;
  const std::string chatTemplate;
  const std::string assistantPrefix;
};

}  // namespace

// Loads the libraries, checks the file, loads the model with `gpuLayers` offered, then creates the
// context. If the context cannot be created, the model is freed before returning. After that, the
// engine owns both.
Result<std::unique_ptr<Engine>> openLlamaEngine(const std::string& libs,
                                                const std::string& modelPath, int threads) {
  Result<const llamaAPI*> loaded = loadLlama(libs);
  if (!loaded) return loaded.error();
  const llamaAPI& api = **loaded;
  if (Error err = checkModelFile(modelPath)) return Errorf("localmodel: load model: %w", err);
  llama_model_params mp = api.llama_model_default_params();
  mp.n_gpu_layers = gpuLayers;
  llama_model* model = api.llama_model_load_from_file(modelPath.c_str(), mp);
  if (model == nullptr) {
    return Errorf("localmodel: load model: %w", New("llama.cpp could not load " + modelPath));
  }
  llama_context_params cp = api.llama_context_default_params();
  cp.n_ctx = contextTokens;
  // The batch size equals the context size, so any prompt that passes the fit check in `Generate`
  // goes through in one `llama_decode`.
  cp.n_batch = contextTokens;  // a whole prompt is decoded as one batch
  if (threads > 0) {
    cp.n_threads = threads;
    cp.n_threads_batch = threads;
  }
  llama_context* ctx = api.llama_init_from_model(model, cp);
  if (ctx == nullptr) {
    api.llama_model_free(model);
    return Errorf("localmodel: create context: %w", New("llama.cpp could not create a context"));
  }
  // A model without a template gives "", which means no BOS insertion and whatever prefix
  // `assistantPrefixFor` returns for "".
  const char* tmpl = api.llama_model_chat_template(model, nullptr);
  return std::unique_ptr<Engine>(
      std::make_unique<llamaEngine>(api, model, ctx, tmpl != nullptr ? tmpl : ""));
}

}  // namespace qv::localmodel
