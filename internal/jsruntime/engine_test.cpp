// Beneath the sandbox: a sandbox runtime has no compiler at all, so even code that reached the
// real Function constructor or eval could not turn text into code.

#include "internal/jsruntime/engine.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::jsruntime::engine {
namespace {

std::string callWithText(JSContext* ctx, const char* global, const char* text) {
  JSValue g = JS_GetGlobalObject(ctx);
  JSValue fn = JS_GetPropertyStr(ctx, g, global);
  JSValue arg = JS_NewString(ctx, text);
  JSValue r = JS_Call(ctx, fn, JS_UNDEFINED, 1, &arg);
  std::string out = JS_IsException(r) ? TakeException(ctx).text : "no exception";
  JS_FreeValue(ctx, r);
  JS_FreeValue(ctx, arg);
  JS_FreeValue(ctx, fn);
  JS_FreeValue(ctx, g);
  return out;
}

TEST(Engine, SandboxRuntimeCannotCompileText) {
  auto e = NewEngine({8u << 20, 1u << 20}, false);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(callWithText(e->ctx, "eval", "1 + 1"), "TypeError: eval is not supported");
  EXPECT_EQ(callWithText(e->ctx, "Function", "return 1"), "TypeError: eval is not supported");
  const char src[] = "1 + 1";
  JSValue v = JS_Eval(e->ctx, src, sizeof(src) - 1, "x.js", JS_EVAL_TYPE_GLOBAL);
  ASSERT_TRUE(JS_IsException(v));
  EXPECT_EQ(TakeException(e->ctx).text, "TypeError: eval is not supported");
}

}  // namespace
}  // namespace qv::jsruntime::engine
