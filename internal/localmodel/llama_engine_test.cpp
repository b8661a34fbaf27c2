// The llama.cpp engine over a tiny random-weight model written in the test. Needs the llama.cpp
// libraries that scripts/install-deps.sh puts in the npm folder (or VOICE_LLAMA_LIBS).

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/base/strings.h"
#include "internal/localmodel/engine.h"
#include "internal/localmodel/errors.h"
#include "internal/localmodel/manager.h"
#include "internal/localmodel/tiny_model.h"
#include "internal/testing/services.h"
#include "internal/testing/source_paths.h"
#include "internal/testing/temp_dir.h"

namespace qv::localmodel {
namespace {

using testing::byteToken;

std::string libsDir() { return testing::LlamaLibs(::qv::testing::NpmDir() + "/llama-libs"); }

// The answers the tiny model gives: after a newline "你!" and the end; after a colon "abab…".
std::map<int32_t, int32_t> answers() {
  return {
      {byteToken('\n'), byteToken(0xE4)}, {byteToken(0xE4), byteToken(0xBD)},
      {byteToken(0xBD), byteToken(0xA0)}, {byteToken(0xA0), byteToken('!')},
      {byteToken('!'), testing::tinyEOS}, {byteToken(':'), byteToken('a')},
      {byteToken('a'), byteToken('b')},   {byteToken('b'), byteToken('a')},
  };
}

class LlamaEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(libsDir() + "/libllama.so")) {
      if (qv::testing::ServicesRequired()) FAIL() << "no llama.cpp libraries in " << libsDir();
      GTEST_SKIP() << "no llama.cpp libraries in " << libsDir();
    }
    model = dir.Join("tiny.gguf");
    ASSERT_TRUE(testing::WriteTinyModel(libsDir(), model, answers()));
  }
  Result<std::unique_ptr<Engine>> open(const std::string& path) {
    return openLlamaEngine(libsDir(), path, 1);
  }
  // Generates with `req`, collecting every piece emitted.
  Error generate(Engine& e, const Request& req, std::vector<std::string>* pieces,
                 const Context& ctx = Background()) {
    return e.Generate(ctx, req, [&](std::string_view text) -> Error {
      pieces->emplace_back(text);
      return nullptr;
    });
  }

  qv::testing::TempDir dir;
  std::string model;
};

std::string joined(const std::vector<std::string>& pieces) {
  std::string out;
  for (const std::string& p : pieces) out += p;
  return out;
}

Request raw(std::string prompt, int maxTokens, double temperature = 0, double topP = 0) {
  Request r;
  r.Raw = std::move(prompt);
  r.MaxTokens = maxTokens;
  r.Temperature = temperature;
  r.TopP = topP;
  return r;
}

TEST_F(LlamaEngineTest, GeneratesWholeCharactersUntilTheEnd) {
  Result<std::unique_ptr<Engine>> e = open(model);
  ASSERT_TRUE(e) << e.error().Text();
  struct Case {
    const char* name;
    Request req;
  } cases[] = {
      {"greedy", raw("tone: casual\ntext: hi\nout:\n", 16)},
      {"sampled", raw("tone: casual\ntext: hi\nout:\n", 16, 0.8, 0.9)},
      {"sampled without top-p", raw("x\n", 16, 0.5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> pieces;
    ASSERT_FALSE(generate(**e, c.req, &pieces));
    // "你" came as three byte tokens and reaches the caller once, whole.
    EXPECT_EQ(pieces, (std::vector<std::string>{"你", "!"}));
  }
  // Each generation starts from an empty cache: the same request gives the same answer again.
  std::vector<std::string> again;
  ASSERT_FALSE(generate(**e, raw("tone: casual\ntext: hi\nout:\n", 16), &again));
  EXPECT_EQ(again, (std::vector<std::string>{"你", "!"}));
  EXPECT_FALSE((*e)->Close());
}

TEST_F(LlamaEngineTest, StopsAtTheTokenCap) {
  Result<std::unique_ptr<Engine>> e = open(model);
  ASSERT_TRUE(e) << e.error().Text();
  std::vector<std::string> pieces;
  EXPECT_TRUE(Is(generate(**e, raw("loop:", 5), &pieces), errTokenCap));
  EXPECT_EQ(joined(pieces), "ababa");

  // A character the cap cuts in half is dropped, never passed on broken.
  pieces.clear();
  EXPECT_TRUE(Is(generate(**e, raw("x\n", 2), &pieces), errTokenCap));
  EXPECT_TRUE(pieces.empty());

  // An ended context stops the loop with its error; a receiver's error is returned as it is.
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  EXPECT_TRUE(Is(generate(**e, raw("loop:", 5), &pieces, ctx), ErrCanceled));
  Error stop = New("stop");
  EXPECT_TRUE(Is(
      (*e)->Generate(Background(), raw("loop:", 5), [&](std::string_view) { return stop; }), stop));
}

TEST_F(LlamaEngineTest, ChatPromptsUseTheTemplatesThinkingPrefix) {
  Result<std::unique_ptr<Engine>> e = open(model);
  ASSERT_TRUE(e) << e.error().Text();
  // The prompt ends with the empty thinking block, whose last byte is a newline: "你!" follows.
  Request chat;
  chat.Messages = {{"user", "hi"}};
  chat.MaxTokens = 16;
  std::vector<std::string> pieces;
  ASSERT_FALSE(generate(**e, chat, &pieces));
  EXPECT_EQ(joined(pieces), "你!");
  // A prefix of the caller's own replaces it.
  chat.AssistantPrefix = "go:";
  pieces.clear();
  EXPECT_TRUE(Is(generate(**e, chat, &pieces), errTokenCap));
  EXPECT_EQ(joined(pieces).substr(0, 4), "abab");
  chat.Messages = {{"system", "x"}};
  EXPECT_EQ(generate(**e, chat, &pieces).Text(), "localmodel: unsupported role system");
}

TEST_F(LlamaEngineTest, TheManagerWarmsTheRealEngine) {
  Manager::Options o;
  o.Libs = libsDir();
  o.ModelPath = model;
  o.Threads = 1;
  Manager m(std::move(o));
  int reported = 0;
  m.SetErrorHandler([&] { ++reported; });
  ASSERT_TRUE(m.Available());
  // One token of "你" is all a warm-up makes; that is no failure.
  EXPECT_FALSE(m.Warm(Background()));
  EXPECT_EQ(reported, 0);
  std::string text;
  EXPECT_FALSE(m.Generate(Background(), raw("loop\n", 8), [&](std::string_view t) -> Error {
    text += t;
    return nullptr;
  }));
  EXPECT_EQ(text, "你!");
  EXPECT_FALSE(m.Close());
}

TEST_F(LlamaEngineTest, RefusesWhatIsNotAModel) {
  const std::string bytes = [&] {
    std::ifstream in(model, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  auto write = [&](const std::string& name, const std::string& content) {
    std::ofstream(dir.Join(name), std::ios::binary) << content;
    return dir.Join(name);
  };
  struct Case {
    const char* name;
    std::string path;
  } cases[] = {
      {"missing", dir.Join("missing.gguf")},
      {"empty", write("empty.gguf", "")},
      {"not a model", write("text.gguf", "hello, this is not a model at all")},
      {"a folder", dir.path()},
      {"a header only", write("header.gguf", bytes.substr(0, 24))},
      {"cut in half", write("half.gguf", bytes.substr(0, bytes.size() / 2))},
      {"cut short by a byte", write("short.gguf", bytes.substr(0, bytes.size() - 1))},
      {"damaged metadata",
       write("damaged.gguf", bytes.substr(0, 8) + std::string(64, '\xFF') + bytes.substr(72))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::unique_ptr<Engine>> e = open(c.path);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().Text().rfind("localmodel: load model: ", 0), 0u) << e.error().Text();
  }
  Result<std::unique_ptr<Engine>> none = openLlamaEngine(dir.Join("no-libs"), model, 1);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text().rfind("localmodel: load llama.cpp libraries: ", 0), 0u)
      << none.error().Text();
}

}  // namespace
}  // namespace qv::localmodel
