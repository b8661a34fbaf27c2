#include "internal/audio/stream/ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace qv::audio {
namespace {

struct ringDeleter {
  void operator()(va_duplex* r) const { va_duplex_destroy(r); }
};
using ringPtr = std::unique_ptr<va_duplex, ringDeleter>;

// Runs va_io on a thread of its own, the way the driver does, one buffer per request.
class callbackThread {
 public:
  callbackThread() : t_([this](std::stop_token st) { loop(st); }) {}
  ~callbackThread() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
  }

  void Run(std::function<void()> fn) {
    std::unique_lock lock(mu_);
    job_ = std::move(fn);
    cv_.notify_all();
    cv_.wait(lock, [&] { return !job_; });
  }

 private:
  void loop(std::stop_token) {
    std::unique_lock lock(mu_);
    while (true) {
      cv_.wait(lock, [&] { return stop_ || static_cast<bool>(job_); });
      if (stop_) return;
      job_();
      job_ = nullptr;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> job_;
  bool stop_ = false;
  std::jthread t_;
};

struct ioResult {
  std::vector<float> output;
};

// A ring of 1000 frames per second, mono in and out: 240 frames of playback capacity.
class RingTest : public ::testing::Test {
 public:
  void SetUp() override {
    ring_.reset(va_duplex_create(1000, 1, 1));
    ASSERT_NE(ring_, nullptr);
    ASSERT_EQ(va_duplex_begin(ring_.get(), gen_), VA_OK);
  }

  va_token tok(uint64_t id, uint64_t serial) const { return va_token{gen_, id, serial}; }

  // One driver buffer on the callback thread; returns what the callback played.
  std::vector<float> io(uint32_t frames, bool withInput = true, uint32_t status = 0,
                        uint32_t inCh = 1, uint32_t outCh = 1) {
    std::vector<float> in(size_t{frames} * inCh, 0.5f);
    std::vector<float> out(size_t{frames} * outCh, -7.0f);
    va_packet info{};
    info.frames = frames;
    info.input_channels = inCh;
    info.output_channels = outCh;
    info.flags = status;
    info.sequence = ++sequence_;
    cb_.Run([&] { va_io(ring_.get(), withInput ? in.data() : nullptr, out.data(), &info); });
    return out;
  }

  int write(va_token t, uint32_t frames, float value = 1.0f) {
    std::vector<float> s(frames, value);
    return va_write(ring_.get(), t, s.data(), frames);
  }

  struct readResult {
    int code = 0;
    va_packet header{};
    std::vector<float> capture, render;
    std::vector<va_span> spans;
  };
  readResult read(uint32_t maxFrames = VA_MAX_CALLBACK_FRAMES, uint32_t maxSpans = VA_MAX_SPANS) {
    readResult r;
    r.capture.resize(maxFrames);
    r.render.resize(maxFrames);
    r.spans.resize(maxSpans);
    uint32_t n = 0;
    r.code = va_read(ring_.get(), &r.header, r.capture.data(), r.render.data(), maxFrames,
                     r.spans.data(), maxSpans, &n);
    r.spans.resize(n);
    if (r.code > 0) {
      r.capture.resize(r.code);
      r.render.resize(r.code);
    }
    return r;
  }

  uint64_t gen_ = 7;
  uint64_t sequence_ = 0;
  ringPtr ring_;
  callbackThread cb_;
};

TEST(RingCreate, RefusesBadConfiguration) {
  struct Case {
    const char* name;
    double rate;
    uint32_t in, out;
    bool ok;
  };
  const Case cases[] = {
      {"48k mono/stereo", 48000, 1, 2, true},
      {"tiny rate still holds one frame", 0.5, 2, 1, true},
      {"zero rate", 0, 1, 1, false},
      {"negative rate", -48000, 1, 1, false},
      {"NaN rate", std::numeric_limits<double>::quiet_NaN(), 1, 1, false},
      {"absurd rate", 1e13, 1, 1, false},
      {"no input channel", 48000, 0, 1, false},
      {"three output channels", 48000, 1, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ringPtr r(va_duplex_create(c.rate, c.in, c.out));
    EXPECT_EQ(r != nullptr, c.ok);
  }
  va_duplex_destroy(nullptr);
  EXPECT_EQ(va_duplex_begin(nullptr, 1), VA_ERR_ARGS);
  EXPECT_EQ(va_fatal(nullptr), 0);
}

TEST_F(RingTest, PlaysQueuedAudioWithSpansAndSeals) {
  ASSERT_EQ(write(tok(1, 1), 100, 0.25f), 100);
  ASSERT_EQ(va_seal(ring_.get(), tok(1, 1)), VA_OK);
  ASSERT_EQ(write(tok(2, 2), 50, 0.5f), 50);

  std::vector<float> out = io(200);
  for (int i = 0; i < 200; i++) {
    float want = i < 100 ? 0.25f : (i < 150 ? 0.5f : 0.0f);
    ASSERT_EQ(out[i], want) << "frame " << i;
  }
  readResult p = read();
  ASSERT_EQ(p.code, 200);
  EXPECT_EQ(p.render, out);
  EXPECT_EQ(p.capture, std::vector<float>(200, 0.5f));
  EXPECT_EQ(p.header.sequence, 1u);
  EXPECT_EQ(p.header.flags, 0u);
  ASSERT_EQ(p.spans.size(), 2u);
  EXPECT_EQ(p.spans[0].token.id, 1u);
  EXPECT_EQ(p.spans[0].from, 0u);
  EXPECT_EQ(p.spans[0].to, 100u);
  EXPECT_EQ(p.spans[0].sealed, 1u);
  EXPECT_EQ(p.spans[1].token.id, 2u);
  EXPECT_EQ(p.spans[1].from, 100u);
  EXPECT_EQ(p.spans[1].to, 150u);
  EXPECT_EQ(p.spans[1].sealed, 0u);
  EXPECT_EQ(read().code, 0);
}

TEST_F(RingTest, SealAtTheEndOfABufferBelongsToIt) {
  // The audio ends exactly at the buffer's end; the seal that follows is reported with it.
  ASSERT_EQ(write(tok(1, 1), 100), 100);
  ASSERT_EQ(va_seal(ring_.get(), tok(1, 1)), VA_OK);
  io(100);
  readResult p = read();
  ASSERT_EQ(p.spans.size(), 1u);
  EXPECT_EQ(p.spans[0].to, 100u);
  EXPECT_EQ(p.spans[0].sealed, 1u);
}

TEST_F(RingTest, ZeroFrameWriteDoesNotOpenTheToken) {
  EXPECT_EQ(va_write(ring_.get(), tok(1, 9), nullptr, 0), 0);
  EXPECT_EQ(va_write(ring_.get(), tok(1, 9), nullptr, 3), VA_ERR_ARGS);
  // Had serial 9 been opened, serial 2 would now be stale.
  EXPECT_EQ(write(tok(1, 2), 10), 10);
}

TEST_F(RingTest, SealOfAnUnwrittenTokenGivesAnEmptySealedSpan) {
  ASSERT_EQ(va_seal(ring_.get(), tok(4, 1)), VA_OK);
  std::vector<float> out = io(10);
  EXPECT_EQ(out, std::vector<float>(10, 0.0f));
  readResult p = read();
  ASSERT_EQ(p.spans.size(), 1u);
  EXPECT_EQ(p.spans[0].token.id, 4u);
  EXPECT_EQ(p.spans[0].from, 0u);
  EXPECT_EQ(p.spans[0].to, 0u);
  EXPECT_EQ(p.spans[0].sealed, 1u);
}

TEST_F(RingTest, RefusesStaleTokens) {
  struct Case {
    const char* name;
    std::function<int(RingTest&)> op;
    int want;
  };
  const Case cases[] = {
      {"write after seal",
       [](RingTest& t) {
         t.write(t.tok(1, 3), 5);
         va_seal(t.ring_.get(), t.tok(1, 3));
         return t.write(t.tok(1, 3), 5);
       },
       VA_ERR_STATE},
      {"seal after seal",
       [](RingTest& t) {
         va_seal(t.ring_.get(), t.tok(1, 3));
         return va_seal(t.ring_.get(), t.tok(1, 3));
       },
       VA_ERR_STATE},
      {"older serial",
       [](RingTest& t) {
         t.write(t.tok(1, 3), 5);
         return t.write(t.tok(2, 2), 5);
       },
       VA_ERR_STATE},
      {"same serial, other id",
       [](RingTest& t) {
         t.write(t.tok(1, 3), 5);
         return va_seal(t.ring_.get(), t.tok(2, 3));
       },
       VA_ERR_STATE},
      {"other generation",
       [](RingTest& t) {
         return t.write(va_token{t.gen_ + 1, 1, 1}, 5);
       },
       VA_ERR_STATE},
      {"write after cancel",
       [](RingTest& t) {
         t.write(t.tok(1, 3), 5);
         va_cancel(t.ring_.get(), t.tok(1, 3));
         return t.write(t.tok(1, 3), 5);
       },
       VA_ERR_STATE},
      {"newer serial replaces a sealed token",
       [](RingTest& t) {
         va_seal(t.ring_.get(), t.tok(1, 3));
         return t.write(t.tok(1, 4), 5);
       },
       5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(va_duplex_begin(ring_.get(), gen_), VA_OK);
    EXPECT_EQ(c.op(*this), c.want);
  }
}

TEST_F(RingTest, CancelSilencesQueuedAudioWithoutSpans) {
  ASSERT_EQ(write(tok(1, 1), 200, 0.5f), 200);
  std::vector<float> out = io(50);
  EXPECT_EQ(out, std::vector<float>(50, 0.5f));

  EXPECT_EQ(va_cancel(ring_.get(), tok(1, 1)), VA_OK);
  EXPECT_EQ(va_cancel(ring_.get(), tok(1, 1)), VA_OK);  // repeated: still fine
  out = io(100);
  EXPECT_EQ(out, std::vector<float>(100, 0.0f));

  // The next token plays normally after the cancelled audio.
  ASSERT_EQ(write(tok(1, 2), 10, 0.75f), 10);
  out = io(100);
  for (int i = 0; i < 100; i++) ASSERT_EQ(out[i], i >= 50 && i < 60 ? 0.75f : 0.0f) << i;

  readResult first = read();
  ASSERT_EQ(first.spans.size(), 1u);
  EXPECT_EQ(first.spans[0].to, 50u);
  EXPECT_TRUE(read().spans.empty());
  readResult third = read();
  ASSERT_EQ(third.spans.size(), 1u);
  EXPECT_EQ(third.spans[0].token.serial, 2u);
  EXPECT_EQ(third.spans[0].from, 50u);
  EXPECT_EQ(third.spans[0].to, 60u);

  // An older token counts as cancelled only when it was.
  EXPECT_EQ(va_cancel(ring_.get(), tok(1, 1)), VA_OK);
  ASSERT_EQ(va_seal(ring_.get(), tok(1, 3)), VA_OK);
  EXPECT_EQ(va_cancel(ring_.get(), tok(1, 2)), VA_ERR_STATE);
  // A token that never opened cannot be cancelled.
  ASSERT_EQ(va_duplex_begin(ring_.get(), gen_), VA_OK);
  EXPECT_EQ(va_cancel(ring_.get(), tok(0, 0)), VA_ERR_STATE);
}

TEST_F(RingTest, CancelledSealIsStillReported) {
  ASSERT_EQ(write(tok(1, 1), 30, 0.5f), 30);
  ASSERT_EQ(va_seal(ring_.get(), tok(1, 1)), VA_OK);
  ASSERT_EQ(va_cancel(ring_.get(), tok(1, 1)), VA_OK);
  EXPECT_EQ(io(40), std::vector<float>(40, 0.0f));
  readResult p = read();
  // The seal is still reported (at frame 30) so the player learns the segment ended.
  ASSERT_EQ(p.spans.size(), 1u);
  EXPECT_EQ(p.spans[0].from, 30u);
  EXPECT_EQ(p.spans[0].to, 30u);
  EXPECT_EQ(p.spans[0].sealed, 1u);
}

TEST_F(RingTest, FullRingTakesNothingUntilACommandRetires) {
  // 0.24 s at 1000 Hz is 240 frames.
  EXPECT_EQ(write(tok(1, 1), 300), 240);
  EXPECT_EQ(write(tok(1, 1), 10), 0);
  io(100);  // part of the only command: its space is not returned yet
  EXPECT_EQ(write(tok(1, 1), 10), 0);
  io(140);
  EXPECT_EQ(write(tok(1, 1), 300), 240);
}

TEST_F(RingTest, FullCommandQueueTakesNothing) {
  for (int i = 0; i < 64; i++) ASSERT_EQ(write(tok(1, 1), 1), 1);
  EXPECT_EQ(write(tok(1, 1), 1), 0);
  EXPECT_EQ(va_seal(ring_.get(), tok(1, 1)), VA_ERR_FULL);
  EXPECT_EQ(va_seal(ring_.get(), tok(1, 2)), VA_ERR_FULL);
  // The refused seal of serial 2 did not open it: serial 2 is still new.
  io(1);
  EXPECT_EQ(write(tok(1, 2), 1), 1);
}

TEST_F(RingTest, WrapsAroundThePlaybackRing) {
  // The ring holds 256 frames; write ramps through it several times.
  float next = 1;
  float expect = 1;
  for (int round = 0; round < 6; round++) {
    std::vector<float> s(170);
    for (float& v : s) v = next++;
    ASSERT_EQ(va_write(ring_.get(), tok(1, 1), s.data(), 170), 170);
    std::vector<float> out = io(170);
    for (int i = 0; i < 170; i++) ASSERT_EQ(out[i], expect++) << "round " << round;
  }
}

TEST_F(RingTest, ReaderBufferTooSmallKeepsThePacket) {
  io(100);
  EXPECT_EQ(read(99).code, VA_ERR_CAPACITY);
  EXPECT_EQ(read(100).code, 100);
  EXPECT_EQ(va_read(nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr), VA_ERR_ARGS);
}

TEST_F(RingTest, TooManyBoundariesFlagThePacket) {
  for (uint64_t s = 1; s <= 40; s++) {
    ASSERT_EQ(write(tok(s, s), 1), 1);
  }
  io(64);
  readResult p = read();
  EXPECT_EQ(p.spans.size(), VA_MAX_SPANS);
  EXPECT_NE(p.header.flags & VA_FLAG_SPANS_LOST, 0u);
  io(10);
  EXPECT_EQ(read().header.flags & VA_FLAG_SPANS_LOST, 0u);

  // A reader with room for fewer spans learns that they were cut.
  ASSERT_EQ(write(tok(50, 50), 1), 1);
  ASSERT_EQ(write(tok(51, 51), 1), 1);
  io(10);
  readResult cut = read(VA_MAX_CALLBACK_FRAMES, 1);
  EXPECT_EQ(cut.spans.size(), 1u);
  EXPECT_NE(cut.header.flags & VA_FLAG_SPANS_LOST, 0u);
}

TEST_F(RingTest, DriverStatusAndMissingInput) {
  io(10, /*withInput=*/false, VA_FLAG_INPUT_OVERFLOW | VA_FLAG_PRIMING_OUTPUT);
  readResult p = read();
  EXPECT_EQ(p.header.flags,
            VA_FLAG_INPUT_OVERFLOW | VA_FLAG_PRIMING_OUTPUT | VA_FLAG_INPUT_MISSING);
  EXPECT_EQ(p.capture, std::vector<float>(10, 0.0f));
}

TEST_F(RingTest, DroppedPacketsFlagTheNextAndMoveTheCounters) {
  for (uint32_t i = 0; i < VA_MAX_IO_SLOTS; i++) io(10);
  io(20, /*withInput=*/false);  // dropped: the queue is full
  io(30);                       // dropped as well
  for (uint32_t i = 0; i < VA_MAX_IO_SLOTS; i++) {
    readResult p = read();
    ASSERT_EQ(p.code, 10);
    ASSERT_EQ(p.header.flags, 0u);
    ASSERT_EQ(p.header.input_first, uint64_t{i} * 10);
  }
  io(40);
  readResult p = read();
  ASSERT_EQ(p.code, 40);
  EXPECT_EQ(p.header.flags, VA_FLAG_PACKET_LOST | VA_FLAG_INPUT_MISSING);
  EXPECT_EQ(p.header.input_first, uint64_t{VA_MAX_IO_SLOTS} * 10 + 50);
  EXPECT_EQ(p.header.output_first, uint64_t{VA_MAX_IO_SLOTS} * 10 + 50);
  EXPECT_EQ(p.header.sequence, uint64_t{VA_MAX_IO_SLOTS} + 3);
  io(10);
  EXPECT_EQ(read().header.flags, 0u);
}

TEST_F(RingTest, MalformedBufferMakesTheRingFatal) {
  struct Case {
    const char* name;
    uint32_t frames, inCh, outCh;
  };
  const Case cases[] = {
      {"8193 frames", VA_MAX_CALLBACK_FRAMES + 1, 1, 1},
      {"stereo input on a mono ring", 10, 2, 1},
      {"stereo output on a mono ring", 10, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ring_.reset(va_duplex_create(1000, 1, 1));
    ASSERT_EQ(va_duplex_begin(ring_.get(), gen_), VA_OK);
    ASSERT_EQ(write(tok(1, 1), 10, 0.5f), 10);
    std::vector<float> out = io(c.frames, true, 0, c.inCh, c.outCh);
    EXPECT_EQ(out, std::vector<float>(out.size(), 0.0f));
    EXPECT_EQ(read().code, 0);
    EXPECT_EQ(va_fatal(ring_.get()), 1);
    EXPECT_EQ(write(tok(1, 1), 10), VA_ERR_FATAL);
    EXPECT_EQ(va_seal(ring_.get(), tok(1, 1)), VA_ERR_FATAL);
    EXPECT_EQ(va_cancel(ring_.get(), tok(1, 1)), VA_OK);  // cancels ignore the fatal state
    // A begin does not clear it; later packets carry the fatal bit.
    ASSERT_EQ(va_duplex_begin(ring_.get(), gen_), VA_OK);
    EXPECT_EQ(va_fatal(ring_.get()), 1);
    io(10);
    EXPECT_NE(read().header.flags & VA_FLAG_FATAL, 0u);
  }
}

TEST_F(RingTest, BeginRacingTheCallback) {
  // The callback runs on its own thread while begins arrive: a begin that meets the callback
  // inside va_io is refused, the others reset the ring, and nothing is torn. Which outcome a
  // begin meets depends on the scheduler, so the callback first runs flat out (begins mostly land
  // inside it) and then rests between calls (begins mostly land outside), which brings both
  // outcomes on an idle many-core machine and a loaded one-core one alike.
  std::atomic<bool> stop{false}, rest{false};
  std::jthread driver([&] {
    std::vector<float> in(480, 0.1f), out(480);
    va_packet info{};
    info.frames = 480;
    info.input_channels = 1;
    info.output_channels = 1;
    while (!stop.load()) {
      va_io(ring_.get(), in.data(), out.data(), &info);
      if (rest.load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  int refusedBegins = 0, acceptedBegins = 0;
  // Bounded by time only to catch a hang.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((refusedBegins < 3 || acceptedBegins < 3) && std::chrono::steady_clock::now() < giveUp) {
    rest = refusedBegins >= 3;  // flat out until enough refusals, then resting
    int rc = va_duplex_begin(ring_.get(), gen_);
    ASSERT_TRUE(rc == VA_OK || rc == VA_ERR_STATE) << rc;
    (rc == VA_OK ? acceptedBegins : refusedBegins)++;
    if (rc == VA_OK) write(tok(1, 1), 5);
  }
  stop = true;
  driver.join();
  EXPECT_GE(refusedBegins, 3);
  EXPECT_GE(acceptedBegins, 3);
  EXPECT_EQ(va_fatal(ring_.get()), 0);
}

TEST(RingThreads, WriterCallbackAndReaderAgreeUnderLoad) {
  // Writer, callback and reader each on their own thread, synchronised only by the ring. Every
  // sample of token s carries s * 10000 + its index + 1, so the reader can check that each span
  // covers exactly its token's audio in order, that nothing outside a span is heard, and that
  // capture and frame counters stay continuous.
  constexpr uint64_t tokens = 300;
  constexpr uint32_t framesPerToken = 700;
  ringPtr ring(va_duplex_create(16000, 1, 2));
  ASSERT_NE(ring, nullptr);
  ASSERT_EQ(va_duplex_begin(ring.get(), 1), VA_OK);
  std::atomic<bool> stop{false};
  // Paces the driver so the reader is never 256 packets behind; relaxed, so it adds no ordering
  // of its own between the two threads.
  std::atomic<uint64_t> packetsRead{0};

  std::jthread writer([&] {
    std::vector<float> s(framesPerToken * 2);
    for (uint64_t t = 1; t <= tokens; t++) {
      for (uint32_t i = 0; i < framesPerToken; i++) {
        s[2 * i] = s[2 * i + 1] = static_cast<float>(t * 10000 + i + 1);
      }
      uint32_t done = 0;
      while (done < framesPerToken) {
        int n = va_write(ring.get(), va_token{1, t, t}, s.data() + 2 * done, framesPerToken - done);
        ASSERT_GE(n, 0);
        done += static_cast<uint32_t>(n);
        if (n == 0) std::this_thread::yield();
      }
      while (va_seal(ring.get(), va_token{1, t, t}) == VA_ERR_FULL) std::this_thread::yield();
    }
  });
  std::jthread driver([&] {
    std::vector<float> in(VA_MAX_CALLBACK_FRAMES), out(VA_MAX_CALLBACK_FRAMES * 2);
    uint64_t captured = 0, seq = 0;
    const uint32_t sizes[] = {160, 441, 480, 64, 1};
    while (!stop.load()) {
      if (seq - packetsRead.load(std::memory_order_relaxed) >= 200) {
        std::this_thread::yield();
        continue;
      }
      va_packet info{};
      info.frames = sizes[seq % 5];
      info.input_channels = 1;
      info.output_channels = 2;
      info.sequence = ++seq;
      for (uint32_t i = 0; i < info.frames; i++)
        in[i] = static_cast<float>((captured + i) % 1000003);
      va_io(ring.get(), in.data(), out.data(), &info);
      captured += info.frames;
      std::this_thread::yield();
    }
  });

  va_packet h{};
  std::vector<float> cap(VA_MAX_CALLBACK_FRAMES), ren(VA_MAX_CALLBACK_FRAMES * 2);
  va_span spans[VA_MAX_SPANS];
  uint64_t lastSealed = 0, nextInput = 0, heard = 0;
  uint64_t expectToken = 1, expectIndex = 0;
  while (lastSealed < tokens) {
    uint32_t count = 0;
    int n = va_read(ring.get(), &h, cap.data(), ren.data(), VA_MAX_CALLBACK_FRAMES, spans,
                    VA_MAX_SPANS, &count);
    ASSERT_GE(n, 0);
    if (n == 0) {
      std::this_thread::yield();
      continue;
    }
    packetsRead.fetch_add(1, std::memory_order_relaxed);
    ASSERT_EQ(h.flags, 0u);
    ASSERT_EQ(h.input_first, nextInput);
    nextInput = h.input_first + n;
    for (int i = 0; i < n; i++) {
      ASSERT_EQ(cap[i], static_cast<float>((h.input_first + i) % 1000003));
    }
    std::vector<bool> covered(n, false);
    for (uint32_t k = 0; k < count; k++) {
      const va_span& sp = spans[k];
      for (uint32_t i = sp.from; i < sp.to; i++) {
        if (sp.token.serial != expectToken) {
          ASSERT_EQ(expectIndex, framesPerToken) << "token " << expectToken << " cut short";
          expectToken = sp.token.serial;
          expectIndex = 0;
        }
        ASSERT_EQ(ren[2 * i], static_cast<float>(expectToken * 10000 + expectIndex + 1));
        ASSERT_EQ(ren[2 * i + 1], ren[2 * i]);
        expectIndex++;
        covered[i] = true;
        heard++;
      }
      if (sp.sealed) {
        ASSERT_EQ(sp.token.serial, lastSealed + 1);
        lastSealed = sp.token.serial;
      }
    }
    for (int i = 0; i < n; i++) {
      if (!covered[i]) {
        ASSERT_EQ(ren[2 * i], 0.0f) << "audio outside every span";
      }
    }
  }
  stop = true;
  EXPECT_EQ(heard, tokens * framesPerToken);
}

}  // namespace
}  // namespace qv::audio
