/*
 * Wraps QuickJS for the sandbox: it builds a runtime whose interrupt handler and
 * regular-expression poll both read the Guard stored as the runtime's opaque, runs each step under
 * Guarded, and converts between host Values and script values. Host functions reach scripts as C
 * functions whose single data slot is an object of a private class that owns a heap copy of the
 * Function; its finalizer deletes that copy. Exporter reads script values under one budget of
 * value count and text bytes, with a path of open objects to catch cycles. Both trampoline
 * (arguments) and FromScript (results) use it. A host function that throws a C++ exception records
 * a panic on the guard and throws an uncatchable error, so the step ends.
 */
#include "internal/jsruntime/engine.h"

#include <cmath>
#include <exception>
#include <vector>

#include "internal/base/strings.h"
#include "internal/base/utf8.h"

// Called by the patched regular-expression matcher every 10,000 backtracking steps with the
// context that runs it: non-zero ends the match.
extern "C" int lre_check_timeout(void* opaque) {
  // With no context there is no guard to ask, so the match goes on.
  if (opaque == nullptr) return 0;
  // The opaque is the running context; the guard hangs on its runtime, where NewEngine put it.
  auto* g = static_cast<qv::jsruntime::engine::Guard*>(
      JS_GetRuntimeOpaque(JS_GetRuntime(static_cast<JSContext*>(opaque))));
  return g != nullptr && g->stopping() ? 1 : 0;
}

// Exported by the engine but missing from its header: marks an Error object so that no catch or
// finally block of the script runs when it is thrown.
extern "C" void JS_SetUncatchableError(JSContext* ctx, JSValueConst val, int flag);

namespace qv::jsruntime::engine {
namespace {

// Exception texts longer than this are cut.
constexpr size_t maxExceptionText = 4096;

// One id per process, made on the first call (a function-local static is initialized once, even
// across threads); NewEngine registers this same id in each runtime it builds.
JSClassID hostClassID() {
  static const JSClassID id = [] {
    JSClassID v = 0;
    JS_NewClassID(&v);
    return v;
  }();
  return id;
}

// Runs when the holder object is collected; it owns the Function copy that newHostFunction
// allocated.
void hostFinalizer(JSRuntime*, JSValue val) {
  delete static_cast<Function*>(JS_GetOpaque(val, hostClassID()));
}

// Polled by the engine while script code runs; non-zero makes it abandon the running code.
int interruptHandler(JSRuntime*, void* opaque) {
  return static_cast<Guard*>(opaque)->stopping() ? 1 : 0;
}

// Null when the runtime has no guard opaque set; callers check for that.
Guard* guardOf(JSContext* ctx) {
  return static_cast<Guard*>(JS_GetRuntimeOpaque(JS_GetRuntime(ctx)));
}

// Keeps the first n bytes, then drops trailing bytes until what is left is valid UTF-8, so a
// character split by the cut is removed whole. For example, "aé" (3 bytes) with n = 2 becomes
// "a…". The ellipsis is added beyond the n bytes.
std::string cut(std::string s, size_t n) {
  if (s.size() <= n) return s;
  std::string_view keep(s.data(), n);
  while (!keep.empty() && !ValidUTF8(keep)) keep.remove_suffix(1);
  return std::string(keep) + "…";
}

// Converting an object calls its toString, so script code may run. Empty when that throws, with
// the exception left pending for the caller to clear.
std::string toText(JSContext* ctx, JSValueConst v) {
  size_t len = 0;
  const char* s = JS_ToCStringLen(ctx, &len, v);
  if (s == nullptr) return {};
  std::string out = ToValidUTF8(std::string_view(s, len));
  JS_FreeCString(ctx, s);
  return out;
}

std::string atomText(JSContext* ctx, JSAtom a) {
  JSValue v = JS_AtomToString(ctx, a);
  std::string out = JS_IsException(v) ? std::string() : toText(ctx, v);
  JS_FreeValue(ctx, v);
  return out;
}

// Throws the host function's error into the script.
JSValue throwError(JSContext* ctx, const Error& err) {
  // A ScriptTypeError becomes a TypeError. Any other error becomes a plain Error whose message is
  // defined, not assigned, so no setter runs; "%s" keeps the text from being read as a format.
  std::string text = err.Text();
  if (As<ScriptTypeError>(err) != nullptr) return JS_ThrowTypeError(ctx, "%s", text.c_str());
  JSValue e = JS_NewError(ctx);
  if (JS_IsException(e)) return e;
  JS_DefinePropertyValueStr(ctx, e, "message", JS_NewStringLen(ctx, text.data(), text.size()),
                            JS_PROP_WRITABLE | JS_PROP_CONFIGURABLE);
  return JS_Throw(ctx, e);
}

// Only the first panic of a step is kept. The thrown error is uncatchable, so the script cannot
// swallow it, and the step fails with the panic recorded.
JSValue panicked(JSContext* ctx, const char* what) {
  Guard* g = guardOf(ctx);
  if (g != nullptr && !g->panicked) {
    g->panicked = true;
    g->panic = what;
  }
  JSValue e = JS_NewError(ctx);
  if (JS_IsException(e)) return e;
  JS_SetUncatchableError(ctx, e, 1);
  return JS_Throw(ctx, e);
}

// One export (a result, or all the arguments of one host call): the values and the bytes of
// text it has taken so far. Texts are measured before they are copied, so a value that repeats
// one large text costs its copies only until the budget is passed.
struct Exporter {
  JSContext* ctx;
  Guard* guard;
  size_t values = 0;
  size_t bytes = 0;
  // Holds only the objects on the chain from the root to the value being read, so an object
  // reached twice through separate branches is read, and counted, twice.
  std::vector<void*> path;  // objects being read, for cycles

  bool full() const { return values >= maxExportValues || bytes > maxExportBytes; }

  // Polls the guard once every 1024 values, when the low ten bits of the count are zero.
  bool stop() {
    // Plain lists run no script code, so the interrupt flag is checked here as well.
    if ((values & 0x3ff) == 0 && guard != nullptr && guard->stopping()) {
      JS_ThrowInternalError(ctx, "interrupted");
      return true;
    }
    return false;
  }

  bool read(JSValueConst v, int depth, Value* out) {
    // The count rises before the check, so once the budget is passed every further value becomes
    // the tooLarge marker; that is a success, not a failure.
    if (++values > maxExportValues || bytes > maxExportBytes) {
      *out = Value::Other(tooLarge);
      return true;
    }
    if (stop()) return false;
    switch (JS_VALUE_GET_NORM_TAG(v)) {
      case JS_TAG_UNDEFINED:
        *out = Value();
        return true;
      case JS_TAG_NULL:
        *out = Value::Null();
        return true;
      case JS_TAG_BOOL:
        *out = Value::Bool(JS_VALUE_GET_BOOL(v) != 0);
        return true;
      case JS_TAG_INT:
        *out = Value::Number(JS_VALUE_GET_INT(v));
        return true;
      case JS_TAG_FLOAT64:
        *out = Value::Number(JS_VALUE_GET_FLOAT64(v));
        return true;
      case JS_TAG_STRING: {
        // The length in UTF-16 units is at most the UTF-8 length of the copy.
        JSValue units = JS_GetPropertyStr(ctx, v, "length");
        int64_t n = 0;
        const int rc = JS_ToInt64(ctx, &n, units);
        JS_FreeValue(ctx, units);
        if (rc < 0) return false;
        // The UTF-16 length is a lower bound on the copy's bytes, so the copy is skipped when even
        // that overflows. Pushing bytes past the budget makes full() true for the rest of this
        // export. E.g. 900 bytes used of a 1000 budget and a 200-unit string: skipped.
        if (bytes + static_cast<size_t>(n) > maxExportBytes) {
          bytes = maxExportBytes + 1;
          *out = Value::Other(tooLarge);
          return true;
        }
        size_t len = 0;
        const char* s = JS_ToCStringLen(ctx, &len, v);
        if (s == nullptr) return false;
        bytes += len;
        *out = Value::String(ToValidUTF8(std::string_view(s, len)));
        JS_FreeCString(ctx, s);
        return true;
      }
      case JS_TAG_OBJECT:
        return readObject(v, depth, out);
      case JS_TAG_SYMBOL:
        *out = Value::Other("symbol");
        return true;
      case JS_TAG_BIG_INT:
        *out = Value::Other("bigint");
        return true;
      default:
        *out = Value::Other("value");
        return true;
    }
  }

  bool readObject(JSValueConst v, int depth, Value* out) {
    if (JS_IsFunction(ctx, v)) {
      *out = Value::Other("function");
      return true;
    }
    // Identity is the object's pointer, compared against every open ancestor.
    void* self = JS_VALUE_GET_PTR(v);
    for (void* p : path) {
      if (p == self) {
        *out = Value::Other("cycle");
        return true;
      }
    }
    if (depth >= maxExportDepth) {
      *out = Value::Other("too deeply nested");
      return true;
    }
    // Pushed and popped around the members, so the path never outlives this object's read.
    path.push_back(self);
    bool ok = readMembers(v, depth, out);
    path.pop_back();
    return ok;
  }

  bool readMembers(JSValueConst v, int depth, Value* out) {
    // Negative means the check threw (for example on a revoked proxy).
    int isArray = JS_IsArray(ctx, v);
    if (isArray < 0) return false;
    if (isArray != 0) {
      JSValue lenVal = JS_GetPropertyStr(ctx, v, "length");
      if (JS_IsException(lenVal)) return false;
      int64_t len = 0;
      int rc = JS_ToInt64(ctx, &len, lenVal);
      JS_FreeValue(ctx, lenVal);
      if (rc < 0) return false;
      List items;
      // The length may be huge, but full() ends the loop once the budget is spent.
      for (int64_t i = 0; i < len; i++) {
        if (full()) {
          *out = Value::Other(tooLarge);
          return true;
        }
        JSValue e = JS_GetPropertyUint32(ctx, v, static_cast<uint32_t>(i));
        if (JS_IsException(e)) return false;
        Value item;
        bool ok = read(e, depth + 1, &item);
        JS_FreeValue(ctx, e);
        if (!ok) return false;
        items.push_back(std::move(item));
      }
      *out = Value::Array(std::move(items));
      return true;
    }
    JSPropertyEnum* tab = nullptr;
    uint32_t n = 0;
    // Only enumerable own properties with string keys; symbol keys are skipped.
    if (JS_GetOwnPropertyNames(ctx, &tab, &n, v, JS_GPN_STRING_MASK | JS_GPN_ENUM_ONLY) < 0) {
      return false;
    }
    bool ok = true;
    Record fields;
    for (uint32_t i = 0; i < n && ok; i++) {
      // A record cut short is not returned partly; clearing here and the cut check below make the
      // whole object tooLarge.
      if (full()) {
        fields.clear();
        break;
      }
      JSValue e = JS_GetProperty(ctx, v, tab[i].atom);
      if (JS_IsException(e)) {
        ok = false;
        break;
      }
      Value item;
      ok = read(e, depth + 1, &item);
      JS_FreeValue(ctx, e);
      if (!ok) break;
      // Key bytes are counted after the value has been read.
      std::string key = atomText(ctx, tab[i].atom);
      bytes += key.size();
      fields.insert_or_assign(std::move(key), std::move(item));
    }
    // Atoms are freed on every path, whether the loop failed, was cut or completed.
    const bool cut = ok && full();
    for (uint32_t i = 0; i < n; i++) JS_FreeAtom(ctx, tab[i].atom);
    js_free(ctx, tab);
    if (cut) {
      *out = Value::Other(tooLarge);
    } else if (ok) {
      *out = Value::Object(std::move(fields));
    }
    return ok;
  }
};

// data[0] is the holder made by newHostFunction. An empty Function yields undefined. A failed
// argument read returns JS_EXCEPTION with the engine's exception still pending.
JSValue trampoline(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv, int, JSValue* data) {
  auto* fn = static_cast<Function*>(JS_GetOpaque(data[0], hostClassID()));
  if (fn == nullptr || !*fn) return JS_UNDEFINED;
  try {
    // The arguments share one export budget.
    Exporter x{ctx, guardOf(ctx), 0, 0, {}};
    List args;
    args.reserve(static_cast<size_t>(argc));
    for (int i = 0; i < argc; i++) {
      Value v;
      if (!x.read(argv[i], 0, &v)) return JS_EXCEPTION;
      args.push_back(std::move(v));
    }
    Result<Value> r = (*fn)(args);
    if (!r) return throwError(ctx, r.error());
    return ToScript(ctx, *r);
  } catch (const std::exception& e) {
    return panicked(ctx, e.what());
  } catch (...) {
    return panicked(ctx, "unknown exception");
  }
}

JSValue newHostFunction(JSContext* ctx, const Function& f) {
  JSValue holder = JS_NewObjectClass(ctx, static_cast<int>(hostClassID()));
  if (JS_IsException(holder)) return holder;
  JS_SetOpaque(holder, new Function(f));
  // The data value is duplicated into the function, so the local reference is dropped; the holder,
  // and with it the Function, lives as long as the function object.
  JSValue fn = JS_NewCFunctionData(ctx, trampoline, 0, 0, 1, &holder);
  JS_FreeValue(ctx, holder);
  return fn;
}

// The first frame of an error's stack ("at run (x.js:3)"), read without running script code.
std::string firstFrame(JSContext* ctx, JSValueConst e) {
  // Reads only an own data property named stack, so no getter runs. The first line of its text,
  // trimmed, is the frame.
  if (!JS_IsObject(e)) return {};
  JSAtom stack = JS_NewAtom(ctx, "stack");
  JSPropertyDescriptor desc;
  int has = JS_GetOwnProperty(ctx, &desc, e, stack);
  JS_FreeAtom(ctx, stack);
  if (has < 0) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    return {};
  }
  if (has == 0) return {};
  std::string text;
  if ((desc.flags & JS_PROP_GETSET) == 0 && JS_IsString(desc.value)) text = toText(ctx, desc.value);
  JS_FreeValue(ctx, desc.value);
  JS_FreeValue(ctx, desc.getter);
  JS_FreeValue(ctx, desc.setter);
  std::string_view line = TrimSpace(Split(text, "\n").front());
  return std::string(line);
}

}  // namespace

Engine::~Engine() {
  // The context goes before the runtime that holds it.
  if (ctx != nullptr) JS_FreeContext(ctx);
  if (rt != nullptr) JS_FreeRuntime(rt);
}

std::unique_ptr<Engine> NewEngine(const Limits& limits, bool full) {
  auto e = std::make_unique<Engine>();
  e->rt = JS_NewRuntime();
  if (e->rt == nullptr) return nullptr;
  // The guard is attached, and the host class registered, before any context exists.
  JS_SetRuntimeOpaque(e->rt, e->guard.get());
  JS_SetInterruptHandler(e->rt, interruptHandler, e->guard.get());
  JS_SetCanBlock(e->rt, 0);
  // Records this thread's stack for the quota; Guarded repeats it per step, since steps may run on
  // another thread.
  JS_UpdateStackTop(e->rt);
  JS_SetMaxStackSize(e->rt, limits.stack);
  JSClassDef def{};
  def.class_name = "HostFunction";
  def.finalizer = hostFinalizer;
  if (JS_NewClass(e->rt, hostClassID(), &def) != 0) return nullptr;
  if (full) {
    e->ctx = JS_NewContext(e->rt);
  } else {
    // The raw context gets only the listed intrinsics; eval is not among them.
    e->ctx = JS_NewContextRaw(e->rt);
    if (e->ctx != nullptr) {
      JS_AddIntrinsicBaseObjects(e->ctx);
      JS_AddIntrinsicDate(e->ctx);
      JS_AddIntrinsicStringNormalize(e->ctx);
      JS_AddIntrinsicRegExp(e->ctx);
      JS_AddIntrinsicJSON(e->ctx);
      JS_AddIntrinsicProxy(e->ctx);
      JS_AddIntrinsicMapSet(e->ctx);
      JS_AddIntrinsicTypedArrays(e->ctx);
      JS_AddIntrinsicPromise(e->ctx);
      JS_AddIntrinsicBigInt(e->ctx);
    }
  }
  if (e->ctx == nullptr) return nullptr;
  // The limit applies from here on, so that building the standard library never fails on it.
  JS_SetMemoryLimit(e->rt, limits.memory);
  return e;
}

StepOutcome Guarded(Engine& e, uint64_t step, const std::function<bool()>& run) {
  Guard& g = *e.guard;
  // Setting step first lets stopping() turn true during the run; an earlier step's panic is
  // cleared.
  g.step = step;
  g.panicked = false;
  g.panic.clear();
  JS_UpdateStackTop(e.rt);
  StepOutcome out;
  try {
    out.failed = !run();
  } catch (const std::exception& ex) {
    g.panicked = true;
    g.panic = ex.what();
    out.failed = true;
  } catch (...) {
    g.panicked = true;
    g.panic = "unknown exception";
    out.failed = true;
  }
  // Read before step returns to 0, because stopping() is false between steps.
  if (out.failed) out.interrupted = g.stopping();
  g.step = 0;
  // A panic fails the step even when run returned true.
  if (g.panicked) {
    out.failed = true;
    out.panicked = true;
    out.panic = g.panic;
  }
  return out;
}

ScriptException TakeException(JSContext* ctx) {
  JSValue e = JS_GetException(ctx);
  ScriptException out;
  out.text = toText(ctx, e);
  // An empty text means converting threw; that new exception is taken and dropped so none stays
  // pending.
  if (out.text.empty()) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    out.text = "uncaught exception";
  }
  if (JS_IsError(ctx, e)) out.frame = cut(firstFrame(ctx, e), 200);
  JS_FreeValue(ctx, e);
  out.text = cut(std::move(out.text), maxExceptionText);
  return out;
}

JSValue ToScript(JSContext* ctx, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Undefined:
    case Value::Kind::Other:
      return JS_UNDEFINED;
    case Value::Kind::Null:
      return JS_NULL;
    case Value::Kind::Bool:
      return JS_NewBool(ctx, v.AsBool() ? 1 : 0);
    case Value::Kind::Number: {
      // A whole number in range is the engine's small integer; negative zero stays a double.
      // Everything else is boxed as a double directly: the engine's own JS_NewFloat64 converts
      // every number to a 32-bit integer first, which is undefined for one out of range.
      const double n = v.AsNumber();
      // Examples: 3.0 becomes the integer 3. 2147483648.0, -0.0 and NaN (NaN == trunc(NaN) is
      // false) stay doubles.
      const bool small = n == std::trunc(n) && n >= -2147483648.0 && n <= 2147483647.0 &&
                         !(n == 0 && std::signbit(n));
      if (small) return JS_NewInt32(ctx, static_cast<int32_t>(n));
      return __JS_NewFloat64(ctx, n);
    }
    case Value::Kind::String: {
      const std::string& s = v.AsString();
      // Invalid UTF-8 is repaired before the string is made.
      if (ValidUTF8(s)) return JS_NewStringLen(ctx, s.data(), s.size());
      std::string valid = ToValidUTF8(s);
      return JS_NewStringLen(ctx, valid.data(), valid.size());
    }
    case Value::Kind::List: {
      JSValue arr = JS_NewArray(ctx);
      if (JS_IsException(arr)) return arr;
      uint32_t i = 0;
      for (const Value& e : v.AsList()) {
        JSValue item = ToScript(ctx, e);
        if (JS_IsException(item) ||
            JS_DefinePropertyValueUint32(ctx, arr, i++, item, JS_PROP_C_W_E) < 0) {
          JS_FreeValue(ctx, arr);
          return JS_EXCEPTION;
        }
      }
      return arr;
    }
    case Value::Kind::Record: {
      JSValue obj = JS_NewObject(ctx);
      if (JS_IsException(obj)) return obj;
      for (const auto& [k, e] : v.AsRecord()) {
        JSValue item = ToScript(ctx, e);
        if (JS_IsException(item)) {
          JS_FreeValue(ctx, obj);
          return JS_EXCEPTION;
        }
        JSAtom a = JS_NewAtomLen(ctx, k.data(), k.size());
        int rc = a == JS_ATOM_NULL ? -1 : JS_DefinePropertyValue(ctx, obj, a, item, JS_PROP_C_W_E);
        // With no atom, nothing took item, so it is freed here.
        if (a == JS_ATOM_NULL) JS_FreeValue(ctx, item);
        JS_FreeAtom(ctx, a);
        if (rc < 0) {
          JS_FreeValue(ctx, obj);
          return JS_EXCEPTION;
        }
      }
      return obj;
    }
    case Value::Kind::Function:
      return newHostFunction(ctx, v.AsFunction());
  }
  return JS_UNDEFINED;
}

bool FromScript(JSContext* ctx, JSValueConst v, Value* out) {
  // Each call gets a fresh budget and path.
  Exporter x{ctx, guardOf(ctx), 0, 0, {}};
  return x.read(v, 0, out);
}

JSValue OwnGlobal(JSContext* ctx, std::string_view name) {
  JSValue global = JS_GetGlobalObject(ctx);
  JSAtom a = JS_NewAtomLen(ctx, name.data(), name.size());
  JSPropertyDescriptor desc;
  int has = a == JS_ATOM_NULL ? -1 : JS_GetOwnProperty(ctx, &desc, global, a);
  JS_FreeAtom(ctx, a);
  JS_FreeValue(ctx, global);
  if (has < 0) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    return JS_UNDEFINED;
  }
  if (has == 0) return JS_UNDEFINED;
  // Getter and setter are released on every path; an accessor yields undefined instead of running.
  JS_FreeValue(ctx, desc.getter);
  JS_FreeValue(ctx, desc.setter);
  if ((desc.flags & JS_PROP_GETSET) != 0) {
    JS_FreeValue(ctx, desc.value);
    return JS_UNDEFINED;
  }
  // Ownership of the value passes to the caller.
  return desc.value;
}

bool DefineGlobal(JSContext* ctx, std::string_view name, JSValue v) {
  JSValue global = JS_GetGlobalObject(ctx);
  JSAtom a = JS_NewAtomLen(ctx, name.data(), name.size());
  int rc = -1;
  if (a != JS_ATOM_NULL) {
    rc = JS_DefinePropertyValue(ctx, global, a, v, JS_PROP_WRITABLE | JS_PROP_CONFIGURABLE);
  } else {
    // v is consumed on every path, either by the definition or freed here.
    JS_FreeValue(ctx, v);
  }
  JS_FreeAtom(ctx, a);
  JS_FreeValue(ctx, global);
  // A failed definition leaves no exception pending; only a definite success returns true.
  if (rc < 0) JS_FreeValue(ctx, JS_GetException(ctx));
  return rc > 0;
}

}  // namespace qv::jsruntime::engine
