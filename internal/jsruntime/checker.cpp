#include "internal/jsruntime/checker.h"

#include <functional>
#include <memory>

#include "internal/base/gofmt.h"
#include "internal/jsruntime/engine.h"
#include "internal/jsruntime/job_thread.h"
#include "internal/jsruntime/sandbox.h"

namespace qv::jsruntime {

extern const std::string_view acornSource;

namespace {

// The checker parses scripts of up to a few hundred kilobytes; acorn's tree of such a script
// takes tens of megabytes.
constexpr size_t checkerMemory = 512u << 20;
// The checker runs on the sandbox's thread, whose stack is 128 MiB (job_thread.cpp).
constexpr size_t checkerStack = 120u << 20;

// Builds the check function from acorn and the refused names. The walk keeps its own stack of
// (value, depth) pairs: a node's fields are one step deeper than the node, a list's elements one
// step deeper than the list. Nodes are inspected before their children, children in field order
// and list order; nothing deeper than maxDepth is inspected.
constexpr std::string_view walkerSource = R"js(
(function (acorn, deniedNames, maxDepth) {
  "use strict";
  const denied = new Set(deniedNames);
  const isDenied = (n) => n !== null && typeof n === "object" && n.type === "Identifier" &&
      denied.has(n.name);
  // Names that only label a member being defined (object literal keys and class method names)
  // read nothing; keys of destructuring patterns do read, so they stay checked.
  let definedKeys = new Set();
  const inspect = (n) => {
    switch (n.type) {
      case "Identifier":
        if (denied.has(n.name) && !definedKeys.has(n)) return {kind: "denied", name: n.name};
        break;
      case "ObjectExpression":
        for (const p of n.properties) {
          if (p.type === "Property" && !p.computed) definedKeys.add(p.key);
        }
        break;
      case "MethodDefinition":
        if (!n.computed) definedKeys.add(n.key);
        break;
      case "CallExpression":
      case "NewExpression":
        if (isDenied(n.callee)) return {kind: "denied", name: n.callee.name};
        break;
      case "MemberExpression":
        if (!n.computed && isDenied(n.property)) return {kind: "denied", name: n.property.name};
        break;
      case "FunctionDeclaration":
      case "FunctionExpression":
        if (n.async) return {kind: "async"};
        break;
      case "AwaitExpression":
        return {kind: "await"};
    }
    return null;
  };
  // The engine and acorn decide differently where an HTML-like comment starts ("<!--", or
  // "-->" at the start of a line), so a script holding one, or a "--" directly followed by ">",
  // could be read as different programs; such scripts are refused.
  return function check(src) {
    let tree;
    let html = false;
    try {
      tree = acorn.parse(src, {
        ecmaVersion: 2020,
        sourceType: "script",
        onComment: (block, text, start) => {
          if (!block && (src.startsWith("<!--", start) || src.startsWith("-->", start))) {
            html = true;
          }
        },
        onToken: (t) => {
          if (t.type.label === "++/--" && src.charCodeAt(t.end) === 62) html = true;
        },
      });
    } catch (e) {
      if (e instanceof SyntaxError) return {kind: "syntax", message: String(e.message)};
      throw e;
    }
    if (html) return {kind: "html"};
    definedKeys = new Set();
    const stack = [tree, 0];
    while (stack.length > 0) {
      const depth = stack.pop();
      const v = stack.pop();
      if (depth > maxDepth) continue;
      if (Array.isArray(v)) {
        for (let i = v.length - 1; i >= 0; i--) {
          const c = v[i];
          if (c !== null && typeof c === "object") stack.push(c, depth + 1);
        }
        continue;
      }
      if (typeof v.type !== "string") continue;
      const found = inspect(v);
      if (found !== null) return found;
      const keys = Object.keys(v);
      for (let i = keys.length - 1; i >= 0; i--) {
        const c = v[keys[i]];
        if (c !== null && typeof c === "object") stack.push(c, depth + 1);
      }
    }
    return null;
  };
})
)js";

struct Checker {
  std::unique_ptr<engine::Engine> e;
  JSValue check = JS_UNDEFINED;
  uint64_t steps = 0;

  ~Checker() {
    if (e != nullptr) JS_FreeValue(e->ctx, check);
  }
};

// The checker, built on the sandbox's thread and used only there; it goes with the thread.
thread_local std::unique_ptr<Checker> checker;

Result<JSValue> evalTrusted(JSContext* ctx, std::string_view src, const char* name, int flags) {
  std::string text(src);
  JSValue v = JS_Eval(ctx, text.c_str(), text.size(), name, flags);
  if (JS_IsException(v)) return New("jsruntime: " + engine::TakeException(ctx).Full());
  return v;
}

Result<std::unique_ptr<Checker>> newChecker() {
  auto c = std::make_unique<Checker>();
  c->e = engine::NewEngine({checkerMemory, checkerStack}, true);
  if (c->e == nullptr) return New("jsruntime: cannot create the checker's runtime");
  JSContext* ctx = c->e->ctx;
  Result<JSValue> acorn = evalTrusted(ctx, acornSource, "acorn.js", JS_EVAL_TYPE_GLOBAL);
  if (!acorn) return acorn.error();
  JS_FreeValue(ctx, *acorn);
  Result<JSValue> factory = evalTrusted(ctx, walkerSource, "walker.js", JS_EVAL_TYPE_GLOBAL);
  if (!factory) return factory.error();
  JSValue global = JS_GetGlobalObject(ctx);
  JSValue args[3] = {JS_GetPropertyStr(ctx, global, "acorn"), JS_NewArray(ctx),
                     JS_NewInt32(ctx, maxCheckDepth)};
  JS_FreeValue(ctx, global);
  uint32_t i = 0;
  for (std::string_view name : deniedCalls) {
    JS_DefinePropertyValueUint32(ctx, args[1], i++, JS_NewStringLen(ctx, name.data(), name.size()),
                                 JS_PROP_C_W_E);
  }
  c->check = JS_Call(ctx, *factory, JS_UNDEFINED, 3, args);
  for (JSValue& a : args) JS_FreeValue(ctx, a);
  JS_FreeValue(ctx, *factory);
  if (JS_IsException(c->check)) {
    return New("jsruntime: cannot build the dialect check: " + engine::TakeException(ctx).Full());
  }
  return c;
}

std::string stringMember(JSContext* ctx, JSValueConst obj, const char* name) {
  JSValue v = JS_GetPropertyStr(ctx, obj, name);
  std::string out;
  if (JS_IsString(v)) {
    size_t len = 0;
    const char* s = JS_ToCStringLen(ctx, &len, v);
    if (s != nullptr) {
      out.assign(s, len);
      JS_FreeCString(ctx, s);
    }
  }
  JS_FreeValue(ctx, v);
  return out;
}

}  // namespace

namespace {

Error checkOnWorker(std::unique_ptr<Checker>& checker, const Context& parent, Duration timeout,
                    std::string_view prefix, std::string_view name, std::string_view src) {
  if (checker == nullptr) {
    Result<std::unique_ptr<Checker>> c = newChecker();
    if (!c) return c.error();
    checker = std::move(*c);
  }
  // The script's limit starts now: building the checker and waiting behind other loads are the
  // process's cost, not the script's.
  auto [ctx, cancel] = WithTimeout(parent, timeout);
  engine::Engine& e = *checker->e;
  JSContext* jctx = e.ctx;
  const uint64_t step = ++checker->steps;
  std::shared_ptr<engine::Guard> guard = e.guard;
  Context::Registration watch = ctx.OnDone([guard, step] { guard->RequestStop(step); });

  Error refusal;
  engine::ScriptException exc;
  engine::StepOutcome o = engine::Guarded(e, step, [&] {
    JSValue arg = JS_NewStringLen(jctx, src.data(), src.size());
    JSValue r = JS_Call(jctx, checker->check, JS_UNDEFINED, 1, &arg);
    JS_FreeValue(jctx, arg);
    if (JS_IsException(r)) {
      exc = engine::TakeException(jctx);
      return false;
    }
    if (JS_IsObject(r)) {
      std::string kind = stringMember(jctx, r, "kind");
      if (kind == "syntax") {
        refusal = New(Sprintf("%s: %s: %s", prefix, name, stringMember(jctx, r, "message")));
      } else if (kind == "denied") {
        refusal = New(Sprintf("%s: %s is not available", prefix, stringMember(jctx, r, "name")));
      } else if (kind == "html") {
        refusal = New(Sprintf("%s: HTML-like comments (<!-- and -->) are not available", prefix));
      } else if (kind == "async") {
        refusal = New(Sprintf("%s: async functions are not available", prefix));
      } else {
        refusal = New(Sprintf("%s: await is not available (there is no event loop)", prefix));
      }
    }
    JS_FreeValue(jctx, r);
    return true;
  });
  watch.Release();
  if (o.failed) {
    // Whatever broke the walk (the time limit, the heap cap, a stack overflow) may have left
    // the checker half-way through; the next Load builds a fresh one. A stop request that comes
    // after this point names a step that is over, so it never reaches the next check.
    checker.reset();
    if (o.interrupted && ctx.Err()) return Errorf("%s: %s: %w", prefix, name, ctx.Err());
    return Errorf("%s: %s: %s", prefix, name, exc.text);
  }
  return refusal;
}

}  // namespace

Error checkDialect(const Context& parent, Duration timeout, std::string_view prefix,
                   std::string_view name, std::string_view src) {
  Error out;
  std::function<void()> job = [&] {
    out = checkOnWorker(checker, parent, timeout, prefix, name, src);
  };
  if (!sandboxThread().Run(job)) {
    return New(Sprintf("%s: %s: cannot start the dialect checker", prefix, name));
  }
  return out;
}

}  // namespace qv::jsruntime
