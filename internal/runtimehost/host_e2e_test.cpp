// A spoken turn end to end with the real recognition side: a question spoken by espeak-ng, cut
// into captured frames and recognised by the speech engine's local decoder (the real Silero
// detector and the stand-in recogniser and guard); its final through the host's gate into turn
// input and a run of a scripted agent; the answer through the sentence cutter and queue of the
// worker speaker into a speech session (over the session's fake device and voice), which reports
// "playback_done" for the batch.

#include <gtest/gtest.h>

#include "internal/i18n/messages.h"
#include "internal/runtimehost/host.h"
#include "internal/runtimehost/host_testing.h"
#include "internal/runtimehost/speaker/worker_speaker.h"
#include "internal/speech/local/decoder.h"
#include "internal/speech/local/decoder_testing.h"
#include "internal/speech/session_testing.h"
#include "internal/testing/spoken_audio.h"

namespace qv::runtimehost {
namespace {

constexpr Duration hangLimit = seconds(20);

TEST(HostEndToEnd, SpokenQuestionIsAnsweredAloud) {
  Result<std::string> spoken =
      speech::testing::SpokenWav("host-question", "when is the meeting tomorrow", 0.5, 1.0);
  ASSERT_TRUE(spoken) << "espeak-ng and sox make the test audio: " << spoken.error().Text();
  Result<std::vector<float>> audio = qv::testing::ReadWav16kMono(*spoken);
  ASSERT_TRUE(audio) << audio.error().Text();
  Result<speech::Config> cfg = speech::testing::StandInConfig();
  ASSERT_TRUE(cfg) << cfg.error().Text();
  Result<std::unique_ptr<speech::nativeDecoder>> decoder = speech::NewDecoder(*cfg);
  ASSERT_TRUE(decoder) << decoder.error().Text();

  speech::sessiontest::session<> voice;
  ASSERT_TRUE(voice.s);
  std::shared_ptr<core::State> state(core::NewState());
  std::shared_ptr<WorkerSpeaker> speaker = NewWorkerSpeaker(
      SessionWorker(std::shared_ptr<speech::Speech>(voice.s.get(), [](speech::Speech*) {})), state);
  auto runtime = std::make_shared<fakeRuntime>();
  {
    AgentEvent text;
    text.Kind = AgentEventKind::Text;
    text.Text = "The meeting is at ten.";
    runtime->next.events = {text};
  }
  std::unique_ptr<Host> host = New(runtime, state, speaker);
  host->ConfigureLocalization(i18n::NewCurrent("en"));
  hostProbe probe(*host);
  const Time t0 = RealClock().Now();
  probe.setVoice(core::VoiceMode::VoiceConversation, t0 - seconds(1));
  ASSERT_FALSE(host->OpenSession());
  const uint64_t gen = state->Snapshot().Generation;

  uint64_t sequence = 0;
  for (size_t at = 0; at < audio->size(); at += 160) {
    audio::Frame f = speech::testing::CapturedFrame(
        *audio, at, std::min<size_t>(160, audio->size() - at), ++sequence, t0, gen);
    Result<std::vector<core::SpeechEvent>> out = (*decoder)->Accept(f);
    ASSERT_TRUE(out) << out.error().Text();
  }
  // The event pump hands the decoder's events to the host.
  std::string heard;
  while (heard.empty()) {
    auto [ctx, cancel] = WithTimeout(Background(), hangLimit);
    Result<core::SpeechEvent> ev = (*decoder)->Deliveries().Recv(ctx);
    cancel();
    ASSERT_TRUE(ev) << "no final from the decoder: " << ev.error().Text();
    ev->Generation = gen;
    ev->Recognition.Generation = gen;
    ASSERT_FALSE(host->HandleSpeechEvent(*ev));
    if (ev->Kind == core::SpeechEventKind::Final) heard = ev->Recognition.Text;
  }
  ASSERT_TRUE(probe.waitRunDone());
  EXPECT_EQ(runtime->read(&fakeRuntime::inputs), std::vector<std::string>{heard});

  // The answer was spoken by the session: its playback ends with "playback_done".
  core::SpeechEvent done;
  for (;;) {
    done = voice.next();
    ASSERT_FALSE(done.Err) << done.Err.Text();
    if (done.Kind == core::SpeechEventKind::PlaybackDone) break;
  }
  EXPECT_EQ(done.Generation, gen);
  EXPECT_EQ(transcriptLines(*state),
            (std::vector<std::string>{"user: " + heard, "assistant: The meeting is at ten."}));

  host.reset();
  speaker->Close();
  EXPECT_FALSE((*decoder)->Close());
}

}  // namespace
}  // namespace qv::runtimehost
