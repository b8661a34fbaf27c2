#include "internal/jsruntime/sandbox.h"

#include <vector>

#include "internal/base/gofmt.h"
#include "internal/base/utf8.h"
#include "internal/jsruntime/checker.h"
#include "internal/jsruntime/engine.h"

namespace qv::jsruntime {

struct Sandbox::State {
  std::unique_ptr<engine::Engine> e;
  std::string prefix;
};

namespace {

// The error of a failed step: a panic first, then an interruption (whose text starts with the
// context's error and which matches it with Is), then the script's own exception.
Error stepError(const engine::StepOutcome& o, const engine::ScriptException& exc,
                std::string_view prefix) {
  if (o.panicked) return New(Sprintf("%s: plugin panicked: %v", prefix, o.panic));
  if (o.interrupted) {
    if (exc.frame.empty()) return o.interrupted;
    return WrapText(o.interrupted.Text() + " " + exc.frame, o.interrupted);
  }
  return New(exc.Full());
}

// Runs one compiled program in the sandbox's context; false leaves an exception pending.
bool runBytecode(JSContext* ctx, const std::string& bytes) {
  JSValue fn = JS_ReadObject(ctx, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                             JS_READ_OBJ_BYTECODE);
  if (JS_IsException(fn)) return false;
  JSValue r = JS_EvalFunction(ctx, fn);
  if (JS_IsException(r)) return false;
  JS_FreeValue(ctx, r);
  return true;
}

}  // namespace

Sandbox::Sandbox(std::unique_ptr<State> s) : s_(std::move(s)) {}
Sandbox::~Sandbox() = default;

Result<std::unique_ptr<Sandbox>> Load(Options opts, std::string_view src, Setup setup) {
  const std::string name = opts.Name.empty() ? "plugin.js" : opts.Name;
  const std::string prefix = opts.Prefix.empty() ? "jsruntime" : opts.Prefix;
  const Duration timeout = opts.Timeout <= Duration::zero() ? defaultTimeout : opts.Timeout;
  const size_t memory = opts.MemoryLimit == 0 ? defaultMemoryLimit : opts.MemoryLimit;
  const size_t stack = opts.StackLimit == 0 ? defaultStackLimit : opts.StackLimit;

  // The checker and the compiler must read the same text, so text that is not UTF-8 (which
  // each would repair its own way) is refused outright.
  if (!ValidUTF8(src)) {
    return New(Sprintf("%s: %s: the script is not valid UTF-8 text", prefix, name));
  }
  Result<Compiled> compiled = checkAndCompile(opts.Parent, timeout, prefix, name, src);
  if (!compiled) return compiled.error();

  auto state = std::make_unique<Sandbox::State>();
  state->prefix = prefix;
  state->e = engine::NewEngine({memory, stack}, false);
  if (state->e == nullptr) {
    return New(Sprintf("%s: %s: cannot create the script runtime", prefix, name));
  }
  JSContext* ctx = state->e->ctx;
  if (!runBytecode(ctx, compiled->prelude)) {
    std::string what = engine::TakeException(ctx).Full();
    return New(Sprintf("%s: %s: cannot prepare the script runtime: %s", prefix, name, what));
  }
  for (std::string_view denied : deniedCalls) {
    (void)engine::DefineGlobal(ctx, denied, JS_UNDEFINED);
  }

  std::unique_ptr<Sandbox> sb(new Sandbox(std::move(state)));
  if (setup) {
    if (Error err = setup(*sb)) return Errorf("%s: %s: %w", prefix, name, err);
  }

  auto [runCtx, cancel] = WithTimeout(opts.Parent, timeout);
  engine::ScriptException exc;
  engine::StepOutcome o = engine::Guarded(*sb->s_->e, runCtx, [&] {
    if (runBytecode(ctx, compiled->script)) return true;
    exc = engine::TakeException(ctx);
    return false;
  });
  cancel();
  if (o.failed) return Errorf("%s: %s: %w", prefix, name, stepError(o, exc, prefix));
  return sb;
}

Result<Value> Sandbox::Call(const Context& ctx, std::string_view hook, const List& args) {
  engine::Engine& e = *s_->e;
  JSContext* c = e.ctx;
  JS_UpdateStackTop(e.rt);
  JSValue fn = engine::OwnGlobal(c, hook);
  if (!JS_IsFunction(c, fn)) {
    JS_FreeValue(c, fn);
    return New(Sprintf("%s: %s is not a function", s_->prefix, hook));
  }
  std::vector<JSValue> argv;
  argv.reserve(args.size());
  auto freeAll = [&] {
    for (JSValue& a : argv) JS_FreeValue(c, a);
    JS_FreeValue(c, fn);
  };
  for (const Value& a : args) {
    JSValue v = engine::ToScript(c, a);
    if (JS_IsException(v)) {
      JS_FreeValue(c, JS_GetException(c));
      freeAll();
      return New(Sprintf("%s: cannot pass the arguments of %s: out of memory", s_->prefix, hook));
    }
    argv.push_back(v);
  }
  Value result;
  engine::ScriptException exc;
  engine::StepOutcome o = engine::Guarded(e, ctx, [&] {
    JSValue r = JS_Call(c, fn, JS_UNDEFINED, static_cast<int>(argv.size()), argv.data());
    if (JS_IsException(r)) {
      exc = engine::TakeException(c);
      return false;
    }
    bool ok = engine::FromScript(c, r, &result);
    JS_FreeValue(c, r);
    if (!ok) exc = engine::TakeException(c);
    return ok;
  });
  freeAll();
  if (o.failed) return stepError(o, exc, s_->prefix);
  return result;
}

Error Sandbox::Set(std::string_view name, const Value& v) {
  JSContext* c = s_->e->ctx;
  JS_UpdateStackTop(s_->e->rt);
  JSValue sv = engine::ToScript(c, v);
  if (JS_IsException(sv)) {
    JS_FreeValue(c, JS_GetException(c));
    return New(Sprintf("%s: cannot set %s: out of memory", s_->prefix, name));
  }
  if (!engine::DefineGlobal(c, name, sv)) {
    return New(Sprintf("%s: cannot set %s: the script made it read-only", s_->prefix, name));
  }
  return nullptr;
}

bool Sandbox::HasFunction(std::string_view name) {
  JSContext* c = s_->e->ctx;
  JS_UpdateStackTop(s_->e->rt);
  JSValue fn = engine::OwnGlobal(c, name);
  bool is = JS_IsFunction(c, fn) != 0;
  JS_FreeValue(c, fn);
  return is;
}

}  // namespace qv::jsruntime
