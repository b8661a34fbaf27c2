#include "internal/runtimehost/host.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>

#include "internal/runtimehost/perception_loop.h"
#include "internal/speech/notifications.h"

namespace qv::runtimehost {

// The held-turn commits, run one at a time on a thread of their own so that a commit (which may
// wait for the previous run to release) never holds up the clock's timer thread. The thread
// lives while there is work: it starts with a job and ends when it finds none left, so a
// conversation leaves no thread of it behind.
struct Host::commitQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;  // guarded by mu
  bool busy = false;                       // guarded by mu: a job is running
  bool working = false;                    // guarded by mu: the worker has jobs to take
  bool stopped = false;                    // guarded by mu
  std::jthread worker;                     // guarded by mu: the last worker started

  void post(std::function<void()> job) {
    std::jthread ended;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (stopped) return;
      jobs.push_back(std::move(job));
      if (!working) {
        // The last worker found the queue empty and returns: it is joined below, unlocked.
        ended = std::move(worker);
        working = true;
        worker = std::jthread([this] { loop(); });
      }
      cv.notify_all();
    }
  }

  void loop() {
    pthread_setname_np(pthread_self(), "qv-commits");
    std::unique_lock<std::mutex> lock(mu);
    while (!stopped && !jobs.empty()) {
      std::function<void()> job = std::move(jobs.front());
      jobs.pop_front();
      busy = true;
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
      busy = false;
      cv.notify_all();
    }
    working = false;
    cv.notify_all();
  }

  // Waits until nothing is queued or running (tests).
  void waitIdle() {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return stopped || (jobs.empty() && !busy); });
  }

  // Drops what is queued and waits for the running job.
  void close() {
    std::jthread w;
    {
      std::lock_guard<std::mutex> lock(mu);
      stopped = true;
      jobs.clear();
      w = std::move(worker);
      cv.notify_all();
    }
  }
};

void hostLink::offerReminders() {
  with([](Host& h) { h.offerReminders(); });
}

Host::Host(std::shared_ptr<Runtime> r, std::shared_ptr<core::State> s,
           std::shared_ptr<runtimehost::Speaker> sp, Clock& c)
    : rt(std::move(r)),
      state(std::move(s)),
      speaker(std::move(sp)),
      inputAfter(&c),
      inputNow(&c),
      holdNow(&c),
      now(&c),
      clock(c),
      link(std::make_shared<hostLink>(this)),
      commits(std::make_shared<commitQueue>()) {
  std::tie(base, baseStop) = WithCancel(Background());
  timing = newTurnTiming(clock);
}

std::unique_ptr<Host> New(std::shared_ptr<Runtime> rt, std::shared_ptr<core::State> state,
                          std::shared_ptr<Speaker> speaker, Clock& clock) {
  if (!state) state = core::NewState();
  std::unique_ptr<Host> h(new Host(std::move(rt), std::move(state), std::move(speaker), clock));
  h->useReminderBook(newReminderBook(clock), true);
  if (auto* hooked = dynamic_cast<sentenceHooked*>(h->speaker.get())) {
    hooked->SetSentenceHook([timing = h->timing] { timing->sentence(); });
  }
  if (auto* hooked = dynamic_cast<failureHooked*>(h->speaker.get())) {
    hooked->SetSpeechFailureHook([link = h->link](uint64_t generation, Error) {
      link->with([&](Host& host) {
        if (!host.state->AppendTranscriptFor(generation, "system",
                                             std::string(host.messages().Speech.SpeakIncomplete))) {
          return;
        }
        std::lock_guard<std::mutex> lock(host.mu);
        host.speechFailed = true;
      });
    });
  }
  return h;
}

Host::~Host() {
  // Callbacks from timers, the speaker and the reminder book find the host gone from here on.
  link->sever();
  closing = true;
  CancelFunc stopRun;
  {
    std::lock_guard<std::mutex> lock(mu);
    stopRun = cancel;
  }
  if (stopRun) stopRun();
  baseStop();
  // Attention's loops end with the base context; the inbox loop still saves the book once.
  std::shared_ptr<perceptionLoop> attention;
  {
    std::lock_guard<std::mutex> lock(mu);
    attention = perception;
  }
  if (attention) {
    {
      std::lock_guard<std::mutex> lock(attention->mu);
      attention->stopping = true;
    }
    attention->stop();
    joinPerception(attention);
  }
  commits->close();
  // Run and run-record threads end once their run is cancelled; they may still take the host's
  // locks on their way out, so none is held here.
  std::vector<worker> threads;
  {
    std::lock_guard<std::mutex> lock(workersMu);
    workersClosed = true;
    threads.swap(workers);
  }
  threads.clear();
  if (reminders) {
    reminders->detach(link);
    if (ownsReminders) reminders->close();
  }
  std::jthread announcer;
  {
    std::lock_guard<std::mutex> lock(mu);
    announcer = std::move(reminderThread);
  }
}

void Host::EnableTurnHold() {
  hold = newTurnHold(clock, [link = link](heldTurn turn) {
    link->with([&](Host& h) {
      h.commits->post([&h, turn = std::move(turn)]() mutable { h.commitHeld(std::move(turn)); });
    });
  });
  holdNow = &clock;
}

void Host::waitCommitsIdle() { commits->waitIdle(); }

void Host::SetRuntime(std::shared_ptr<Runtime> r) {
  std::lock_guard<std::mutex> lock(mu);
  rt = std::move(r);
}

void Host::SetMemory(std::shared_ptr<Memory> m) {
  std::lock_guard<std::mutex> lock(mu);
  memory = std::move(m);
}

void Host::SetTracker(std::shared_ptr<Tracker> t) {
  std::lock_guard<std::mutex> lock(mu);
  tracker = std::move(t);
}

void Host::SetOnUnauthorized(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(mu);
  onUnauthorized = std::move(hook);
}

void Host::SetAccountProvider(std::function<bool()> predicate) {
  std::lock_guard<std::mutex> lock(mu);
  accountProvider = std::move(predicate);
}

void Host::SetConsents(std::shared_ptr<security::Consents> c) {
  std::lock_guard<std::mutex> lock(mu);
  consents = std::move(c);
}

void Host::SetHousekeeping(std::shared_ptr<housekeeper> k) {
  std::lock_guard<std::mutex> lock(mu);
  housekeeping = std::move(k);
}

void Host::SetVoice(std::shared_ptr<VoiceControl> v) {
  std::lock_guard<std::mutex> lock(mu);
  voice = std::move(v);
}

void Host::SetTasks(std::shared_ptr<TaskCommand> t) {
  std::lock_guard<std::mutex> lock(mu);
  tasks = std::move(t);
}

void Host::SetTaskLimit(int n) {
  std::lock_guard<std::mutex> lock(mu);
  limit = n;
}

void Host::SetDictation(std::shared_ptr<DictationLane> lane) {
  std::lock_guard<std::mutex> lock(mu);
  dictation = std::move(lane);
}

void Host::SetNotifications(speech::CueBinding binding) {
  std::lock_guard<std::mutex> lock(dictMu);
  notifications = std::make_shared<speech::CueBinding>(binding);
}

void Host::SetSenses(std::shared_ptr<SenseHost> s) {
  std::lock_guard<std::mutex> lock(mu);
  senses = std::move(s);
}

void Host::ConfigureLocalization(i18n::Current holder) { loc = std::move(holder); }

void Host::SetDiskFree(DiskFreeFunc reader) { diskFree = std::move(reader); }

void Host::UseReminders(const Reminders& r) {
  if (r.book) useReminderBook(r.book, false);
}

i18n::Messages Host::messages() const { return loc ? loc.Get() : i18n::Zh(); }

bool Host::Running() {
  std::lock_guard<std::mutex> lock(mu);
  return running;
}

Error Host::OpenSession() { return openSession(false); }

Error Host::openSession(bool dictation) {
  bool manualClosed;
  {
    std::lock_guard<std::mutex> lock(dictMu);
    manualClosed = manualInputClosedLocked();
  }
  std::lock_guard<std::mutex> life(lifeMu);
  invalidateSubmission();
  (void)stopCaptureLocked();
  state->SetHearing(false);
  {
    std::lock_guard<std::mutex> lock(mu);
    gate.invalidate();
    holdClear();
    guardNoticeShown = false;
  }
  state->OpenSession();
  core::Snapshot snap = state->Snapshot();
  if (speaker) {
    auto [sessionCtx, stop] = WithCancel(Background());
    Error err = speaker->SetMuted(manualClosed || snap.Muted);
    if (!err) err = speaker->Start(sessionCtx, snap.Generation);
    if (err) {
      stop();
      state->EndSession();
      clearAttentionBindings();
      return err;
    }
    std::lock_guard<std::mutex> lock(mu);
    sessionStop = stop;
  }
  if (!dictation) {
    trackEvent("session_start");
    offerReminders();
  }
  return nullptr;
}

}  // namespace qv::runtimehost
