/*
 * Drives the Inbox with a fake clock that moves only when a test advances it, so every timestamp
 * and expiry is exact. The active helper builds a valid report observed one second ago that
 * expires in ten minutes, and drain empties the queue through Next. The tests cover validation
 * limits, defaults, the sequence of repeats, updates and resolution, both bounds, signal
 * coalescing, copying, result names and concurrent posting.
 */
#include "internal/perception/inbox.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/testing/fake_clock.h"

namespace qv::perception {
namespace {

class InboxTest : public ::testing::Test {
 protected:
  testing::FakeClock clock;
  Inbox inbox{[this] { return clock.Now(); }};

  Observation active(std::string id, std::string source = "disk/usage") {
    Observation o;
    o.ID = std::move(id);
    o.Source = std::move(source);
    o.Kind = "threshold";
    o.Scope = "/";
    // One second in the past, so a report observed at clock.Now() counts as newer and is still not
    // in the future.
    o.ObservedAt = clock.Now() - seconds(1);
    o.ExpiresAt = clock.Now() + minutes(10);
    o.Summary = "the disk is nearly full";
    o.Severity = "warn";
    return o;
  }
  std::vector<Observation> drain() {
    std::vector<Observation> out;
    for (;;) {
      auto [o, ok] = inbox.Next();
      if (!ok) return out;
      out.push_back(std::move(o));
    }
  }
};

TEST_F(InboxTest, ValidationLimits) {
  const Time now = clock.Now();
  struct Case {
    const char* name;
    std::function<void(Observation&)> change;
    Result want;
  };
  // Each case gets its own ID, so none duplicates another. Eight are accepted, below the sixteen
  // waiting places, so none is refused as full.
  const std::vector<Case> cases = {
      {"plain", [](Observation&) {}, Result::Accepted},
      {"empty status reads as active", [](Observation& o) { o.Status = ""; }, Result::Accepted},
      {"capital status", [](Observation& o) { o.Status = "Active"; }, Result::Invalid},
      {"other status", [](Observation& o) { o.Status = "open"; }, Result::Invalid},
      {"no id", [](Observation& o) { o.ID = ""; }, Result::Invalid},
      {"no source", [](Observation& o) { o.Source = ""; }, Result::Invalid},
      {"active without kind", [](Observation& o) { o.Kind = ""; }, Result::Invalid},
      {"active without scope", [](Observation& o) { o.Scope = ""; }, Result::Invalid},
      {"id of 128 bytes", [](Observation& o) { o.ID = std::string(128, 'i'); }, Result::Accepted},
      {"id of 129 bytes", [](Observation& o) { o.ID = std::string(129, 'i'); }, Result::Invalid},
      {"source of 65 bytes", [](Observation& o) { o.Source = std::string(65, 's'); },
       Result::Invalid},
      {"kind of 65 bytes", [](Observation& o) { o.Kind = std::string(65, 'k'); }, Result::Invalid},
      {"scope of 257 bytes", [](Observation& o) { o.Scope = std::string(257, 'k'); },
       Result::Invalid},
      // Limits are bytes, not characters: 683 three-byte characters are 2049 bytes.
      {"summary of 2048 bytes", [](Observation& o) { o.Summary = std::string(2048, 'x'); },
       Result::Accepted},
      {"summary of 2049 bytes",
       [](Observation& o) {
         o.Summary.clear();
         // Built from multibyte characters, which the limit counts in bytes.
         for (int i = 0; i < 683; ++i) o.Summary += "\xE7\xA3\x81";
       },
       Result::Invalid},
      {"zero observed time", [](Observation& o) { o.ObservedAt = Time{}; }, Result::Invalid},
      {"observed 1 ns in the future", [&](Observation& o) { o.ObservedAt = now + nanoseconds(1); },
       Result::Invalid},
      {"expires when observed", [](Observation& o) { o.ExpiresAt = o.ObservedAt; },
       Result::Invalid},
      {"lives exactly one hour", [](Observation& o) { o.ExpiresAt = o.ObservedAt + hours(1); },
       Result::Accepted},
      {"lives one hour and 1 ns",
       [](Observation& o) { o.ExpiresAt = o.ObservedAt + hours(1) + nanoseconds(1); },
       Result::Invalid},
      {"expires now",
       [&](Observation& o) {
         // An ExpiresAt equal to now already counts as expired, since validate tests now >=
         // ExpiresAt.
         o.ObservedAt = now - minutes(5);
         o.ExpiresAt = now;
       },
       Result::Expired},
      {"four pieces of evidence", [](Observation& o) { o.Evidence.resize(4); }, Result::Accepted},
      {"five pieces of evidence", [](Observation& o) { o.Evidence.resize(5); }, Result::Invalid},
      {"evidence kind of 33 bytes",
       [](Observation& o) {
         o.Evidence = {{std::string(33, 'k'), "r"}};
       },
       Result::Invalid},
      {"evidence ref of 512 bytes",
       [](Observation& o) {
         o.Evidence = {{"k", std::string(512, 'r')}};
       },
       Result::Accepted},
      {"evidence ref of 513 bytes",
       [](Observation& o) {
         o.Evidence = {{"k", std::string(513, 'r')}};
       },
       Result::Invalid},
      {"origin field of 65 bytes",
       [](Observation& o) { o.Origin.Permission = std::string(65, 'p'); }, Result::Invalid},
      // Stale and malformed: the first failing check decides.
      {"stale with too much evidence",
       [&](Observation& o) {
         // Expiry is checked before the evidence count, so Expired wins over Invalid here.
         o.ObservedAt = now - minutes(5);
         o.ExpiresAt = now;
         o.Evidence.resize(5);
       },
       Result::Expired},
      {"resolved without kind, scope or times",
       [](Observation& o) {
         // Put fills in both times from the clock for a resolved report, so no zero time reaches
         // validation.
         o.Status = "resolved";
         o.Kind = o.Scope = "";
         o.ObservedAt = o.ExpiresAt = Time{};
       },
       Result::Accepted},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Observation o = active("case-" + std::to_string(i++));
    c.change(o);
    EXPECT_EQ(String(inbox.Put(o)), String(c.want));
  }
  const Counts n = inbox.Counts();
  EXPECT_EQ(n.Accepted + n.Invalid + n.Expired, cases.size());
  // Two cases are expired: the one expiring now and the stale one with too much evidence.
  EXPECT_EQ(n.Expired, 2u);
}

TEST_F(InboxTest, StoresStatusAndResolvedDefaults) {
  Observation o = active("a");
  o.Status = "";
  ASSERT_EQ(inbox.Put(o), Result::Accepted);
  Observation r;
  r.Status = "resolved";
  r.ID = "gone";
  r.Source = "disk/usage";
  ASSERT_EQ(inbox.Put(r), Result::Accepted);
  std::vector<Observation> got = drain();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Status, "active");
  // The resolved report was queued second and got now as its observed time and now plus one hour
  // as its expiry.
  EXPECT_EQ(got[1].ObservedAt, clock.Now());
  EXPECT_EQ(got[1].ExpiresAt, clock.Now() + hours(1));
}

TEST_F(InboxTest, RepeatsUpdatesAndResolution) {
  Observation o = active("x");
  EXPECT_EQ(inbox.Put(o), Result::Accepted);
  // Same ObservedAt as the remembered report, so it is not newer.
  EXPECT_EQ(inbox.Put(o), Result::Duplicate);
  // A later report while the first waits replaces it in place.
  Observation newer = o;
  newer.ObservedAt += milliseconds(500);
  newer.Summary = "newer";
  EXPECT_EQ(inbox.Put(newer), Result::Updated);
  std::vector<Observation> got = drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Summary, "newer");

  // Taken already: a newer report queues again.
  Observation third = newer;
  third.ObservedAt += milliseconds(100);
  // The memory already holds newer's time, and this report is 100 ms later and no longer waiting,
  // so it is queued again.
  EXPECT_EQ(inbox.Put(third), Result::Updated);

  // A finding never changes kind or scope.
  Observation moved = third;
  moved.ObservedAt += milliseconds(100);
  moved.Scope = "/home";
  EXPECT_EQ(inbox.Put(moved), Result::Invalid);

  // Resolved with empty kind and scope: accepted as an update, remembered with the old ones.
  Observation resolved;
  resolved.Status = "resolved";
  resolved.ID = "x";
  resolved.Source = "disk/usage";
  // Known, active before, and third is still waiting, so the resolved report replaces third in
  // place.
  EXPECT_EQ(inbox.Put(resolved), Result::Updated);
  got = drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Status, "resolved");

  // Ended while remembered: every later valid report is a duplicate, active or resolved.
  Observation reopened = third;
  reopened.ObservedAt = clock.Now();
  // The remembered entry is now resolved, so even a report observed later is refused.
  EXPECT_EQ(inbox.Put(reopened), Result::Duplicate);
  EXPECT_EQ(inbox.Put(resolved), Result::Duplicate);
  // ... but a report that changes kind is still refused as invalid.
  resolved.Kind = "other";
  EXPECT_EQ(inbox.Put(resolved), Result::Invalid);

  // Once the remembered entry expired, the finding is new again.
  clock.Advance(hours(1) + seconds(1));
  Observation fresh = active("x");
  EXPECT_EQ(inbox.Put(fresh), Result::Accepted);

  const Counts n = inbox.Counts();
  // Accepted: the first x and fresh. Updated: newer, third and resolved. Duplicate: the first
  // repeat, reopened and resolved again. Invalid: moved and the kind change.
  EXPECT_EQ(n.Accepted, 2u);
  EXPECT_EQ(n.Updated, 3u);
  EXPECT_EQ(n.Duplicate, 3u);
  EXPECT_EQ(n.Invalid, 2u);
}

TEST_F(InboxTest, FullQueueAndFullMemory) {
  for (int i = 0; i < 16; ++i)
    ASSERT_EQ(inbox.Put(active("w" + std::to_string(i))), Result::Accepted);
  EXPECT_EQ(inbox.Put(active("one-more")), Result::Full);
  // A newer report of a waiting key still replaces it.
  Observation again = active("w3");
  again.ObservedAt = clock.Now();
  // w3 still waits, and this report is one second newer than it, so it is replaced despite the
  // full queue.
  EXPECT_EQ(inbox.Put(again), Result::Updated);
  EXPECT_EQ(drain().size(), 16u);

  // 128 remembered findings: a new active key is full, a resolved unknown one still passes.
  for (int i = 16; i < 128; ++i) {
    ASSERT_EQ(inbox.Put(active("w" + std::to_string(i))), Result::Accepted) << i;
    // Draining every fifteen puts keeps the queue under sixteen, so only the memory bound is
    // reached.
    if (i % 15 == 0) drain();
  }
  drain();
  // w0 to w127 fill the 128 remembered places, and none has expired because the clock never moved.
  EXPECT_EQ(inbox.Put(active("new")), Result::Full);
  Observation r;
  r.Status = "resolved";
  r.ID = "unknown";
  r.Source = "disk/usage";
  // A resolved unknown report needs no memory slot, so it is queued without being remembered.
  EXPECT_EQ(inbox.Put(r), Result::Accepted);
  EXPECT_EQ(inbox.Put(active("new")), Result::Full) << "the resolved report was not remembered";
  EXPECT_EQ(inbox.Counts().Full, 3u);
  // The queue and the memory were left as they were by the refusals.
  std::vector<Observation> got = drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ID, "unknown");
}

TEST_F(InboxTest, OnePendingSignalForABurst) {
  for (int i = 0; i < 10; ++i) inbox.Put(active("b" + std::to_string(i)));
  // Ten puts leave one pending value: the channel's capacity is one and TrySend drops the rest.
  EXPECT_EQ(inbox.Ready().Len(), 1u);
  int taken = 0;
  // Each Next signals again while items remain, so one receive per item takes all ten, and the
  // loop ends once the queue is empty.
  while (inbox.Ready().TryRecv()) {
    auto [o, ok] = inbox.Next();
    if (ok) ++taken;
  }
  EXPECT_EQ(taken, 10);
}

TEST_F(InboxTest, CopiesTheCallersEvidence) {
  Observation o = active("e");
  o.Evidence = {{"file", "/var/log/syslog"}};
  inbox.Put(o);
  o.Evidence[0].Ref = "changed";
  // Put stores its own copy, so changing the caller's evidence afterwards leaves the queued one
  // alone.
  EXPECT_EQ(drain()[0].Evidence[0].Ref, "/var/log/syslog");
}

TEST(InboxResult, Names) {
  EXPECT_EQ(String(Result::Updated), "updated");
  // Nine lies outside the enum, so String falls back to the numbered form.
  EXPECT_EQ(String(static_cast<Result>(9)), "result(9)");
}

TEST_F(InboxTest, ConcurrentPostersAndOneConsumer) {
  std::atomic<int> posted{0};
  std::vector<std::jthread> posters;
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Each thread repeats eight keys of its own, giving 32 distinct keys, all observed at the
        // same unmoving time.
        if (inbox.Put(active("t" + std::to_string(t) + "-" + std::to_string(i % 8))) ==
            Result::Accepted) {
          ++posted;
        }
      }
    });
  }
  // Destroying the jthreads joins them, so every Put has returned before the counts are read.
  posters.clear();
  const Counts n = inbox.Counts();
  // No report is invalid or expired, and a repeat of a taken key has the same time, so it is a
  // duplicate rather than an update.
  EXPECT_EQ(n.Accepted + n.Duplicate + n.Full + n.Updated, 200u);
  // 32 keys raced for 16 places: exactly 16 were taken, the rest were refused as full.
  EXPECT_EQ(posted.load(), 16);
  // Nothing drains during the race, so the waiting bound of 16 decides. A refused key is not
  // remembered, so its repeats are refused as full again.
  EXPECT_EQ(n.Accepted, 16u);
  EXPECT_EQ(drain().size(), 16u);
}

}  // namespace
}  // namespace qv::perception
