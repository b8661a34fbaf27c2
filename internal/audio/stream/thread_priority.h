#pragma once
// A raised scheduling priority for the threads on the audio path.
//
// The sound server's event thread, the device worker and the speech session's frame reader must
// run within milliseconds of their wake-ups however busy the processor is: held back for a few
// hundred milliseconds by other programs' work, they let the server's capture queue up, the
// playback run dry and the device's frame queue overflow, and the user's words are lost. Each
// of them asks, as it starts, for the best the system grants:
//   1. the real-time round-robin policy (SCHED_RR) at a low priority, set directly, as
//      RLIMIT_RTPRIO (or the privilege to pass it) allows;
//   2. the same from RealtimeKit over the system bus (org.freedesktop.RealtimeKit1), which
//      grants it only to a process whose hard RLIMIT_RTTIME is bounded by its RTTimeUSecMax, so
//      the limit is lowered to that first: a real-time thread that runs that long without
//      sleeping then ends the process, which the threads above never do;
//   3. a lower nice value, set directly within RLIMIT_NICE;
//   4. the same from RealtimeKit (MakeThreadHighPriority).
// A thread whose work takes longer at a stretch (the speech detector) asks only for steps 3 and
// 4: real time is for threads that do little each time they wake. A thread that gets none of
// them runs on at its normal priority, and one line in the log says why, once per process. A
// RealtimeKit that cannot be reached (no system bus, no service, no answer within BusTimeout) is
// not asked again in this process.
//
// Threads: safe from any thread; each call changes only the calling thread, named by its id.

#include <sys/resource.h>
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/clock.h"

namespace qv::audio {

// The real-time priority asked for: below a sound server's own threads (PulseAudio takes 5), so
// they are never held back by ours, and above every thread of the ordinary policy.
inline constexpr int audioRealtimePriority = 3;
// The nice value asked for when real time is refused (a sound server's own choice).
inline constexpr int audioNice = -11;

// The calls that change a thread's scheduling, replaceable in tests. Those returning int give 0
// or an errno value.
class schedulingSystem {
 public:
  virtual ~schedulingSystem() = default;
  // SCHED_RR (reset on fork) at `priority`.
  virtual int setRealtime(pid_t tid, int priority) = 0;
  virtual int setNice(pid_t tid, int nice) = 0;
  virtual int niceOf(pid_t tid) = 0;
  virtual rlimit limit(int resource) = 0;
  virtual int setLimit(int resource, const rlimit& value) = 0;
};

// The kernel's calls.
schedulingSystem& kernelScheduling();

enum class threadPriority { normal, nicer, realtime };

// What one thread was granted.
struct threadPriorityGrant {
  threadPriority kind = threadPriority::normal;
  int level = 0;        // the real-time priority, or the nice value
  bool viaKit = false;  // RealtimeKit granted it
  std::string refused;  // why the better steps were refused, "; "-separated
};

struct threadPriorityOptions {
  bool Realtime = true;  // false: a lower nice value at most
  int RealtimePriority = audioRealtimePriority;
  int Nice = audioNice;
  std::string Bus;  // RealtimeKit's bus address; empty for the system bus
  Duration BusTimeout = milliseconds(500);
  schedulingSystem* System = nullptr;  // the kernel's calls when null
  // Where the refusal line goes (standard error when empty), and the flag that makes it once:
  // the process's own when null.
  std::function<void(std::string_view)> Log;
  std::atomic<bool>* Said = nullptr;
  // The flag that marks RealtimeKit unreachable: the process's own when null.
  std::atomic<bool>* KitGone = nullptr;
};

// Raises the calling thread as far as the system allows (see above).
threadPriorityGrant RaiseThreadPriority(const threadPriorityOptions& opts);
// The same with the defaults: the audio threads' call.
threadPriorityGrant RaiseAudioThread(bool realtime = true);

}  // namespace qv::audio
