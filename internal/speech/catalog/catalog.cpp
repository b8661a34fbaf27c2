/*
 * Holds the fixed speech catalog as static tables: recognition providers, voice providers, vendors
 * with their credential fields and regions, built-in voices, and default voices per provider and
 * language. Every lookup scans or searches these tables and returns a copy, so callers never hold
 * a reference into them. Vendor's address methods go through chosenRegion, which falls back to the
 * vendor's first region.
 */
#include "internal/speech/catalog/catalog.h"

#include <map>

#include "internal/base/strings.h"

namespace qv::speech::catalog {
namespace {

// Addresses of the vendors' key pages and regional services.
constexpr const char* doubaoKeyURL = "https://console.volcengine.com/speech/app";
constexpr const char* openaiKeyURL = "https://platform.openai.com/api-keys";
constexpr const char* minimaxKeyURL =
    "https://platform.minimaxi.com/user-center/basic-information/interface-key";
// A region with an empty voice address, so VoiceBaseURL returns its BaseURL.
constexpr const char* minimaxCN = "https://api.minimaxi.com";
constexpr const char* minimaxIntl = "https://api.minimax.io";
constexpr const char* elevenlabsKeyURL = "https://elevenlabs.io/app/settings/api-keys";
constexpr const char* xfyunKeyURL = "https://console.xfyun.cn/services/iat";
constexpr const char* dashscopeKeyURL = "https://bailian.console.aliyun.com/?apiKey=1";
// These regions have a voice address that differs from the service address, so BaseURL and
// VoiceBaseURL return different values for them.
constexpr const char* dashscopeCN = "wss://dashscope.aliyuncs.com/api-ws/v1/inference";
constexpr const char* dashscopeCNVoice = "wss://dashscope.aliyuncs.com/api-ws/v1/realtime";
constexpr const char* dashscopeIntl = "wss://dashscope-intl.aliyuncs.com/api-ws/v1/inference";
constexpr const char* dashscopeIntlVoice = "wss://dashscope-intl.aliyuncs.com/api-ws/v1/realtime";
constexpr const char* deepgramKeyURL = "https://console.deepgram.com/";

// Rows are ID, vendor and model. The first row is the on-device recogniser, with an empty vendor
// and model. ASRProviders returns the rows in this order.
const std::vector<ASRProvider> asrProviders = {
    {"local", "", ""},
    {"quenlith", "quenlith", "qwen3-asr-flash"},
    {"doubao", "doubao", "volc.bigasr.sauc.duration"},
    {"openai", "openai", "gpt-4o-transcribe"},
    {"deepgram", "deepgram", "nova-3"},
    {"dashscope", "dashscope", "paraformer-realtime-v2"},
    {"xfyun", "xfyun", "iat"},
};

// The last column says whether voices come from the voice table ("builtin") or from the service
// ("fetch"). A provider ID need not match its vendor ID: the last row is billed to a vendor with a
// different name.
const std::vector<TTSProvider> ttsProviders = {
    {"local", "", "", ""},
    {"quenlith", "quenlith", "qwen3-tts-flash", "builtin"},
    {"doubao", "doubao", "seed-tts-2.0", "builtin"},
    {"openai", "openai", "gpt-4o-mini-tts", "builtin"},
    {"elevenlabs", "elevenlabs", "eleven_flash_v2_5", "fetch"},
    {"minimax", "minimax", "speech-02-hd", "fetch"},
    {"qwen", "dashscope", "qwen3-tts-flash-realtime", "builtin"},
};

// Each row is ID, key page, credential fields as {key, secret}, regions with the default first,
// and the account-key flag. Only the first row uses the account session, so it has no key page and
// no fields.
const std::vector<Vendor> vendors = {
    {"quenlith", "", {}, {}, true},
    {"doubao", doubaoKeyURL, {{"api_key", true}}, {}, false},
    {"openai", openaiKeyURL, {{"api_key", true}}, {}, false},
    {"minimax",
     minimaxKeyURL,
     {{"api_key", true}, {"group_id", false}},
     {{"cn", minimaxCN, ""}, {"intl", minimaxIntl, ""}},
     false},
    {"elevenlabs", elevenlabsKeyURL, {{"api_key", true}}, {}, false},
    {"xfyun", xfyunKeyURL, {{"app_id", false}, {"api_key", true}, {"api_secret", true}}, {}, false},
    {"dashscope",
     dashscopeKeyURL,
     {{"api_key", true}},
     {{"cn", dashscopeCN, dashscopeCNVoice}, {"intl", dashscopeIntl, dashscopeIntlVoice}},
     false},
    {"deepgram", deepgramKeyURL, {{"api_key", true}}, {}, false},
};

// Rows are provider, voice ID, display name and language. The same voice ID under two providers is
// kept as two separate rows, and LookupVoice tells them apart by provider.
const std::vector<Voice> voices = {
    {"doubao", "zh_female_vv_uranus_bigtts", "Vivi", "both"},
    {"doubao", "zh_female_xiaohe_uranus_bigtts", "小何", "both"},
    {"doubao", "zh_female_tianmeixiaoyuan_uranus_bigtts", "甜美小源", "both"},
    {"doubao", "zh_female_tianmeitaozi_uranus_bigtts", "甜美桃子", "both"},
    {"doubao", "zh_female_qingxinnvsheng_uranus_bigtts", "清新女声", "both"},
    {"doubao", "zh_female_shuangkuaisisi_uranus_bigtts", "爽快思思", "both"},
    {"doubao", "zh_male_ruyayichen_uranus_bigtts", "儒雅逸辰", "both"},
    {"doubao", "zh_male_m191_uranus_bigtts", "云舟", "both"},
    {"doubao", "zh_male_dayi_uranus_bigtts", "大壹", "both"},
    {"doubao", "zh_male_taocheng_uranus_bigtts", "小天", "both"},
    {"doubao", "en_male_tim", "Tim", "en"},
    {"doubao", "en_female_dacey", "Dacey", "en"},
    {"openai", "alloy", "Alloy", "both"},
    {"openai", "ash", "Ash", "both"},
    {"openai", "ballad", "Ballad", "both"},
    {"openai", "coral", "Coral", "both"},
    {"openai", "echo", "Echo", "both"},
    {"openai", "fable", "Fable", "both"},
    {"openai", "onyx", "Onyx", "both"},
    {"openai", "nova", "Nova", "both"},
    {"openai", "sage", "Sage", "both"},
    {"openai", "shimmer", "Shimmer", "both"},
    {"openai", "verse", "Verse", "both"},
    {"elevenlabs", "21m00Tcm4TlvDq8ikWAM", "Rachel", "both"},
    {"elevenlabs", "AZnzlk1XvdvUeBnXmlld", "Domi", "both"},
    {"elevenlabs", "pNInz6obpgDQGcFmaJgB", "Adam", "both"},
    {"elevenlabs", "EXAVITQu4vr4xnSDxMaL", "Bella", "both"},
    {"elevenlabs", "ErXwobaYiN019PkySvjV", "Antoni", "both"},
    {"minimax", "female-tianmei", "甜美女声", "zh"},
    {"minimax", "male-qn-qingse", "青涩男声", "zh"},
    {"minimax", "English_expressive_narrator", "English Narrator", "en"},
    {"quenlith", "Cherry", "芊悦", "both"},
    {"quenlith", "Serena", "苏瑶", "both"},
    {"quenlith", "Ethan", "晨煦", "both"},
    {"quenlith", "Chelsie", "千雪", "both"},
    {"quenlith", "Moon", "月白", "both"},
    {"quenlith", "Jennifer", "詹妮弗", "both"},
    {"qwen", "Cherry", "芊悦", "both"},
    {"qwen", "Serena", "苏瑶", "both"},
    {"qwen", "Ethan", "晨煦", "both"},
    {"qwen", "Chelsie", "千雪", "both"},
    {"qwen", "Moon", "月白", "both"},
    {"qwen", "Jennifer", "詹妮弗", "both"},
};

// provider -> language -> voice id
const std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>> defaults =
    {
        {"doubao", {{"zh", "zh_female_vv_uranus_bigtts"}, {"en", "zh_female_vv_uranus_bigtts"}}},
        {"openai", {{"zh", "coral"}, {"en", "coral"}}},
        {"elevenlabs", {{"zh", "21m00Tcm4TlvDq8ikWAM"}, {"en", "21m00Tcm4TlvDq8ikWAM"}}},
        {"minimax", {{"zh", "female-tianmei"}, {"en", "English_expressive_narrator"}}},
        {"qwen", {{"zh", "Cherry"}, {"en", "Cherry"}}},
        {"quenlith", {{"zh", "Cherry"}, {"en", "Cherry"}}},
};

// A linear scan that returns a copy of the first row whose ID matches; a later duplicate could
// never be found.
template <class T>
std::optional<T> firstWithID(const std::vector<T>& rows, std::string_view id) {
  for (const T& row : rows) {
    if (row.ID == id) return row;
  }
  return std::nullopt;
}

}  // namespace

// Matching is exact and case-sensitive. An unknown or empty id falls back to the first region, so
// "eu" against the regions cn and intl gives cn.
std::optional<Region> Vendor::chosenRegion(std::string_view region) const {
  if (Regions.empty()) return std::nullopt;
  for (const Region& r : Regions) {
    if (r.ID == region) return r;
  }
  return Regions.front();
}

std::string Vendor::BaseURL(std::string_view region) const {
  std::optional<Region> r = chosenRegion(region);
  return r ? r->BaseURL : std::string();
}

// When the region's VoiceURL is empty, this falls back to the region's BaseURL.
std::string Vendor::VoiceBaseURL(std::string_view region) const {
  std::optional<Region> r = chosenRegion(region);
  if (!r) return std::string();
  return r->VoiceURL.empty() ? r->BaseURL : r->VoiceURL;
}

// Copies the whole table on every call.
std::vector<ASRProvider> ASRProviders() { return asrProviders; }

std::vector<TTSProvider> TTSProviders() { return ttsProviders; }

// Keeps table order; an unknown provider gives an empty vector.
std::vector<Voice> Voices(std::string_view provider) {
  std::vector<Voice> out;
  for (const Voice& v : voices) {
    if (v.Provider == provider) out.push_back(v);
  }
  return out;
}

std::optional<ASRProvider> LookupASR(std::string_view id) { return firstWithID(asrProviders, id); }

std::optional<TTSProvider> LookupTTS(std::string_view id) { return firstWithID(ttsProviders, id); }

std::optional<Vendor> LookupVendor(std::string_view id) { return firstWithID(vendors, id); }

// Both the provider and the ID must match, since voice IDs repeat across providers.
std::optional<Voice> LookupVoice(std::string_view provider, std::string_view id) {
  for (const Voice& v : voices) {
    if (v.Provider == provider && v.ID == id) return v;
  }
  return std::nullopt;
}

// The transparent std::less<> comparators let both levels be searched with a string_view directly;
// an unknown provider or language gives an empty string.
std::string DefaultVoice(std::string_view provider, std::string_view language) {
  auto p = defaults.find(provider);
  if (p == defaults.end()) return std::string();
  auto v = p->second.find(language);
  return v == p->second.end() ? std::string() : v->second;
}

std::string ResolveVoice(std::string_view provider, std::string_view language,
                         std::string_view id) {
  // Only the blank test trims, and the returned id keeps its spaces, so "  nova " comes back as "
  // nova ". An id made only of white space falls through to the default.
  if (!TrimSpace(id).empty()) return std::string(id);
  return DefaultVoice(provider, language);
}

}  // namespace qv::speech::catalog
