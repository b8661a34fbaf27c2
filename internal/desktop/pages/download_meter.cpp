/*
 * Turns model reports into one progress reading for a download card. start fixes the card's ids,
 * the manifest sizes and the set still to fetch, or keeps them all when a stopped card of the same
 * ids resumes; sample weighs each pack's progress by its size, never lets the fraction fall, and
 * derives a rate and remaining time from a short window of timed byte counts of the first pack in
 * transfer. Samples for another job number, or after stop, return the last reading.
 */
#include "internal/desktop/pages/download_meter.h"

#include <algorithm>
#include <cmath>

namespace qv::desktop {

namespace {

constexpr std::string_view installedState = "installed";
// The longest duration a signed 64-bit count of nanoseconds holds, in seconds: an estimate at or
// beyond it cannot be told.
constexpr double longestSeconds = 9223372036.854776;
// When the transferring pack's count has not moved for this long, the rate window is emptied.
constexpr Duration stallAfter = std::chrono::seconds(5);
// Points are added at most this often; in between, the previous rate and estimate are repeated.
constexpr Duration sampleEvery = std::chrono::seconds(1);

const ModelReport* findReport(const std::vector<ModelReport>& reports, const std::string& id) {
  for (const ModelReport& r : reports) {
    if (r.ID == id) return &r;
  }
  return nullptr;
}

double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

void downloadMeter::start(uint64_t jobNumber, const std::vector<std::string>& rowIDs,
                          const std::vector<ModelReport>& reports, Time now) {
  // A paused download of the same card resumes: what it achieved stays, so the bar never jumps
  // back to the start.
  bool resume = rowIDs == row && stopped && !last.Installed;
  if (!resume) {
    *this = downloadMeter{};
    row = rowIDs;
    for (const std::string& id : rowIDs) {
      const ModelReport* r = findReport(reports, id);
      if (r != nullptr) sizes[id] = r->Bytes;
      // Ids without a report join the set too, so their missing size makes the reading unknown.
      if (r == nullptr || r->State != installedState) set.push_back(id);
    }
  }
  job = jobNumber;
  stopped = false;
  count = 0;
  active.clear();
  activeTotal = 0;
  // Set only when resuming a known reading; sample then restarts its rate window once so the pause
  // is not averaged in.
  resumePending = resume && last.Known;
  sample(jobNumber, reports, now);
}

downloadReading downloadMeter::sample(uint64_t jobNumber, const std::vector<ModelReport>& reports,
                                      Time now) {
  if (jobNumber != job || stopped) return last;
  downloadReading rd;
  rd.Known = true;
  rd.Installed = true;
  // Sums in floating point: sizes come from a manifest and a hostile one must not overflow them.
  double done = 0, total = 0;
  const ModelReport* transfer = nullptr;
  for (const std::string& id : set) {
    const ModelReport* r = findReport(reports, id);
    auto it = sizes.find(id);
    int64_t size = it == sizes.end() ? 0 : it->second;
    if (r == nullptr || size <= 0) rd.Known = false;
    double positive = static_cast<double>(std::max<int64_t>(size, 0));
    total += positive;
    if (r != nullptr && r->State == installedState) {
      done += positive;
      continue;
    }
    rd.Installed = false;
    // Partial credit in manifest bytes: a size of 100 with Done 500 of Total 1000 adds 50.
    if (r != nullptr && r->Total > 0 && r->Done >= 0) {
      done += positive * static_cast<double>(std::min(r->Done, r->Total)) /
              static_cast<double>(r->Total);
      if (transfer == nullptr) transfer = r;
    } else if (r != nullptr && r->Done != 0) {
      rd.Known = false;
    }
  }
  // The fraction only rises: a last of 0.25 against a new 0.2 stays 0.25.
  if (total > 0) rd.Fraction = std::max(last.Fraction, std::min(1.0, done / total));
  auto finish = [&]() -> downloadReading {
    last = rd;
    return rd;
  };
  if (rd.Installed) {
    rd.Fraction = 1;
    count = 0;
    return finish();
  }
  if (transfer == nullptr) {
    // With nothing in transfer the reading stays known only if it was known before or some bytes
    // are done.
    rd.Known = rd.Known && (last.Known || done > 0);
    count = 0;
    return finish();
  }
  rd.Preparing = transfer->Done >= transfer->Total;
  if (rd.Preparing) {
    count = 0;
    return finish();
  }
  // The window restarts when the transferring pack or its total changes, when it is empty, or when
  // its count went backwards.
  if (transfer->ID != active || transfer->Total != activeTotal || count == 0 ||
      transfer->Done < points[count - 1].done) {
    active = transfer->ID;
    activeTotal = transfer->Total;
    resetRate(now, transfer->Done);
    return finish();
  }
  const downloadPoint newest = points[count - 1];
  if (now <= newest.at) return finish();
  if (now - lastAdvance >= stallAfter && transfer->Done == newest.done) {
    count = 0;
    return finish();
  }
  if (resumePending) {
    // The first samples after a resume would average the pause into the rate.
    resetRate(now, transfer->Done);
    resumePending = false;
    return finish();
  }
  if (now - newest.at < sampleEvery) {
    rd.BytesPerSecond = last.BytesPerSecond;
    rd.Remaining = last.Remaining;
    rd.Estimated = last.Estimated;
    return finish();
  }
  if (transfer->Done > newest.done) lastAdvance = now;
  if (count == static_cast<int>(points.size())) {
    std::move(points.begin() + 1, points.end(), points.begin());
    --count;
  }
  points[count++] = downloadPoint{now, transfer->Done};
  const downloadPoint oldest = points[0];
  // Rate over the window: 1000 bytes at the oldest point and 5000 four seconds later give 1000 per
  // second.
  rd.BytesPerSecond = static_cast<double>(transfer->Done - oldest.done) / seconds(now - oldest.at);
  if (rd.Known && rd.BytesPerSecond > 0) {
    auto it = sizes.find(transfer->ID);
    double size = it == sizes.end() ? 0 : static_cast<double>(it->second);
    // Report units are scaled to manifest bytes: 100 per second with Total 1000 and size 500 is 50
    // bytes per second.
    double rate = rd.BytesPerSecond * size / static_cast<double>(transfer->Total);
    if (rate > 0) {
      double left = std::ceil(std::max(0.0, total - done) / rate);
      // Zero and estimates too long for a nanosecond Duration are left unestimated.
      if (left > 0 && left < longestSeconds) {
        rd.Estimated = true;
        rd.Remaining = std::chrono::seconds(static_cast<int64_t>(left));
      }
    }
  }
  return finish();
}

// The fraction and the known and installed flags stay, so a resumed card goes on from them.
void downloadMeter::stop() {
  stopped = true;
  count = 0;
  last.BytesPerSecond = 0;
  last.Remaining = Duration{0};
  last.Estimated = false;
}

void downloadMeter::resetRate(Time now, int64_t bytes) {
  points[0] = downloadPoint{now, bytes};
  count = 1;
  lastAdvance = now;
}

}  // namespace qv::desktop
