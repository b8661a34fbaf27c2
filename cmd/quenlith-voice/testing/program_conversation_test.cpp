// The conversation road of the whole program on the test desktop (scripts/with-services.sh): the
// real binary in a temporary home with the stand-in models, its microphone the monitor of the
// sink "mic16", its model endpoint a loopback peer playing an OpenAI-style chat service. The
// conversation hotkey (XTest) opens a session; a spoken question reaches the agent, whose answer
// is spoken on the speaker sink; speaking into the microphone while it answers stops the answer
// (barge-in). The time from the barge-in's speech onset to the answer going quiet is measured
// from the two sinks' recordings and printed; only a bound that catches a hang is asserted.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/quenlith-voice/testing/program_roads_testing.h"
#include "internal/testing/http_server.h"

namespace qv::cmd {
namespace {

using qv::testing::HTTPReply;
using qv::testing::HTTPRequest;
using qv::testing::ShellQuote;
using roads::audioLosses;
using roads::blockPeaks;
using roads::firstLoud;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A long answer, so that it is still being spoken when the user talks over it: some forty
// short sentences, in the only words the stand-in voice can say.
std::string answerText() {
  std::string text;
  for (int i = 0; i < 40; ++i) text += "Hello world, fake model two. ";
  return text;
}

// The chat service: the first completion request is answered with `answerText()`, streamed word
// by word when the request asks for a stream. Later requests (the words that interrupted it, the
// memory's write pass after the run) are held until the service stops, so that the speaker stays
// quiet once the answer has been cut off and its end can be told from the recording; the program
// must still quit at once, whatever it is waiting for from the model.
void playChatService(qv::testing::HTTPServer& srv) {
  auto answered = std::make_shared<std::atomic<bool>>(false);
  srv.Handle("POST", "/v1/chat/completions", [&srv, answered](const HTTPRequest& req) {
    if (answered->exchange(true)) (void)srv.Done().WaitFor(seconds(120));
    const bool stream = req.body.find("\"stream\":true") != std::string::npos;
    auto quoted = [](const std::string& s) {
      std::string out = "\"";
      for (char c : s) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
      }
      return out + "\"";
    };
    if (!stream) {
      return qv::testing::JSONReply(
          std::string(R"({"id":"c1","object":"chat.completion","model":"test-model",)") +
          R"("choices":[{"index":0,"message":{"role":"assistant","content":)" +
          quoted(answerText()) +
          R"(},"finish_reason":"stop"}],"usage":{"prompt_tokens":10,"completion_tokens":60,)" +
          R"("total_tokens":70}})");
    }
    std::vector<std::string> events;
    std::string text = answerText();
    for (size_t at = 0; at < text.size();) {
      size_t next = text.find(' ', at);
      next = next == std::string::npos ? text.size() : next + 1;
      events.push_back(
          R"({"id":"c1","object":"chat.completion.chunk","model":"test-model","choices":[{"index":0,"delta":{"content":)" +
          quoted(text.substr(at, next - at)) + R"(},"finish_reason":null}]})");
      at = next;
    }
    events.push_back(
        R"({"id":"c1","object":"chat.completion.chunk","model":"test-model","choices":[{"index":0,"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":10,"completion_tokens":60,"total_tokens":70}})");
    events.push_back("[DONE]");
    return qv::testing::SSEReply(events);
  });
  srv.Reply("GET", "/v1/models", qv::testing::JSONReply(R"({"data":[{"id":"test-model"}]})"));
}

// Whether any chat request so far carries `text`.
bool asked(const qv::testing::HTTPServer& srv, const std::string& text) {
  for (const HTTPRequest& r : srv.Requests()) {
    if (r.path == "/v1/chat/completions" && r.body.find(text) != std::string::npos) return true;
  }
  return false;
}

// The tail of the program's log, for a failure message.
std::string logTail(const std::string& log) {
  return qv::testing::RunCommand("tail -c 3000 " + ShellQuote(log)).output;
}

TEST(ProgramRoadsSoundServer, ConversationAnswersAndStopsWhenTheUserTalksOverIt) {
  QV_NEED_ROADS();
  qv::testing::ServiceLock lock("desktop");
  qv::testing::TempDir home;
  Result<qv::testing::SpokenFiles> question = qv::testing::SpeakToWav(
      home.path(), "what is the weather like today", "question", {.padAfter = 1.0});
  ASSERT_TRUE(question) << question.error().Text();
  Result<qv::testing::SpokenFiles> interruption = qv::testing::SpeakToWav(
      home.path(), "stop, stop, wait a moment please", "interruption", {.dither = false});
  ASSERT_TRUE(interruption) << interruption.error().Text();

  // The program's log and both recordings are kept as artifacts, however the test ends.
  const std::string log = home.Join("program.log");
  const std::string spoken = home.Join("speaker.wav");
  const std::string heard = home.Join("microphone.wav");
  struct keepArtifacts {
    std::vector<std::pair<std::string, std::string>> files;
    ~keepArtifacts() {
      for (const auto& [from, name] : files) {
        std::error_code ec;
        std::filesystem::copy_file(from, qv::testing::ArtifactPath(name),
                                   std::filesystem::copy_options::overwrite_existing, ec);
      }
    }
  } keep{{{log, "conversation-program.log"},
          {spoken, "conversation-speaker.wav"},
          {heard, "conversation-microphone.wav"}}};

  qv::testing::HTTPServer chat;
  playChatService(chat);
  Result<roads::runningProgram> program = roads::startOnDesktop(
      home, {.adjust = roads::chatModel(chat.URL("/v1")), .env = {"VOICE_TIMING=1"}, .log = log});
  ASSERT_TRUE(program) << program.error().Text();

  // Both sinks are recorded from the same moment, so a block number is one moment in both.
  Result<std::unique_ptr<qv::testing::ChildProcess>> speaker =
      roads::recordMonitor(roads::speakerMonitor, spoken);
  Result<std::unique_ptr<qv::testing::ChildProcess>> microphone =
      roads::recordMonitor(std::string(roads::micSink) + ".monitor", heard);
  ASSERT_TRUE(speaker && microphone) << "parec could not start";
  auto speakerPeaks = [&] { return blockPeaks(roads::wavSamples(spoken)); };
  auto microphonePeaks = [&] { return blockPeaks(roads::wavSamples(heard)); };
  // The start cue ends: the speaker has been quiet for half a second.
  auto quietFor = [&](size_t blocks) { return roads::quietAtEnd(speakerPeaks(), blocks); };
  ASSERT_TRUE(eventually([&] { return quietFor(50); }, seconds(60)))
      << "the speaker never went quiet after the start";

  // The session opens; it says it listens with its cue once the microphone is open, and only
  // then is the question spoken (words from before the microphone opened are not for it).
  const size_t pressedAt = speakerPeaks().size();
  const int lostAtOpen = audioLosses(log);
  ASSERT_FALSE(roads::pressKeys("alt+v"));
  ASSERT_TRUE(eventually([&] { return firstLoud(speakerPeaks(), pressedAt, 0.01).has_value(); },
                         seconds(60)))
      << "the session's listening cue was never heard; the program's log:\n"
      << logTail(log);
  ASSERT_TRUE(eventually([&] { return quietFor(30); }, seconds(30)));
  roads::stripPicture("conversation-strip-listening.png");

  // The stand-in recogniser's text reaches the agent, which asks the model. A question spoken
  // while the program lost captured audio is not heard, by design, and is asked once more.
  for (int attempt = 1;; ++attempt) {
    const int lostBefore = audioLosses(log);
    Result<std::unique_ptr<qv::testing::ChildProcess>> player =
        roads::playIntoMicrophone(question->wav);
    ASSERT_TRUE(player) << player.error().Text();
    ASSERT_EQ((*player)->Stop(seconds(30)), 0);
    if (eventually([&] { return asked(chat, "hello world"); }, seconds(45))) break;
    const int lost = audioLosses(log) - lostBefore;
    if (attempt == 1) {
      ASSERT_GT(lost, 0) << "the question never reached the chat service (" << chat.RequestCount()
                         << " requests) though no audio was lost; "
                         << "the program's log:\n"
                         << logTail(log);
      std::printf("the question was not heard (%d losses of captured audio); asking again\n", lost);
      continue;
    }
    // Once the machine has starved the stream, a later question can go unheard as well
    // (seen about once in eight runs under the address sanitizer on a loaded machine).
    if (const int all = audioLosses(log) - lostAtOpen; all > 0) {
      GTEST_SKIP() << "the machine is too slow for the sound server: the program lost captured "
                      "audio "
                   << all << " times in the session (" << lost
                   << " while the question was asked again) and never heard the question";
    }
    FAIL() << "the question never reached the chat service (" << chat.RequestCount()
           << " requests); the program's log:\n"
           << logTail(log);
  }

  // The answer is spoken: the speaker sink sounds through most of the last half second (the
  // voice speaks sentence by sentence, with short pauses between them).
  auto sounding = [&] {
    std::vector<double> peaks = speakerPeaks();
    if (peaks.size() < 50) return false;
    int loud = 0;
    for (size_t i = peaks.size() - 50; i < peaks.size(); ++i) loud += peaks[i] >= 0.01 ? 1 : 0;
    return loud >= 30;
  };
  ASSERT_TRUE(eventually(sounding, seconds(60)))
      << "the answer was never heard on the speaker; the program's log:\n"
      << logTail(log);
  roads::stripPicture("conversation-strip-answering.png");

  // Talk over it. The two recorders began a moment apart: their lengths read together give the
  // number of blocks by which the microphone's recording is ahead of the speaker's.
  const int lostBefore = audioLosses(log);
  const size_t talkFrom = microphonePeaks().size();
  const long long ahead =
      static_cast<long long>(talkFrom) - static_cast<long long>(speakerPeaks().size());
  Result<std::unique_ptr<qv::testing::ChildProcess>> player =
      roads::playIntoMicrophone(interruption->wav);
  ASSERT_TRUE(player) << player.error().Text();
  ASSERT_EQ((*player)->Stop(seconds(30)), 0);

  // The barge-in's onset is the first loud block on the microphone since then, its end the last
  // loud block before 300 ms of quiet; the answer has stopped at the start of the first 700 ms
  // of silence on the speaker after the onset (longer than the pauses between its sentences).
  // Both are read from the recordings as they grow.
  struct bargeIn {
    long long onsetToStop;
    long long endToStop;
  };
  auto measure = [&]() -> std::optional<bargeIn> {
    std::vector<double> out = speakerPeaks();
    std::vector<double> in = microphonePeaks();
    std::optional<size_t> onset = firstLoud(in, talkFrom, 0.02);
    if (!onset) return std::nullopt;
    size_t end = *onset;
    for (size_t at = *onset, quiet = 0; at < in.size() && quiet < 30; ++at) {
      if (in[at] >= 0.02) {
        end = at;
        quiet = 0;
      } else {
        ++quiet;
      }
    }
    // Block numbers of the microphone's recording, in the speaker's.
    const long long from = std::max(0LL, static_cast<long long>(*onset) - ahead);
    for (size_t at = static_cast<size_t>(from), run = 0; at < out.size(); ++at) {
      run = out[at] < 0.01 ? run + 1 : 0;
      if (run == 70) {
        const long long stop = static_cast<long long>(at) - 69 + ahead;
        return bargeIn{(stop - static_cast<long long>(*onset)) * 10,
                       (stop - static_cast<long long>(end)) * 10};
      }
    }
    return std::nullopt;
  };
  // The program says when it stops its answer for an interruption (its timing line); an answer
  // that merely came to its end was not stopped.
  auto interrupted = [&] {
    return qv::testing::RunCommand("grep -aq 'timing: 打断' " + ShellQuote(log)).status == 0;
  };
  if (!eventually(interrupted, seconds(30))) {
    if (const int lost = audioLosses(log) - lostBefore; lost > 0) {
      GTEST_SKIP() << "the machine is too slow for the sound server: the program lost captured "
                      "audio "
                   << lost << " times while the user talked over the answer";
    }
    FAIL() << "the answer was not stopped when the user talked over it; the program's log:\n"
           << logTail(log);
  }
  std::optional<bargeIn> stopped;
  ASSERT_TRUE(eventually([&] { return (stopped = measure()).has_value(); }, seconds(30)))
      << "the program stopped its answer but the speaker never went quiet";
  roads::stripPicture("conversation-strip-interrupted.png");
  roads::stopRecorder(*speaker);
  roads::stopRecorder(*microphone);
  std::printf(
      "barge-in: speech onset to the answer stopping %lld ms, end of the speech to the answer "
      "stopping %lld ms\n",
      stopped->onsetToStop, stopped->endToStop);
  std::printf("the program's timing lines:\n%s\n",
              qv::testing::RunCommand("grep -a 'timing:' " + ShellQuote(log)).output.c_str());

  // The model's calls have a limit of a minute each, and the service answers none of those still
  // waiting: a quit that waited for one would take most of that minute, or more. A quit that
  // waits for no model takes a few seconds under the sanitizers on a busy machine (the leak check
  // at the exit of so large a process among them); 40 s leaves it room.
  const auto quitting = std::chrono::steady_clock::now();
  const int status = program->quit(seconds(40));
  std::printf("the program quit in %.2f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - quitting).count());
  std::printf(
      "its shutdown:\n%s\n",
      qv::testing::RunCommand("grep -a 'timing: shutdown' " + ShellQuote(log)).output.c_str());
  ASSERT_TRUE(WIFEXITED(status)) << "the program did not exit by itself: status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace qv::cmd
