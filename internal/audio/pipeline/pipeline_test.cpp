/*
 * Tests the duplex pipeline only through its public calls: Accept turns packets from a
 * packetSource into 16 kHz frames, and EchoStatus, ReadDiagnostics, MarkDeliveryLoss,
 * CheckDeadline and Close are checked around it. A scripted fakeFactory hands out fakeProcessor
 * instances that halve the capture, so processed and passed-through audio can be told apart by
 * amplitude. A fakeLog shared by every processor counts how many were made and closed. Tests that
 * loop over cases reset the factory and the source and rerun SetUp before each case, so counts,
 * calls and stream position start from zero for each one.
 */
#include "internal/audio/pipeline/pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/audio/echo/errors.h"
#include "internal/audio/pipeline/alignment_packets_testing.h"

namespace qv::audio {
namespace {

// A processor that halves the capture, so processed and passed-through audio differ.
struct fakeLog {
  // Counts across every processor from one factory; held by shared_ptr so the factory copies
  // captured in lambdas update the same log the test reads.
  int made = 0;
  int closed = 0;
};

// Enabled turns false after Close; Process refuses a closed processor or a wrong frame size, fails
// once on the configured block, and otherwise returns half the capture in out_, which the next
// call overwrites.
class fakeProcessor final : public echo::Processor {
 public:
  fakeProcessor(fakeLog* log, int failAt, Error failWith, Error closeErr)
      : log_(log),
        failAt_(failAt),
        failWith_(std::move(failWith)),
        closeErr_(std::move(closeErr)) {}

  Error Close() override {
    ++log_->closed;
    closed_ = true;
    return closeErr_;
  }
  bool Enabled() const override { return !closed_; }
  std::string Notice() const override { return ""; }
  Result<std::span<const float>> Process(std::span<const float> render,
                                         std::span<const float> capture) override {
    if (closed_) return Error(echo::ErrProcessorClosed);
    if (render.size() != echo::FrameSize || capture.size() != echo::FrameSize) {
      return Error(echo::ErrFrameSize);
    }
    // Only frames that pass the size check are counted, and the counter keeps rising past failAt_,
    // so exactly one block returns failWith_.
    if (++blocks_ == failAt_) return failWith_;
    for (std::size_t i = 0; i < capture.size(); ++i) out_[i] = capture[i] * 0.5f;
    return std::span<const float>(out_);
  }

 private:
  fakeLog* log_;
  int failAt_;  // 1-based block that fails; 0 never
  Error failWith_;
  Error closeErr_;
  int blocks_ = 0;
  bool closed_ = false;
  std::array<float, echo::FrameSize> out_{};
};

// Scripted factory: the n-th call (from 0) fails when listed in `failCalls`.
struct fakeFactory {
  std::shared_ptr<fakeLog> log = std::make_shared<fakeLog>();
  std::vector<int> failCalls;
  int failAt = 0;
  Error failWith;
  Error closeErr;

  // make copies the factory, so changing failCalls or failAt later does not change a function
  // already made, while log stays shared. The call counter belongs to this one function: with
  // failCalls {1}, call 0 (creation) succeeds and call 1 (the first rebuild) fails.
  echo::processorFactory make() {
    auto self = *this;
    auto calls = std::make_shared<int>(0);
    return [self, calls]() -> Result<std::unique_ptr<echo::Processor>> {
      const int n = (*calls)++;
      if (std::find(self.failCalls.begin(), self.failCalls.end(), n) != self.failCalls.end()) {
        // FactoryFailureLeavesEchoOff expects this exact text as the status notice.
        return New("echo: WebRTC AEC3 could not be created");
      }
      ++self.log->made;
      return std::unique_ptr<echo::Processor>(
          new fakeProcessor(self.log.get(), self.failAt, self.failWith, self.closeErr));
    };
  }
};

// Wall time of the first frame; frame k starts at wallBase plus 10 ms times k.
const Time wallBase = FromUnixNano(1'700'000'000'000'000'000);
// Stream time of the first capture sample, passed to newPipeline as the grid origin.
constexpr double streamBase = 0.5;

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    src.capture.start = streamBase;
    // Each callback's render sounds after the capture it comes with was heard, by the stream's
    // latency, as on a real device; 30 ms covers the render the pipeline lines up ahead.
    src.render.start = streamBase + 0.03;
    // Different frequencies and amplitudes (200 Hz at 0.4 for capture, 500 Hz at 0.3 for render)
    // let the checks tell which stream a sample came from.
    src.capture.signal = [](double t) { return 0.4 * std::sin(2 * M_PI * 200 * t); };
    src.render.signal = [](double t) { return 0.3 * std::sin(2 * M_PI * 500 * t); };
  }
  std::unique_ptr<duplexPipeline> make() {
    // Generation 1 matches the generation packetSource stamps on its packets; frames are expected
    // to carry it.
    return newPipeline(1, wallBase, factory.make(), streamBase);
  }

  // One packet can yield zero or several frames, so the frame count differs from the packet count;
  // a failed Accept records a test failure and ends the feed.
  std::vector<Frame> feed(duplexPipeline& p, int packets) {
    std::vector<Frame> all;
    for (int i = 0; i < packets; ++i) {
      auto r = p.Accept(src.next());
      EXPECT_TRUE(r.has_value()) << r.error().Text();
      if (!r.has_value()) break;
      for (Frame& f : *r) all.push_back(std::move(f));
    }
    return all;
  }

  packetSource src;
  fakeFactory factory;
};

// Ten packets must give at least nine frames with consecutive sequences from 1, all in epoch 0 and
// segment 1, each 160 samples at 16 kHz.
TEST_F(PipelineTest, FramesCarryProcessedAudioAndGridTimes) {
  auto p = make();
  const std::vector<Frame> frames = feed(*p, 10);
  ASSERT_GE(frames.size(), 9u);
  for (std::size_t k = 0; k < frames.size(); ++k) {
    SCOPED_TRACE(k);
    const Frame& f = frames[k];
    EXPECT_EQ(f.Sequence, k + 1);
    EXPECT_EQ(f.Epoch, 0u);
    EXPECT_EQ(f.Generation, 1u);
    EXPECT_EQ(f.SegmentID, 1u);
    EXPECT_FALSE(f.Err);
    EXPECT_TRUE(f.Complete);
    EXPECT_EQ(f.PCM.Rate, 16000);
    ASSERT_EQ(f.PCM.Samples.size(), 160u);
    EXPECT_EQ(f.StartedAt, wallBase + milliseconds(10 * k));
    EXPECT_EQ(f.EndedAt, f.StartedAt + milliseconds(10));
    // Stream time of sample 37 in frame k; for k = 2 it is 0.5 + 0.02 + 0.0023125 = 0.5223125 s.
    // The fake halves the capture, hence the factor 0.5.
    const double t = streamBase + 0.01 * double(k) + 37 / 16000.0;
    EXPECT_NEAR(f.PCM.Samples[37], 0.5 * 0.4 * std::sin(2 * M_PI * 200 * t), 1e-3);
  }
  std::vector<Diagnostic> diags(16);
  auto [n, lost] = p->ReadDiagnostics(diags);
  EXPECT_EQ(n, static_cast<int>(frames.size()));
  EXPECT_EQ(lost, 0u);
  EXPECT_EQ(diags[0].Sequence, 1u);
  EXPECT_EQ(diags[0].Count, 160);
  EXPECT_TRUE(diags[0].Valid);
  // Halving the capture quarters its energy (0.5 squared is 0.25), so capture over residual energy
  // is 4.
  EXPECT_NEAR(diags[3].CaptureEnergy / diags[3].ResidualEnergy, 4.0, 1e-6);
  // 160 samples of a 0.3 sine have mean square 0.045 and sum about 7.2.
  EXPECT_NEAR(diags[3].RenderEnergy, 160 * 0.3 * 0.3 / 2, 0.5);
  // Status after clean processing: generation 1, version 1, epoch 0 and no notice.
  EXPECT_EQ(p->EchoStatus(), (EchoStatus{1, 1, 0, true, false, ""}));
  EXPECT_FALSE(p->Close());
}

TEST_F(PipelineTest, PacketOfAnotherGenerationChangesNothing) {
  auto p = make();
  const std::size_t before = feed(*p, 3).size();
  // A copy of the source, so src is not advanced: the next feed resumes at the position the
  // rejected packet would have taken.
  packetSource other = src;
  other.generation = 2;
  auto r = p->Accept(other.next());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "pipeline: packet generation 2 does not match session generation 1");
  // The stream goes on as if the stray packet had never come.
  const std::vector<Frame> frames = feed(*p, 2);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.front().Sequence, before + 1);
  EXPECT_TRUE(frames.front().Complete);
  EXPECT_EQ(p->EchoStatus().Version, 1u);
}

TEST_F(PipelineTest, RecoverableFaultRebuildsAndRecovers) {
  struct Case {
    std::string name;
    Error closeErr;
    std::string notice;
  };
  const std::vector<Case> cases = {
      {"clean close", nullptr, "timeline: capture samples missing 480 frames at 1920"},
      {"close fails", New("echo: stuck"),
       "timeline: capture samples missing 480 frames at 1920; closing the replaced processor "
       "failed: echo: stuck"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh factory, source and fixture per case, so made and closed start at zero and the stream
    // restarts at streamBase.
    factory = fakeFactory{};
    factory.closeErr = c.closeErr;
    src = packetSource{};
    SetUp();
    auto p = make();
    feed(*p, 3);
    const EchoStatus before = p->EchoStatus();
    duplexPacket jump = src.next();
    // Skipping 480 capture frames opens a gap, which the pipeline treats as a recoverable fault:
    // the packet yields no frames, the processor is replaced and the epoch becomes 1.
    jump.Capture.FirstSample += 480;
    auto r = p->Accept(jump);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_TRUE(r->empty());
    // A failing close of the replaced processor is appended to the notice, but the rebuild still
    // goes ahead: two made, one closed.
    EXPECT_EQ(p->EchoStatus(), (EchoStatus{1, before.Version + 1, 1, true, true, c.notice}));
    EXPECT_EQ(factory.log->made, 2);
    EXPECT_EQ(factory.log->closed, 1);

    const std::vector<Frame> frames = feed(*p, 3);
    ASSERT_GE(frames.size(), 2u);
    // The first frame of the new epoch is incomplete; once the next one is complete, recovery ends
    // with a second version bump and the notice cleared.
    EXPECT_FALSE(frames[0].Complete);
    EXPECT_TRUE(frames[1].Complete);
    EXPECT_EQ(frames[0].Epoch, 1u);
    EXPECT_EQ(p->EchoStatus(), (EchoStatus{1, before.Version + 2, 1, true, false, ""}));
    // The diagnostic of the first block after the rebuild still shows the recovering status.
    std::vector<Diagnostic> diags(32);
    auto [n, lost] = p->ReadDiagnostics(diags);
    ASSERT_GE(n, 4);
    const auto firstAfter = std::find_if(diags.begin(), diags.begin() + n,
                                         [](const Diagnostic& d) { return d.Epoch == 1; });
    ASSERT_NE(firstAfter, diags.begin() + n);
    EXPECT_TRUE(firstAfter->Status.Recovering);
    EXPECT_EQ(firstAfter->Status.Notice, c.notice);
  }
}

TEST_F(PipelineTest, FailingProcessorStillDeliversTheBlockAndEchoStaysOff) {
  // The fourth processed block fails: it is still delivered, the processor is closed and not
  // replaced, and later capture passes through unhalved.
  factory.failAt = 4;
  factory.failWith = Error(echo::ErrCapture);
  auto p = make();
  const std::vector<Frame> frames = feed(*p, 8);
  ASSERT_GE(frames.size(), 6u);
  for (std::size_t k = 0; k < frames.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(frames[k].Sequence, k + 1);
    EXPECT_TRUE(frames[k].Complete);
    const double t = streamBase + 0.01 * double(k) + 37 / 16000.0;
    const double capture = 0.4 * std::sin(2 * M_PI * 200 * t);
    // Halved by the canceller for the first three blocks, then the capture passes through.
    EXPECT_NEAR(frames[k].PCM.Samples[37], k < 3 ? capture / 2 : capture, 1e-3);
  }
  EXPECT_EQ(p->EchoStatus(),
            (EchoStatus{1, 2, 0, false, false,
                        "echo processing failed: echo: capture processing failed"}));
  EXPECT_EQ(factory.log->closed, 1);
}

TEST_F(PipelineTest, FactoryFailureLeavesEchoOff) {
  struct Case {
    std::string name;
    std::vector<int> failCalls;
    bool rebuild;
    EchoStatus want;
  };
  const std::string text = "echo: WebRTC AEC3 could not be created";
  // Cases: creation fails and no rebuild follows; creation succeeds and the rebuild fails;
  // creation fails and the rebuild (factory call 1) brings echo back.
  const std::vector<Case> cases = {
      {"at creation", {0}, false, {1, 1, 0, false, false, text}},
      {"at rebuild", {1}, true, {1, 2, 1, false, false, text}},
      {"at creation, back at rebuild", {0}, true, {1, 3, 1, true, false, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    factory = fakeFactory{};
    factory.failCalls = c.failCalls;
    src = packetSource{};
    SetUp();
    auto p = make();
    feed(*p, 3);
    if (c.rebuild) {
      duplexPacket lost = src.next();
      // A packet flagged as lost capture forces a rebuild, as the sample gap does in
      // RecoverableFaultRebuildsAndRecovers.
      lost.LostCapture = true;
      ASSERT_TRUE(p->Accept(lost).has_value());
    }
    const std::vector<Frame> frames = feed(*p, 3);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(p->EchoStatus(), c.want);
  }
}

TEST_F(PipelineTest, DeliveryLossMarksOnlyTheNextFrame) {
  auto p = make();
  feed(*p, 2);
  // Marks only the frame delivered next as incomplete; the frames after it are complete again.
  p->MarkDeliveryLoss();
  const std::vector<Frame> frames = feed(*p, 3);
  ASSERT_GE(frames.size(), 3u);
  EXPECT_FALSE(frames[0].Complete);
  EXPECT_TRUE(frames[1].Complete);
  EXPECT_TRUE(frames[2].Complete);
}

TEST_F(PipelineTest, FaultsFromTheTimeline) {
  auto p = make();
  feed(*p, 3);
  duplexPacket early = src.next();
  // Capture time 10 ms earlier than the stream allows is fatal: Accept returns the error and the
  // status is left unchanged.
  early.Capture.At -= 0.01;
  auto r = p->Accept(early);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "timeline: capture device time regressed 0.010 s");
  EXPECT_EQ(p->EchoStatus().Version, 1u) << "a fatal fault is the caller's to handle";

  // Capture stops; past the wait limit the deadline check rebuilds instead of failing.
  auto q = make();
  feed(*q, 3);
  // Stream time at which the next capture sample is due; CheckDeadline measures the missing data
  // from here.
  const double waitFrom = src.capture.start + double(src.capture.next) / src.capture.trueRate;
  // 0.2 s missing is within the 250 ms wait limit; at 0.3 s the limit is passed and CheckDeadline
  // rebuilds (epoch 1, recovering) rather than returning an error.
  EXPECT_FALSE(q->CheckDeadline(waitFrom + 0.2));
  EXPECT_FALSE(q->CheckDeadline(waitFrom + 0.3));
  const EchoStatus s = q->EchoStatus();
  EXPECT_TRUE(s.Recovering);
  EXPECT_EQ(s.Epoch, 1u);
  EXPECT_EQ(s.Notice, "timeline: capture data missing for 0.300 s (wait limit 250 ms)");
  // A NaN stream time is refused with an error rather than being treated as a missed deadline.
  Error nan = q->CheckDeadline(std::nan(""));
  EXPECT_EQ(nan.Text(), "timeline: stream time is not finite");
}

TEST_F(PipelineTest, DiagnosticsRingKeepsTheNewest4096AndCountsTheLost) {
  auto p = make();
  int blocks = 0;
  // Feeds until more blocks were produced than the ring holds, so the oldest are overwritten. With
  // 4098 blocks, 2 are lost and the first read starts at sequence 3.
  while (blocks < diagnosticRingCapacity + 1) {
    auto r = p->Accept(src.next());
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    blocks += static_cast<int>(r->size());
  }
  const int overwritten = blocks - diagnosticRingCapacity;
  std::vector<Diagnostic> diags(1000);
  auto [n, lost] = p->ReadDiagnostics(diags);
  EXPECT_EQ(n, 1000);
  // The lost count is reported once and reset, so the second read reports 0.
  EXPECT_EQ(lost, static_cast<uint64_t>(overwritten));
  EXPECT_EQ(diags[0].Sequence, static_cast<uint64_t>(overwritten + 1));
  EXPECT_EQ(diags[999].Sequence, static_cast<uint64_t>(overwritten + 1000));
  std::vector<Diagnostic> rest(diagnosticRingCapacity);
  auto [m, lostAgain] = p->ReadDiagnostics(rest);
  EXPECT_EQ(m, diagnosticRingCapacity - 1000);
  EXPECT_EQ(lostAgain, 0u);
  // Sequences start at 1, so the newest kept diagnostic carries the total block count.
  EXPECT_EQ(rest[m - 1].Sequence, static_cast<uint64_t>(blocks));
}

TEST_F(PipelineTest, BlockWithTooManyBoundariesIsRecordedInvalid) {
  auto p = make();
  std::vector<playSpan> spans;
  // Thirty-three boundaries, one more than a diagnostic holds, all in the first packet.
  for (int i = 0; i < 33; ++i) spans.push_back({{1, 1, uint64_t(i + 1)}, i, i, true});
  ASSERT_TRUE(p->Accept(src.next(true, true, spans)).has_value());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(p->Accept(src.next()).has_value());
  // The boundaries sound with the first render, in the block that lines it up.
  std::vector<Diagnostic> diags(8);
  auto [n, lost] = p->ReadDiagnostics(diags);
  ASSERT_GE(n, 4);
  int invalid = 0;
  for (int i = 0; i < n; ++i) {
    if (diags[i].Valid) continue;
    ++invalid;
    EXPECT_EQ(diags[i].SpanCount, 0);
    EXPECT_EQ(diags[i].Reason, "block has 33 playback boundaries; diagnostics hold at most 32");
  }
  // Only the one block that lines up those boundaries is invalid; it keeps no spans and states
  // why.
  EXPECT_EQ(invalid, 1);
}

TEST_F(PipelineTest, ClosedPipelineRefusesPacketsButStillAnswers) {
  factory.closeErr = New("echo: stuck");
  auto p = make();
  const int delivered = static_cast<int>(feed(*p, 3).size());
  // The first Close returns the processor's close error; a second Close has nothing left to close
  // and returns no error.
  EXPECT_EQ(p->Close().Text(), "echo: stuck");
  EXPECT_FALSE(p->Close());
  auto r = p->Accept(src.next());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrPipelineClosed));
  EXPECT_EQ(r.error().Text(), "pipeline: the pipeline is closed");
  // After Close these calls are no-ops: no error, no rebuild, and the diagnostics delivered before
  // remain readable.
  p->MarkDeliveryLoss();
  EXPECT_FALSE(p->CheckDeadline(1e9));
  EXPECT_EQ(p->EchoStatus().Version, 1u);
  std::vector<Diagnostic> diags(8);
  EXPECT_EQ(p->ReadDiagnostics(diags).first, delivered);
}

// The worker feeds packets while other threads read the status and diagnostics and finally
// close the pipeline; run under ThreadSanitizer this shows every field stays under `mu`.
TEST_F(PipelineTest, ReadersAndCloseRaceTheWorker) {
  auto p = make();
  std::vector<duplexPacket> packets;
  for (int i = 0; i < 300; ++i) packets.push_back(src.next());
  std::atomic<bool> done{false};
  std::jthread worker([&] {
    for (const duplexPacket& pk : packets) {
      auto r = p->Accept(pk);
      if (!r.has_value()) {
        // The reader may close the pipeline at any point, so the only error the worker accepts is
        // ErrPipelineClosed.
        EXPECT_TRUE(Is(r.error(), ErrPipelineClosed)) << r.error().Text();
        break;
      }
      if (pk.CallbackSequence % 50 == 0) p->MarkDeliveryLoss();
      EXPECT_FALSE(p->CheckDeadline(pk.CurrentTime));
    }
    done = true;
  });
  std::jthread reader([&] {
    std::vector<Diagnostic> diags(64);
    uint64_t lastVersion = 0;
    int seen = 0;
    while (!done) {
      const EchoStatus s = p->EchoStatus();
      // Status versions are never seen to decrease by a concurrent reader.
      EXPECT_GE(s.Version, lastVersion);
      lastVersion = s.Version;
      seen += p->ReadDiagnostics(diags).first;
      if (seen >= 100) {
        // Closes on every loop once 100 diagnostics have been read; every repeated Close must
        // return no error.
        EXPECT_FALSE(p->Close());
      }
    }
  });
  worker.join();
  reader.join();
  EXPECT_FALSE(p->Close());
}

}  // namespace
}  // namespace qv::audio
