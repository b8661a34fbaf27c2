#pragma once
// The download meter of the onboarding guide's download card: it turns the pack reports of the
// local model installer into one reading — how far the download of the card's packs has got,
// how fast the pack in transfer is arriving and, when that can be told, how long the rest will
// take.
//
// Progress is measured in the packs' own sizes (`Bytes` of their reports): an installed pack
// counts with its whole size, a pack in transfer with its size times the share of its download
// that has arrived. The rate is measured on the bytes of the one pack in transfer, over a window
// of at most 8 samples taken at least one second apart, so a full window spans at least the last
// 7 seconds of transfer.
//
// Threads: plain data used only on the UI thread (the shell keeps one, `guideMeter`); no lock,
// no input or output. `sample` runs on every repaint of the card while the job runs.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/desktop/app/preferences.h"

namespace qv::desktop {

// One sample of the rate window: the sampled pack's downloaded bytes at a time.
struct downloadPoint {
  Time at;
  int64_t done = 0;
  bool operator==(const downloadPoint&) const = default;
};

// One reading of the meter.
struct downloadReading {
  double Fraction = 0;  // share of the measured packs' total size that is done, 0 to 1
  // Every measured pack has a report and a positive size, and the progress figures agree.
  bool Known = false;
  double BytesPerSecond = 0;  // of the pack in transfer; 0 when not measured
  Duration Remaining{0};      // whole seconds; valid only with Estimated
  bool Estimated = false;
  // The pack in transfer has all its bytes but is not installed yet (unpacking and checking).
  bool Preparing = false;
  bool Installed = false;  // every measured pack is installed
  bool operator==(const downloadReading&) const = default;
};

struct downloadMeter {
  uint64_t job = 0;              // the download job being metered
  std::vector<std::string> row;  // the pack ids of the card the meter was started for
  // The ids of `row`, in order, that were not installed at the last reset: the measured packs.
  std::vector<std::string> set;
  std::map<std::string, int64_t> sizes;   // Bytes of each row pack with a report at the last reset
  std::string active;                     // the pack the window samples; empty when none
  int64_t activeTotal = 0;                // its download Total when its window began
  std::array<downloadPoint, 8> points{};  // the rate window, oldest first
  int count = 0;                          // samples in the window
  Time lastAdvance;  // when the sampled pack's bytes last grew, or when its window began
  downloadReading last;
  bool stopped = false;        // the job ended or was paused: `sample` answers `last`
  bool resumePending = false;  // the window starts afresh after a resume

  // Begins metering job `job` over the card's pack ids. The same card started again after a
  // stop that had not finished installing keeps what was achieved (a resume); anything else
  // starts from zero. Takes a first reading.
  void start(uint64_t jobNumber, const std::vector<std::string>& rowIDs,
             const std::vector<ModelReport>& reports, Time now);
  // One reading, also kept in `last`. Another job's number, or a stopped meter, gives `last`
  // and changes nothing.
  downloadReading sample(uint64_t jobNumber, const std::vector<ModelReport>& reports, Time now);
  // Ends metering: the window empties and the rate and estimate are cleared; the fraction and
  // the other flags stay, so a paused card still shows how far it got.
  void stop();
  // Begins a new window with the one sample (now, bytes).
  void resetRate(Time now, int64_t bytes);
};

}  // namespace qv::desktop
