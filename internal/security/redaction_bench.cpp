// Redaction runs on every text sent to a model, the memory store or a log line.

#include <benchmark/benchmark.h>

#include <string>

#include "internal/security/egress.h"

namespace qv::security {
namespace {

// About 20,000 bytes of tool output: prose, log lines, a few JSON fragments and two secrets.
std::string sampleText(const std::vector<std::string>& secrets) {
  // Lines are appended in a cycle of eight kinds until the text reaches 20,000 bytes; the counter
  // `line` also supplies the numbers written into the log and JSON lines.
  std::string t;
  int line = 0;
  while (t.size() < 20000) {
    switch (line % 8) {
      case 0:
        t += "The quarterly report lists revenue by region and the notes from each review.\n";
        break;
      case 1:
        t += "2024-05-01T10:00:00Z INFO request id=" + std::to_string(line) + " status=200\n";
        break;
      case 2:
        // Each JSON line is a small valid object on a line of its own, so the embedded-JSON pass
        // finds and parses it.
        t += R"({"id": )" + std::to_string(line) +
             R"(, "name": "item", "tags": ["a", "b"]})"
             "\n";
        break;
      case 3:
        t += "Meeting moved to Thursday; bring the printed agenda and the budget sheet.\n";
        break;
      case 4:
        t += "\xE4\xBC\x9A\xE8\xAE\xAE\xE6\x94\xB9\xE5\x88\xB0\xE5\x91\xA8\xE5\x9B\x9B\xE3\x80\x82"
             "\n";
        break;
      case 5:
        t += "curl -H 'Accept: application/json' https://example.test/api/v1/items\n";
        break;
      case 6:
        if (line % 400 == 6)
          t += "leaked " + secrets[line % secrets.size()] + " here\n";
        else
          t += "All checks passed in 1.2 seconds.\n";
        break;
      default:
        t += "See the attached file for details.\n";
        break;
    }
    ++line;
  }
  // The loop overshoots by part of one line; trimming fixes the size at exactly 20,000 bytes, so
  // the last line may be cut short.
  t.resize(20000);
  return t;
}

void BM_Redact20KWith50Secrets(benchmark::State& state) {
  std::vector<std::string> secrets;
  // Fifty distinct 14-byte values: i = 0 gives sk-test-100000 and i = 49 gives sk-test-488031.
  for (int i = 0; i < 50; ++i) secrets.push_back("sk-test-" + std::to_string(100000 + i * 7919));
  auto e = NewEgress();
  for (const std::string& s : secrets) e->AddSecret(s);
  std::string text = sampleText(secrets);
  // Each iteration redacts the same unchanged input, so every run times a full pass over identical
  // text.
  for (auto _ : state) {
    Redacted r = e->Redact(text);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Redact20KWith50Secrets)->Unit(benchmark::kMicrosecond);

// The same size as one JSON document (a tool's listing): every string value is redacted as text.
void BM_Redact20KJSONWith50Secrets(benchmark::State& state) {
  auto e = NewEgress();
  for (int i = 0; i < 50; ++i) e->AddSecret("sk-test-" + std::to_string(100000 + i * 7919));
  std::string text = "[";
  // Elements are added until the array passes 19,900 bytes, and the closing bracket then follows,
  // so the document ends near 20,000 bytes.
  for (int i = 0; text.size() < 19900; ++i) {
    if (i) text += ",";
    text += R"({"name": "report-)" + std::to_string(i) + R"(.txt", "size": )" +
            std::to_string(1000 + i) + R"(, "modified": "2024-05-01T10:00:00Z"})";
  }
  text += "]";
  for (auto _ : state) {
    Redacted r = e->Redact(text);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Redact20KJSONWith50Secrets)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qv::security
