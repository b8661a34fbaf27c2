/*
 * Tests the attention book and its file through the header's public members and free functions.
 * The book tests cover merging, eviction order, pruning at exactly the retention age, offer order,
 * tickets, loss counters and fit under the byte limit. The file tests cover modes, the exact
 * encoding and every refusal of the strict read. The helpers obs, resolvedOf and rec build
 * findings under the source "machine/disk" around the fixed time t0.
 */
#include "internal/runtimehost/attention/attention_book.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/atomic_file.h"
#include "internal/base/gofmt.h"
#include "internal/base/timefmt.h"
#include "internal/runtimehost/attention/errors.h"
#include "internal/testing/temp_dir.h"

namespace qv::runtimehost {
namespace {

// 1.7e18 ns is 1,700,000,000 s after the Unix epoch, which is 2023-11-14T22:13:20Z; the file test
// at the end of SavesPrivatelyAndReadsBack relies on this value.
const Time t0 = FromUnixNano(1'700'000'000'000'000'000);

// An active finding that expires 30 minutes after it was observed, info by default; with origin
// primitive "machine", so suspend("machine") reaches it.
perception::Observation obs(std::string id, std::string severity = "info", Time at = t0) {
  perception::Observation o;
  o.Status = "active";
  o.ID = std::move(id);
  o.Source = "machine/disk";
  o.Kind = "threshold";
  o.Scope = "/" + o.ID;  // one location per finding unless a test says otherwise
  o.ObservedAt = at;
  o.ExpiresAt = at + minutes(30);
  o.Summary = "summary of " + o.ID;
  o.Severity = std::move(severity);
  o.Origin.Primitive = "machine";
  return o;
}

// Only status, identity and times are set; kind and scope stay empty, and the book still answers
// Updated for a known ID. The one-hour lifetime stays within the limit that the strict read
// enforces.
perception::Observation resolvedOf(const perception::Observation& o) {
  perception::Observation r;
  r.Status = "resolved";
  r.ID = o.ID;
  r.Source = o.Source;
  r.ObservedAt = o.ObservedAt + seconds(1);
  r.ExpiresAt = r.ObservedAt + hours(1);
  return r;
}

// map::at throws if the record is missing, which fails the test instead of reading a null pointer.
const attentionRecord& rec(const attentionBook& b, const std::string& id) {
  return *b.records.at(attentionKey{"machine/disk", id});
}

TEST(AttentionBook, MergeRules) {
  attentionBook b;
  // Same source, kind and scope: the newer finding supersedes every open one, announced or not.
  perception::Observation a = obs("a"), bb = obs("b"), other = obs("other");
  // a and bb share source, kind and scope, so bb supersedes a; other keeps its own scope "/other"
  // and stays open.
  a.Scope = bb.Scope = "/";
  EXPECT_EQ(b.apply(a, t0), perception::Result::Accepted);
  // Marking a as announced shows that supersession ignores AnnouncedAt.
  b.records.at({"machine/disk", "a"})->AnnouncedAt = t0;
  EXPECT_EQ(b.apply(other, t0), perception::Result::Accepted);
  EXPECT_EQ(b.apply(bb, t0), perception::Result::Accepted);
  EXPECT_EQ(rec(b, "a").EndReason, "superseded");
  EXPECT_EQ(rec(b, "other").EndReason, "");
  EXPECT_EQ(rec(b, "b").Observation.Severity, "info");

  // Resolved: ended with the merge time; a second resolved report changes nothing.
  const Time later = t0 + minutes(2);
  EXPECT_EQ(b.apply(resolvedOf(other), later), perception::Result::Updated);
  EXPECT_EQ(rec(b, "other").EndReason, "resolved");
  EXPECT_EQ(rec(b, "other").Observation.Status, "resolved");
  EXPECT_EQ(rec(b, "other").Observation.ObservedAt, later);
  const attentionRecord before = rec(b, "other");
  EXPECT_EQ(b.apply(resolvedOf(other), later + seconds(1)), perception::Result::Duplicate);
  EXPECT_EQ(rec(b, "other"), before);
  // A resolve for an ID the book never held is reported as Duplicate, but it is still counted in
  // UnknownResolve.
  EXPECT_EQ(b.apply(resolvedOf(obs("nobody")), later), perception::Result::Duplicate);
  EXPECT_EQ(b.loss.UnknownResolve, 1u);

  // An update clears Suspended and keeps AnnouncedAt, so it is not offered again.
  b.records.at({"machine/disk", "b"})->Suspended = true;
  b.records.at({"machine/disk", "b"})->AnnouncedAt = later;
  perception::Observation newer = bb;
  newer.ObservedAt += seconds(5);
  newer.Summary = "newer";
  EXPECT_EQ(b.apply(newer, later), perception::Result::Updated);
  EXPECT_FALSE(rec(b, "b").Suspended);
  EXPECT_EQ(rec(b, "b").AnnouncedAt, later);
  EXPECT_EQ(rec(b, "b").Observation.Summary, "newer");
  // Nothing is offerable: a is superseded, other is resolved and b is already announced.
  EXPECT_TRUE(b.pending(later, false).empty());

  // A changed kind is refused and counted; the record stays.
  perception::Observation moved = newer;
  moved.ObservedAt += seconds(5);
  moved.Kind = "other";
  // The kind is part of what a finding may not change, so the newer report is dropped and the old
  // summary survives.
  EXPECT_EQ(b.apply(moved, later), perception::Result::Invalid);
  EXPECT_EQ(b.loss.Invalid, 1u);
  EXPECT_EQ(rec(b, "b").Observation.Summary, "newer");
}

TEST(AttentionBook, EvictionPruneAndOffers) {
  attentionBook b;
  // The records are observed one second apart, so c000 is the oldest; together they fill the book
  // to attentionMaxRecords.
  for (int i = 0; i < 128; ++i) b.apply(obs(Sprintf("c%03d", i), "critical", t0 + seconds(i)), t0);
  // The 129th, only "info", is itself the least valuable and goes at once.
  EXPECT_EQ(b.apply(obs("info"), t0), perception::Result::Accepted);
  EXPECT_EQ(b.records.size(), 128u);
  EXPECT_FALSE(b.records.contains({"machine/disk", "info"}));
  EXPECT_EQ(b.loss.Evicted, 1u);
  // A closed record goes before any open one.
  b.records.at({"machine/disk", "c100"})->AnnouncedAt = t0;
  // With c100 announced, the warn finding displaces c100 rather than being evicted itself,
  // although c100 is critical.
  b.apply(obs("warn", "warn"), t0);
  EXPECT_FALSE(b.records.contains({"machine/disk", "c100"}));
  EXPECT_TRUE(b.records.contains({"machine/disk", "warn"}));
  // Between open records of one severity, the oldest observation.
  b.apply(obs("critical-new", "critical", t0 + hours(1)), t0);
  EXPECT_FALSE(b.records.contains({"machine/disk", "warn"}));
  // Now every record is open and critical, so the tie falls to the oldest observation: c000,
  // observed at t0.
  b.apply(obs("critical-newer", "critical", t0 + hours(1)), t0);
  EXPECT_FALSE(b.records.contains({"machine/disk", "c000"}));

  // Exactly 7 days old is pruned; 1 ns younger is kept and offered.
  attentionBook p;
  p.apply(obs("old"), t0);
  // old is exactly 7 days old at week and young is 1 ns younger; pending already leaves old out
  // before prune removes it.
  p.apply(obs("young", "info", t0 + nanoseconds(1)), t0);
  const Time week = t0 + attentionRetention;
  EXPECT_EQ(p.pending(week, true), (std::vector<attentionKey>{{"machine/disk", "young"}}));
  p.prune(week);
  EXPECT_EQ(p.records.size(), 1u);
  // old was never announced, so its removal counts as UnannouncedExpired.
  EXPECT_EQ(p.loss.UnannouncedExpired, 1u);

  // Offer order: severity, then first seen; suspended only on request.
  attentionBook o;
  o.apply(obs("warn-early", "warn"), t0);
  // Its first-seen time is the merge time t0+1min, although it was observed at t0.
  o.apply(obs("critical-late", "critical"), t0 + minutes(1));
  o.apply(obs("paused", "critical"), t0);
  o.suspend("machine");
  o.records.at({"machine/disk", "warn-early"})->Suspended = false;
  o.records.at({"machine/disk", "critical-late"})->Suspended = false;
  // The automatic offer skips paused; critical-late comes before warn-early because severity
  // outranks its later first sighting.
  EXPECT_EQ(o.pending(t0 + minutes(2), true),
            (std::vector<attentionKey>{{"machine/disk", "critical-late"},
                                       {"machine/disk", "warn-early"}}));
  // A manual offer includes suspended records; paused is critical and was first seen at t0, so it
  // leads.
  EXPECT_EQ(o.pending(t0 + minutes(2), false).front().ID, "paused");
  std::vector<attentionTicket> t = o.take(o.pending(t0 + minutes(2), false), 2, t0 + minutes(2));
  ASSERT_EQ(t.size(), 2u);
  EXPECT_TRUE(t[0].suspended);
  // The ticket shares the book's shared_ptr instead of holding a copy of the record.
  EXPECT_EQ(t[0].owner, o.records.at(t[0].key));

  attentionBook l;
  l.loss.Evicted = 5;
  l.loss.Invalid = 1;
  // Each counter is reduced separately and stops at zero: 5−3 gives 2, and 1−4 gives 0.
  l.consumeLoss({.Evicted = 3, .Invalid = 4});
  EXPECT_EQ(l.loss.Evicted, 2u);
  EXPECT_EQ(l.loss.Invalid, 0u);
}

TEST(AttentionBook, FitEvictsUntilTheFileIsSmallEnough) {
  attentionBook b;
  for (int i = 0; i < 128; ++i) {
    perception::Observation o = obs(Sprintf("big%03d", i), "info", t0 + seconds(i));
    // 1800 escapes of six bytes plus 4×500 more make about 22,800 bytes per record. If kept whole,
    // 128 such records far exceed 1,048,576, so fit must evict.
    o.Summary = std::string(1800, '<');  // six bytes each once escaped
    o.Evidence.assign(4, perception::Evidence{"k", std::string(500, '&')});
    b.apply(o, t0);
  }
  auto fitted = b.fit(t0 + minutes(1));
  ASSERT_TRUE(fitted) << fitted.error().Text();
  EXPECT_LE(fitted->second.size(), attentionMaxBytes);
  EXPECT_LT(b.records.size(), 128u);
  // Every record that fit removed is counted as evicted, and the snapshot it returns already
  // carries that count.
  EXPECT_EQ(b.loss.Evicted, 128u - b.records.size());
  EXPECT_EQ(fitted->first.Loss.Evicted, b.loss.Evicted);
  auto back = decodeAttentionSnapshot(fitted->second);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->Records.size(), b.records.size());
}

class AttentionFileTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  // The "state" folder does not exist yet, so save has to create it with mode 0700.
  std::string path = dir.Join("state/sense-attention.json");
  std::shared_ptr<attentionStorage> file = newAttentionFile(path);

  std::string encoded(const attentionSnapshot& s) {
    Result<std::string> b = encodeAttentionSnapshot(s);
    EXPECT_TRUE(b);
    return b ? *b : "";
  }
  // AnnouncedAt stays zero and EndReason stays empty, which fixes how both are encoded in the
  // checks below.
  attentionSnapshot oneRecord() {
    attentionSnapshot s;
    attentionRecord r;
    r.Observation = obs("a", "warn");
    r.Observation.Evidence = {{"file", "/var/log/syslog"}};
    r.FirstSeen = t0;
    s.Records.push_back(r);
    s.Loss.Evicted = 2;
    s.LastAttempt = t0 - minutes(3);
    return s;
  }
};

TEST_F(AttentionFileTest, SavesPrivatelyAndReadsBack) {
  // A missing file is not an error; load gives a fresh snapshot at version 1.
  auto [empty, err] = file->load();
  EXPECT_FALSE(err);
  EXPECT_EQ(empty.Version, 1);
  EXPECT_TRUE(empty.Records.empty());

  const attentionSnapshot s = oneRecord();
  ASSERT_FALSE(file->save(encoded(s)));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file-type bits so only the permission bits are compared.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.Join("state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto [back, loadErr] = file->load();
  ASSERT_FALSE(loadErr) << loadErr.Text();
  EXPECT_EQ(back.Records, s.Records);
  EXPECT_EQ(back.Loss, s.Loss);
  EXPECT_EQ(back.LastAttempt, s.LastAttempt);

  // The form: compact, keys in order, zero times as the year-1 midnight, no temporaries left.
  Result<std::string> text = ReadFile(path, attentionMaxBytes);
  ASSERT_TRUE(text);
  EXPECT_TRUE(
      text->starts_with(R"({"version":1,"records":[{"observation":{"Status":"active","ID":"a",)"));
  EXPECT_NE(text->find(R"("announced_at":"0001-01-01T00:00:00Z")"), std::string::npos);
  // An empty end reason is left out of the JSON rather than written as an empty string.
  EXPECT_EQ(text->find("end_reason"), std::string::npos);
  // t0 minus 3 minutes: 22:13:20 becomes 22:10:20.
  EXPECT_TRUE(text->ends_with(R"("last_attempt":"2023-11-14T22:10:20Z"})")) << *text;
  EXPECT_EQ(::access(dir.Join("state/.attention-x").c_str(), F_OK), -1);
}

TEST_F(AttentionFileTest, StrictReadRefusals) {
  const std::string good = encoded(oneRecord());
  // WriteFileAtomic writes into the "state" folder, so the folder must exist before any case is
  // written.
  ASSERT_FALSE(EnsureDir(dir.Join("state")));
  // A fragment that is not found leaves the good text unchanged, and that case then also fails its
  // load checks.
  auto replace = [&](std::string_view from, std::string_view to) {
    std::string s = good;
    const size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? s : s.replace(at, from.size(), to);
  };
  attentionSnapshot many;
  // One record more than attentionMaxRecords allows.
  for (int i = 0; i < 129; ++i) {
    attentionRecord r;
    r.Observation = obs(Sprintf("r%03d", i));
    r.FirstSeen = t0;
    many.Records.push_back(r);
  }
  attentionSnapshot twice = oneRecord();
  twice.Records.push_back(twice.Records[0]);
  // The case "lives over an hour" swaps this 30-minute expiry for 61 minutes after t0, the
  // observation time.
  const std::string expires = FormatRFC3339Nano(t0 + minutes(30), 0);
  struct Case {
    const char* name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"another version", replace(R"("version":1)", R"("version":2)")},
      {"129 records", encoded(many)},
      {"an unknown key", replace(R"("version":1,)", R"("version":1,"extra":true,)")},
      {"an unknown key in an observation",
       replace(R"("Status":"active",)", R"("Status":"active","Note":"x",)")},
      {"two objects", good + good},
      {"trailing text", good + " x"},
      {"resolved end on an active observation",
       replace(R"("announced_at":"0001-01-01T00:00:00Z")",
               R"("announced_at":"0001-01-01T00:00:00Z","end_reason":"resolved")")},
      {"an unknown end reason",
       replace(R"("announced_at":"0001-01-01T00:00:00Z")",
               R"("announced_at":"0001-01-01T00:00:00Z","end_reason":"gone")")},
      {"lives over an hour", replace(expires, FormatRFC3339Nano(t0 + minutes(61), 0))},
      {"a record twice", encoded(twice)},
      {"a negative count", replace(R"("evicted":2)", R"("evicted":-2)")},
      {"a time that is not one", replace(R"("first_seen":")", R"("first_seen":"yesterday)")},
      {"not JSON", "{\"version\":1,"},
      {"an array", "[]"},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(WriteFileAtomic(path, c.text));
    auto [s, err] = file->load();
    // Every refusal, whatever its cause, surfaces with exactly the same text and an empty
    // snapshot.
    EXPECT_TRUE(Is(err, errAttentionSnapshot)) << err.Text();
    EXPECT_EQ(err.Text(), "invalid attention snapshot");
    EXPECT_TRUE(s.Records.empty());
  }

  // A link at the path, a folder of that name, a file over 1 MiB.
  ASSERT_FALSE(WriteFileAtomic(dir.Join("elsewhere.json"), good));
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::symlink(dir.Join("elsewhere.json").c_str(), path.c_str()), 0);
  // The path is a link, which lstat sees as not a regular file, so the read refuses it even though
  // its target is a good file.
  EXPECT_TRUE(Is(file->load().second, errAttentionSnapshot));
  EXPECT_TRUE(Is(file->save(good), errAttentionSnapshot)) << "a link is never written through";
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  EXPECT_TRUE(Is(file->load().second, errAttentionSnapshot));
  EXPECT_TRUE(Is(file->save(good), errAttentionSnapshot));
  ASSERT_EQ(::rmdir(path.c_str()), 0);
  // One byte over the limit is refused by load from the file size and by save from the byte
  // length.
  ASSERT_FALSE(WriteFileAtomic(path, std::string(attentionMaxBytes + 1, ' ')));
  EXPECT_TRUE(Is(file->load().second, errAttentionSnapshot));
  EXPECT_TRUE(Is(file->save(std::string(attentionMaxBytes + 1, ' ')), errAttentionSnapshot));
}

}  // namespace
}  // namespace qv::runtimehost
