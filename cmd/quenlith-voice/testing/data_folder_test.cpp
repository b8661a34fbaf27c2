// Everything the program writes into its data folder is private to the user: after each writer
// has run once (with the usual umask of 022, which takes nothing away from a wide mode), a walk
// of the folder finds no folder wider than 0700 and no file wider than 0600 (0700 for a program
// the user runs).

#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "cmd/quenlith-voice/speech/voice_lists.h"
#include "cmd/quenlith-voice/testing/run_testing.h"
#include "internal/agentcore/agent_message.h"
#include "internal/appdata/paths.h"
#include "internal/dictation/history/store.h"
#include "internal/extension/registry.h"
#include "internal/memory/memory.h"
#include "internal/memory/store.h"
#include "internal/testing/temp_dir.h"
#include "internal/thread/line.h"
#include "internal/usage/store.h"

namespace qv::cmd {
namespace {

// Entries of the walk wider than they may be: "path 0755".
std::vector<std::string>* wide = nullptr;

int visit(const char* path, const struct stat* st, int, struct FTW*) {
  const mode_t mode = st->st_mode & 07777;
  const bool ok = S_ISDIR(st->st_mode)   ? (mode & 077) == 0
                  : S_ISREG(st->st_mode) ? (mode & 07077) == 0 && (mode & 0600) == 0600
                                         : false;
  if (!ok) wide->push_back(Sprintf("%s %o", path, mode));
  return 0;
}

class DataFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* h = std::getenv("HOME")) oldHome_ = h;
    ::setenv("HOME", home_.path().c_str(), 1);
    oldMask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(oldMask_);
    if (oldHome_) ::setenv("HOME", oldHome_->c_str(), 1);
  }
  static std::string path(Result<std::string> (*where)()) {
    Result<std::string> p = where();
    EXPECT_TRUE(p) << p.error().Text();
    return p ? *p : "";
  }

  testing::TempDir home_;
  std::optional<std::string> oldHome_;
  mode_t oldMask_ = 0;
};

TEST_F(DataFolderTest, EveryWriterKeepsItPrivate) {
  ASSERT_FALSE(writeTestConfig(home_.Join("work")));

  // The dictation history, its rewrite and a recording.
  {
    Result<std::unique_ptr<dictation::history::Store>> h =
        dictation::history::Open(path(appdata::DictationHistory), path(appdata::Dictation));
    ASSERT_TRUE(h) << h.error().Text();
    dictation::history::Record r;
    r.Time = RealClock().Now();
    r.Text = "hello";
    r.Outcome = "inserted";
    ASSERT_FALSE((*h)->Append(r));
    ASSERT_FALSE((*h)->SetCapBytes(1 << 20));
    (*h)->Prune("1w", RealClock().Now());
  }
  // The conversation record and its checkpoint.
  {
    Result<std::unique_ptr<thread::Line>> l =
        thread::OpenLine(path(appdata::Thread), path(appdata::ThreadContext));
    ASSERT_TRUE(l) << l.error().Text();
    agentcore::AgentMessage m = agentcore::TextMessage(llm::Role::User, "hi", "");
    ASSERT_FALSE((*l)->Append(m));
    ASSERT_FALSE((*l)->Checkpoint({m}));
  }
  // The memory: profile, event log and archive.
  {
    std::unique_ptr<memory::Store> s = memory::NewStore(path(appdata::Memory));
    Result<memory::Document> d = s->Profile();
    ASSERT_TRUE(d) << d.error().Text();
    d->Append("fact", "likes tea", RealClock().Now(), nullptr);
    ASSERT_FALSE(s->WriteProfile(*d));
    ASSERT_FALSE(s->AppendEvent(RealClock().Now(), "made tea"));
    ASSERT_FALSE(s->AppendDeadArchive({"已失效(2026-03-01): - old (2026-01-01)"}));
  }
  // The usage ledger.
  {
    Result<std::unique_ptr<usage::Store>> u = usage::New(path(appdata::Usage));
    ASSERT_TRUE(u) << u.error().Text();
    (*u)->RecordModel({"openai", "gpt", 10, 1, 0, 0});
    ASSERT_FALSE((*u)->Close());
  }
  // The extensions: the examples, the registry and the approvals it keeps.
  {
    const std::string dir = path(appdata::Extensions);
    ASSERT_FALSE(extension::SeedExamples(dir));
    Result<std::unique_ptr<extension::Registry>> r = extension::OpenRegistry(dir, {});
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_FALSE((*r)->Approve("weather"));
  }
  // The voice-list cache, into a cache folder made for it.
  {
    voiceCache c;
    c.put("elevenlabs", {{"v1", "Voice", "en"}}, RealClock().Now());
    ASSERT_FALSE(c.save(path(appdata::Cache) + "/voices.json"));
  }

  std::vector<std::string> found;
  wide = &found;
  ASSERT_EQ(::nftw(path(appdata::Root).c_str(), visit, 16, FTW_PHYS), 0);
  wide = nullptr;
  std::string list;
  for (const std::string& f : found) list += f + "\n";
  EXPECT_TRUE(found.empty()) << "wider than private:\n" << list;
}

}  // namespace
}  // namespace qv::cmd
