#include "internal/localmodel/manager.h"

#include <sys/stat.h>

#include <utility>

#include "internal/base/strings.h"
#include "internal/localmodel/errors.h"

namespace qv::localmodel {

struct Manager::state {
  std::string libs, modelPath;
  Duration idle;
  OpenFunc open;
  Clock* clock;
  Chan<bool> gen{1};  // the generation slot: one entry while a generation holds it

  std::mutex mu;
  std::unique_ptr<Engine> engine;  // guarded by mu
  std::unique_ptr<Timer> timer;    // guarded by mu: the idle unload
  CancelFunc cancel;               // guarded by mu: of the generation running now
  std::function<void()> onError;   // guarded by mu
  bool closed = false;             // guarded by mu
  bool orphaned = false;           // guarded by mu: Close gave up waiting for a generation

  bool take(const Context& ctx) { return !gen.Send(ctx, true); }
  bool tryTake() { return gen.TrySend(true); }
  void giveBack() { (void)gen.TryRecv(); }

  // The open engine, or a newly opened one. The caller holds the slot, so nobody else opens,
  // unloads or uses the engine meanwhile.
  Result<Engine*> acquire() {
    {
      std::lock_guard lock(mu);
      if (closed) return errManagerClosed;
      if (engine) return engine.get();
    }
    Result<std::unique_ptr<Engine>> opened = open();
    if (!opened) return opened.error();
    std::unique_ptr<Engine> late;
    {
      std::lock_guard lock(mu);
      if (!closed) {
        engine = std::move(*opened);
        return engine.get();
      }
      late = std::move(*opened);
    }
    (void)late->Close();  // closed while it loaded
    return errManagerClosed;
  }

  void reportError() {
    std::function<void()> handler;
    {
      std::lock_guard lock(mu);
      handler = onError;
    }
    if (handler) handler();
  }

  static void scheduleUnload(const std::shared_ptr<state>& self) {
    std::lock_guard lock(self->mu);
    if (self->closed) return;
    if (self->timer) self->timer->Stop();
    std::weak_ptr<state> weak = self;
    self->timer = self->clock->AfterFunc(self->idle, [weak] {
      if (std::shared_ptr<state> s = weak.lock()) s->unload();
    });
  }

  void unload() {
    // A generation holding the slot schedules a new unload when it ends.
    if (!tryTake()) return;
    std::unique_ptr<Engine> old;
    {
      std::lock_guard lock(mu);
      if (!closed) old = std::move(engine);
    }
    if (old) (void)old->Close();
    giveBack();
  }

  // At the end of a generation: an engine that Close could not wait for is closed here, by the
  // last one to use it.
  void release() {
    std::unique_ptr<Engine> orphan;
    {
      std::lock_guard lock(mu);
      cancel = nullptr;
      if (orphaned) orphan = std::move(engine);
    }
    if (orphan) (void)orphan->Close();
    giveBack();
  }
};

namespace {

bool quiet(const Error& err) { return Is(err, ErrCanceled) || Is(err, ErrDeadlineExceeded); }

}  // namespace

Manager::Manager(Options opts) : s(std::make_shared<state>()) {
  s->libs = std::move(opts.Libs);
  s->modelPath = std::move(opts.ModelPath);
  s->idle = opts.Idle;
  s->clock = opts.clock != nullptr ? opts.clock : &RealClock();
  s->open = std::move(opts.Open);
  if (!s->open) {
    s->open = [libs = s->libs, path = s->modelPath, threads = opts.Threads] {
      return openLlamaEngine(libs, path, threads);
    };
  }
}

Manager::~Manager() { (void)Close(); }

std::unique_ptr<Manager> NewManager(std::string libs, std::string modelPath) {
  Manager::Options o;
  o.Libs = std::move(libs);
  o.ModelPath = std::move(modelPath);
  return std::make_unique<Manager>(std::move(o));
}

void Manager::SetErrorHandler(std::function<void()> handler) {
  std::lock_guard lock(s->mu);
  s->onError = std::move(handler);
}

bool Manager::Available() const {
  if (s->modelPath.empty()) return false;
  struct stat st {};
  return ::stat(s->modelPath.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

Error Manager::Generate(const Context& ctx, const Request& req, const TextFunc& emit) {
  return generate(ctx, req, emit, false);
}

Error Manager::Warm(const Context& ctx) {
  Request req;
  req.System = "warm";
  req.MaxTokens = 1;
  return generate(
      ctx, req, [](std::string_view) -> Error { return nullptr; }, true);
}

Error Manager::generate(const Context& ctx, const Request& req, const TextFunc& emit, bool warm) {
  if (!emit) return errEmitRequired;
  if (req.MaxTokens <= 0) return errMaxTokens;
  if (TrimSpace(req.System).empty() && req.Raw.empty() && req.Messages.empty()) {
    return errNothingToAnswer;
  }
  if (Error err = ctx.Err()) return err;
  if (!s->take(ctx)) return ctx.Err();
  auto [genCtx, cancel] = WithCancel(ctx);
  {
    std::lock_guard lock(s->mu);
    if (s->closed) {
      cancel();
      s->giveBack();
      return errManagerClosed;
    }
    s->cancel = cancel;
  }
  Result<Engine*> engine = s->acquire();
  if (!engine) {
    cancel();
    s->release();
    if (!quiet(engine.error()) && !Is(engine.error(), errManagerClosed)) s->reportError();
    return engine.error();
  }
  // A receiver that refuses the text is not a failure of the model.
  Error refused;
  Error err = (*engine)->Generate(genCtx, req, [&](std::string_view text) {
    Error e = emit(text);
    if (e) refused = e;
    return e;
  });
  cancel();
  // A warm-up exists to load the engine; stopping at its one token is how it ends.
  if (warm && Is(err, errTokenCap)) err = nullptr;
  if (err && !quiet(err) && !(refused && Is(err, refused))) s->reportError();
  state::scheduleUnload(s);
  s->release();
  return err;
}

Error Manager::Close() {
  CancelFunc cancel;
  {
    std::lock_guard lock(s->mu);
    if (s->closed) return nullptr;
    s->closed = true;
    cancel = std::exchange(s->cancel, nullptr);
    if (s->timer) s->timer->Stop();
    s->timer.reset();
  }
  if (cancel) cancel();
  auto [ctx, stop] = WithTimeout(Background(), closeWait, *s->clock);
  bool idle = s->take(ctx);
  stop();
  if (!idle) {
    // The generation still uses the engine: it closes the engine as it ends, unless it ended
    // just now.
    {
      std::lock_guard lock(s->mu);
      s->orphaned = true;
    }
    if (!s->tryTake()) return nullptr;
  }
  std::unique_ptr<Engine> engine;
  {
    std::lock_guard lock(s->mu);
    engine = std::move(s->engine);
  }
  s->giveBack();
  return engine ? engine->Close() : nullptr;
}

}  // namespace qv::localmodel
