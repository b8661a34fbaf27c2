/*
 * Sends one utterance of 16 kHz audio to a dictation service over a WebSocket and returns the
 * words it hears, joined. Recognize first checks the audio and sets a deadline that depends on its
 * length. It then signs the URL through signedURL, an HMAC-SHA-256 over host, date and request
 * line keyed by the API secret, and dials. It writes a status 0 frame with the app id and business
 * settings, then the audio in 1280-byte frames, the last one with status 2. It reads replies and
 * concatenates every cw word until one reply's data.status is 2; each failure becomes an Error
 * whose Kind or Code drives Text, Explain and Retryable.
 */
#include "internal/asr/xfyun/xfyun.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <ctime>

#include "internal/asr/common/common.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/net/url.h"

namespace qv::asr::xfyun {
namespace {

// Used when Config.Endpoint is empty or only spaces, since the constructor trims it first.
constexpr std::string_view defaultEndpoint = "wss://iat-api.xfyun.cn/v2/iat";
constexpr size_t frameBytes = 1280;  // 640 samples, 40 ms
// 4 << 20 is 4,194,304 bytes, the largest single reply the WebSocket reader is allowed to take.
constexpr size_t maxMessageBytes = 4 << 20;
// Lower and upper bounds handed to CallBudget together with the sample count to size the deadline
// of one Recognize call.
constexpr Duration minBudget = seconds(3);
constexpr Duration maxBudget = seconds(90);

// Local failures use code 0 and a kind; a refusal from the service uses its code and an empty
// kind.
qv::Error fail(int code, std::string kind) { return MakeError<Error>(code, std::move(kind)); }

std::string base64(std::string_view in) {
  // Four output characters per three input bytes, rounded up, plus one byte for the NUL that
  // EVP_EncodeBlock writes; for example 5 bytes need 4*((5+2)/3) = 8 characters and a 9-byte
  // buffer.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  // EVP_EncodeBlock returns the character count without the NUL, so resizing drops the terminator
  // and leaves padded base64 with no line breaks.
  out.resize(static_cast<size_t>(n));
  return out;
}

// The IMF-fixdate form of HTTP ("Mon, 02 Jan 2006 15:04:05 GMT"), in UTC, whatever the locale.
std::string httpDate(Time t) {
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Floors to whole seconds, so a time before the epoch with a fraction rounds down rather than
  // toward zero.
  auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  // gmtime_r fills UTC fields; tm_wday (0 to 6) and tm_mon (0 to 11) index the fixed English
  // tables directly.
  gmtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday],
                tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace

std::string signedURL(std::string_view scheme, std::string_view host, std::string_view path,
                      std::string_view apiKey, std::string_view apiSecret, Time now) {
  std::string date = httpDate(now);
  // Three lines joined by a bare newline: "host: h", "date: d" and "GET path HTTP/1.1"; the
  // service recomputes this text, so its order and spacing must not change.
  std::string signedText =
      "host: " + std::string(host) + "\ndate: " + date + "\nGET " + std::string(path) + " HTTP/1.1";
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  // The key is the raw secret bytes; for SHA-256 macLen comes back as 32.
  HMAC(EVP_sha256(), apiSecret.data(), static_cast<int>(apiSecret.size()),
       reinterpret_cast<const unsigned char*>(signedText.data()), signedText.size(), mac, &macLen);
  std::string signature = base64(std::string_view(reinterpret_cast<char*>(mac), macLen));
  // The base64 signature is quoted inside a parameter string, and that whole string is
  // base64-encoded again.
  std::string authorization = base64("api_key=\"" + std::string(apiKey) +
                                     "\", algorithm=\"hmac-sha256\", headers=\"host date "
                                     "request-line\", signature=\"" +
                                     signature + "\"");
  // Every value is query-escaped, so the date's commas, spaces and colons become %2C, + and %3A,
  // and the authorization's = padding becomes %3D.
  std::string query = "authorization=" + net::QueryEscape(authorization) +
                      "&date=" + net::QueryEscape(date) + "&host=" + net::QueryEscape(host);
  // The host goes into the authority unescaped, port included, while its escaped copy goes into
  // the query.
  return std::string(scheme == "ws" ? "ws" : "wss") + "://" + std::string(host) +
         std::string(path) + "?" + query;
}

// Kind is checked before Code. A service refusal has an empty Kind and a nonzero Code, so code
// 10105 gives "the provider refused the request (10105)". "network" has no case of its own and,
// with Code 0, reads "request failed".
std::string Error::Text() const {
  if (Kind == "bad-audio") return "xfyun asr: audio must be 16 kHz mono and not empty";
  if (Kind == "timeout") return "xfyun asr: the provider did not answer in time";
  if (Kind == "protocol") return "xfyun asr: unexpected reply";
  if (Kind == "credential") return "xfyun asr: the provider refused the credential";
  if (Code == 0) return "xfyun asr: request failed";
  return "xfyun asr: the provider refused the request (" + std::to_string(Code) + ")";
}

// The catalog is ignored, so every language gets the same text. Reply codes 401 and 403 count as a
// credential refusal even though Kind is empty, and every other case gives an empty string.
std::string Error::Explain(const i18n::Messages&) const {
  if (Kind == "timeout") return std::string(core::WhyNoAnswer);
  if (Kind == "credential" || Code == 401 || Code == 403) {
    return "该账户不接受这套凭据；请核对 APP ID、API Key 与 API Secret。";
  }
  return "";
}

// Trims the stored strings so spaces around pasted credentials reach neither the signature nor the
// first frame's app_id.
Client::Client(Config cfg) : cfg_(std::move(cfg)) {
  cfg_.AppID = std::string(TrimSpace(cfg_.AppID));
  cfg_.APIKey = std::string(TrimSpace(cfg_.APIKey));
  cfg_.APISecret = std::string(TrimSpace(cfg_.APISecret));
  cfg_.Endpoint = std::string(TrimSpace(cfg_.Endpoint));
  if (cfg_.Endpoint.empty()) cfg_.Endpoint = defaultEndpoint;
  // Read once per Recognize call, to date the signature.
  if (!cfg_.Now) cfg_.Now = [] { return RealClock().Now(); };
}

// Trims copies only to check for emptiness; the Client constructor trims the stored fields.
Result<std::unique_ptr<Client>> New(Config cfg) {
  if (TrimSpace(cfg.AppID).empty() || TrimSpace(cfg.APIKey).empty() ||
      TrimSpace(cfg.APISecret).empty()) {
    return qv::New("xfyun asr: app id, api key and api secret are required");
  }
  return std::make_unique<Client>(std::move(cfg));
}

Result<core::Transcript> Client::Recognize(const Context& ctx, const core::PCM& pcm) {
  // Only the rate is checked here, and it must be exactly 16000.
  if (pcm.Rate != 16000 || pcm.Samples.empty()) return fail(0, "bad-audio");
  // The budget context ends at whichever comes first, the caller's end or the computed deadline;
  // the Cancel guard releases it on every return.
  auto [budget, cancel] = WithTimeout(ctx, CallBudget(pcm.Samples.size(), minBudget, maxBudget));
  struct Cancel {
    CancelFunc f;
    ~Cancel() { f(); }
  } cancelBudget{cancel};
  // Dial, write and read failures all end here; "timeout" is chosen when the budget context has
  // ended, and both kinds are retryable.
  auto lost = [&] { return fail(0, budget.Err() ? "timeout" : "network"); };

  auto u = net::ParseURL(cfg_.Endpoint);
  // An endpoint with no host can be neither signed nor dialed, so it fails as "protocol" before
  // any connection is made.
  if (!u || u->Host.empty()) return fail(0, "protocol");
  // An empty path is signed and dialed as "/".
  std::string url = signedURL(u->Scheme, u->Host, u->Path.empty() ? "/" : u->Path, cfg_.APIKey,
                              cfg_.APISecret, cfg_.Now());
  net::DialOptions opts = cfg_.HTTP.value_or(net::DialOptions{});
  // Keeps the caller's dial settings but drops any headers, because the authentication travels
  // entirely in the query.
  opts.Headers = {};
  opts.ReadLimit = maxMessageBytes;
  auto conn = net::DialWebSocket(budget, url, opts);
  if (!conn) {
    // The service refuses a bad signature or key on the handshake itself.
    const auto* up = As<net::UpgradeError>(conn.error());
    // Only 401 or 403 on the upgrade becomes "credential", which is not retryable; any other
    // refusal, such as 503, goes through lost().
    if (up != nullptr && (up->Status == 401 || up->Status == 403)) return fail(0, "credential");
    return lost();
  }
  struct Closer {
    net::Conn* c;
    // Runs on every return once the dial has succeeded, the success path included, closing with
    // code 1000 and ignoring the close's error.
    ~Closer() { (void)c->Close(1000); }
  } closer{conn->get()};
  net::Conn& c = **conn;

  // Every frame carries data with status, format, encoding and base64 audio. Only status 0 adds
  // common.app_id and business; 1 marks a middle audio frame and 2 the last.
  auto writeFrame = [&](int status, std::string_view audio) -> qv::Error {
    json::OrderedValue frame = json::OrderedValue::object();
    frame["data"] = {
        {"status", status}, {"format", "audio"}, {"encoding", "raw"}, {"audio", base64(audio)}};
    if (status == 0) {
      bool english = cfg_.Language == "en";
      json::OrderedValue business = {{"domain", "iat"},
                                     {"aue", "raw"},
                                     {"vad_eos", 3000},
                                     {"language", english ? "en_us" : "zh_cn"}};
      if (!english) business["accent"] = "mandarin";
      frame["common"] = {{"app_id", cfg_.AppID}};
      frame["business"] = business;
    }
    auto text = json::Marshal(frame);
    if (!text) return text.error();
    return c.WriteMessage(budget, net::MessageType::Text, *text);
  };

  // The opening frame carries no audio, so its audio field is an empty string.
  if (writeFrame(0, "")) return lost();
  std::string pcm16 = PCM16Truncated(pcm.Samples);
  for (size_t at = 0; at < pcm16.size(); at += frameBytes) {
    // The chunk that reaches the end is sent with status 2, so no empty closing frame follows. For
    // example, 641 samples are 1282 bytes: offset 0 sends 1280 bytes with status 1 and offset 1280
    // sends 2 bytes with status 2; 640 samples give a single 1280-byte frame with status 2.
    bool last = at + frameBytes >= pcm16.size();
    if (writeFrame(last ? 2 : 1, std::string_view(pcm16).substr(at, frameBytes))) return lost();
  }

  std::string text;
  for (;;) {
    auto m = c.ReadMessage(budget);
    if (!m) return lost();
    // Whitespace around the message is trimmed before parsing, and anything that is not a JSON
    // object is a protocol failure.
    auto v = json::Parse(TrimSpace(m->Data));
    if (!v || !v->is_object()) return fail(0, "protocol");
    int64_t code = 0;
    // If GetInt64 reports an error for "code", the reply is treated as malformed.
    if (json::GetInt64(*v, "code", &code)) return fail(0, "protocol");
    // Any nonzero code ends the call with that code and no Kind, even partway through a
    // transcript.
    if (code != 0) return fail(static_cast<int>(code), "");
    int64_t status = 0;
    // A reply whose data is absent or null leaves status at 0 and only continues the loop.
    auto data = v->find("data");
    if (data != v->end() && !data->is_null()) {
      if (!data->is_object() || json::GetInt64(*data, "status", &status)) {
        return fail(0, "protocol");
      }
      auto result = data->find("result");
      if (result != data->end() && !result->is_null()) {
        if (!result->is_object()) return fail(0, "protocol");
        auto ws = result->find("ws");
        if (ws != result->end() && !ws->is_null()) {
          if (!ws->is_array()) return fail(0, "protocol");
          // Every w of every cw entry is appended in arrival order, with no separator between
          // them.
          for (const json::Value& seg : *ws) {
            if (!seg.is_object()) return fail(0, "protocol");
            auto cw = seg.find("cw");
            // A segment whose cw is absent or null adds nothing.
            if (cw == seg.end() || cw->is_null()) continue;
            if (!cw->is_array()) return fail(0, "protocol");
            for (const json::Value& w : *cw) {
              std::string word;
              if (!w.is_object() || json::GetString(w, "w", &word)) return fail(0, "protocol");
              text += word;
            }
          }
        }
      }
    }
    // Only status 2 ends the loop. Trimming removes the outer spaces of the whole text, so the
    // words 你, 好 and " 。 " give "你好 。".
    if (status == 2) return core::Transcript{std::string(TrimSpace(text)), {}};
  }
}

}  // namespace qv::asr::xfyun
