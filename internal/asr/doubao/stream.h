#pragma once
// Stream: one dictation recognised while it is being spoken.
//
// The microphone's blocks go to the service's streaming endpoint as they arrive (packets of
// 200 ms through a queue of 25, that is 5 s), so the text is ready soon after the user stops;
// each reply carries the text so far and the last one is the result. Two threads per stream:
// the sender owns the connection (it connects, sends the configuration, starts the reader,
// sends the packets and drops the connection when the session ends); the reader only reads.
//
// `Write`, `Duration`, `Finish` and `Abort` may be called from different threads. `Write` is
// called from the audio path and never blocks: it takes `mu_` briefly and offers packets to
// the queue without waiting; a queue that stays full fails the stream rather than buffering
// more. The first failure is kept for good. Lock order: finishMu_, then mu_; exitMu_ alone.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/asr/doubao/doubao.h"
#include "internal/base/chan.h"
#include "internal/base/sync.h"

namespace qv::asr::doubao {

// What a stream needs of its client, copied so that the stream does not outlive it.
struct StreamSettings {
  std::string endpoint, apiKey, resourceID;
  net::DialOptions dial;
  std::function<std::vector<std::string>()> hotwords;
  qv::Clock* clock = nullptr;
};

class Stream {
 public:
  // Starts the sender and returns at once; connection failures surface through Finish.
  Stream(const Context& ctx, StreamSettings settings);
  ~Stream();  // aborts
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Accepts one block of audio without blocking; ignored once the stream failed or finished.
  void Write(const core::PCM& pcm);
  // The audio accepted so far, sent or not.
  qv::Duration Duration();
  // Ends the audio and waits for the final text (only `Text` is filled). Only the first call
  // does the work, under its own `ctx`; later calls return the same result at once.
  Result<Answer> Finish(const Context& ctx);
  // Marks the stream finished, cancels the session and waits until both threads have ended.
  void Abort();

 private:
  struct Packet {
    std::string pcm16;
    bool last = false;
  };

  void send();
  void read(net::Conn& conn);
  qv::Error write(net::Conn& conn, const std::string& frame);
  void fail(qv::Error err);
  qv::Error failure(qv::Error fallback);
  Result<Answer> finish(const Context& ctx);

  StreamSettings s_;
  Context ctx_;  // the session: a child of the context OpenStream was given
  CancelFunc cancel_;
  Chan<Packet> queue_;
  Event lastOut_;  // the sender has written the last packet
  Event final_;    // the final reply has been read

  std::mutex finishMu_;
  std::optional<Result<Answer>> result_;  // guarded by finishMu_: what Finish returned

  std::mutex mu_;
  std::string pending_;    // guarded by mu_: converted bytes not yet queued (< one packet)
  uint64_t samples_ = 0;   // guarded by mu_: every sample accepted
  std::string text_;       // guarded by mu_: the text of the latest reply
  qv::Error err_;          // guarded by mu_: the first failure, kept for good
  bool finished_ = false;  // guarded by mu_: Finish or Abort ran; later writes are ignored

  std::mutex exitMu_;  // serialises the join of the sender
  std::jthread sender_;
};

}  // namespace qv::asr::doubao
