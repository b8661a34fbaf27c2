// QuickJS, the script sandbox's interpreter: strict ES2020 code runs, a runaway script is ended
// by the interrupt handler, and the runtime stays usable afterwards.

#include <gtest/gtest.h>

#include <string>

extern "C" {
#include "quickjs.h"
}

namespace {

std::string evalToString(JSContext* ctx, const std::string& code) {
  JSValue v = JS_Eval(ctx, code.c_str(), code.size(), "<test>", JS_EVAL_TYPE_GLOBAL | JS_EVAL_FLAG_STRICT);
  if (JS_IsException(v)) {
    JSValue e = JS_GetException(ctx);
    const char* s = JS_ToCString(ctx, e);
    std::string out = std::string("exception: ") + (s != nullptr ? s : "?");
    JS_FreeCString(ctx, s);
    JS_FreeValue(ctx, e);
    return out;
  }
  const char* s = JS_ToCString(ctx, v);
  std::string out = s != nullptr ? s : "";
  JS_FreeCString(ctx, s);
  JS_FreeValue(ctx, v);
  return out;
}

TEST(QuickJS, StrictCodeAndInterrupt) {
  JSRuntime* rt = JS_NewRuntime();
  ASSERT_NE(rt, nullptr);
  JSContext* ctx = JS_NewContext(rt);
  ASSERT_NE(ctx, nullptr);

  EXPECT_EQ(evalToString(ctx, "const f = async () => 1; [1, 2, 3].map(x => x ** 2).join(',') + (a => a?.b ?? 'n')(null)"),
            "1,4,9n");
  // Strict mode: assigning an undeclared name is an error.
  EXPECT_EQ(evalToString(ctx, "undeclaredName = 1").rfind("exception: ReferenceError", 0), 0u);

  int polls = 0;
  JS_SetInterruptHandler(
      rt, [](JSRuntime*, void* opaque) { return ++*static_cast<int*>(opaque) > 1000 ? 1 : 0; }, &polls);
  EXPECT_EQ(evalToString(ctx, "for (;;) {}"), "exception: InternalError: interrupted");
  JS_SetInterruptHandler(rt, nullptr, nullptr);
  EXPECT_EQ(evalToString(ctx, "6 * 7"), "42");

  JS_FreeContext(ctx);
  JS_FreeRuntime(rt);
}

}  // namespace
