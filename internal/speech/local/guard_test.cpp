/*
 * Tests cedGuard through a scripted tag function that records every window it is given and replays
 * set replies. The tests cover window cutting and zero padding, choice of the best speech label,
 * failure and empty cases, and close. They then run newCEDGuard on the engine with model roots
 * built by MakeModelRoot. They also check the error texts for a listed pack whose model file is
 * gone and for a manifest without the pack.
 */
#include "internal/speech/local/guard.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <numeric>

#include "internal/speech/contract/errors.h"
#include "internal/speech/engine/test_assets.h"
#include "internal/speech/local/decoder_testing.h"

namespace qv::speech {
namespace {

// A tagger that records the windows it is given and answers from a script, one reply per call
// (the last reply repeats).
struct scriptedTagger {
  std::vector<std::vector<float>> windows;
  std::vector<Result<std::vector<AudioEvent>>> replies;

  cedGuard::tagFunc func() {
    return [this](std::span<const float> w) -> Result<std::vector<AudioEvent>> {
      windows.emplace_back(w.begin(), w.end());
      // Call k gets replies[min(k, size) - 1]. With one reply every call gets it; with two replies
      // the first call gets the first and every later call gets the second.
      size_t i = std::min(windows.size(), replies.size()) - 1;
      return replies[i];
    };
  }
};

std::vector<AudioEvent> events(std::initializer_list<std::pair<const char*, float>> list) {
  std::vector<AudioEvent> out;
  int i = 0;
  // The second field is filled with the event's position in the list: 0, 1, 2 and so on.
  for (auto [name, prob] : list) out.push_back({name, i++, prob});
  return out;
}

// Expected lengths follow score's equal split. 488000 samples gives 2 windows of 244000 each, and
// 1000 samples is padded up to guardMinSamples, 5120.
TEST(GuardTest, CutsLongSegmentsAndPadsShortOnes) {
  struct Case {
    const char* name;
    size_t samples;
    std::vector<size_t> windows;
  } cases[] = {
      {"short segment padded", 1000, {5120}},
      {"exactly the minimum", 5120, {5120}},
      {"thirty seconds", 480000, {480000}},
      {"one sample more", 480001, {240001, 240000}},
      {"thirty seconds with pre-roll and trailing audio", 488000, {244000, 244000}},
      {"three windows", 960001, {320001, 320001, 319999}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> audio(c.samples);
    // Starting at 1 means any zero seen in a window can only be padding.
    std::iota(audio.begin(), audio.end(), 1.0f);  // no zeros of its own
    scriptedTagger tagger;
    tagger.replies.push_back(events({{"Speech", 0.5f}}));
    cedGuard guard(tagger.func());
    auto [score, available] = guard.score(audio);
    EXPECT_TRUE(available);
    EXPECT_FLOAT_EQ(score, 0.5f);
    std::vector<size_t> lengths;
    for (const auto& w : tagger.windows) lengths.push_back(w.size());
    EXPECT_EQ(lengths, c.windows);
    // The windows are the audio in order, then zeros up to the minimum length.
    size_t at = 0;
    for (const auto& w : tagger.windows) {
      // real is the number of audio samples in this window. Every sample past it must be a zero
      // added by padding.
      size_t real = std::min(w.size(), c.samples - at);
      for (size_t i = 0; i < w.size(); ++i) {
        ASSERT_EQ(w[i], i < real ? audio[at + i] : 0.0f) << "window sample " << i;
      }
      at += real;
    }
    // Together, the windows cover the audio exactly once, with no gap and no overlap.
    EXPECT_EQ(at, c.samples);
  }
}

// A reply without speech labels is available with score 0. No events, a tagging error or no
// samples make the score unavailable.
TEST(GuardTest, ScoresTheBestSpeechLabel) {
  using Reply = Result<std::vector<AudioEvent>>;
  struct Case {
    const char* name;
    size_t samples;
    std::vector<Reply> replies;
    float score;
    bool available;
  } cases[] = {
      {"speech", 16000, {events({{"Music", 0.7f}, {"Speech", 0.6f}})}, 0.6f, true},
      {"music only", 16000, {events({{"Music", 0.97f}, {"Musical instrument", 0.9f}})}, 0, true},
      {"best of several speech labels",
       16000,
       {events({{"Speech", 0.2f}, {"Whispering", 0.4f}, {"Conversation", 0.3f}})},
       0.4f,
       true},
      {"names must match exactly",
       16000,
       {events({{"speech", 0.9f}, {"Male speech", 0.8f}, {"Speech ", 0.7f}})},
       0,
       true},
      {"negative probabilities count as none", 16000, {events({{"Speech", -2.0f}})}, 0, true},
      {"no events", 16000, {std::vector<AudioEvent>{}}, 0, false},
      {"tagging failed", 16000, {Reply(ErrEngineFailed)}, 0, false},
      {"best window wins",
       480001,
       {events({{"Speech", 0.3f}}), events({{"Narration, monologue", 0.8f}})},
       0.8f,
       true},
      {"one window failed", 480001, {events({{"Speech", 0.9f}}), Reply(ErrEngineFailed)}, 0, false},
      {"no samples", 0, {events({{"Speech", 0.9f}})}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scriptedTagger tagger;
    tagger.replies = c.replies;
    cedGuard guard(tagger.func());
    std::vector<float> audio(c.samples, 0.1f);
    auto [score, available] = guard.score(audio);
    EXPECT_EQ(available, c.available);
    EXPECT_FLOAT_EQ(score, c.score);
  }
}

TEST(GuardTest, EveryListedSpeechLabelCounts) {
  // The count pins the set to its eight labels, so adding or removing one fails here.
  ASSERT_EQ(cedSpeechLabels.size(), 8u);
  for (const std::string& label : cedSpeechLabels) {
    SCOPED_TRACE(label);
    scriptedTagger tagger;
    tagger.replies.push_back(events({{"Music", 0.9f}, {label.c_str(), 0.25f}}));
    cedGuard guard(tagger.func());
    std::vector<float> audio(6000, 0.1f);
    EXPECT_FLOAT_EQ(guard.score(audio).first, 0.25f);
  }
}

TEST(GuardTest, ClosedGuardScoresNothing) {
  scriptedTagger tagger;
  tagger.replies.push_back(events({{"Speech", 0.9f}}));
  cedGuard guard(tagger.func());
  guard.close();
  // The second close must do nothing.
  guard.close();
  std::vector<float> audio(6000, 0.1f);
  EXPECT_FALSE(guard.score(audio).second);
  // A closed guard answers unavailable without ever calling the tagger.
  EXPECT_TRUE(tagger.windows.empty());
}

// The guard on the engine with the stand-in tagger packs, checked against the manifest first.
TEST(GuardTest, RunsOnTheEngine) {
  Result<std::string> models = testing::StandInModels();
  ASSERT_TRUE(models) << models.error().Text();
  Result<Config> speech = testing::StandInConfig();
  ASSERT_TRUE(speech) << speech.error().Text();
  qv::testing::TempDir dir;
  // A second root holding only a guard pack from the music folder; its tagger is expected to give
  // no speech score.
  Result<Config> music =
      testing::MakeModelRoot(dir.path() + "/music", {{"guard", *models + "/music/guard"}});
  ASSERT_TRUE(music) << music.error().Text();
  struct Case {
    const char* name;
    Config cfg;
    size_t samples;
    float score;
  } cases[] = {
      {"speech pack, short segment", *speech, 1000, 0.9f},
      {"speech pack, long segment", *speech, 480001, 0.9f},
      {"music pack", *music, 16000, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::unique_ptr<voiceGuard>> guard = newCEDGuard(c.cfg);
    ASSERT_TRUE(guard) << guard.error().Text();
    std::vector<float> audio(c.samples, 0.01f);
    auto [score, available] = (*guard)->score(audio);
    EXPECT_TRUE(available);
    EXPECT_FLOAT_EQ(score, c.score);
    (*guard)->close();
    // After close, the same audio scores as unavailable.
    EXPECT_FALSE((*guard)->score(audio).second);
  }

  // A pack the manifest lists but whose files are gone, and a manifest without the pack.
  Config gone = *music;
  // Deleting a file the manifest lists makes validateFor report the pack as not installed before
  // any tagger is built.
  ASSERT_TRUE(std::filesystem::remove(gone.ModelRoot + "/guard/model.int8.onnx"));
  Result<std::unique_ptr<voiceGuard>> missing = newCEDGuard(gone);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "model package guard is not installed");
  // A root whose manifest lists only "asr", so newCEDGuard finds no guard pack.
  Result<Config> noGuard =
      testing::MakeModelRoot(dir.path() + "/asr-only", {{"asr", *models + "/asr"}});
  ASSERT_TRUE(noGuard) << noGuard.error().Text();
  Result<std::unique_ptr<voiceGuard>> unlisted = newCEDGuard(*noGuard);
  ASSERT_FALSE(unlisted);
  EXPECT_EQ(unlisted.error().Text(), "manifest has no guard package");
}

}  // namespace
}  // namespace qv::speech
