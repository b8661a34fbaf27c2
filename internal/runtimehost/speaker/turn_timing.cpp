/*
 * Collects the moments of a spoken turn and, when enabled, writes latency lines. held parks a wait
 * and segment count, and final adopts them and stamps when the turn was heard. token stamps the
 * model's first output, and sentence turns the stamps into one line and clears them. taskEnded and
 * announcing arm a separate announcement line. When the lines are off the log is empty, so every
 * method returns at once.
 */
#include "internal/runtimehost/speaker/turn_timing.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/base/gofmt.h"
#include "internal/base/timefmt.h"

namespace qv::runtimehost {
namespace {

constexpr std::string_view timingVariable = "VOICE_TIMING";

// d rounded to a multiple of m, halves away from zero.
Duration roundTo(Duration d, Duration m) {
  int64_t n = d.count(), u = m.count();
  int64_t r = n % u;
  if (r < 0) r = -r;
  int64_t down = n - (n < 0 ? -r : r);
  // Example with m = 1ms: 1.4ms gives r = 0.4ms, which is under half, so the result is 1ms. For
  // -1.5ms, r + r equals u, so the result is down - u = -2ms.
  if (r + r < u) return Duration(down);
  return Duration(n < 0 ? down - u : down + u);
}

}  // namespace

void stderrLog(const std::string& line) {
  CivilTime t = InLocalZone(RealClock().Now());
  std::string out =
      Sprintf("%04d/%02d/%02d %02d:%02d:%02d ", t.year, t.month, t.day, t.hour, t.minute, t.second);
  out += line;
  out += '\n';
  // The prefix and the line go out in a single fwrite.
  std::fwrite(out.data(), 1, out.size(), stderr);
}

// Only the exact value "1" enables timing; "true" or "01" leave it off.
bool timingEnabled() {
  const char* v = std::getenv(std::string(timingVariable).c_str());
  return v != nullptr && std::strcmp(v, "1") == 0;
}

std::string timingDuration(Duration d) { return FormatDuration(roundTo(d, milliseconds(1))); }

turnTiming::turnTiming(Clock& c, lineWriter l) : clock(c), log(std::move(l)) {}

std::shared_ptr<turnTiming> newTurnTiming(Clock& clock, lineWriter log) {
  // With timing off the record keeps an empty writer, even if the caller passed one.
  if (!timingEnabled()) return std::make_shared<turnTiming>(clock, nullptr);
  return std::make_shared<turnTiming>(clock, log ? std::move(log) : lineWriter(stderrLog));
}

void turnTiming::logf(const std::string& line) const {
  if (log) log(line);
}

// The values stay pending until the next final adopts or discards them.
void turnTiming::held(Duration w, int segments) {
  if (!log) return;
  std::lock_guard<std::mutex> lock(mu);
  pendWait = w;
  pendSegs = segments;
}

void turnTiming::final(Time voiced) {
  if (!log) return;
  Time t = clock.Now();
  std::lock_guard<std::mutex> lock(mu);
  endedAt = Time{};
  announcingNow = false;
  Duration w = pendWait;
  int s = pendSegs;
  pendWait = Duration(0);
  pendSegs = 0;
  // The pending wait is consumed even when the turn is rejected. A turn is rejected when it has no
  // voiced time, ended more than 5s ago, or lies over 1s in the future.
  if (voiced == Time{} || t - voiced > seconds(5) || voiced - t > seconds(1)) return;
  voicedAt = voiced;
  heardAt = t;
  modelAt = Time{};
  wait = w;
  segs = s;
}

void turnTiming::token() {
  if (!log) return;
  Time t = clock.Now();
  std::lock_guard<std::mutex> lock(mu);
  // Only the first text event after final counts.
  if (heardAt != Time{} && modelAt == Time{}) modelAt = t;
}

void turnTiming::sentence() {
  if (!log) return;
  std::string line;
  {
    Time t = clock.Now();
    std::lock_guard<std::mutex> lock(mu);
    // The turn line needs both stamps. A sentence before the first token writes nothing and leaves
    // the turn pending.
    if (heardAt != Time{} && modelAt != Time{}) {
      // A segment count of 0 (no held turn) is shown as 1.
      line = Sprintf("timing: 端点判定=%s 模型首字=%s 首句成句=%s 到交合成=%s 等待=%s 合并=%d",
                     timingDuration(heardAt - voicedAt), timingDuration(modelAt - heardAt),
                     timingDuration(t - modelAt), timingDuration(t - voicedAt),
                     timingDuration(wait), segs > 0 ? segs : 1);
      voicedAt = heardAt = modelAt = Time{};
      wait = Duration(0);
      segs = 0;
    } else if (announcingNow) {
      line = Sprintf("timing: 任务结束到首句交合成=%s", timingDuration(t - endedAt));
      endedAt = Time{};
      announcingNow = false;
    }
  }
  // The line is written after mu is released, so a slow writer does not block other callers.
  if (!line.empty()) log(Sprintf("%s", line));
}

void turnTiming::abandon() {
  if (!log) return;
  std::lock_guard<std::mutex> lock(mu);
  voicedAt = heardAt = modelAt = endedAt = Time{};
  announcingNow = false;
  pendWait = wait = Duration(0);
  pendSegs = segs = 0;
}

void turnTiming::taskEnded() {
  if (!log) return;
  Time t = clock.Now();
  std::lock_guard<std::mutex> lock(mu);
  // The announcement is timed only when no user turn is in progress. Once set, the earliest end is
  // kept.
  if (heardAt == Time{} && endedAt == Time{}) endedAt = t;
}

void turnTiming::announcing() {
  if (!log) return;
  std::lock_guard<std::mutex> lock(mu);
  // Without a preceding taskEnded this has no effect.
  if (endedAt != Time{}) announcingNow = true;
}

void turnTiming::interrupted(Time startedAt, Time heard, Time stoppedAt) const {
  // Takes no lock, because it reads only the immutable writer.
  if (!log || startedAt == Time{}) return;
  Duration h = heard - startedAt;
  // A recognition up to 1s before playback began is clamped to 0. Anything over 60s, or a stop
  // before recognition, is dropped.
  if (h < -seconds(1) || h > seconds(60) || stoppedAt < heard) return;
  Duration s = stoppedAt - heard;
  if (h < Duration(0)) h = Duration(0);
  log(Sprintf("timing: 打断 开口到识别=%s 识别到停播=%s 合计=%s", timingDuration(h),
              timingDuration(s), timingDuration(h + s)));
}

}  // namespace qv::runtimehost
