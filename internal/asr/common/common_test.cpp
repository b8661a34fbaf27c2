/*
 * Checks the shared recogniser helpers through their outputs: float-to-16-bit sample conversion in
 * truncating and rounding forms, the per-call time budget, the WAV header placed before raw
 * samples, endpoint trimming, and how a ServiceError subclass maps status and kind to text, retry
 * and explanation. Each table-driven test uses SCOPED_TRACE so that a failing row names its input.
 */
#include "internal/asr/common/common.h"

#include <gtest/gtest.h>

namespace qv::asr {
namespace {

// A minimal ServiceError subclass that only fixes the provider prefix, so the test sees the shared
// mapping unchanged.
class ExampleError final : public ServiceError {
 public:
  ExampleError(int status, std::string kind)
      : ServiceError("openai asr", status, std::move(kind)) {}
};

// Reads sample i of a little-endian 16-bit buffer: byte 2i is the low byte and byte 2i+1 the high
// byte, so the bytes ff 7f give 32767.
int16_t sampleAt(const std::string& pcm16, size_t i) {
  return static_cast<int16_t>(static_cast<uint8_t>(pcm16[2 * i]) |
                              (static_cast<uint8_t>(pcm16[2 * i + 1]) << 8));
}

TEST(SampleConversionTest, TruncatingAndRoundingForms) {
  struct Case {
    float x;
    int16_t truncated, rounded;
  };
  // The truncating form stays symmetric at ±32767, while the rounding form reaches -32768. For
  // example, 0.00002 gives 0 truncated but 1 rounded. Out-of-range inputs such as 2.0 and -3.0
  // clamp to the ends.
  const Case cases[] = {
      {1.0f, 32767, 32767},
      {-1.0f, -32767, -32768},
      {0.5f, 16383, 16384},
      {-0.5f, -16383, -16384},
      {2.0f, 32767, 32767},
      {-3.0f, -32767, -32768},
      {0.00002f, 0, 1},
      {0.0f, 0, 0},
      {0.99999f, 32766, 32768 - 1},
      {-0.99999f, -32766, -32768},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(sampleAt(PCM16Truncated({c.x}), 0), c.truncated);
    EXPECT_EQ(sampleAt(PCM16Rounded({c.x}), 0), c.rounded);
  }
  // Two samples become four bytes: two bytes per sample and no header.
  EXPECT_EQ(PCM16Truncated({0.5f, -0.5f}).size(), 4u);
}

TEST(CallBudgetTest, HalfTheAudioWithinBounds) {
  struct Case {
    size_t samples;
    Duration least, want;
  };
  // The budget is half the audio's length, kept between the least value and the cap. At 16000
  // samples a second, 10 s gives 5 s, 1 s gives 0.5 s raised to 3 s, and 400 s gives 200 s cut to
  // 90 s.
  const Case cases[] = {
      {16000, seconds(3), seconds(3)},         // 1 s of audio
      {160000, seconds(3), seconds(5)},        // 10 s
      {16000 * 400, seconds(3), seconds(90)},  // 400 s
      {16000, seconds(6), seconds(6)},
      {960000, seconds(6), seconds(30)},  // 60 s never reaches the cap
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.samples);
    EXPECT_EQ(CallBudget(c.samples, c.least, seconds(90)), c.want);
  }
}

TEST(WAVFileTest, HeaderOfAMonoSixteenBitFile) {
  std::string pcm = PCM16Truncated({0.5f, -0.5f, 0.0f});
  std::string wav = WAVFile(pcm, 16000);
  // A 44-byte header comes before the 6 data bytes of the three samples.
  ASSERT_EQ(wav.size(), 44u + 6u);
  auto u32 = [&](size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(wav[at + i]);
    return v;
  };
  auto u16 = [&](size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(wav[at]) |
                                 (static_cast<uint8_t>(wav[at + 1]) << 8));
  };
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  // The RIFF size counts everything after its own field: 36 header bytes plus the data.
  EXPECT_EQ(u32(4), 6u + 36u);
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u32(16), 16u);
  EXPECT_EQ(u16(20), 1);
  EXPECT_EQ(u16(22), 1);
  EXPECT_EQ(u32(24), 16000u);
  // The byte rate is 16000 samples a second times 2 bytes, which is 32000. The block align checked
  // next is 2 bytes per frame for one channel.
  EXPECT_EQ(u32(28), 32000u);
  EXPECT_EQ(u16(32), 2);
  EXPECT_EQ(u16(34), 16);
  EXPECT_EQ(wav.substr(36, 4), "data");
  EXPECT_EQ(u32(40), 6u);
  EXPECT_EQ(wav.substr(44), pcm);
}

TEST(ResolveEndpointTest, TrimsAndFallsBack) {
  // Surrounding whitespace and every trailing slash are dropped; an all-blank value yields the
  // fallback unchanged.
  EXPECT_EQ(ResolveEndpoint("  https://x.test/v1/  ", "d"), "https://x.test/v1");
  EXPECT_EQ(ResolveEndpoint("https://x.test//", "d"), "https://x.test");
  EXPECT_EQ(ResolveEndpoint(" \t", "https://d.test"), "https://d.test");
}

TEST(ServiceErrorTest, TextsRetryAndExplanations) {
  struct Case {
    int status;
    const char* kind;
    const char* text;
    bool retryable;
    const char* explain;  // the service's reason: the same Chinese text in every window
  };
  const Case cases[] = {
      {401, "", "openai asr: the provider refused the credential", false, "该账户不接受这把 Key。"},
      {403, "", "openai asr: the provider refused the credential", false, "该账户不接受这把 Key。"},
      {429, "", "openai asr: the provider is rate limiting", true, "服务商正在限流，稍后再试。"},
      {400, "", "openai asr: HTTP 400", false, ""},
      {402, "", "openai asr: HTTP 402", false, ""},
      {503, "", "openai asr: HTTP 503", true, ""},
      {0, "bad-audio", "openai asr: audio must be 16 kHz mono and not empty", false, ""},
      {0, "timeout", "openai asr: the provider did not answer in time", true,
       "服务商没有及时回应。"},
      {0, "too-large", "openai asr: the answer was too large", false, ""},
      {0, "protocol", "openai asr: unexpected reply", false, ""},
      {0, "network", "openai asr: request failed", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Each error is wrapped with a context before Retryable and ExplainError, so both must see
    // through the wrapping to the ServiceError. The expected explanation is the same under the
    // English and Chinese catalogs.
    qv::Error err = MakeError<ExampleError>(c.status, c.kind);
    EXPECT_EQ(err.Text(), c.text);
    EXPECT_EQ(core::Retryable(Wrap(err, "decoder")), c.retryable);
    EXPECT_EQ(core::ExplainError(Wrap(err, "decoder"), i18n::En()), c.explain);
    EXPECT_EQ(core::ExplainError(Wrap(err, "decoder"), i18n::Zh()), c.explain);
  }
}

}  // namespace
}  // namespace qv::asr
