#pragma once
// Stream times from the sound server's own timing replies.
//
// Between the server's timing replies libpulse answers pa_stream_get_latency by interpolating
// with a smoother fitted to the past replies. Once a stream runs, the replies come only every
// 1.5 s, and on a capture-paced duplex stream the smoother's figures creep by a millisecond or
// more per second, snapping back in part at the next reply. Such a stream's playout-to-capture
// latency is fixed in frames, so the creep is no real movement; yet the held latency of the
// playout line (stream_clock.h) meets it as error that reaches its step limit within seconds, and
// a stream re-anchored on it restarts the alignment. The first reply after a stream is uncorked
// may also still describe it corked (no source latency, indexes standing), or a record stream
// that no audio has reached yet (its sink not yet rendering), and stamps built on it are off by
// milliseconds to tens of milliseconds until the next one, which may be 0.6 s away.
//
// `serverTiming` places each reply on the stream clock when it arrives and counts frames from
// it: the byte the reply names sounded (or was captured) at the reply's time plus its offset,
// and the bytes around it lie at the nominal rate from there. Between replies the times are exact
// frame arithmetic; each reply moves them only by its own error (a render block or so). A reply
// counts only once it places a byte of this run's audio, past the stream's index at the start:
// one the sink has read, or one the source has queued. The backend stamps nothing before.
//
// Threads: not safe for concurrent use; the backend's event thread owns one per stream.

#include <cstdint>

namespace qv::audio {

// One timing reply of a stream, on the stream clock.
struct timingReply {
  double at = 0;        // stream seconds at which the server took the figures
  int64_t index = 0;    // the byte the figures place: playback, the sink's read index; record,
                        // the server's write index into the record queue
  double offset = 0;    // seconds from `at` to the moment that byte sounded or was captured:
                        // playback, the sink's latency; record, minus the source's (plus, on
                        // a monitor, its sink's)
  bool usable = false;  // the indexes are current (and, playback, the stream was playing)
};

class serverTiming {
 public:
  // Forgets every reply. `bytesPerSecond` is the stream's nominal byte rate; `startIndex` the
  // stream's index where this run's audio begins (playback, its write index; record, its read
  // index): replies placing no byte past it say nothing about this run.
  void reset(double bytesPerSecond, int64_t startIndex);
  void update(const timingReply& reply);
  // A reply placing this run's audio has come.
  bool ready() const { return have_; }
  // The stream time at which the byte at `index` sounds (playback) or was captured (record).
  double timeOf(int64_t index) const;

 private:
  double bytesPerSecond_ = 0;
  int64_t startIndex_ = 0;
  bool have_ = false;
  timingReply last_;
};

}  // namespace qv::audio
