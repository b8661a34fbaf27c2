/*
 * Compiles a script and a prelude in a separate compiler engine, keeps only their bytecode, and
 * builds the script's own engine from that bytecode. In the new engine the prelude runs first,
 * then each refused global name is defined as undefined, leaving the engine ready for Set,
 * RunTopLevel and Call. RunTopLevel and Call run their engine work inside Guarded under a step
 * number. They turn its outcome into a StepResult: Panicked, Interrupted or Thrown, NotAFunction
 * before any guard, or a value. Set and HasFunction act on own global properties through
 * DefineGlobal and OwnGlobal.
 */
#include "internal/jsruntime/script.h"

#include <vector>

#include "internal/base/gofmt.h"
#include "internal/jsruntime/sandbox.h"

namespace qv::jsruntime::engine {
namespace {

// Runs in every script's runtime before the host's globals are set: functions, generators,
// async functions and promises no longer lead back to their constructors.
constexpr std::string_view preludeSource = R"js(
"use strict";
(() => {
  const blank = (o) => Object.defineProperty(o, "constructor",
      {value: undefined, writable: false, enumerable: false, configurable: false});
  blank(Function.prototype);
  blank(Object.getPrototypeOf(function* () {}));
  blank(Object.getPrototypeOf(async function () {}));
  blank(Object.getPrototypeOf(async function* () {}));
  blank(Promise.prototype);
})();
)js";

// The compiler's heap: a script of a few hundred kilobytes compiles in a few megabytes.
constexpr size_t compilerMemory = 256u << 20;

Result<std::string> writeBytecode(JSContext* ctx, JSValue fn) {
  size_t size = 0;
  // On failure the pending exception is taken and freed, so the context is not left holding one.
  // On success the buffer is copied, then freed with js_free.
  uint8_t* buf = JS_WriteObject(ctx, &size, fn, JS_WRITE_OBJ_BYTECODE);
  if (buf == nullptr) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    return New("cannot store the compiled script");
  }
  std::string out(reinterpret_cast<const char*>(buf), size);
  js_free(ctx, buf);
  return out;
}

// Compiles `src` as a strict-mode script (or, for the prelude, as it says itself).
Result<std::string> compileText(JSContext* ctx, std::string_view src, const std::string& name,
                                int flags) {
  // JS_Eval reads a NUL-terminated buffer, which a string_view need not be, so the text is copied
  // first. COMPILE_ONLY returns the compiled function without running it.
  const std::string text(src);
  JSValue fn = JS_Eval(ctx, text.c_str(), text.size(), name.c_str(),
                       JS_EVAL_TYPE_GLOBAL | JS_EVAL_FLAG_COMPILE_ONLY | flags);
  if (JS_IsException(fn)) return New(TakeException(ctx).Full());
  Result<std::string> bytes = writeBytecode(ctx, fn);
  JS_FreeValue(ctx, fn);
  return bytes;
}

// Runs one compiled program in the script's context; false leaves an exception pending.
bool runBytecode(JSContext* ctx, const std::string& bytes) {
  JSValue fn = JS_ReadObject(ctx, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                             JS_READ_OBJ_BYTECODE);
  // Both reading and running report failure as an exception value, which the caller then takes
  // from the context.
  if (JS_IsException(fn)) return false;
  JSValue r = JS_EvalFunction(ctx, fn);
  if (JS_IsException(r)) return false;
  JS_FreeValue(ctx, r);
  return true;
}

StepResult failure(const StepOutcome& o, const ScriptException& exc) {
  StepResult r;
  // The order is panicked, then interrupted, then thrown. An interruption carries only the frame,
  // and its text is left empty.
  if (o.panicked) {
    r.end = StepResult::End::Panicked;
    r.text = o.panic;
  } else if (o.interrupted) {
    r.end = StepResult::End::Interrupted;
    r.frame = exc.frame;
  } else {
    r.end = StepResult::End::Thrown;
    r.text = exc.text;
    r.frame = exc.frame;
  }
  return r;
}

}  // namespace

Script::~Script() = default;

Result<std::unique_ptr<Script>> Script::New(const ScriptOptions& o, std::string_view src) {
  std::string script, prelude;
  {
    // Compiling needs the engine's compiler, which the script's own runtime never gets.
    std::unique_ptr<Engine> c = NewEngine({compilerMemory, o.CompileStack}, true);
    if (c == nullptr)
      return qv::New(Sprintf("%s: %s: cannot create the compiler", o.Prefix, o.Name));
    // The script gets the strict flag. The prelude gets 0, since it opens with "use strict"
    // itself. The compiler engine is destroyed at the end of this block, before the script's
    // engine is created.
    Result<std::string> s = compileText(c->ctx, src, o.Name, JS_EVAL_FLAG_STRICT);
    if (!s) return Errorf("%s: %s: %s", o.Prefix, o.Name, s.error().Text());
    Result<std::string> p = compileText(c->ctx, preludeSource, "prelude.js", 0);
    if (!p)
      return Errorf("%s: %s: cannot prepare the script runtime: %s", o.Prefix, o.Name,
                    p.error().Text());
    script = std::move(*s);
    prelude = std::move(*p);
  }
  std::unique_ptr<Script> out(new Script());
  out->prefix_ = o.Prefix;
  out->bytecode_ = std::move(script);
  out->e_ = NewEngine({o.Memory, o.Stack}, false);
  if (out->e_ == nullptr) {
    return qv::New(Sprintf("%s: %s: cannot create the script runtime", o.Prefix, o.Name));
  }
  JSContext* ctx = out->e_->ctx;
  // The prelude must run before the names are blanked: it reads Function.prototype and
  // Promise.prototype through globals that the next line sets to undefined.
  if (!runBytecode(ctx, prelude)) {
    std::string what = TakeException(ctx).Full();
    return qv::New(
        Sprintf("%s: %s: cannot prepare the script runtime: %s", o.Prefix, o.Name, what));
  }
  // DefineGlobal's result is not checked here.
  for (std::string_view denied : deniedCalls) (void)DefineGlobal(ctx, denied, JS_UNDEFINED);
  return out;
}

StepResult Script::RunTopLevel(uint64_t step) {
  JSContext* ctx = e_->ctx;
  ScriptException exc;
  StepOutcome o = Guarded(*e_, step, [&] {
    // The exception is taken inside the guard, so `exc` is filled before `failure` reads it.
    if (runBytecode(ctx, bytecode_)) return true;
    exc = TakeException(ctx);
    return false;
  });
  if (o.failed) return failure(o, exc);
  return {};
}

StepResult Script::Call(uint64_t step, std::string_view hook, const List& args) {
  Engine& e = *e_;
  JSContext* c = e.ctx;
  // The stack top is reset to the current depth, so the stack quota is measured from this call.
  JS_UpdateStackTop(e.rt);
  // Only an own global counts. Anything else returns NotAFunction without entering the guard or
  // converting arguments.
  JSValue fn = OwnGlobal(c, hook);
  if (!JS_IsFunction(c, fn)) {
    JS_FreeValue(c, fn);
    StepResult r;
    r.end = StepResult::End::NotAFunction;
    return r;
  }
  std::vector<JSValue> argv;
  argv.reserve(args.size());
  auto freeAll = [&] {
    for (JSValue& a : argv) JS_FreeValue(c, a);
    JS_FreeValue(c, fn);
  };
  // Arguments are converted before the step starts. If one conversion fails, everything converted
  // so far is freed and the call fails with a prefixed out-of-memory text.
  for (const Value& a : args) {
    JSValue v = ToScript(c, a);
    if (JS_IsException(v)) {
      JS_FreeValue(c, JS_GetException(c));
      freeAll();
      StepResult r;
      r.end = StepResult::End::Thrown;
      r.text = Sprintf("%s: cannot pass the arguments of %s: out of memory", prefix_, hook);
      return r;
    }
    argv.push_back(v);
  }
  Value result;
  ScriptException exc;
  StepOutcome o = Guarded(e, step, [&] {
    JSValue r = JS_Call(c, fn, JS_UNDEFINED, static_cast<int>(argv.size()), argv.data());
    if (JS_IsException(r)) {
      exc = TakeException(c);
      return false;
    }
    // Exporting runs inside the guard, so getters or traps it meets run under the step's context.
    bool ok = FromScript(c, r, &result);
    JS_FreeValue(c, r);
    if (!ok) exc = TakeException(c);
    return ok;
  });
  // Arguments and the function are released whatever the outcome.
  freeAll();
  if (o.failed) return failure(o, exc);
  StepResult r;
  r.value = std::move(result);
  return r;
}

Error Script::Set(std::string_view name, const Value& v) {
  JSContext* c = e_->ctx;
  JS_UpdateStackTop(e_->rt);
  JSValue sv = ToScript(c, v);
  if (JS_IsException(sv)) {
    JS_FreeValue(c, JS_GetException(c));
    return qv::New(Sprintf("%s: cannot set %s: out of memory", prefix_, name));
  }
  // DefineGlobal returning false means the property cannot be redefined, for example a
  // non-configurable property the script created.
  if (!DefineGlobal(c, name, sv)) {
    return qv::New(Sprintf("%s: cannot set %s: the script made it read-only", prefix_, name));
  }
  return nullptr;
}

bool Script::HasFunction(std::string_view name) {
  JSContext* c = e_->ctx;
  JS_UpdateStackTop(e_->rt);
  // HasFunction uses the same own-property lookup as Call, so a true answer means Call will not
  // return NotAFunction for that name.
  JSValue fn = OwnGlobal(c, name);
  bool is = JS_IsFunction(c, fn) != 0;
  JS_FreeValue(c, fn);
  return is;
}

}  // namespace qv::jsruntime::engine
