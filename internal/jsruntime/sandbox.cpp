#include "internal/jsruntime/sandbox.h"

#include <map>
#include <vector>

#include "internal/base/gofmt.h"
#include "internal/base/utf8.h"
#include "internal/jsruntime/checker.h"
#include "internal/jsruntime/process.h"
#include "internal/jsruntime/sandbox_internals.h"
#include "internal/jsruntime/worker.h"

namespace qv::jsruntime {

// Limit of the exchanges that run no script code (setting a global, asking for a function,
// compiling when a worker starts again): only a broken worker takes long over them.
constexpr Duration controlLimit = seconds(10);

struct Sandbox::State {
  std::string name;
  std::string prefix;
  std::string src;
  Duration timeout{0};
  size_t memory = 0;
  size_t stack = 0;

  // What a fresh worker needs to become this script again: the globals the host set, one per
  // name and phase, in the order they were set; those set before the top level first ran apart
  // from those set after.
  struct global {
    std::string name;
    Value value;
    bool afterTop = false;
  };
  std::vector<global> globals;
  bool topRan = false;

  std::unique_ptr<workerProcess> w;  // null or dead: the next step starts a fresh one
  uint64_t steps = 0;

  // Host functions the worker may call, by handle. Those handed over by a step (arguments, what
  // a host function returned) are dropped when the step ends; a global's live as long as the
  // worker.
  std::map<uint64_t, Function> funcs;
  std::vector<uint64_t> scoped;
  uint64_t handles = 0;
  bool persistent = false;
  // The first panic of a host function in the step in progress.
  bool panicked = false;
  std::string panic;

  uint64_t handle(const Value& fn) {
    const uint64_t h = ++handles;
    funcs.emplace(h, fn.AsFunction());
    if (!persistent) scoped.push_back(h);
    return h;
  }

  wire::Frame hostCall(const wire::Frame& call) {
    wire::Frame a{wire::Kind::Reply, call.step, {}};
    auto it = call.body.size() == 2 && call.body[0].kind() == Value::Kind::Number
                  ? funcs.find(wire::HandleOf(call.body[0].AsNumber()))
                  : funcs.end();
    if (it == funcs.end() || !it->second) {
      a.kind = wire::Kind::Throw;
      a.body = {Value::String("jsruntime: the host function is no longer available"),
                Value::Bool(false)};
      return a;
    }
    try {
      Result<Value> r = it->second(call.body[1].AsList());
      if (r) {
        a.body = {*r};
      } else {
        a.kind = wire::Kind::Throw;
        a.body = {Value::String(r.error().Text()),
                  Value::Bool(As<ScriptTypeError>(r.error()) != nullptr)};
      }
    } catch (const std::exception& e) {
      notePanic(e.what());
      a.kind = wire::Kind::Panic;
    } catch (...) {
      notePanic("unknown exception");
      a.kind = wire::Kind::Panic;
    }
    return a;
  }

  void notePanic(std::string what) {
    if (panicked) return;
    panicked = true;
    panic = std::move(what);
  }

  // One exchange with the worker, with the host functions of the step served on the way.
  workerProcess::Outcome exchange(const Context& ctx, wire::Kind kind, List body) {
    const wire::Frame request{kind, ++steps, std::move(body)};
    workerProcess::Outcome o = w->Exchange(
        ctx, request, [this](const Value& fn) { return handle(fn); },
        [this](const wire::Frame& call) { return hostCall(call); });
    for (uint64_t h : scoped) funcs.erase(h);
    scoped.clear();
    return o;
  }

  Error panicError(std::string_view what) const {
    return New(Sprintf("%s: plugin panicked: %v", prefix, what));
  }

  // The error of an exchange that did not answer Done.
  Error failure(const Context& ctx, const workerProcess::Outcome& o, std::string_view hook) {
    if (panicked) return panicError(panic);
    Error stopped = ctx.Err();
    if (o.end == workerProcess::Outcome::End::BrokeProtocol) {
      return panicError("the script's worker broke the protocol: " + o.how);
    }
    if (o.end == workerProcess::Outcome::End::Ended) {
      // Killed because it did not stop in time, or gone on its own.
      if (o.stopAsked && stopped) return stopped;
      return panicError("the script's worker " + o.how);
    }
    const List& b = o.reply.body;
    auto text = [&](size_t i) {
      return i < b.size() && b[i].IsString() ? b[i].AsString() : std::string();
    };
    const std::string how = text(0), message = text(1), frame = text(2);
    if (how == "interrupted") {
      if (!stopped) return panicError("the script's worker stopped a step nobody stopped");
      if (frame.empty()) return stopped;
      return WrapText(stopped.Text() + " " + frame, stopped);
    }
    if (how == "notfunction") return New(Sprintf("%s: %s is not a function", prefix, hook));
    if (how == "panicked") return panicError(message);
    if (how == "error") return New(message);
    return New(frame.empty() ? message : message + " " + frame);
  }

  // Runs the top level or a call as one step.
  Result<Value> step(const Context& ctx, wire::Kind kind, List body, std::string_view hook) {
    panicked = false;
    panic.clear();
    workerProcess::Outcome o = exchange(ctx, kind, std::move(body));
    if (o.end == workerProcess::Outcome::End::Answered && o.reply.kind == wire::Kind::Done &&
        !panicked) {
      return o.reply.body.empty() ? Value() : o.reply.body[0];
    }
    return failure(ctx, o, hook);
  }

  // A control exchange: its answer, or the error it failed with (a dead worker included).
  Error control(wire::Kind kind, List body, Value* answer = nullptr) {
    auto [ctx, cancel] = WithTimeout(Background(), controlLimit);
    workerProcess::Outcome o = exchange(ctx, kind, std::move(body));
    cancel();
    if (o.end == workerProcess::Outcome::End::Answered && o.reply.kind == wire::Kind::Done) {
      if (answer != nullptr && !o.reply.body.empty()) *answer = o.reply.body[0];
      return nullptr;
    }
    return failure(Context(), o, "");
  }

  Error setGlobal(const global& g) {
    persistent = true;
    Error err = control(wire::Kind::Set, {Value::String(g.name), g.value});
    persistent = false;
    return err;
  }

  // Starts a worker and compiles the script in it. Neither runs script code, so neither counts
  // against the script's limits: they are bounded by controlLimit alone. The worker is most often
  // the copy readied at the last start, which may have died while it waited (the OOM killer, a
  // user's kill): one that ended before its Load frame reached it never had the script, and is
  // replaced once. A worker that ends after it got the script is not tried again, since that may
  // be the script's doing.
  Error start() {
    auto [ctx, cancel] = WithTimeout(Background(), controlLimit);
    workerProcess::Outcome o;
    for (int tries = 0; tries < 2; tries++) {
      w.reset();
      funcs.clear();
      Result<std::unique_ptr<workerProcess>> p = workerProcess::Start();
      if (!p) return Errorf("%s: %s: %w", prefix, name, p.error());
      w = std::move(*p);
      o = exchange(
          ctx, wire::Kind::Load,
          {Value::String(name), Value::String(prefix), Value::Number(static_cast<double>(memory)),
           Value::Number(static_cast<double>(stack)), Value::String(src)});
      if (o.end == workerProcess::Outcome::End::Answered || o.delivered || o.stopAsked) break;
    }
    if (o.end == workerProcess::Outcome::End::Answered && o.reply.kind == wire::Kind::Done) {
      return nullptr;
    }
    Error err = failure(ctx, o, "");
    if (o.end != workerProcess::Outcome::End::Answered || (ctx.Err() && Is(err, ctx.Err()))) {
      return Errorf("%s: %s: %w", prefix, name, err);
    }
    return err;  // the compiler's error, already complete
  }

  // A live worker holding the script as the host left it: a fresh one runs the top level again
  // (under `ctx` and the load's limit) between the globals set before and after it first ran.
  Error ensure(const Context& ctx) {
    if (w != nullptr && w->alive()) return nullptr;
    Error err = start();
    // The load's limit starts with the script's own code, as in Load.
    auto [loadCtx, cancel] = WithTimeout(ctx, timeout);
    for (const global& g : globals) {
      if (!err && !g.afterTop) (void)setGlobal(g);
    }
    if (!err && topRan) {
      Result<Value> r = step(loadCtx, wire::Kind::Run, {}, "");
      if (!r) err = Errorf("%s: %s: %w", prefix, name, r.error());
    }
    for (const global& g : globals) {
      if (!err && g.afterTop) (void)setGlobal(g);
    }
    cancel();
    if (err && w != nullptr) w.reset();
    return err;
  }
};

Sandbox::Sandbox(std::unique_ptr<State> s) : s_(std::move(s)) {}
Sandbox::~Sandbox() = default;

Result<std::unique_ptr<Sandbox>> Load(Options opts, std::string_view src, Setup setup) {
  auto state = std::make_unique<Sandbox::State>();
  state->name = opts.Name.empty() ? "plugin.js" : opts.Name;
  state->prefix = opts.Prefix.empty() ? "jsruntime" : opts.Prefix;
  state->timeout = opts.Timeout <= Duration::zero() ? defaultTimeout : opts.Timeout;
  state->memory = opts.MemoryLimit == 0 ? defaultMemoryLimit : opts.MemoryLimit;
  state->stack = opts.StackLimit == 0 ? defaultStackLimit : opts.StackLimit;
  const std::string& name = state->name;
  const std::string& prefix = state->prefix;

  // The checker and the compiler must read the same text, so text that is not UTF-8 (which
  // each would repair its own way) is refused outright.
  if (!ValidUTF8(src)) {
    return New(Sprintf("%s: %s: the script is not valid UTF-8 text", prefix, name));
  }
  if (Error err = checkDialect(opts.Parent, state->timeout, prefix, name, src)) return err;
  state->src = std::string(src);

  std::unique_ptr<Sandbox> sb(new Sandbox(std::move(state)));
  Sandbox::State& s = *sb->s_;
  if (Error err = s.start()) return err;
  if (setup) {
    if (Error err = setup(*sb)) return Errorf("%s: %s: %w", s.prefix, s.name, err);
  }
  auto [ctx, cancel] = WithTimeout(opts.Parent, s.timeout);
  Result<Value> r = ctx.Err() ? Result<Value>(ctx.Err()) : s.step(ctx, wire::Kind::Run, {}, "");
  cancel();
  if (!r) return Errorf("%s: %s: %w", s.prefix, s.name, r.error());
  s.topRan = true;
  return sb;
}

Result<Value> Sandbox::Call(const Context& ctx, std::string_view hook, const List& args) {
  State& s = *s_;
  if (Error err = ctx.Err()) return err;
  if (Error err = s.ensure(ctx)) {
    if (Error stopped = ctx.Err()) return stopped;
    return err;
  }
  return s.step(ctx, wire::Kind::Call, {Value::String(std::string(hook)), Value::Array(args)},
                hook);
}

Error Sandbox::Set(std::string_view name, const Value& v) {
  State& s = *s_;
  State::global g{std::string(name), v, s.topRan};
  if (s.w != nullptr && s.w->alive()) {
    Error err = s.setGlobal(g);
    // A worker that died meanwhile gets the global when it starts again.
    if (err && s.w->alive()) return err;
  }
  std::erase_if(s.globals, [&](const State::global& e) {
    return e.name == g.name && e.afterTop == g.afterTop;
  });
  s.globals.push_back(std::move(g));
  return nullptr;
}

bool Sandbox::HasFunction(std::string_view name) {
  State& s = *s_;
  if (s.ensure(Background())) return false;
  Value answer;
  if (s.control(wire::Kind::Has, {Value::String(std::string(name))}, &answer)) return false;
  return answer.kind() == Value::Kind::Bool && answer.AsBool();
}

int sandboxInternals::WorkerPid(Sandbox& sb) {
  const auto& w = sb.s_->w;
  return w != nullptr && w->alive() ? w->pid() : -1;
}

void sandboxInternals::WaitForReaping() { waitForReaping(); }
void sandboxInternals::HoldReaping(bool held) { holdReaping(held); }

Result<Value> sandboxInternals::CallHandle(Sandbox& sb, double handle, const List& args) {
  Sandbox::State& s = *sb.s_;
  const wire::Frame a =
      s.hostCall({wire::Kind::HostCall, s.steps, {Value::Number(handle), Value::Array(args)}});
  if (a.kind == wire::Kind::Reply && a.body.size() == 1) return a.body[0];
  if (a.kind == wire::Kind::Throw && !a.body.empty()) return New(a.body[0].AsString());
  return New("the host function broke");
}

Error sandboxInternals::Probe(Sandbox& sb, int what) {
  Sandbox::State& s = *sb.s_;
  if (Error err = s.ensure(Background())) return err;
  return s.control(wire::Kind::Probe, {Value::Number(what)});
}

}  // namespace qv::jsruntime
