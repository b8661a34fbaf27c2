#pragma once
// The duplex pipeline: turns the packets of one duplex stream generation into the device's
// 10 ms frames of echo-cancelled 16 kHz mono audio.
//
// It owns the timeline (alignment.h) and the current echo processor. A recoverable alignment
// fault restarts the timeline with a fresh processor and marks the next frame incomplete; a
// failing processor is replaced by the bypass processor until the next rebuild; fatal faults go
// back to the caller, which ends capture. The pipeline keeps the echo status the user interface
// shows and one diagnostic per block in a bounded ring that overwrites its oldest records.
//
// Threads: `mu` guards everything. The device worker calls Accept, CheckDeadline and
// MarkDeliveryLoss; other threads may call EchoStatus, ReadDiagnostics and Close. The processor
// and the processor factory are called under `mu`: they belong to the pipeline and never call
// back into it. No other lock is taken inside.

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "internal/audio/echo/processor.h"
#include "internal/audio/pipeline/alignment.h"
#include "internal/audio/pipeline/echo_status.h"
#include "internal/audio/pipeline/frame.h"
#include "internal/audio/pipeline/packet.h"
#include "internal/base/clock.h"
#include "internal/base/result.h"

namespace qv::audio {

inline constinit const Sentinel ErrPipelineClosed{"pipeline: the pipeline is closed"};

// A fixed ring of diagnostics; a full ring overwrites its oldest record and counts it as lost.
class diagnosticRing {
 public:
  diagnosticRing() : slots_(diagnosticRingCapacity) {}
  // The slot for the next record (overwriting the oldest when full).
  Diagnostic& push();
  // Moves the oldest records into dst; returns (taken, lost since the last read).
  std::pair<int, uint64_t> read(std::span<Diagnostic> dst);

 private:
  std::vector<Diagnostic> slots_;
  std::size_t head_ = 0;  // index of the oldest record
  std::size_t count_ = 0;
  uint64_t lost_ = 0;
};

class duplexPipeline {
 public:
  duplexPipeline(uint64_t generation, Time base, echo::processorFactory factory, double streamBase);
  duplexPipeline(const duplexPipeline&) = delete;
  duplexPipeline& operator=(const duplexPipeline&) = delete;

  // The frames made from one packet. Recoverable alignment faults are handled here (no frames,
  // no error); fatal ones are returned as the timeline's fault.
  Result<std::vector<Frame>> Accept(const duplexPacket& packet);
  // Checks the alignment's wait deadline against the stream clock; recoverable faults rebuild.
  Error CheckDeadline(double streamTime);
  // Frames were dropped before delivery: the next frame is marked incomplete.
  void MarkDeliveryLoss();
  // A copy of the status, with the alignment's current epoch.
  audio::EchoStatus EchoStatus() const;
  // Moves the oldest diagnostics into dst; returns (taken, lost since the last read).
  std::pair<int, uint64_t> ReadDiagnostics(std::span<Diagnostic> dst);
  // Closes the current processor and returns its error; later calls return nil.
  Error Close();

 private:
  void rebuildLocked(const std::string& cause);
  void disableLocked(const std::string& reason);
  std::string closeProcessorLocked(const std::string& reason);
  void recordLocked(const alignedBlock& block, std::span<const float> out);

  mutable std::mutex mu;
  const uint64_t generation_;
  const Time base_;                        // wall time matching streamBase_
  const double streamBase_;                // stream seconds
  timeline tl_;                            // guarded by mu
  echo::processorFactory factory_;         // guarded by mu
  std::unique_ptr<echo::Processor> proc_;  // guarded by mu
  audio::EchoStatus status_;               // guarded by mu
  bool pendingIncomplete_ = false;         // guarded by mu
  diagnosticRing diag_;                    // guarded by mu
  bool closed_ = false;                    // guarded by mu
};

// A pipeline for one started duplex stream; `base` and `streamBase` are the wall time and the
// stream time taken at the same moment.
std::unique_ptr<duplexPipeline> newPipeline(uint64_t generation, Time base,
                                            echo::processorFactory factory, double streamBase);

}  // namespace qv::audio
