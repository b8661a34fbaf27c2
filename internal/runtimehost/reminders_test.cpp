// Reminders: the book's limits, cancelling, closing and sharing across host rebuilds, the text
// of due reminders, and the host's announcer (one cue for the reminders due together, waiting
// for quiet, retrying, and falling back to the transcript).

#include "internal/runtimehost/reminders.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <thread>

#include "internal/base/gofmt.h"
#include "internal/earcon/earcon.h"
#include "internal/i18n/messages.h"
#include "internal/runtimehost/host.h"
#include "internal/runtimehost/host_testing.h"
#include "internal/runtimehost/utterances/durations.h"
#include "internal/speech/notifications.h"
#include "internal/testing/fake_clock.h"

namespace qv::runtimehost {
namespace {

TEST(ReminderBook, Limits) {
  testing::FakeClock clock;
  std::shared_ptr<reminderBook> book = newReminderBook(clock);
  EXPECT_TRUE(Is(book->add(maxReminderSpan + Duration(1), ""), errReminderTooLong));
  ASSERT_FALSE(book->add(maxReminderSpan, "exactly a day"));
  for (int i = 1; i < maxReminders; ++i) ASSERT_FALSE(book->add(minutes(i), "r"));
  EXPECT_TRUE(Is(book->add(minutes(1), "eleventh"), errTooManyReminders));

  // One falls due: armed and due still count together until it is spoken.
  clock.Advance(minutes(1));
  ASSERT_TRUE(book->hasDue());
  EXPECT_TRUE(Is(book->add(minutes(1), "eleventh"), errTooManyReminders));
  std::vector<reminder> due = book->takeDue();
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].after, minutes(1));
  EXPECT_FALSE(book->add(minutes(1), "after one was spoken"));
}

TEST(ReminderBook, CancelAllCountsArmedAndDue) {
  testing::FakeClock clock;
  std::shared_ptr<reminderBook> book = newReminderBook(clock);
  EXPECT_EQ(book->cancelAll(), 0);
  reminder first;
  ASSERT_FALSE(book->add(seconds(1), "due", &first));
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(book->add(minutes(5), "armed"));
  clock.Advance(seconds(1));
  ASSERT_TRUE(book->hasDue());
  EXPECT_EQ(book->cancelAll(), 4);
  EXPECT_FALSE(book->hasDue());
  EXPECT_EQ(clock.PendingTimers(), 0u);

  // A cancelled reminder's timer that runs anyway finds nothing to move.
  book->fire(first.id);
  EXPECT_FALSE(book->hasDue());
}

TEST(ReminderBook, PutBackGoesInFront) {
  testing::FakeClock clock;
  std::shared_ptr<reminderBook> book = newReminderBook(clock);
  ASSERT_FALSE(book->add(seconds(1), "a"));
  ASSERT_FALSE(book->add(seconds(2), "b"));
  clock.Advance(seconds(1));
  std::vector<reminder> taken = book->takeDue();
  clock.Advance(seconds(1));  // "b" falls due meanwhile
  book->putBack(taken);
  std::vector<reminder> due = book->takeDue();
  ASSERT_EQ(due.size(), 2u);
  EXPECT_EQ(due[0].thing, "a");
  EXPECT_EQ(due[1].thing, "b");
}

TEST(ReminderBook, ClosedBookAcceptsAndFiresNothing) {
  testing::FakeClock clock;
  Reminders r = NewReminders(clock);
  reminder armed;
  ASSERT_FALSE(r.book->add(seconds(1), "x", &armed));
  r.Close();
  EXPECT_TRUE(Is(r.book->add(seconds(1), "y"), errRemindersClosed));
  clock.Advance(seconds(5));
  r.book->fire(armed.id);
  r.book->putBack({armed});
  EXPECT_FALSE(r.book->hasDue());
}

TEST(ReminderSpeech, Lines) {
  const Time set = FromUnixNano(1'700'000'000'000'000'000);
  auto due = [&](Duration after, std::string thing) {
    return reminder{.id = 1, .at = set + after, .after = after, .thing = std::move(thing)};
  };
  struct Case {
    std::string name;
    std::vector<reminder> list;
    Duration late;  // how long after the first one's time it is said
    std::string en;
  };
  const std::vector<Case> cases = {
      {"plain timer", {due(minutes(5), "")}, Duration(0), "Your 5 minutes timer is up"},
      {"thing", {due(minutes(5), "tea")}, seconds(59), "Reminder: tea"},
      {"two joined",
       {due(minutes(5), "tea"), due(minutes(5), "call mom")},
       Duration(0),
       "Reminder: tea. Reminder: call mom"},
      {"90 s late", {due(minutes(5), "tea")}, seconds(90), "Reminder: tea, due 1 minute ago"},
      {"late by hours",
       {due(seconds(90), "")},
       hours(2) + minutes(5) + seconds(59),
       "Your 1 minute 30 seconds timer is up, due 2 hours 5 minutes ago"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reminderSpeech(c.list, c.list[0].at + c.late, i18n::En().Local), c.en);
  }
  // The Chinese catalog's words and separator.
  const i18n::LocalText& zh = i18n::Zh().Local;
  EXPECT_EQ(reminderSpeech({due(minutes(5), "喝水"), due(minutes(5), "")}, set + minutes(5), zh),
            Sprintf(zh.ReminderDueThingFmt, "喝水") + std::string(zh.Separator) +
                Sprintf(zh.ReminderDueFmt, spokenDuration(minutes(5), zh)));
}

class announceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    speech::Notifications::Options opts;
    opts.log = [](const std::string&) {};
    opts.clock = &clock;
    cues = std::make_unique<speech::Notifications>(nullptr, testCues(), opts);
    book = NewReminders(clock);
    state = std::shared_ptr<core::State>(core::NewState());
    speaker = std::make_shared<fakeSpeaker>(state);
    host = makeHost();
  }
  void TearDown() override {
    host.reset();
    EXPECT_FALSE(cues->Close(Background()));
    book.Close();
  }

  // A host on the shared book, in conversation with an open session.
  std::unique_ptr<Host> makeHost() {
    std::unique_ptr<Host> h = New(nullptr, state, speaker, clock);
    h->ConfigureLocalization(i18n::NewCurrent("en"));
    h->UseReminders(book);
    h->SetNotifications(cues->BindSession(&session));
    hostProbe(*h).setVoice(core::VoiceMode::VoiceConversation, clock.Now());
    return h;
  }
  uint64_t open() {
    EXPECT_FALSE(host->OpenSession());
    return state->Snapshot().Generation;
  }
  // Moves the clock in small steps, letting the announcer's thread catch up in real time, until
  // `done` holds or `span` of clock time has passed; whether `done` held.
  bool pump(const std::function<bool()>& done, Duration span = seconds(30)) {
    for (Duration passed{0}; passed < span; passed += milliseconds(50)) {
      if (done()) return true;
      clock.Advance(milliseconds(50));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
  }
  bool announced(size_t n) {
    return pump([&] { return speaker->announcedCopy().size() >= n; });
  }

  testing::FakeClock clock;
  recordingCues session;
  std::unique_ptr<speech::Notifications> cues;
  Reminders book;
  std::shared_ptr<core::State> state;
  std::shared_ptr<fakeSpeaker> speaker;
  std::unique_ptr<Host> host;
};

TEST_F(announceTest, SetAndCancelAnswers) {
  const uint64_t gen = open();
  hostProbe probe(*host);
  ASSERT_FALSE(probe.setReminder(gen, minutes(5), ""));
  ASSERT_FALSE(probe.setReminder(gen, seconds(90), "tea"));
  ASSERT_FALSE(probe.setReminder(gen, hours(24) + Duration(1), "too late"));
  for (int i = 0; i < 8; ++i) ASSERT_FALSE(book.book->add(hours(1), "filler"));
  ASSERT_FALSE(probe.setReminder(gen, minutes(1), "eleventh"));
  EXPECT_EQ(transcriptLines(*state), (std::vector<std::string>{
                                         "system: OK, I'll remind you in 5 minutes",
                                         "system: OK, in 1 minute 30 seconds I'll remind you: tea",
                                         "system: Reminders can be at most 24 hours away",
                                         "system: You can have at most 10 reminders",
                                     }));
  state->ClearTranscript();
  ASSERT_FALSE(probe.cancelReminders(gen));
  ASSERT_FALSE(probe.cancelReminders(gen));
  EXPECT_EQ(transcriptLines(*state), (std::vector<std::string>{"system: Cancelled 10 reminders",
                                                               "system: There are no reminders"}));

  // After shutdown closed the book nothing is added and nothing is said.
  state->ClearTranscript();
  book.Close();
  EXPECT_TRUE(Is(probe.setReminder(gen, minutes(1), ""), errRemindersClosed));
  EXPECT_TRUE(state->Snapshot().Transcript.empty());
}

TEST_F(announceTest, DueTogetherShareOneCue) {
  const uint64_t gen = open();
  ASSERT_FALSE(book.book->add(minutes(1), "tea"));
  ASSERT_FALSE(book.book->add(minutes(1), "call mom"));
  clock.Advance(minutes(1));
  ASSERT_TRUE(announced(1));
  EXPECT_EQ(speaker->announcedCopy(),
            std::vector<std::string>{"Reminder: tea. Reminder: call mom"});
  EXPECT_EQ(session.kinds(), std::vector<int>{static_cast<int>(earcon::Kind::NeedsYou)});
  host.reset();  // joins the announcer
  EXPECT_EQ(transcriptLines(*state),
            std::vector<std::string>{"system: Reminder: tea. Reminder: call mom"});
  EXPECT_EQ(state->Snapshot().Generation, gen);
  EXPECT_FALSE(state->Snapshot().Speaking);  // the playback id was finished
  EXPECT_FALSE(book.book->hasDue());
}

TEST_F(announceTest, WaitsForQuietAndRetries) {
  open();
  speaker->setIdle(false);  // the assistant is still speaking
  ASSERT_FALSE(book.book->add(minutes(1), "tea"));
  clock.Advance(minutes(1));
  // Busy for 10 s: the announcer keeps trying (every 2 s) and says nothing.
  EXPECT_FALSE(pump([&] { return !speaker->announcedCopy().empty(); }, seconds(10)));
  EXPECT_GE(speaker->waitIdleCalls(), 2);

  // A quiet speaker, but the user is talking: still nothing.
  speaker->setIdle(true);
  state->SetHearing(true);
  EXPECT_FALSE(pump([&] { return !speaker->announcedCopy().empty(); }, seconds(10)));

  state->SetHearing(false);
  ASSERT_TRUE(announced(1));
  // Spoken about 20 s late: under a minute, so nothing is said about it.
  EXPECT_EQ(speaker->announcedCopy(), std::vector<std::string>{"Reminder: tea"});
}

TEST_F(announceTest, KeptUntilASessionOpensAndPutBackWhenNotSpoken) {
  ASSERT_FALSE(book.book->add(minutes(1), "tea"));
  clock.Advance(minutes(1));  // no session: the announcer finds nothing to do
  ASSERT_TRUE(book.book->hasDue());

  {
    std::lock_guard<std::mutex> lock(speaker->mu);
    speaker->announceErr = qv::New("speech: synthesis is unavailable");
  }
  open();
  ASSERT_TRUE(announced(1));
  host.reset();
  EXPECT_TRUE(book.book->hasDue());  // put back for the next occasion
  EXPECT_TRUE(state->Snapshot().Transcript.empty());

  {
    std::lock_guard<std::mutex> lock(speaker->mu);
    speaker->announceErr = nullptr;
  }
  clock.Advance(seconds(90));  // spoken at last 90 s after it fell due
  host = makeHost();
  open();
  ASSERT_TRUE(announced(2));
  EXPECT_EQ(speaker->announcedCopy().back(), "Reminder: tea, due 1 minute ago");
}

TEST_F(announceTest, WithoutVoiceTheTranscriptCarriesIt) {
  {
    std::lock_guard<std::mutex> lock(speaker->mu);
    speaker->canAnnounce = false;
  }
  open();
  ASSERT_FALSE(book.book->add(seconds(30), "stretch"));
  clock.Advance(seconds(30));
  for (int i = 0; i < 1000 && state->Snapshot().Transcript.empty(); ++i) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  host.reset();
  EXPECT_EQ(transcriptLines(*state), std::vector<std::string>{"system: Reminder: stretch"});
  EXPECT_TRUE(session.kinds().empty());
}

TEST_F(announceTest, SharedBookOutlivesAHostRebuild) {
  open();
  ASSERT_FALSE(hostProbe(*host).setReminder(state->Snapshot().Generation, minutes(10), "oven"));
  host.reset();  // a settings change rebuilds the host
  host = makeHost();
  open();
  clock.Advance(minutes(10));
  ASSERT_TRUE(announced(1));
  EXPECT_EQ(speaker->announcedCopy(), std::vector<std::string>{"Reminder: oven"});
}

TEST(HostReminders, AHostClosesOnlyTheBookItMade) {
  testing::FakeClock clock;
  std::unique_ptr<Host> h = New(nullptr, nullptr, nullptr, clock);
  std::shared_ptr<reminderBook> own = hostProbe(*h).book();
  Reminders shared = NewReminders(clock);
  h->UseReminders(shared);  // the book it made is closed now
  EXPECT_TRUE(Is(own->add(minutes(1), ""), errRemindersClosed));
  h.reset();
  EXPECT_FALSE(shared.book->add(minutes(1), ""));
  shared.Close();
}

}  // namespace
}  // namespace qv::runtimehost
