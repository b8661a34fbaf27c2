#pragma once
// Test and benchmark helper: writes a tiny llama-architecture GGUF model with ggml's own gguf
// writer (libggml-base, loaded from the llama.cpp library folder).
//
// The model is one block with small random weights over a byte-level vocabulary ("<unk>", "<s>",
// "</s>", the 256 byte tokens, then "<|im_start|>" and "<|im_end|>"). Each token's embedding is
// random and the output row of a token is the embedding of the token that should precede it, so
// the greedy answer follows `next`, a table from a byte to the token after it: the tests steer
// the answer through the last byte of the prompt. The chat template carries both thinking
// markers.

#include <dlfcn.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ggml.h"
#include "gguf.h"

namespace qv::localmodel::testing {

inline constexpr int32_t tinyUnk = 0, tinyBOS = 1, tinyEOS = 2, tinyImStart = 259, tinyImEnd = 260;
inline constexpr int32_t tinyVocab = 261;
inline int32_t byteToken(uint8_t b) { return 3 + b; }

// The llama.cpp library folder for tests: VOICE_LLAMA_LIBS when set, else `fallback`.
inline std::string LlamaLibs(const std::string& fallback) {
  const char* env = std::getenv("VOICE_LLAMA_LIBS");
  std::string dir = env != nullptr ? env : "";
  const size_t first = dir.find_first_not_of(" \t\n\r");
  if (first == std::string::npos) return fallback;
  return dir.substr(first, dir.find_last_not_of(" \t\n\r") - first + 1);
}

// Writes the model to `path`; false when libggml-base cannot be loaded from `libs` or the file
// cannot be written. `next` maps a token to the one the model answers after it.
inline bool WriteTinyModel(const std::string& libs, const std::string& path,
                           const std::map<int32_t, int32_t>& next, int embd = 64) {
  void* h = ::dlopen((libs + "/libggml-base.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) return false;
#define QV_SYM(name) auto name = reinterpret_cast<decltype(&::name)>(::dlsym(h, #name))
  QV_SYM(ggml_init);
  QV_SYM(ggml_free);
  QV_SYM(ggml_new_tensor_1d);
  QV_SYM(ggml_new_tensor_2d);
  QV_SYM(ggml_set_name);
  QV_SYM(gguf_init_empty);
  QV_SYM(gguf_free);
  QV_SYM(gguf_set_val_str);
  QV_SYM(gguf_set_val_u32);
  QV_SYM(gguf_set_val_f32);
  QV_SYM(gguf_set_arr_str);
  QV_SYM(gguf_set_arr_data);
  QV_SYM(gguf_add_tensor);
  QV_SYM(gguf_write_to_file);
#undef QV_SYM
  const int ff = 2 * embd;
  gguf_context* g = gguf_init_empty();
  gguf_set_val_str(g, "general.architecture", "llama");
  gguf_set_val_str(g, "general.name", "tiny");
  gguf_set_val_u32(g, "llama.context_length", 4096);
  gguf_set_val_u32(g, "llama.embedding_length", static_cast<uint32_t>(embd));
  gguf_set_val_u32(g, "llama.block_count", 1);
  gguf_set_val_u32(g, "llama.feed_forward_length", static_cast<uint32_t>(ff));
  gguf_set_val_u32(g, "llama.attention.head_count", 4);
  gguf_set_val_u32(g, "llama.attention.head_count_kv", 4);
  gguf_set_val_u32(g, "llama.rope.dimension_count", static_cast<uint32_t>(embd / 4));
  gguf_set_val_f32(g, "llama.attention.layer_norm_rms_epsilon", 1e-5f);
  gguf_set_val_str(g, "tokenizer.ggml.model", "llama");
  gguf_set_val_str(g, "tokenizer.chat_template",
                   "{% for m in messages %}<|im_start|>{{ m.role }}\n{{ m.content }}<|im_end|>\n"
                   "{% endfor %}<|im_start|>assistant\n<think>\n\n</think>\n\n");
  std::vector<std::string> texts = {"<unk>", "<s>", "</s>"};
  std::vector<int32_t> types = {2, 3, 3};  // unknown, control, control
  for (int b = 0; b < 256; ++b) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "<0x%02X>", b);
    texts.push_back(buf);
    types.push_back(6);  // byte
  }
  texts.push_back("<|im_start|>");
  texts.push_back("<|im_end|>");
  types.push_back(3);
  types.push_back(3);
  std::vector<const char*> ptrs;
  for (const std::string& t : texts) ptrs.push_back(t.c_str());
  std::vector<float> scores(texts.size(), 0.0f);
  gguf_set_arr_str(g, "tokenizer.ggml.tokens", ptrs.data(), ptrs.size());
  gguf_set_arr_data(g, "tokenizer.ggml.scores", GGUF_TYPE_FLOAT32, scores.data(), scores.size());
  gguf_set_arr_data(g, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, types.data(), types.size());
  gguf_set_val_u32(g, "tokenizer.ggml.bos_token_id", tinyBOS);
  gguf_set_val_u32(g, "tokenizer.ggml.eos_token_id", tinyEOS);
  gguf_set_val_u32(g, "tokenizer.ggml.unknown_token_id", tinyUnk);

  const size_t floats = static_cast<size_t>(tinyVocab) * embd * 2 + 4 * embd * embd +
                        3 * static_cast<size_t>(embd) * ff + 3 * embd;
  ggml_init_params params{floats * sizeof(float) + 64 * 1024, nullptr, false};
  ggml_context* c = ggml_init(params);
  std::mt19937 rng(7);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  auto tensor = [&](const char* name, int64_t ne0, int64_t ne1, float scale) {
    ggml_tensor* t = ne1 == 0 ? ggml_new_tensor_1d(c, GGML_TYPE_F32, ne0)
                              : ggml_new_tensor_2d(c, GGML_TYPE_F32, ne0, ne1);
    ggml_set_name(t, name);
    float* d = static_cast<float*>(t->data);
    const int64_t n = ne0 * (ne1 == 0 ? 1 : ne1);
    for (int64_t i = 0; i < n; ++i) d[i] = scale < 0 ? 1.0f : scale * normal(rng);
    gguf_add_tensor(g, t);
    return d;
  };
  float* embed = tensor("token_embd.weight", embd, tinyVocab, 1.0f);
  tensor("output_norm.weight", embd, 0, -1);
  float* out = tensor("output.weight", embd, tinyVocab, 0.0f);
  for (const auto& [from, to] : next) {
    for (int i = 0; i < embd; ++i) out[to * embd + i] = embed[from * embd + i];
  }
  tensor("blk.0.attn_norm.weight", embd, 0, -1);
  tensor("blk.0.ffn_norm.weight", embd, 0, -1);
  for (const char* name : {"blk.0.attn_q.weight", "blk.0.attn_k.weight", "blk.0.attn_v.weight",
                           "blk.0.attn_output.weight"}) {
    tensor(name, embd, embd, 1e-3f);
  }
  tensor("blk.0.ffn_gate.weight", embd, ff, 1e-3f);
  tensor("blk.0.ffn_up.weight", embd, ff, 1e-3f);
  tensor("blk.0.ffn_down.weight", ff, embd, 1e-3f);
  const bool ok = gguf_write_to_file(g, path.c_str(), false);
  gguf_free(g);
  ggml_free(c);
  return ok;
}

}  // namespace qv::localmodel::testing
