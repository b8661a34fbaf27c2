/*
 * Tests journalProvider, which wraps a scripted model provider and records each model call of a
 * journalled run so a resumed run can replay it. Each test builds a fixture that creates or
 * resumes run "r1" in a temporary folder and collects every journal error report. Calls go through
 * the provider with a context that carries the run's writer via withRun. The journal is then read
 * back with readRun. Other tests check requestKey, the replay checks, the encoding round trips of
 * events and responses, and that calls outside a journalled run pass straight through.
 */
#include "internal/agentcore/journal_provider.h"

#include <gtest/gtest.h>

#include "internal/agentcore/journal_test.h"
#include "internal/agentcore/journal_writer.h"
#include "internal/agentcore/scripted_test.h"
#include "internal/testing/temp_dir.h"

namespace qv::agentcore {
namespace {

using fakes::doneEvent;
using fakes::ScriptedProvider;
using fakes::TextAnswer;
using journaltest::At;

// Holds one run folder, the scripted inner provider and the journalProvider wrapping it, so a test
// can create the run, drop its writer and resume it over the same files.
struct providerFixture {
  testing::TempDir tmp;
  std::string dir = tmp.Join("runs");
  // Answers are queued with Push and every request it receives is logged, so tests count
  // Requests() to tell live calls from replayed ones.
  std::shared_ptr<ScriptedProvider> inner = std::make_shared<ScriptedProvider>();
  journalProvider provider{inner};
  std::vector<std::string> reports;

  providerFixture() { journaltest::UseUTC(); }

  // Every journal failure is kept as text in reports; tests compare it with an exact list or
  // expect it empty.
  runOptions Options() {
    runOptions o;
    o.Report = [this](const Error& err) { reports.push_back(err.Text()); };
    return o;
  }
  // The run always gets ID "r1" and a fixed start time, which is why Records reads dir +
  // "/r1.jsonl".
  std::shared_ptr<runWriter> Create() {
    return *createRun(dir, journaltest::Start("r1", At("2025-03-14T01:30:05Z")), Options());
  }
  std::shared_ptr<runWriter> Resume() {
    Result<std::shared_ptr<runWriter>> w = resumeRun(dir, "r1", Options());
    EXPECT_TRUE(w.has_value()) << w.error().Text();
    return *w;
  }
  // Fails the test if the journal cannot be read or carries damage, so tests only ever look at
  // whole records.
  std::vector<journalRecord> Records() {
    Result<runRead> r = readRun(dir + "/r1.jsonl");
    EXPECT_TRUE(r.has_value());
    EXPECT_FALSE(r->Damage) << r->Damage.Text();
    return r->Records;
  }
};

// One user message plus one "lamp" tool; the text and the model vary between calls so requestKey
// can tell recorded requests apart.
llm::Request request(std::string text, std::string model = "m1") {
  llm::Request r;
  r.Model = std::move(model);
  r.Messages.push_back(llm::Message{llm::Role::User, {llm::TextBlock(std::move(text))}});
  r.Tools.push_back(
      llm::ToolDef{"lamp", "Turns the lamp on.", R"({"type":"object"})", false, false});
  return r;
}

// Reads until Next fails; the failure is either end of stream or an error, and it is stored in
// *end when asked for, so the events come back in order without their terminator.
std::vector<llm::Event> drain(llm::Stream& s, Error* end = nullptr) {
  std::vector<llm::Event> out;
  for (;;) {
    Result<llm::Event> e = s.Next();
    if (!e) {
      if (end != nullptr) *end = e.error();
      return out;
    }
    out.push_back(*e);
  }
}

TEST(JournalProvider, StreamsAreRecordedAfterDoneAndReplayedWhileResuming) {
  providerFixture f;
  std::shared_ptr<runWriter> w = f.Create();
  Context ctx = withRun(Background(), w);
  f.inner->Push(TextAnswer({"He", "llo"}));
  std::vector<llm::Event> live = drain(**f.provider.Stream(ctx, request("hi")));
  // A call made live, not answered from the journal, leaves lastLLMReplayed false.
  EXPECT_FALSE(w->lastLLMReplayed());

  // A stream that ends without done, and one closed before done, leave no record.
  fakes::Script cut = TextAnswer({"x"});
  // Dropping the last scripted event leaves the stream without its done event.
  cut.events.pop_back();
  f.inner->Push(cut);
  drain(**f.provider.Stream(ctx, request("cut")));
  f.inner->Push(TextAnswer({"y"}));
  std::unique_ptr<llm::Stream> closed = *f.provider.Stream(ctx, request("closed"));
  ASSERT_TRUE(closed->Next().has_value());
  // Close is called twice to show that a repeated close reports no error either.
  EXPECT_FALSE(closed->Close());
  EXPECT_FALSE(closed->Close());

  f.inner->Push(TextAnswer({"second"}));
  // A Chat call is journalled as well, as a Response rather than as events.
  ASSERT_TRUE(f.provider.Chat(ctx, request("chat")).has_value());
  // The run's process ends here without an end record (the writer and its lock go).
  closed.reset();
  ctx = Background();
  w.reset();

  // Three records: the start, the "hi" stream and the Chat call; the cut and closed streams added
  // nothing.
  std::vector<journalRecord> recs = f.Records();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[1].LLM->Index, 1);
  EXPECT_EQ(recs[1].LLM->RequestKey, *requestKey(request("hi")));
  EXPECT_EQ(recs[1].LLM->Events.size(), live.size());
  // Events are kept as JSON strings; entry 0 is the block start, so entry 1 is the first delta.
  EXPECT_EQ(recs[1].LLM->Events[1], R"({"type":"text_delta","text":"He"})")
      << "block 0 is stored without its index";
  EXPECT_EQ(recs[2].LLM->Index, 2) << "the calls that left no record take no index";
  // A Chat call stores its Response instead of an event list.
  EXPECT_FALSE(recs[2].LLM->Response.empty());

  // Resuming: the same requests are answered from the journal, whatever the model id.
  std::shared_ptr<runWriter> rw = f.Resume();
  Context rctx = withRun(Background(), rw);
  size_t calls = f.inner->Requests().size();
  // Model "m2" differs from the recorded "m1" but the key ignores the model, so this is still a
  // replay.
  std::vector<llm::Event> replayed = drain(**f.provider.Stream(rctx, request("hi", "m2")));
  EXPECT_EQ(replayed, live);
  EXPECT_TRUE(rw->lastLLMReplayed());
  // The recorded Chat answer asked for as a stream: block start and end pairs, usage, done.
  std::vector<llm::Event> asStream = drain(**f.provider.Stream(rctx, request("chat")));
  // A one-block response replays as block start, block end, usage and done, which is four events.
  ASSERT_EQ(asStream.size(), 4u);
  EXPECT_EQ(asStream[0].Type, llm::EventType::BlockStart);
  EXPECT_EQ(asStream[1].Type, llm::EventType::BlockEnd);
  EXPECT_EQ(asStream[1].Block->Text, "second");
  EXPECT_EQ(asStream[2].Type, llm::EventType::Usage);
  EXPECT_EQ(asStream[3].Type, llm::EventType::Done);
  EXPECT_EQ(f.inner->Requests().size(), calls) << "nothing was sent again";

  // The tape is used up: live again, recorded with the next index.
  f.inner->Push(TextAnswer({"third"}));
  drain(**f.provider.Stream(rctx, request("new")));
  EXPECT_FALSE(rw->lastLLMReplayed());
  EXPECT_EQ(f.inner->Requests().size(), calls + 1);
  EXPECT_EQ(f.Records().back().LLM->Index, 3);
  EXPECT_TRUE(f.reports.empty());
}

// The reverse of the Chat-as-stream case: a recorded stream is folded back into one Response.
TEST(JournalProvider, ARecordedStreamAnsweredByChatIsCollected) {
  providerFixture f;
  std::shared_ptr<runWriter> w = f.Create();
  f.inner->Push(TextAnswer({"a", "b"}));
  drain(**f.provider.Stream(withRun(Background(), w), request("hi")));
  w.reset();
  std::shared_ptr<runWriter> rw = f.Resume();
  Result<llm::Response> r = f.provider.Chat(withRun(Background(), rw), request("hi"));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(llm::JoinText(r->Blocks), "ab");
  EXPECT_EQ(r->FinishReason, "end");
  // The finish reason and the 10 input tokens are the values carried by TextAnswer's scripted
  // usage and done events.
  EXPECT_EQ(r->Usage.InputTokens, 10);
}

// "changed" gives a different requestKey from the recorded "hi", so the replay refuses it.
TEST(JournalProvider, AMismatchStopsTheRestore) {
  providerFixture f;
  std::shared_ptr<runWriter> w = f.Create();
  f.inner->Push(TextAnswer({"a"}));
  drain(**f.provider.Stream(withRun(Background(), w), request("hi")));
  w.reset();
  std::shared_ptr<runWriter> rw = f.Resume();
  Error cancelled;
  // The restore cancel hook receives the same error that the caller does.
  rw->setRestoreCancel([&](const Error& e) { cancelled = e; });
  Context ctx = withRun(Background(), rw);
  Result<std::unique_ptr<llm::Stream>> s = f.provider.Stream(ctx, request("changed"));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "runjournal: model replay mismatch");
  EXPECT_EQ(cancelled.Text(), "runjournal: model replay mismatch");
  EXPECT_EQ(rw->restoreFailure().Text(), "runjournal: model replay mismatch");
  // The failure is kept, so even the matching "hi" request fails afterwards.
  EXPECT_EQ(f.provider.Chat(ctx, request("hi")).error().Text(), "runjournal: model replay mismatch")
      << "every later call fails with the kept failure";
  // Only the first live call ever reached the inner provider.
  EXPECT_EQ(f.inner->Requests().size(), 1u);
}

TEST(JournalProvider, AnOversizedEventBufferStopsRecordingButNotTheStream) {
  providerFixture f;
  std::shared_ptr<runWriter> w = f.Create();
  // Nine pieces of 1 MiB each, or 9 MiB of deltas, are more than the journal's line limit allows
  // for one call's event buffer.
  std::vector<std::string> pieces(9, std::string(1 << 20, 'x'));
  f.inner->Push(TextAnswer(pieces));
  Error end;
  std::vector<llm::Event> got =
      drain(**f.provider.Stream(withRun(Background(), w), request("hi")), &end);
  EXPECT_TRUE(Is(end, llm::ErrEndOfStream));
  // Nine deltas plus four framing events: the caller still receives the whole stream even though
  // recording stopped.
  EXPECT_EQ(got.size(), 9u + 4u) << "every event reached the caller";
  EXPECT_EQ(f.reports,
            std::vector<std::string>{"runjournal: model event buffer exceeds the line limit"});
  w.reset();
  // Only the start record remains; the oversized call left no record and sent one report.
  EXPECT_EQ(f.Records().size(), 1u);
}

TEST(JournalProvider, RequestKey) {
  llm::Request base = request("hi");
  std::string k = *requestKey(base);
  // 64 lowercase hex characters, the form of a SHA-256 hex digest.
  EXPECT_EQ(k.size(), 64u);
  EXPECT_EQ(k.find_first_not_of("0123456789abcdef"), std::string::npos);

  llm::Request model = request("hi", "other-model");
  model.ProviderOptions = R"({"seed":1})";
  // Changing the model and the provider options together still gives the same key.
  EXPECT_EQ(*requestKey(model), k) << "the model id and provider options do not count";
  llm::Request cached = base;
  cached.Messages[0].Blocks[0].Cache = llm::CacheControl{"1h"};
  EXPECT_EQ(*requestKey(cached), k) << "cache marks do not count";
  llm::Request nested = base;
  nested.Messages.push_back(
      llm::Message{llm::Role::Tool, {llm::ToolResultBlock("c1", {llm::TextBlock("r")})}});
  llm::Request nestedCached = nested;
  nestedCached.Messages[1].Blocks[0].Content[0].Cache = llm::CacheControl{};
  EXPECT_EQ(*requestKey(nestedCached), *requestKey(nested)) << "nor inside tool results";

  llm::Request description = base;
  description.Tools[0].Description = "Turns the lamp off.";
  // The tool description, MaxTokens and the message text each change the key.
  EXPECT_NE(*requestKey(description), k);
  llm::Request limit = base;
  limit.MaxTokens = 100;
  EXPECT_NE(*requestKey(limit), k);
  llm::Request text = request("hi!");
  EXPECT_NE(*requestKey(text), k);
}

TEST(JournalProvider, ReplayChecks) {
  // Builds a record with index 1, key "k" and the given raw event lines, so each case differs only
  // in its events.
  auto events = [](std::vector<std::string> evs) {
    llmRecord r;
    r.Index = 1;
    r.RequestKey = "k";
    r.Events = std::move(evs);
    return r;
  };
  const std::string done =
      R"({"type":"done","done":{"FinishReason":"end","FinishReasonRaw":"","Provider":"p","Model":"m"}})";
  const std::string text = R"({"type":"text_delta","text":"a"})";
  struct Case {
    const char* name;
    llmRecord rec;
    std::string err;
  };
  // An empty err means replayEvents must succeed; otherwise the text names the first check that
  // fails, such as the count of done events or the event that could not be decoded.
  const Case cases[] = {
      {"fine", events({text, done}), ""},
      {"continues after done", events({done, text}),
       "runjournal: replay stream continues after done"},
      {"two done events", events({done, done}),
       "runjournal: replay stream has 2 done events, want 1"},
      {"nothing", events({}), "runjournal: model record has no events or response"},
      {"no done", events({text}), "runjournal: replay stream has 0 done events, want 1"},
      {"unknown event", events({R"({"type":"sticker"})", done}),
       "runjournal: replay event 0: runjournal: unknown stream event type \"sticker\""},
      {"done without done", events({R"({"type":"done"})"}),
       "runjournal: replay event 0: runjournal: done event without done"},
      {"start without block", events({R"({"type":"block_start","index":2})", done}),
       "runjournal: replay event 0: runjournal: block start without block"},
      {"bad raw", events({R"({"type":"usage"})", done}),
       "runjournal: replay event 0: runjournal: usage event without usage"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::vector<llm::Event>> got = replayEvents(c.rec);
    EXPECT_EQ(got ? "" : got.error().Text(), c.err);
    // The unchecked stream hands the failure out at its first Next.
    std::unique_ptr<llm::Stream> s = newReplayStream(Background(), c.rec);
    Result<llm::Event> first = s->Next();
    // For the good case the first event is not compared, since only the failures are the subject
    // here.
    if (!c.err.empty()) {
      EXPECT_EQ(first.error().Text(), c.err);
    }
  }

  // A response with no blocks replays as exactly a usage and a done event.
  llm::Response empty;
  empty.FinishReason = "end";
  llmRecord resp;
  resp.Response = *encodeResponse(empty);
  // No blocks encode as null and the zero usage as an empty object.
  EXPECT_EQ(resp.Response, R"({"blocks":null,"usage":{},"finish_reason":"end"})");
  std::vector<llm::Event> evs = *replayEvents(resp);
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].Type, llm::EventType::Usage);
  EXPECT_EQ(evs[1].Type, llm::EventType::Done);

  // A cancelled context ends a replay stream.
  auto [ctx, cancel] = WithCancel(Background());
  std::unique_ptr<llm::Stream> s = newReplayStream(ctx, resp);
  cancel();
  EXPECT_TRUE(Is(s->Next().error(), ErrCanceled));
}

TEST(JournalProvider, EventsAndResponsesRoundTrip) {
  llm::Response r;
  r.Blocks = {llm::TextBlock("hi"), llm::ToolUseBlock("c1", "lamp", R"({"on":true})")};
  r.Usage.InputTokens = 5;
  r.Usage.CacheReadTokens = 2;
  r.Model = "m";
  r.Provider = "p";
  r.FinishReason = "tool_use";
  r.FinishReasonRaw = "tool_calls";
  r.Warnings = {llm::Warning{"unsupported", "p", "no temperature"}};
  r.Raw = R"({"id":"x"})";
  Result<std::string> enc = encodeResponse(r);
  ASSERT_TRUE(enc.has_value());
  EXPECT_EQ(*decodeResponse(*enc), r);

  // The response's own events are block starts and ends, usage and done; a provider event and a
  // tool-use delta are added so every event type goes through the round trip.
  std::vector<llm::Event> all = responseEvents(r);
  llm::Event provider;
  provider.Type = llm::EventType::ProviderEvent;
  provider.Name = "ping";
  // The raw text "1.50" has to come back unchanged for the equality below, so raw JSON is kept as
  // written, not re-serialised.
  provider.Raw = R"({"n":1.50})";
  all.push_back(provider);
  llm::Event delta;
  delta.Type = llm::EventType::ToolUseDelta;
  delta.Index = 1;
  delta.Arguments = R"({"on")";
  all.push_back(delta);
  for (const llm::Event& e : all) {
    Result<std::string> ev = encodeEvent(e);
    ASSERT_TRUE(ev.has_value());
    Result<llm::Event> back = decodeEvent(*ev);
    ASSERT_TRUE(back.has_value()) << *ev;
    EXPECT_EQ(*back, e) << *ev;
  }
  // Raw text that is not JSON, a block start with no block, and a response with bad Raw are
  // refused at encoding time.
  provider.Raw = "{";
  EXPECT_EQ(encodeEvent(provider).error().Text(),
            "runjournal: provider event raw is not valid JSON");
  llm::Event start;
  start.Type = llm::EventType::BlockStart;
  EXPECT_EQ(encodeEvent(start).error().Text(), "runjournal: block is nil");
  r.Raw = "nope";
  EXPECT_EQ(encodeResponse(r).error().Text(), "runjournal: response raw is not valid JSON");
}

// Background carries no run writer, so the call goes straight to the inner provider, the name is
// the inner one, and no journal file appears.
TEST(JournalProvider, OutsideAJournalledRunCallsPassThrough) {
  providerFixture f;
  f.inner->Push(TextAnswer({"a"}));
  ASSERT_TRUE(f.provider.Chat(Background(), request("hi")).has_value());
  EXPECT_EQ(f.provider.Name(), "scripted");
  EXPECT_TRUE(testing::ListDir(f.dir).empty());
}

}  // namespace
}  // namespace qv::agentcore
