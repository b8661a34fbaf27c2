// A writer killed at random points: a child process opens the conversation line as start-up
// does, then appends messages and checkpoints compacted histories, and reports each call that
// returned. The parent kills it with SIGKILL and checks what a restart finds: every reported
// append, a checkpoint that is the last reported one or the one under way, a record that the
// opening left byte for byte as the kill did (a torn last line stays, reported as an unreadable
// line at every opening until the record is cleared), and a record on which the next append
// starts a line of its own after the torn bytes. Some runs aim their kill at the write of a long
// message, so that it tears the last line.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <thread>

#include "internal/base/atomic_file.h"
#include "internal/base/gofmt.h"
#include "internal/base/strings.h"
#include "internal/testing/temp_dir.h"
#include "internal/testing/writer_forker.h"
#include "internal/thread/line.h"
#include "internal/thread/message_codec.h"
#include "internal/thread/test_messages_test.h"

namespace qv::thread {
namespace {

constexpr int laneCount = 4;
constexpr int runsPerLane = 50;   // 200 runs in all
constexpr int runsPerFolder = 5;  // the record grows over this many kills, then starts again
constexpr int maxAppends = 60;    // a writer not yet killed then waits for its end

// A private folder in memory (/dev/shm) where there is one: a kill tears files there just as on
// a disk, and fsync costs nothing, so the runs stay quick.
std::string scratchRoot() {
  struct stat st {};
  if (::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && ::access("/dev/shm", W_OK) == 0) {
    return "/dev/shm";
  }
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

// The temporary copies of the checkpoint in the folder.
int temporaries(const std::string& dir) {
  int found = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name.starts_with("thread-") && name.ends_with(".tmp")) ++found;
    }
    ::closedir(d);
  }
  return found;
}

std::string textOf(const agentcore::AgentMessage& m) { return agentcore::MessageText(m); }

// The file's last byte, or a line feed for an empty or missing file.
char lastByte(const std::string& path) {
  char last = '\n';
  const int64_t size = qv::testing::FileSize(path);
  if (size <= 0) return last;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (::pread(fd, &last, 1, size - 1) != 1) last = '?';
  ::close(fd);
  return last;
}

// The child: appends forever, checkpointing every third message. "A id" after an append
// returned, "B id" before a checkpoint whose summary is id, "C id" after it returned, "L id"
// before the append of a long message.
[[noreturn]] void writer(const std::string& record, const std::string& context, int run, int aimAt,
                         int ack) {
  Result<std::unique_ptr<Line>> l = OpenLine(record, context);
  if (!l) {
    qv::testing::Report(ack, "E " + l.error().Text());
    ::_exit(2);
  }
  for (int i = 0; i < maxAppends; ++i) {
    // Long messages now and then, so that kills land inside a write.
    std::string text = Cat("a", run, "-", i);
    if (i == aimAt) {
      // Long enough that a kill aimed at its write lands inside it.
      text += std::string(1 << 20, 'x');
      qv::testing::Report(ack, Cat("L a", run, "-", i));
    } else if (i % 4 == 1) {
      text += std::string(16 << 10, 'x');
    }
    agentcore::AgentMessage m = textAt(llm::Role::User, text, i);
    if (Error err = (*l)->Append(m)) {
      qv::testing::Report(ack, "E " + err.Text());
      ::_exit(3);
    }
    qv::testing::Report(ack, Cat("A a", run, "-", i));
    if (i % 3 == 2) {
      std::string id = Cat("s", run, "-", i);
      qv::testing::Report(ack, "B " + id);
      if (Error err = (*l)->Checkpoint({textAt(llm::Role::User, id, i, "summary"), m})) {
        qv::testing::Report(ack, "E " + err.Text());
        ::_exit(4);
      }
      qv::testing::Report(ack, "C " + id);
    }
  }
  for (;;) ::pause();
}

struct figures {
  std::atomic<int> runs{0}, reported{0}, torn{0}, whole{0}, problems{0}, midCheckpoint{0},
      newCheckpoint{0}, swept{0};
};

// One writer's folder and its helper; lanes run side by side.
struct lane {
  explicit lane(const std::string& root)
      : state(root + "/state"),
        record(state + "/thread.jsonl"),
        context(state + "/thread-context.json"),
        writers([this](const std::string& command, int report) {
          int run = 0, aimAt = -1;
          std::sscanf(command.c_str(), "%d %d", &run, &aimAt);
          writer(record, context, run, aimAt, report);
        }) {}
  std::string state, record, context;
  qv::testing::WriterForker writers;
};

void runLane(lane& ln, uint64_t seed, figures* fig) {
  SCOPED_TRACE(Cat("seed ", seed));
  std::mt19937_64 rng(seed);
  const std::string& state = ln.state;
  const std::string& record = ln.record;
  const std::string& context = ln.context;
  qv::testing::WriterForker& writers = ln.writers;
  ASSERT_TRUE(writers.ok());

  std::vector<std::string> mustHave;  // reported appends since the folder began, in order
  size_t damaged = 0;                 // torn lines that the kills left in the folder's record
  // Summary ids of the checkpoints a restart may find: the last reported one and those begun
  // after it whose end a kill cut off before it was reported.
  std::string done;
  std::set<std::string> unconfirmed;
  for (int run = 0; run < runsPerLane; ++run) {
    SCOPED_TRACE(Cat("run ", run));
    if (run % runsPerFolder == 0) {
      ASSERT_TRUE(qv::testing::RemoveAll(state));
      mustHave.clear();
      damaged = 0;
      done.clear();
      unconfirmed.clear();
    }
    // The last run of each folder kills as soon as the write of a long message has begun (the
    // folder starts again after it, so the long message costs only the next openings).
    const bool aim = run % runsPerFolder == runsPerFolder - 1;
    const size_t want = rng() % 10;
    const std::string failed =
        writers.StartAndKill(Cat(run, " ", aim ? static_cast<int>(want) : -1),
                             {want, std::chrono::microseconds(rng() % 1500), aim ? record : ""});
    std::erase_if(writers.lines, [](const std::string& l) { return l[0] == 'L'; });
    ASSERT_EQ(failed, "");
    bool begun = false;
    std::string checkpointBegun;
    for (const std::string& line : writers.lines) {
      ASSERT_NE(line[0], 'E') << line;
      ++fig->reported;
      if (line[0] == 'A') mustHave.push_back(line.substr(2));
      if (line[0] == 'B') {
        checkpointBegun = line.substr(2);
        unconfirmed.insert(checkpointBegun);
        begun = true;
      }
      if (line[0] == 'C') {
        done = line.substr(2);
        unconfirmed.clear();
        begun = false;
      }
    }
    if (begun) ++fig->midCheckpoint;
    fig->swept += temporaries(state);
    const bool torn = lastByte(record) != '\n';
    const std::string before = ReadFile(record, 256 << 20).value_or("");
    if (torn) {
      // A kill that left all of a message but its line feed left a readable line.
      const std::string_view tail = std::string_view(before).substr(before.rfind('\n') + 1);
      if (DecodeMessage(TrimSpace(tail))) {
        ++fig->whole;
      } else {
        ++damaged;
      }
      ++fig->torn;
    }

    // What a restart finds.
    Result<std::unique_ptr<Line>> l = OpenLine(record, context);
    ASSERT_TRUE(l) << l.error().Text();
    EXPECT_EQ(temporaries(state), 0) << "a cut-short checkpoint left its copy of the conversation";
    std::vector<agentcore::AgentMessage> rows = (*l)->Record().Messages();
    size_t at = 0;
    for (const agentcore::AgentMessage& m : rows) {
      std::string t = textOf(m).substr(0, textOf(m).find('x'));
      if (at < mustHave.size() && t == mustHave[at]) ++at;
    }
    EXPECT_EQ(at, mustHave.size()) << "a reported append is missing or out of order: "
                                   << (at < mustHave.size() ? mustHave[at] : "");
    // The checkpoint file is whole: the old checkpoint or the one under way.
    Result<std::string> ctx = ReadFile(context, 64 << 20);
    if (!ctx) {
      EXPECT_TRUE(done.empty()) << "the reported checkpoint is gone";
    } else {
      std::vector<agentcore::AgentMessage> history = (*l)->Messages();
      ASSERT_FALSE(history.empty());
      const std::string summary = textOf(history[0]);
      EXPECT_TRUE(summary == done || unconfirmed.count(summary) == 1)
          << "checkpoint " << summary << ", last reported " << done;
      EXPECT_EQ(history[0].Kind, "summary");
      if (begun && summary == checkpointBegun) ++fig->newCheckpoint;
      done = summary;  // from now on this is the one in force
      unconfirmed.clear();
    }
    // Every torn line the kills left is reported, this one's and those of earlier kills, and
    // the opening changed no byte of the record.
    EXPECT_EQ((*l)->Record().Problems().size(), damaged) << (torn ? "after a torn end" : "");
    fig->problems += static_cast<int>((*l)->Record().Problems().size());
    EXPECT_EQ(ReadFile(record, 256 << 20).value_or(""), before) << "the opening changed the record";
    EXPECT_NE(::access((record + ".damaged").c_str(), F_OK), 0);

    // The next append starts a line of its own after whatever the kill left, which stays.
    const size_t problems = (*l)->Record().Problems().size();
    const std::string marker = Cat("marker-", run);
    const agentcore::AgentMessage markerMessage = textAt(llm::Role::Assistant, marker, 0);
    ASSERT_FALSE((*l)->Append(markerMessage));
    mustHave.push_back(marker);
    EXPECT_EQ(ReadFile(record, 256 << 20).value_or(""),
              before + (torn ? "\n" : "") + *EncodeMessage(markerMessage) + "\n");
    Result<std::unique_ptr<Line>> after = OpenLine(record, context);
    ASSERT_TRUE(after);
    std::vector<agentcore::AgentMessage> again = (*after)->Record().Messages();
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(textOf(again.back()), marker) << "the append after a torn line was lost";
    EXPECT_EQ((*after)->Record().Problems().size(), problems);
    ++fig->runs;
  }
}

TEST(LineCrash, KilledWriterLosesNothingItReported) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a crash test, not a race test: it runs in the other builds";
#endif
  std::string pattern = scratchRoot() + "/qv-thread-crash-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::string root = pattern;
  const uint64_t seed = std::random_device{}();
  // Every helper is forked now, while this process has one thread.
  std::vector<std::unique_ptr<lane>> lanes;
  for (int i = 0; i < laneCount; ++i) lanes.push_back(std::make_unique<lane>(Cat(root, "/", i)));
  figures fig;
  std::vector<std::thread> threads;
  for (int i = 0; i < laneCount; ++i) {
    threads.emplace_back(runLane, std::ref(*lanes[i]), seed + static_cast<uint64_t>(i), &fig);
  }
  for (std::thread& t : threads) t.join();
  lanes.clear();
  qv::testing::RemoveAll(root);
  EXPECT_EQ(fig.runs.load(), laneCount * runsPerLane);
  std::printf(
      "thread crash (seed %llu): %d kills, %d calls reported, %d torn last lines (%d of them "
      "whole but for the line feed), %d unreadable lines reported at reopenings, %d kills during "
      "a checkpoint (%d of them found the new checkpoint, %d copies swept at the next opening)\n",
      static_cast<unsigned long long>(seed), fig.runs.load(), fig.reported.load(), fig.torn.load(),
      fig.whole.load(), fig.problems.load(), fig.midCheckpoint.load(), fig.newCheckpoint.load(),
      fig.swept.load());
}

}  // namespace
}  // namespace qv::thread
