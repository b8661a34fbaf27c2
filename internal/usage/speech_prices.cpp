// The speech price table shipped with the program. Prices are checked by hand against each
// provider's public price page; "verified" is the date of that check. Update "updated" and the
// rows' "verified" together.

#include "internal/usage/prices.h"

namespace qv::usage {

// Returns a view of one static constant string, so every call gives the same bytes for the whole
// run with no allocation or copy.
std::string_view speechPricesJSON() {
  // Each entry prices one provider, service and resource in a unit ("hour", "10k_chars" or "call")
  // and a currency ("CNY" or "USD"). The store's tests trace two of them. Two recognition records
  // of 90 each on the first CNY hourly row come to 0.05 CNY, which fits a quantity in seconds: 180
  // / 3600 × 1.0. A USD speech entry of 5000 characters at 0.4 per 10,000 characters is 0.2 USD.
  // RecordSpeech turns that into CNY only when a positive USD to CNY rate is known, so USD rows
  // stay unpriced until a rate has been fetched or loaded.
  static constexpr std::string_view table = R"json({
  "version": 1,
  "updated": "2026-10-24",
  "entries": [
    {"provider": "doubao", "service": "asr", "resource": "doubao-asr-2.0-hourly", "unit": "hour", "currency": "CNY", "price": 1.0,
     "source": "https://www.volcengine.com/docs/6561/1359370", "verified": "2026-10-18",
     "note": "streaming recognition billed by the hour of audio; the resource the recogniser uses when given none"},
    {"provider": "doubao", "service": "tts", "resource": "seed-tts-2.0", "unit": "10k_chars", "currency": "CNY", "price": 3.0,
     "source": "https://www.volcengine.com/docs/6561/1359370", "verified": "2026-10-18",
     "note": "per 10,000 characters of text"},
    {"provider": "dashscope", "service": "asr", "resource": "paraformer-realtime-v2", "unit": "hour", "currency": "CNY", "price": 0.864,
     "source": "https://help.aliyun.com/zh/model-studio/models", "verified": "2026-10-20",
     "note": "0.00024 CNY per second turned into an hourly price"},
    {"provider": "dashscope", "service": "tts", "resource": "qwen3-tts-flash-realtime", "unit": "10k_chars", "currency": "CNY", "price": 1.0,
     "source": "https://help.aliyun.com/zh/model-studio/models", "verified": "2026-10-24",
     "note": "per 10,000 characters"},
    {"provider": "openai", "service": "asr", "resource": "gpt-4o-transcribe", "unit": "hour", "currency": "USD", "price": 0.36,
     "source": "https://openai.com/api/pricing/", "verified": "2026-10-20",
     "note": "0.006 USD per minute turned into an hourly price"},
    {"provider": "deepgram", "service": "asr", "resource": "nova-3", "unit": "hour", "currency": "USD", "price": 0.462,
     "source": "https://deepgram.com/pricing", "verified": "2026-10-20",
     "note": "streaming pay-as-you-go price per minute turned into an hourly price"},
    {"provider": "elevenlabs", "service": "tts", "resource": "eleven_flash_v2_5", "unit": "10k_chars", "currency": "USD", "price": 0.4,
     "source": "https://elevenlabs.io/pricing/api", "verified": "2026-10-20",
     "note": "reference price per 10,000 characters derived from the plan's character price"},
    {"provider": "minimax", "service": "tts", "resource": "speech-02-hd", "unit": "10k_chars", "currency": "USD", "price": 1.0,
     "source": "https://www.minimax.io/price", "verified": "2026-10-20",
     "note": "per 10,000 characters"},
    {"provider": "xfyun", "service": "asr", "resource": "iat", "unit": "call", "currency": "CNY", "price": 0.0026,
     "source": "https://www.xfyun.cn/services/voicedictation", "verified": "2026-10-20",
     "note": "reference price per call derived from the package price"},
    {"provider": "quenlith", "service": "asr", "resource": "qwen3-asr-flash", "unit": "hour", "currency": "USD", "price": 0.1323,
     "source": "https://help.aliyun.com/zh/model-studio/models", "verified": "2026-10-26",
     "note": "the provider's price with the platform fee added"},
    {"provider": "quenlith", "service": "tts", "resource": "qwen3-tts-flash", "unit": "10k_chars", "currency": "USD", "price": 0.105,
     "source": "https://help.aliyun.com/zh/model-studio/models", "verified": "2026-10-26",
     "note": "the provider's price with the platform fee added"}
  ]
})json";
  // The view points into static storage, so callers may keep it past this call.
  return table;
}

}  // namespace qv::usage
