/*
 * Exercises Consents through a fixture that reserves and issues windows at a fixed fake time t0
 * with a 64-character digest. It covers the growth rules of Reserve, the checks Issue makes and
 * how it uses up a reservation, and how clicks and spoken replies are matched, expire and close.
 * It also covers the per-generation memory of confirming segments and that two racing replies
 * confirm a window only once.
 */
#include "internal/security/consent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "internal/testing/fake_clock.h"

namespace qv::security {
namespace {

using std::chrono::seconds;

class ConsentsTest : public ::testing::Test {
 protected:
  // No times are set, so Issue fills OpenedAt with the clock's time and ExpiresAt with that time
  // plus 30 seconds.
  core::Confirmation window(uint64_t id, uint64_t gen, std::string kind, std::string phrase = "") {
    core::Confirmation c;
    c.ID = id;
    c.Generation = gen;
    c.OperationDigest = digest;
    c.Kind = std::move(kind);
    c.Phrase = std::move(phrase);
    return c;
  }

  // A complete segment of generation `gen` spoken from `start` to `end` seconds after t0.
  core::Recognition said(uint64_t gen, uint64_t segment, std::string text, int start, int end) {
    core::Recognition r;
    r.Generation = gen;
    r.SegmentID = segment;
    r.Text = std::move(text);
    r.StartedAt = t0 + seconds(start);
    r.EndedAt = t0 + seconds(end);
    r.Complete = true;
    return r;
  }

  // Reserves and issues a window opened at t0.
  void open(uint64_t id, uint64_t gen, std::string kind, std::string phrase = "") {
    // Issue only opens a window reserved with the same ID and generation, so Reserve must come
    // first. The fake clock never moves, so every window opens at t0.
    ASSERT_FALSE(consents->Reserve(id, gen));
    ASSERT_FALSE(consents->Issue(window(id, gen, std::move(kind), std::move(phrase))));
  }

  // Declaration order matters here: clock must be initialised before t0 and consents read it.
  qv::testing::FakeClock clock;
  Time t0 = clock.Now();
  std::string digest = std::string(64, 'd');
  std::unique_ptr<Consents> consents = NewConsents(clock);
};

TEST_F(ConsentsTest, ReserveKeepsIDsAndGenerationsGrowing) {
  struct Step {
    uint64_t id, gen;
    std::string want;
  };
  // A refused reservation leaves the last ID and generation as they were, so (6, 2) is accepted
  // after (6, 1) fails. IDs must strictly grow and may skip, as from 6 to 9. A generation may
  // repeat.
  const std::vector<Step> steps = {
      {0, 1, "confirmation ID is required"},
      {1, 0, "confirmation generation is required"},
      {5, 2, ""},
      {5, 2, "confirmation ID 5 must be greater than the last reserved ID 5"},
      {4, 3, "confirmation ID 4 must be greater than the last reserved ID 5"},
      {6, 1, "confirmation generation 1 is older than the last reserved generation 2"},
      {6, 2, ""},
      {9, 3, ""},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.id);
    EXPECT_EQ(consents->Reserve(s.id, s.gen).Text(), s.want);
  }
}

TEST_F(ConsentsTest, IssueChecksTheWindowAndTheReservation) {
  struct Case {
    const char* name;
    core::Confirmation c;
    std::string want;
  };
  core::Confirmation noDigest = window(1, 1, "click");
  noDigest.OperationDigest.clear();
  core::Confirmation backwards = window(1, 1, "click");
  backwards.OpenedAt = t0;
  backwards.ExpiresAt = t0 - seconds(1);
  // Nothing is reserved while these run, yet each malformed window gets its own field error, so
  // the field checks come first. "OK." and "Go ahead!" normalise to "ok" and "goahead", which are
  // generic.
  const std::vector<Case> cases = {
      {"no ID", window(0, 1, "click"), "confirmation ID is required"},
      {"no generation", window(1, 0, "click"), "confirmation generation is required"},
      {"no digest", noDigest, "confirmation operation digest is required"},
      {"unknown kind", window(1, 1, "Click"), R"(unknown confirmation kind "Click")"},
      {"voice without phrase", window(1, 1, "voice", " \xE3\x80\x82 "),
       "voice confirmation phrase is required"},
      {"voice with OK", window(1, 1, "voice", "OK."),
       R"(voice confirmation phrase "OK." is a generic acknowledgement)"},
      {"voice with go ahead", window(1, 1, "voice", "Go ahead!"),
       R"(voice confirmation phrase "Go ahead!" is a generic acknowledgement)"},
      {"expiry before opening", backwards, "confirmation window is invalid"},
      {"nothing reserved", window(1, 1, "click"),
       "confirmation ID 1 has no reserved window; Reserve must run before the announcement"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(consents->Issue(c.c).Text(), c.want);
  }

  ASSERT_FALSE(consents->Reserve(6, 2));
  EXPECT_EQ(
      consents->Issue(window(7, 2, "click")).Text(),
      "confirmation ID 7 generation 2 does not match the reserved window (ID 6 generation 2)");
  EXPECT_EQ(
      consents->Issue(window(6, 3, "click")).Text(),
      "confirmation ID 6 generation 3 does not match the reserved window (ID 6 generation 2)");
  // The reservation survived the mismatches; it is used up by the first successful Issue.
  ASSERT_FALSE(consents->Issue(window(6, 2, "click")));
  EXPECT_EQ(consents->Issue(window(6, 2, "click")).Text(),
            "confirmation ID 6 has no reserved window; Reserve must run before the announcement");
}

TEST_F(ConsentsTest, ClickConfirmsOnlyItsOwnWindowInTime) {
  // The refused clicks below leave the window open, as the later acceptance shows: wrong digest,
  // ID or generation, an empty digest, and a time before opening.
  open(1, 1, "click");
  EXPECT_FALSE(consents->AcceptClick(1, 1, std::string(64, 'e'), t0 + seconds(1)));
  EXPECT_FALSE(consents->AcceptClick(2, 1, digest, t0 + seconds(1)));
  EXPECT_FALSE(consents->AcceptClick(1, 2, digest, t0 + seconds(1)));
  EXPECT_FALSE(consents->AcceptClick(1, 1, "", t0 + seconds(1)));
  EXPECT_FALSE(consents->AcceptClick(1, 1, digest, t0 - seconds(1)));   // before it opened
  EXPECT_TRUE(consents->AcceptClick(1, 1, digest, t0 + seconds(29)));   // default: 30 s
  EXPECT_FALSE(consents->AcceptClick(1, 1, digest, t0 + seconds(29)));  // closed

  // With the default wait the window expires at exactly t0 + 30 s: 29 s is still inside, and 30 s
  // is already too late.
  open(2, 1, "click");
  EXPECT_FALSE(consents->AcceptClick(2, 1, digest, t0 + seconds(30)));  // expired: closes it
  EXPECT_FALSE(consents->AcceptClick(2, 1, digest, t0 + seconds(1)));

  open(3, 1, "voice", "delete report");
  EXPECT_FALSE(consents->AcceptClick(3, 1, digest, t0 + seconds(1)));  // not a click window
  // The Issue that follows finds no reservation. open already used it up, and Invalidate leaves
  // nothing to reissue.
  consents->Invalidate();
  EXPECT_EQ(consents->Issue(window(3, 1, "voice", "delete report")).Text(),
            "confirmation ID 3 has no reserved window; Reserve must run before the announcement");
}

TEST_F(ConsentsTest, VoiceConfirmsWithThePhraseOnly) {
  // The window's phrase and every matching reply normalise to "deletequarterlyreport2024". Each
  // refused case below differs in a single condition from the reply that finally confirms.
  open(1, 4, "voice", "delete QuarterlyReport2024");
  core::Recognition early = said(4, 1, "Delete quarterly report 2024.", -1, 2);
  core::Recognition unfinished = said(4, 2, "Delete quarterly report 2024", 1, 2);
  unfinished.Complete = false;
  core::Recognition untimed = said(4, 2, "Delete quarterly report 2024", 1, 2);
  untimed.StartedAt = Time{};

  struct Case {
    const char* name;
    core::Recognition seg;
    Time now;
  };
  // Other reasons for refusal: the reply began at t0 − 1 s, is generic, names 2023, is incomplete,
  // has no start, ends at 5 s after the 3 s moment of acceptance, or belongs to generation 5.
  const std::vector<Case> refused = {
      {"started before the window opened", early, t0 + seconds(3)},
      {"yes please", said(4, 2, "Yes, please.", 1, 2), t0 + seconds(3)},
      {"good in Chinese", said(4, 2, "\xE5\xA5\xBD\xE7\x9A\x84\xE3\x80\x82", 1, 2),
       t0 + seconds(3)},
      {"another phrase", said(4, 2, "delete quarterly report 2023", 1, 2), t0 + seconds(3)},
      {"not complete", unfinished, t0 + seconds(3)},
      {"no start time", untimed, t0 + seconds(3)},
      {"ends after now", said(4, 2, "delete quarterly report 2024", 1, 5), t0 + seconds(3)},
      {"other generation", said(5, 2, "delete quarterly report 2024", 1, 2), t0 + seconds(3)},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(consents->AcceptVoice(c.seg, digest, c.now));
  }
  // A wrong digest is refused without using up segment 3, which then confirms the window.
  EXPECT_FALSE(consents->AcceptVoice(said(4, 3, "delete quarterly report 2024", 1, 2),
                                     std::string(64, 'e'), t0 + seconds(3)));
  // The window stayed open through all of that.
  core::Recognition reply =
      said(4, 3, "Delete \xE2\x80\x9Cquarterly report 2024\xE2\x80\x9D.", 1, 2);
  EXPECT_TRUE(consents->AcceptVoice(reply, digest, t0 + seconds(3)));

  // The same segment cannot confirm the next window of its generation; a later one can.
  open(2, 4, "voice", "delete QuarterlyReport2024");
  // Segment 3 is now recorded for generation 4, so it is refused although it still matches.
  // Segment 4 is higher, so it confirms.
  EXPECT_FALSE(consents->AcceptVoice(reply, digest, t0 + seconds(3)));
  EXPECT_TRUE(consents->AcceptVoice(said(4, 4, "delete quarterlyreport2024", 2, 3), digest,
                                    t0 + seconds(4)));

  // A reply at or after expiry closes the window.
  open(3, 4, "voice", "delete QuarterlyReport2024");
  // Segment 5 arrives at 30 s, the expiry, and closes the window. Segment 6 at 3 s then finds no
  // window open.
  EXPECT_FALSE(consents->AcceptVoice(said(4, 5, "delete quarterly report 2024", 1, 2), digest,
                                     t0 + seconds(30)));
  EXPECT_FALSE(consents->AcceptVoice(said(4, 6, "delete quarterly report 2024", 1, 2), digest,
                                     t0 + seconds(3)));
}

// Segment 9 of generation 1 does not block segment 1 of generation 2, because consumed segments
// are kept per generation.
TEST_F(ConsentsTest, NewGenerationForgetsOlderSegments) {
  open(1, 1, "voice", "delete notes");
  ASSERT_TRUE(consents->AcceptVoice(said(1, 9, "delete notes", 1, 2), digest, t0 + seconds(3)));
  // Segment IDs start again in a new generation.
  open(2, 2, "voice", "delete notes");
  EXPECT_TRUE(consents->AcceptVoice(said(2, 1, "delete notes", 1, 2), digest, t0 + seconds(3)));
}

TEST_F(ConsentsTest, TwoRepliesRaceForOneWindow) {
  // Each round reserves a larger ID and gives its two threads the segments round*2 and round*2+1:
  // 2 and 3, then 4 and 5, and so on. These are always above every earlier round's segments, so a
  // reply can only fail because the other one closed the window first.
  for (uint64_t round = 1; round <= 50; ++round) {
    open(round, 1, "voice", "delete notes");
    std::atomic<int> accepted{0};
    std::vector<std::thread> threads;
    for (uint64_t s = 0; s < 2; ++s) {
      threads.emplace_back([&, s] {
        if (consents->AcceptVoice(said(1, round * 2 + s, "delete notes", 1, 2), digest,
                                  t0 + seconds(3))) {
          ++accepted;
        }
      });
    }
    for (std::thread& t : threads) t.join();
    // A count of 2 would mean both replies passed the checks before either closed the window.
    EXPECT_EQ(accepted.load(), 1);
  }
}

}  // namespace
}  // namespace qv::security
