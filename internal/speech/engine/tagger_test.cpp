/*
 * Tests the tagger on test models that score every clip alike. It checks that Tag returns classes
 * best first and honours topK, that only the tagger that made a stream accepts it, and that an
 * empty clip is refused. It also checks that missing or damaged model and label files come back as
 * errors. The file cases run in a child process through RunIsolated, so if the engine ends the
 * process, only that case fails and not the whole binary.
 */
#include "internal/speech/engine/tagger.h"

#include <gtest/gtest.h>

#include <fstream>

#include "internal/speech/contract/errors.h"
#include "internal/speech/engine/test_assets.h"

namespace qv::speech {
namespace {

// The stand-in tagger scores every clip the same way: Speech 0.9, "Male speech, man speaking"
// 0.6, Vehicle 0.2, Music 0.05, Dog 0.01, Silence 0.001.
class TaggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::string> models = testing::StandInModels();
    ASSERT_TRUE(models) << models.error().Text();
    root = *models;
  }
  TaggerConfig config() const {
    TaggerConfig cfg;
    cfg.Model = root + "/guard/model.int8.onnx";
    cfg.Labels = root + "/guard/class_labels_indices.csv";
    // The defaultTopK case below expects exactly this 3.
    cfg.TopK = 3;
    return cfg;
  }
  std::string root;
  // Half a second at 16 kHz of a constant level; the scores do not depend on it.
  std::vector<float> clip = std::vector<float>(8000, 0.01f);
};

TEST_F(TaggerTest, GivesTheModelsScoresBestFirst) {
  Result<std::unique_ptr<AudioTagger>> tagger = NewAudioTagger(config());
  ASSERT_TRUE(tagger) << tagger.error().Text();
  EXPECT_EQ((*tagger)->NumClasses(), 6);
  // Counts are capped by the 6 classes: 4 gives 4, defaultTopK gives the configured 3, and 527
  // gives all 6.
  struct Case {
    const char* name;
    int topK;
    size_t count;
  } cases[] = {
      {"four", 4, 4},
      {"the configured number", AudioTagger::defaultTopK, 3},
      {"more than there are", 527, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::vector<AudioEvent>> events = (*tagger)->Tag(16000, clip, c.topK);
    ASSERT_TRUE(events) << events.error().Text();
    ASSERT_EQ(events->size(), c.count);
    struct Want {
      const char* name;
      int index;
      float prob;
    } want[] = {{"Speech", 0, 0.9f},  {"Male speech, man speaking", 4, 0.6f},
                {"Vehicle", 3, 0.2f}, {"Music", 1, 0.05f},
                {"Dog", 2, 0.01f},    {"Silence", 5, 0.001f}};
    // Only the first count entries are compared, so each case checks a prefix of the same
    // best-first order.
    for (size_t i = 0; i < c.count; ++i) {
      EXPECT_EQ((*events)[i].Name, want[i].name);
      EXPECT_EQ((*events)[i].Index, want[i].index);
      EXPECT_FLOAT_EQ((*events)[i].Prob, want[i].prob);
    }
  }
}

TEST_F(TaggerTest, StreamsBelongToTheirTagger) {
  Result<std::unique_ptr<AudioTagger>> a = NewAudioTagger(config());
  Result<std::unique_ptr<AudioTagger>> b = NewAudioTagger(config());
  ASSERT_TRUE(a && b);
  Result<std::unique_ptr<TaggingStream>> s = (*a)->NewStream();
  ASSERT_TRUE(s);
  // AcceptWaveform returns an empty Error on success, so ASSERT_FALSE means the clip was taken.
  ASSERT_FALSE((*s)->AcceptWaveform(16000, clip));
  // Tagger b rejects a stream made by a even though both come from the same files; a can still
  // compute on that stream afterwards.
  Result<std::vector<AudioEvent>> foreign = (*b)->Compute(**s, 2);
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(Is(foreign.error(), ErrForeignStream));
  Result<std::vector<AudioEvent>> own = (*a)->Compute(**s, 2);
  ASSERT_TRUE(own) << own.error().Text();
  EXPECT_EQ(own->size(), 2u);
  Result<std::vector<AudioEvent>> empty = (*a)->Tag(16000, {}, 2);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(Is(empty.error(), ErrInvalidAudio));
}

// Label files the engine would end the process on, and damaged models.
TEST_F(TaggerTest, BadModelOrLabelsAreErrorsNotCrashes) {
  qv::testing::TempDir dir;
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::string p = dir.path() + "/" + name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  };
  std::string model = config().Model;
  std::string labels = config().Labels;
  // Each label file has a valid header but fails the label check: an unquoted name, CRLF line
  // ends, or no rows; 512 bytes of 0xff make an unreadable model.
  std::string unquoted = write("unquoted.csv", "index,mid,display_name\n0,/m/09x0r,Speech\n");
  std::string crlf = write("crlf.csv", "index,mid,display_name\r\n0,/m/09x0r,\"Speech\"\r\n");
  std::string headerOnly = write("header.csv", "index,mid,display_name\n");
  std::string garbage = write("garbage.onnx", std::string(512, '\xff'));
  struct Case {
    const char* name;
    std::string model;
    std::string labels;
    const Sentinel& want;
    std::string mention;
  } cases[] = {
      {"missing labels", model, dir.path() + "/labels.csv", ErrModelFile, "labels.csv"},
      {"missing model", dir.path() + "/ced.onnx", labels, ErrModelFile, "ced.onnx"},
      {"one label short", model, root + "/broken/class_labels_short.csv", ErrModelDamaged,
       "5 classes but the model scores 6"},
      {"unquoted name", model, unquoted, ErrModelDamaged, "row 1"},
      {"windows line ends", model, crlf, ErrModelDamaged, "row 1"},
      {"no rows", model, headerOnly, ErrModelDamaged, "no label rows"},
      {"garbage model", garbage, labels, ErrModelDamaged, "garbage.onnx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Isolated got = testing::RunIsolated(
        [&] {
          TaggerConfig cfg = config();
          cfg.Model = c.model;
          cfg.Labels = c.labels;
          Result<std::unique_ptr<AudioTagger>> t = NewAudioTagger(cfg);
          // Success becomes an empty Error, so a wrongly accepted case shows up as failed being
          // false.
          return t ? Error() : t.error();
        },
        c.want);
    // A signal makes exited false; an exit with a nonzero code, which the child's own _exit(0)
    // never gives, fails the status check.
    ASSERT_TRUE(got.exited) << "the tagger ended the process: signal " << got.status;
    EXPECT_EQ(got.status, 0);
    EXPECT_TRUE(got.failed);
    EXPECT_TRUE(got.matched) << got.text;
    // mention is a path or phrase the error text must contain, such as both counts for the short
    // label file.
    EXPECT_NE(got.text.find(c.mention), std::string::npos) << got.text;
  }
}

}  // namespace
}  // namespace qv::speech
