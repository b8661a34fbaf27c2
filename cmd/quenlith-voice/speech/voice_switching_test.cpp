/*
 * Tests the voice switcher and the voice control over a configuration held in memory.
 * `switchFixture` keeps one `settings::Config` that both the read and the write callbacks of
 * `voiceSwitcher` use, and it records each write and whether `configMu` was held during it.
 * Switching checks the reply text, the single write, and which language slots of the provider's
 * `VoiceChoice` change. An unknown id and on-device speech write nothing, and a failing save puts
 * its error into the reply. The last test drives a real `VoiceRouter` through
 * `voiceControl::apply` and uses `namedVoice` to log which voice id spoke each text.
 */
#include "cmd/quenlith-voice/speech/voice_switching.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/speech/cloud/voice_router.h"

namespace qv::cmd {
namespace {

// A voice that records which voice id it was built for when it speaks.
class namedVoice final : public speech::Synthesizer {
 public:
  // `spoken` and `mu` are borrowed and must outlive the voice; the test keeps both on its own
  // stack.
  namedVoice(std::string id, std::vector<std::string>* spoken, std::mutex* mu)
      : id(std::move(id)), spoken(spoken), mu(mu) {}
  Error Generate(const Context&, std::string_view, const speech::EmitFunc&) override {
    // Every voice built by the router appends to the same log, so each append takes the shared
    // mutex.
    std::lock_guard<std::mutex> lock(*mu);
    spoken->push_back(id);
    // The emit callback is never called, so no audio is produced; only the id is logged.
    return nullptr;
  }
  Error Close() override { return nullptr; }

 private:
  const std::string id;
  std::vector<std::string>* spoken;
  std::mutex* mu;
};

// The switcher over a configuration in memory; `write` checks that the lock is held.
struct switchFixture {
  // The switcher is given this mutex, and the write callback probes it to see whether the switcher
  // holds it while saving.
  std::mutex configMu;
  settings::Config cfg;
  Error writeErr;
  std::vector<settings::Config> written;
  bool lockHeldInWrite = false;

  voiceSwitcher make(std::shared_ptr<voiceControl> control) {
    return voiceSwitcher(
        configMu, std::move(control), [this]() -> Result<settings::Config> { return cfg; },
        [this](const settings::Config& next) -> Error {
          // A failed `try_lock` means the mutex is already held during the write. When the probe
          // does get the lock, it releases it at once so the switcher's state is left as it was.
          lockHeldInWrite = !configMu.try_lock();
          if (!lockHeldInWrite) configMu.unlock();
          // With `writeErr` set, the callback returns before recording anything, so `written`
          // stays empty and `cfg` keeps its old value.
          if (writeErr) return writeErr;
          written.push_back(next);
          // Storing `next` lets later reads see the save, which is why the dual-language case can
          // check `f.cfg` directly.
          cfg = next;
          return nullptr;
        });
  }
};

// The factory returns an empty synthesizer and the default ids are empty. `Switch` only needs a
// non-null control here, in contrast to the on-device case, which passes `nullptr`.
std::shared_ptr<voiceControl> cloudControl() {
  auto router = std::make_shared<speech::VoiceRouter>(
      [](const std::string&) -> Result<std::shared_ptr<speech::Synthesizer>> {
        return std::shared_ptr<speech::Synthesizer>();
      },
      "", "");
  return std::make_shared<voiceControl>(router, router);
}

TEST(VoiceSwitching, Switches) {
  struct Case {
    std::string name;
    settings::VoiceChoice before;
    std::string id;
    std::string reply;
    settings::VoiceChoice after;
  };
  // In each `VoiceChoice` the first slot holds the Chinese voice and the second the English one.
  // The padded id in the first case is stored unpadded, so ids are trimmed before lookup.
  const std::vector<Case> cases = {
      {"an English voice keeps the Chinese one",
       {"male-qn-qingse", ""},
       " English_expressive_narrator ",
       "Switched to English Narrator.",
       {"male-qn-qingse", "English_expressive_narrator"}},
      {"a Chinese voice keeps the English one",
       {"", "English_expressive_narrator"},
       "male-qn-qingse",
       "Switched to 青涩男声.",
       {"male-qn-qingse", "English_expressive_narrator"}},
      {"already configured",
       {"male-qn-qingse", ""},
       "male-qn-qingse",
       "It is already 青涩男声; nothing changed.",
       {"male-qn-qingse", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    switchFixture f;
    f.cfg.TTSProvider = "minimax";
    f.cfg.TTSVoices["minimax"] = c.before;
    // The other provider's entry is only a bystander; the check further down shows that switching
    // one provider leaves it untouched.
    f.cfg.TTSVoices["qwen"] = {"Serena", "Serena"};
    voiceSwitcher s = f.make(cloudControl());
    auto [reply, err] = s.Switch(c.id);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(reply, c.reply);
    ASSERT_EQ(f.written.size(), 1u);  // saved even when nothing changed
    EXPECT_EQ(f.written[0].TTSVoices["minimax"], c.after);
    EXPECT_EQ(f.written[0].TTSVoices["qwen"], (settings::VoiceChoice{"Serena", "Serena"}));
    // This proves the write ran while the switcher held `configMu`.
    EXPECT_TRUE(f.lockHeldInWrite);
  }
  {
    // There is no entry for this provider beforehand, so `Switch` must create one and fill both
    // slots with the dual-language voice.
    SCOPED_TRACE("a voice for both languages sets both");
    switchFixture f;
    f.cfg.TTSProvider = "qwen";
    voiceSwitcher s = f.make(cloudControl());
    auto [reply, err] = s.Switch("Serena");
    EXPECT_FALSE(err);
    EXPECT_EQ(f.cfg.TTSVoices["qwen"], (settings::VoiceChoice{"Serena", "Serena"}));
  }
}

TEST(VoiceSwitching, RefusalsChangeNothing) {
  {
    SCOPED_TRACE("unknown voice");
    switchFixture f;
    f.cfg.TTSProvider = "minimax";
    voiceSwitcher s = f.make(cloudControl());
    // For an unknown id the error names the id, the reply lists the available voices as
    // `id=name(lang)`, and nothing is written.
    auto [reply, err] = s.Switch("nobody");
    EXPECT_EQ(err.Text(), "voice: unknown voice \"nobody\"");
    EXPECT_EQ(reply.rfind("There is no voice \"nobody\" for MiniMax. Available: ", 0), 0u) << reply;
    EXPECT_NE(reply.find("male-qn-qingse=青涩男声(zh)"), std::string::npos);
    EXPECT_TRUE(f.written.empty());
  }
  {
    SCOPED_TRACE("on-device speech");
    switchFixture f;
    // A null control means on-device speech, and both `Switch` and `Describe` refuse with fixed
    // texts.
    voiceSwitcher s = f.make(nullptr);
    auto [reply, err] = s.Switch("Cherry");
    EXPECT_EQ(reply, "Speech runs on this computer and has a single voice; it cannot be changed.");
    EXPECT_EQ(err.Text(), "voice: local speech has no voice to switch");
    EXPECT_EQ(s.Describe().first,
              "Speech runs on the local model, which has a single voice; it cannot be changed. "
              "Say so plainly when the user asks for a different voice.");
    EXPECT_TRUE(f.written.empty());
  }
  {
    SCOPED_TRACE("the save fails");
    switchFixture f;
    f.cfg.TTSProvider = "qwen";
    // The write callback fails, so the reply adds its own prefix to the error text and the error
    // is returned as well.
    f.writeErr = qv::New("Fix the configuration file first");
    voiceSwitcher s = f.make(cloudControl());
    auto [reply, err] = s.Switch("Cherry");
    EXPECT_EQ(reply, "The voice change did not complete: Fix the configuration file first");
    EXPECT_TRUE(err);
  }
}

TEST(VoiceSwitching, DescribeNamesTheDefaultsWithoutAnEntry) {
  switchFixture f;
  f.cfg.TTSProvider = "minimax";
  voiceSwitcher s = f.make(cloudControl());
  auto [reply, err] = s.Describe();
  EXPECT_FALSE(err);
  // `rfind(prefix, 0) == 0` works as a starts-with check.
  EXPECT_EQ(reply.rfind("Speech uses MiniMax. The Chinese voice is ", 0), 0u) << reply;
  EXPECT_NE(reply.find("the English voice is English Narrator."), std::string::npos) << reply;
  EXPECT_NE(reply.find("(use voice_set, and pick only from this list): "), std::string::npos);
}

TEST(VoiceSwitching, ControlChangesTheRunningVoice) {
  std::mutex mu;
  std::vector<std::string> spoken;
  // Each id the router asks for gets a `namedVoice`, and both language defaults are "Cherry".
  auto router = std::make_shared<speech::VoiceRouter>(
      [&](const std::string& id) -> Result<std::shared_ptr<speech::Synthesizer>> {
        return std::shared_ptr<speech::Synthesizer>(std::make_shared<namedVoice>(id, &spoken, &mu));
      },
      "Cherry", "Cherry");
  voiceControl control(router, router);
  speech::EmitFunc emit = [](const core::PCM&) { return Error(); };
  ASSERT_FALSE(router->Generate(Background(), "hello there", emit));
  settings::Config cfg;
  cfg.TTSProvider = "qwen";
  cfg.TTSVoices["qwen"] = {"Serena", ""};  // the empty English slot takes the default
  // After `apply`, the Chinese slot is "Serena" and the empty English slot falls back to the
  // router's default, "Cherry".
  ASSERT_FALSE(control.apply(cfg));
  ASSERT_FALSE(router->Generate(Background(), "hello again", emit));
  ASSERT_FALSE(router->Generate(Background(), "你好，今天怎么样", emit));
  // The English text before `apply` speaks as "Cherry", the English text after it is still
  // "Cherry" because that slot is empty, and the Chinese text is "Serena". So the router picks a
  // voice by the language of the text.
  EXPECT_EQ(spoken, (std::vector<std::string>{"Cherry", "Cherry", "Serena"}));
  (void)router->Close();
}

}  // namespace
}  // namespace qv::cmd
