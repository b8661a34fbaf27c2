// A real sense reaches the host's ear: a sense script of the senses folder, run by the sense
// registry on its schedule, emits a finding; the registry's sink posts it through the host's
// sense inbox into attention; after the user's next turn the host speaks the notice through
// the worker speaker and a speech session (over the session's fake device, with a voice that
// records what it is given: the stand-in voice model's lexicon knows five words, too few for a
// notice).

#include "internal/runtimehost/sense_inbox.h"

#include <gtest/gtest.h>

#include "internal/base/atomic_file.h"
#include "internal/i18n/messages.h"
#include "internal/runtimehost/attention_testing.h"
#include "internal/runtimehost/speaker/worker_speaker.h"
#include "internal/security/egress.h"
#include "internal/sense/registry.h"
#include "internal/speech/contract/session_fakes.h"
#include "internal/testing/temp_dir.h"

namespace qv::runtimehost {
namespace {

TEST(SenseInbox, ASenseFindingIsSpokenWhenTheLineIsQuiet) {
  speech::sessiontest::fakeEchoDevice device;
  auto voice = std::make_shared<speech::sessiontest::fakeVoice>();
  Result<std::unique_ptr<speech::Speech>> session = speech::NewWithBorrowedDevice(
      device, std::make_shared<speech::sessiontest::fakeFullDecoder>(), voice);
  ASSERT_TRUE(session) << session.error().Text();

  std::shared_ptr<core::State> state(core::NewState());
  std::shared_ptr<WorkerSpeaker> speaker = NewWorkerSpeaker(
      SessionWorker(std::shared_ptr<speech::Speech>(session->get(), [](speech::Speech*) {})),
      state);
  auto runtime = std::make_shared<fakeRuntime>();
  AgentEvent answer;
  answer.Kind = AgentEventKind::Text;
  answer.Text = "Done.";
  runtime->next.events = {answer};
  std::unique_ptr<Host> host = New(runtime, state, speaker);
  host->ConfigureLocalization(i18n::NewCurrent("en"));

  // The senses folder with one sense on a five-second schedule, on the test's clock.
  testing::TempDir dir;
  const std::string senses = dir.Join("senses");
  ASSERT_FALSE(EnsureDir(senses + "/disk-watch"));
  ASSERT_FALSE(WriteFileAtomic(senses + "/disk-watch/sense.json",
                               R"({"id":"disk-watch","name":"Disk watch","intervalSeconds":5})"));
  ASSERT_FALSE(WriteFileAtomic(senses + "/disk-watch/sense.js", R"(
    function tick(ctx) {
      ctx.emit({id: 'root', source: 'disk', kind: 'threshold', scope: '/', severity: 'warn',
                summary: 'The disk is **almost** full\nsee https://user:pw@status.example/disk?t=1'});
    })"));
  // The schedule runs on the test's clock, set a little behind the host's real one so that the
  // finding is neither from the future nor stale when it arrives.
  testing::FakeClock senseClock(RealClock().Now() - seconds(10));
  sense::Deps deps;
  sense::InboxDeps(NewSenseInbox(*host), &deps);
  deps.clock = &senseClock;
  Result<std::unique_ptr<sense::Registry>> registry = sense::OpenRegistry(senses, deps);
  ASSERT_TRUE(registry) << registry.error().Text();
  ASSERT_FALSE((*registry)->Approve("disk-watch"));

  std::shared_ptr<security::Egress> egress = security::NewEgress();
  AttentionOptions opts;
  opts.Path = dir.Join("state/sense-attention.json");
  opts.Redact = [egress](std::string_view text) {
    security::Redacted r = egress->Redact(text);
    return std::pair{r.text, r.changed};
  };
  sense::Registry* reg = registry->get();
  opts.SourceActive = [reg](const perception::Origin& o) {
    for (const sense::Status& s : reg->List()) {
      if (s.ID == o.Primitive) return sense::IsActive(s);
    }
    return false;
  };
  ASSERT_FALSE(host->StartPerception(opts));

  hostProbe(*host).setVoice(core::VoiceMode::VoiceConversation, RealClock().Now());
  core::VoiceState listening;
  listening.Mode = core::VoiceMode::VoiceConversation;
  state->SetVoice(listening);
  ASSERT_FALSE(host->OpenSession());
  const uint64_t gen = state->Snapshot().Generation;

  (*registry)->Start(Background());
  ASSERT_TRUE(senseClock.WaitForTimers(1));
  senseClock.Advance(seconds(5));
  attentionProbe probe(*host);
  ASSERT_TRUE(eventually(
      [&] { return probe.withBook([](perceptionLoop& l) { return !l.book->records.empty(); }); }));

  // The user's turn ends well; the line is quiet; the notice sounds.
  core::Recognition rec;
  rec.Generation = gen;
  rec.Text = "thanks";
  ASSERT_FALSE(host->Input(Background(), rec));
  ASSERT_TRUE(eventually([&] {
    return probe.withBook(
        [](perceptionLoop& l) { return l.book->records.begin()->second->AnnouncedAt != Time{}; });
  })) << "the notice was not delivered";
  {
    std::lock_guard lock(voice->mu);
    EXPECT_EQ(voice->texts,
              (std::vector<std::string>{
                  "Done.",
                  "A plugin reports: The disk is almost full see https://status.example/disk."}));
  }
  probe.withBook([&](perceptionLoop& l) {
    const attentionRecord& r = *l.book->records.at({"disk-watch/disk", "root"});
    EXPECT_EQ(r.Observation.Origin.Primitive, "disk-watch");
    EXPECT_EQ(r.Observation.Severity, "warn");
    return 0;
  });
  const std::string note = probe.note(gen);
  EXPECT_NE(note.find(R"("withheld":1)"), std::string::npos) << note;

  (*registry)->Stop();
  EXPECT_FALSE(host->StopPerception());
  Result<std::string> saved = ReadFile(opts.Path, attentionMaxBytes);
  ASSERT_TRUE(saved);
  EXPECT_NE(saved->find(R"("ID":"root","Source":"disk-watch/disk")"), std::string::npos) << *saved;
  host.reset();
  speaker->Close();
  EXPECT_FALSE((*session)->Close());
}

}  // namespace
}  // namespace qv::runtimehost
