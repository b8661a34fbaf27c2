// Shaping and splitting cost on a streamed answer: 10 kB of mixed markdown, English, Chinese,
// numbers and addresses fed to a DeltaSpeaker in 20-byte deltas, as a model streams it; each
// piece is then shaped for the local voice (terms, then numbers). This runs on every delta, so
// it must stay far below the time a voice takes: the target is well under 1 ms per kB.

#include <benchmark/benchmark.h>

#include <string>

#include "internal/speech/text/sentences.h"
#include "internal/speech/text/shaping.h"

namespace qv::speech {
namespace {

std::string answer() {
  const std::string block =
      "## Result\n"
      "The build of **quenlith-voice** finished in 1,234.56 seconds; see "
      "[the log](https://ci.example.com/builds/42?tab=log) or https://example.com/a/b?c=d.\n"
      "- getXMLValue returns -5 when README.md is missing.\n"
      "1. 打开 src/main.cpp 文件。然后运行 make -j4，等待大约 3 分钟。\n"
      "```bash\nmake -j4 && ./run --flag\n```\n"
      "> Note: the API key lives in config.json | not in the code.\n"
      "这是一个很长的中文句子没有标点符号用来测试六十个字符的切分规则是否在流式输入时仍然正确工作并"
      "且不会太慢"
      "\n";
  std::string out;
  while (out.size() < 10 * 1024) out += block;
  out.resize(10 * 1024);
  return out;
}

void BM_ShapeStreamedAnswer(benchmark::State& state) {
  const std::string text = answer();
  std::size_t spoken = 0;
  for (auto _ : state) {
    DeltaSpeaker speaker([&](const std::string& piece) {
      spoken += numbersForSpeech(termsForSpeech(piece)).size();
    });
    for (std::size_t i = 0; i < text.size(); i += 20) speaker.Append(text.substr(i, 20));
    speaker.Flush();
  }
  benchmark::DoNotOptimize(spoken);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["us_per_kB"] = benchmark::Counter(
      static_cast<double>(text.size()) / 1024 * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
}
BENCHMARK(BM_ShapeStreamedAnswer);

}  // namespace
}  // namespace qv::speech
