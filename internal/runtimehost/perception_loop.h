#pragma once
// The perception loop: attention as it runs in the conversation host. It owns the inbox the
// senses post into, the attention book with its file, and two threads: the inbox loop (drains
// the inbox into the book, prunes it every 60 s and saves it) and the announcement loop (plays
// attention notices, attention_notices.cpp).
//
// Locks: `mu` guards the book and every changing field below. It is taken after the host's
// `lifeMu` and `mu` when they are held, never before them; the inbox's own lock is taken inside
// it. The save runs with no lock held. Signals (saveWake, the inbox's ready, the tick) are
// non-blocking sends on channels of capacity 1, so nobody ever waits on the loop.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/chan.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/sync.h"
#include "internal/perception/inbox.h"
#include "internal/runtimehost/attention/attention_book.h"
#include "internal/runtimehost/host.h"

namespace qv::runtimehost {

inline constexpr Duration attentionPruneTick = seconds(60);
inline constexpr Duration attentionSaveBackoff = seconds(60);
inline constexpr Duration attentionCooldown = minutes(10);
inline constexpr Duration attentionStopWait = seconds(3);
inline constexpr Duration attentionIdleWait = seconds(15);
inline constexpr Duration attentionSettle = milliseconds(250);

// One piece of work for the announcement loop.
struct attentionRequest {
  std::optional<Context> parent;  // when present, its end cancels the play
  attentionTurn turn;
  std::vector<attentionKey> keys;  // read requests: the findings to read, in order
  bool automatic = false;
  std::string text;  // when not empty, said instead of the notices
};

class perceptionLoop {
 public:
  perceptionLoop(AttentionOptions o, std::shared_ptr<attentionStorage> s, Clock& c)
      : inbox([&c] { return c.Now(); }), opts(std::move(o)), storage(std::move(s)), now(c) {}

  void requestSave() { (void)saveWake.TrySend(true); }

  std::mutex mu;
  perception::Inbox inbox;
  const AttentionOptions opts;
  std::unique_ptr<attentionBook> book;  // mu
  const std::shared_ptr<attentionStorage> storage;
  Clock& now;
  Context ctx;  // child of the host's base context
  CancelFunc stop;
  Event done;  // the inbox loop has finished its final drain and save
  Chan<bool> saveWake{1};
  bool stopping = false;        // mu: posts are refused
  bool writable = true;         // set before the loops start: false when the file could not be read
  uint64_t rev = 1;             // mu
  uint64_t saved = 0;           // mu
  uint64_t ingressFull = 0;     // mu: the inbox's Full counter as carried into the book
  uint64_t ingressInvalid = 0;  // mu
  Chan<attentionRequest> remindWake{1};
  Event remindDone;              // the announcement loop has ended
  Time nextAutomatic;            // mu
  bool failureReported = false;  // mu
  Error persistErr;              // mu
  Time lastFailure;              // mu: zero after a success
  // Started by the host; joined by the host once both loops ended (never from themselves).
  std::jthread inboxThread;
  std::jthread announceThread;

  // mu held: takes every waiting observation into the book and carries the inbox's refusals
  // into the loss counters.
  void drainLocked();
};

}  // namespace qv::runtimehost
