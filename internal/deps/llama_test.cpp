// llama.cpp is loaded at run time from its library folder, as the local clean-up model will be.
// The test writes a tiny random-weight model with ggml's own GGUF writer and loads it.

#include <dlfcn.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "ggml.h"
#include "gguf.h"
#include "llama.h"

#include "internal/testing/source_paths.h"

namespace {

// Owns one dlopen handle and closes it when destroyed; a failed open leaves h null, and sym
// returns null for a name the library lacks.
struct Lib {
  void* h = nullptr;
  // RTLD_GLOBAL exposes each library's symbols to the libraries opened after it, so libggml-base
  // must be opened before libggml and libllama, which link against it.
  explicit Lib(const std::string& path) : h(dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL)) {}
  ~Lib() {
    if (h != nullptr) dlclose(h);
  }
  template <class F>
  F sym(const char* name) const {
    return reinterpret_cast<F>(dlsym(h, name));
  }
};

TEST(Llama, LoadsTinyModelFromLibraryFolder) {
  const std::string dir = qv::testing::NpmDir() + "/llama-libs";
  Lib base(dir + "/libggml-base.so");
  ASSERT_NE(base.h, nullptr) << dlerror();
  Lib ggml(dir + "/libggml.so");
  ASSERT_NE(ggml.h, nullptr) << dlerror();
  Lib llama(dir + "/libllama.so");
  ASSERT_NE(llama.h, nullptr) << dlerror();

  // Every call goes through pointers looked up at run time, typed from the headers with decltype
  // so the signatures match the declarations.
  auto ggmlInit = base.sym<decltype(&ggml_init)>("ggml_init");
  auto ggmlFree = base.sym<decltype(&ggml_free)>("ggml_free");
  auto newTensor1 = base.sym<decltype(&ggml_new_tensor_1d)>("ggml_new_tensor_1d");
  auto newTensor2 = base.sym<decltype(&ggml_new_tensor_2d)>("ggml_new_tensor_2d");
  auto setName = base.sym<decltype(&ggml_set_name)>("ggml_set_name");
  auto ggufEmpty = base.sym<decltype(&gguf_init_empty)>("gguf_init_empty");
  auto ggufFree = base.sym<decltype(&gguf_free)>("gguf_free");
  auto setStr = base.sym<decltype(&gguf_set_val_str)>("gguf_set_val_str");
  auto setU32 = base.sym<decltype(&gguf_set_val_u32)>("gguf_set_val_u32");
  auto setF32 = base.sym<decltype(&gguf_set_val_f32)>("gguf_set_val_f32");
  auto addTensor = base.sym<decltype(&gguf_add_tensor)>("gguf_add_tensor");
  auto writeFile = base.sym<decltype(&gguf_write_to_file)>("gguf_write_to_file");
  auto loadAll = ggml.sym<decltype(&ggml_backend_load_all_from_path)>("ggml_backend_load_all_from_path");
  auto backendInit = llama.sym<decltype(&llama_backend_init)>("llama_backend_init");
  auto defaults = llama.sym<decltype(&llama_model_default_params)>("llama_model_default_params");
  auto load = llama.sym<decltype(&llama_model_load_from_file)>("llama_model_load_from_file");
  auto nEmbd = llama.sym<decltype(&llama_model_n_embd)>("llama_model_n_embd");
  auto modelFree = llama.sym<decltype(&llama_model_free)>("llama_model_free");
  for (void* f : {(void*)ggmlInit, (void*)newTensor2, (void*)ggufEmpty, (void*)writeFile,
                  (void*)loadAll, (void*)backendInit, (void*)load, (void*)nEmbd}) {
    ASSERT_NE(f, nullptr);
  }

  // One llama block: 32-wide embeddings, 4 heads, 64-wide feed-forward, 16 dummy tokens.
  const int64_t embd = 32, ff = 64, vocab = 16;
  // A 64 MiB pool with no caller buffer and no_alloc false gives each tensor its own data memory,
  // which add fills directly through t->data.
  ggml_init_params ip{64 << 20, nullptr, false};
  ggml_context* ctx = ggmlInit(ip);
  ASSERT_NE(ctx, nullptr);
  gguf_context* g = ggufEmpty();
  setStr(g, "general.architecture", "llama");
  setStr(g, "general.name", "tiny");
  setU32(g, "llama.context_length", 128);
  setU32(g, "llama.embedding_length", embd);
  setU32(g, "llama.block_count", 1);
  setU32(g, "llama.feed_forward_length", ff);
  setU32(g, "llama.attention.head_count", 4);
  setU32(g, "llama.attention.head_count_kv", 4);
  setF32(g, "llama.attention.layer_norm_rms_epsilon", 1e-5f);
  setU32(g, "llama.vocab_size", vocab);
  setStr(g, "tokenizer.ggml.model", "none");

  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-0.1f, 0.1f);
  // An ne1 of 0 picks a 1-D tensor; the element count is ne0 times ne1, or ne0 alone, so
  // blk.0.ffn_down.weight holds 64 × 32 = 2048 floats.
  auto add = [&](const char* name, int64_t ne0, int64_t ne1) {
    ggml_tensor* t = ne1 == 0 ? newTensor1(ctx, GGML_TYPE_F32, ne0) : newTensor2(ctx, GGML_TYPE_F32, ne0, ne1);
    setName(t, name);
    float* d = static_cast<float*>(t->data);
    for (int64_t i = 0; i < ne0 * (ne1 == 0 ? 1 : ne1); ++i) d[i] = u(rng);
    addTensor(g, t);
  };
  add("token_embd.weight", embd, vocab);
  add("output_norm.weight", embd, 0);
  add("output.weight", embd, vocab);
  add("blk.0.attn_norm.weight", embd, 0);
  add("blk.0.attn_q.weight", embd, embd);
  add("blk.0.attn_k.weight", embd, embd);
  add("blk.0.attn_v.weight", embd, embd);
  add("blk.0.attn_output.weight", embd, embd);
  add("blk.0.ffn_norm.weight", embd, 0);
  add("blk.0.ffn_gate.weight", embd, ff);
  add("blk.0.ffn_down.weight", ff, embd);
  add("blk.0.ffn_up.weight", embd, ff);

  // mkdtemp replaces the XXXXXX in place, so dirTemplate names the real folder from here on.
  char dirTemplate[] = "/tmp/qv-llama-XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  const std::string path = std::string(dirTemplate) + "/tiny.gguf";
  // false asks for the tensor data as well as the metadata; the file must be written before
  // ggmlFree releases the memory that data lives in.
  ASSERT_TRUE(writeFile(g, path.c_str(), false));
  ggufFree(g);
  ggmlFree(ctx);

  // Backends are loaded from the same library folder before llama_backend_init, and n_gpu_layers
  // of 0 keeps every layer on the CPU.
  loadAll(dir.c_str());
  backendInit();
  llama_model_params mp = defaults();
  mp.n_gpu_layers = 0;
  llama_model* model = load(path.c_str(), mp);
  ASSERT_NE(model, nullptr);
  // Getting 32 back shows the loader read the embedding length from the written metadata.
  EXPECT_EQ(nEmbd(model), embd);
  modelFree(model);

  // A path that does not exist must make the loader return null.
  EXPECT_EQ(load((std::string(dirTemplate) + "/missing.gguf").c_str(), mp), nullptr);
  unlink(path.c_str());
  rmdir(dirTemplate);
}

}  // namespace
