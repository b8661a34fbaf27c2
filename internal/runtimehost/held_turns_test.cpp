// Held turns through the host: the commit of a held turn into a run, retraction of the run a
// held turn just started when the user goes on before anything was heard, and the cases that
// must not retract (audio started, a tool started, a backchannel), a commit while muted, and the
// commits' thread, which lives only while it has work.

#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>

#include "internal/i18n/messages.h"
#include "internal/runtimehost/host.h"
#include "internal/runtimehost/host_testing.h"
#include "internal/testing/eventually.h"
#include "internal/testing/fake_clock.h"

namespace qv::runtimehost {
namespace {

class heldRunTest : public ::testing::Test {
 public:
  void SetUp() override {
    state = std::shared_ptr<core::State>(core::NewState());
    speaker = std::make_shared<fakeSpeaker>(state);
    runtime = std::make_shared<fakeRuntime>();
    host = New(runtime, state, speaker, clock);
    host->ConfigureLocalization(i18n::NewCurrent("en"));
    probe = std::make_unique<hostProbe>(*host);
    probe->enableHold();
    probe->setVoice(core::VoiceMode::VoiceConversation, clock.Now() - seconds(30));
    ASSERT_FALSE(host->OpenSession());
    gen = state->Snapshot().Generation;
    block(true);
  }
  void TearDown() override {
    runtime->release();
    host.reset();
  }

  void block(bool b) {
    std::lock_guard<std::mutex> lock(runtime->mu);
    runtime->next = fakeRuntime::script{};
    runtime->next.block = b;
  }
  void withTool() {
    AgentEvent tool;
    tool.Kind = AgentEventKind::ToolStart;
    tool.Tool = "web_search";
    std::lock_guard<std::mutex> lock(runtime->mu);
    runtime->next.events = {tool};
  }
  void say(std::string text) {
    core::SpeechEvent ev;
    ev.Kind = core::SpeechEventKind::Final;
    ev.Generation = gen;
    ev.Recognition.Generation = gen;
    ev.Recognition.SegmentID = ++segment;
    ev.Recognition.Text = std::move(text);
    ev.Recognition.StartedAt = clock.Now() - milliseconds(900);
    ev.Recognition.EndedAt = clock.Now() - milliseconds(100);
    ev.Recognition.Complete = true;
    ev.Recognition.Evidence = {.Available = true, .Speech = 0.9f};
    ASSERT_FALSE(host->HandleSpeechEvent(ev));
  }
  // Lets the hold's 500 ms for a neutral ending pass and waits for the commit.
  void commit() {
    clock.Advance(milliseconds(500));
    probe->waitCommits();
  }
  std::vector<std::string> inputs() { return runtime->read(&fakeRuntime::inputs); }
  std::vector<std::string> userLines() {
    std::vector<std::string> out;
    for (const std::string& l : transcriptLines(*state)) {
      if (l.starts_with("user: ")) out.push_back(l);
    }
    return out;
  }

  testing::FakeClock clock;
  std::shared_ptr<core::State> state;
  std::shared_ptr<fakeSpeaker> speaker;
  std::shared_ptr<fakeRuntime> runtime;
  std::unique_ptr<Host> host;
  std::unique_ptr<hostProbe> probe;
  uint64_t gen = 0;
  uint64_t segment = 0;
};

TEST_F(heldRunTest, HeldUtterancesBecomeOneRun) {
  say("明天我想去，");
  clock.Advance(milliseconds(1000));
  say("北京");
  EXPECT_TRUE(inputs().empty());
  commit();
  ASSERT_TRUE(runtime->waitRuns(1));
  // Joined as the recogniser gave them, nothing put between.
  EXPECT_EQ(inputs(), std::vector<std::string>{"明天我想去，北京"});
  EXPECT_EQ(userLines(), std::vector<std::string>{"user: 明天我想去，北京"});
}

TEST_F(heldRunTest, WordsBeforeAnythingWasHeardAreMergedIntoTheTurn) {
  say("明天天气怎么样");
  commit();
  ASSERT_TRUE(runtime->waitRuns(1));
  block(false);
  say("要带伞吗");  // nothing of the answer played yet, no tool: the run is retracted
  EXPECT_TRUE(speaker->called("discard"));
  EXPECT_TRUE(state->Snapshot().Hearing);
  ASSERT_TRUE(probe->waitRunDone());
  commit();
  ASSERT_TRUE(runtime->waitRuns(2));
  ASSERT_TRUE(probe->waitRunDone());
  EXPECT_EQ(inputs(), (std::vector<std::string>{"明天天气怎么样", "明天天气怎么样要带伞吗"}));
  // Only the new words became a user line; the cancelled run left no answer line.
  EXPECT_EQ(userLines(), (std::vector<std::string>{"user: 明天天气怎么样", "user: 要带伞吗"}));
  EXPECT_TRUE(runtime->read(&fakeRuntime::steers).empty());
}

TEST_F(heldRunTest, NotRetractedOnceHeardOrUsingTools) {
  struct Case {
    std::string name;
    std::function<void(heldRunTest&)> before;  // before the run starts
    std::function<void(heldRunTest&)> after;   // after it started
    std::string next;
  };
  const std::vector<Case> cases = {
      {"audio started", [](heldRunTest&) {}, [](heldRunTest& t) { t.state->BeginSpeech(); },
       "要带伞吗"},
      {"tool started", [](heldRunTest& t) { t.withTool(); }, [](heldRunTest&) {}, "要带伞吗"},
      {"backchannel", [](heldRunTest&) {}, [](heldRunTest&) {}, "嗯"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.before(*this);
    say("明天天气怎么样");
    commit();
    ASSERT_TRUE(runtime->waitRuns(1));
    c.after(*this);
    say(c.next);
    EXPECT_FALSE(speaker->called("discard"));
    commit();  // the new words were held as a turn of their own: they steer the run
    EXPECT_EQ(inputs().size(), 1u);
    EXPECT_EQ(runtime->read(&fakeRuntime::steers), std::vector<std::string>{c.next});
    EXPECT_TRUE(host->Running());
  }
}

TEST_F(heldRunTest, CommitWhileMutedIsDropped) {
  say("明天天气怎么样");
  state->SetMuted(true);
  state->SetHearing(true);
  commit();
  EXPECT_TRUE(inputs().empty());
  EXPECT_FALSE(state->Snapshot().Hearing);
  EXPECT_TRUE(userLines().empty());
}

// The threads of this process named `name`.
int threadsNamed(const std::string& name) {
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string got;
    std::getline(comm, got);
    n += got == name ? 1 : 0;
  }
  ::closedir(d);
  return n;
}

TEST_F(heldRunTest, TheCommitThreadEndsWithItsWorkAndComesBackForMore) {
  block(false);
  const std::vector<std::string> turns = {"明天天气怎么样", "要带伞吗"};
  for (size_t i = 0; i < turns.size(); ++i) {
    SCOPED_TRACE(turns[i]);
    say(turns[i]);
    commit();
    ASSERT_TRUE(runtime->waitRuns(i + 1));
    ASSERT_TRUE(probe->waitRunDone());
    // Nothing left to commit: the conversation leaves no thread of it behind.
    EXPECT_TRUE(qv::testing::Eventually([] { return threadsNamed("qv-commits") == 0; }));
  }
  EXPECT_EQ(inputs(), turns);
}

}  // namespace
}  // namespace qv::runtimehost
