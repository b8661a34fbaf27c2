# qv_quickjs_patch(<QuickJS source folder> <output folder>)
#
# Writes copies of two QuickJS 2021-03-27 sources with the fixes the script sandbox relies on:
#   libregexp.c: the backtracking matcher calls `int lre_check_timeout(void *opaque)` every
#     10,000 steps when the program defines it (the declaration is weak, so a program without it
#     links and never polls); a non-zero answer ends the match as a failed execution, which the
#     engine raises as an exception. Without it a pattern that backtracks for ever could not be
#     interrupted.
#   quickjs.c: JSON.stringify and Array.isArray on a chain of proxies recurse in C without the
#     engine's stack check, so a deeply nested value overflowed the thread's stack; both now
#     throw the engine's stack-overflow error as its other recursive paths do. And an async
#     function turned an uncatchable error (the interruption) into a rejected promise, so a loop
#     calling async arrows could swallow every interruption; the error now ends the caller.
#     The generic Array methods (indexOf, includes, lastIndexOf, join, reverse, sort, fill,
#     copyWithin, splice, flat, ...) walk an array-like's indices in C without running script
#     code, so `[].includes.call({length: 2 ** 53 - 1})` never reached an interrupt poll; the
#     element accessors they share now poll as the interpreter's loops do. And a big-number
#     operation (a power, a product, a conversion to text) runs inside libbf for as long as its
#     operands take; its allocations now fail once the runtime is interrupted, which ends the
#     operation with the memory error that the interruption then supersedes.
# Each edit must find its anchor exactly once, so a different release of a file stops the
# configure step instead of building it unpatched.

set(QV_QUICKJS_PATCH_CMAKE "${CMAKE_CURRENT_LIST_FILE}")

function(qv_quickjs_edit var anchor replacement)
  string(FIND "${${var}}" "${anchor}" first)
  string(FIND "${${var}}" "${anchor}" final REVERSE)
  if(first EQUAL -1 OR NOT first EQUAL final)
    message(FATAL_ERROR "QuickJS sources: this anchor is not there exactly once:\n${anchor}")
  endif()
  string(REPLACE "${anchor}" "${replacement}" text "${${var}}")
  set(${var} "${text}" PARENT_SCOPE)
endfunction()

# Writes `text` to `path` unless the file already holds it, so that builds stay incremental.
function(qv_write_if_changed path text)
  set(old "")
  if(EXISTS "${path}")
    file(READ "${path}" old)
  endif()
  if(NOT old STREQUAL text)
    file(WRITE "${path}" "${text}")
  endif()
endfunction()

function(qv_quickjs_patch src out)
  file(READ "${src}/libregexp.c" text)
  qv_quickjs_edit(text
    "#include \"libregexp.h\"\n"
    "#include \"libregexp.h\"\n\nint lre_check_timeout(void *opaque) __attribute__((weak));\n")
  qv_quickjs_edit(text
    "    size_t state_stack_len;\n} REExecContext;"
    "    size_t state_stack_len;\n    int interrupt_counter;\n} REExecContext;")
  qv_quickjs_edit(text
    "    s->state_stack_len = 0;\n    s->state_stack_size = 0;\n"
    "    s->state_stack_len = 0;\n    s->state_stack_size = 0;\n    s->interrupt_counter = 10000;\n")
  qv_quickjs_edit(text
    "        opcode = *pc++;\n        switch(opcode) {\n        case REOP_match:"
    "        if (lre_check_timeout && --s->interrupt_counter <= 0) {\n            s->interrupt_counter = 10000;\n            if (lre_check_timeout(s->opaque))\n                return -1;\n        }\n        opcode = *pc++;\n        switch(opcode) {\n        case REOP_match:")
  qv_write_if_changed("${out}/libregexp.c" "${text}")

  file(READ "${src}/quickjs.c" text)
  qv_quickjs_edit(text
    "    prop = JS_UNDEFINED;\n\n    switch (JS_VALUE_GET_NORM_TAG(val)) {\n    case JS_TAG_OBJECT:\n        p = JS_VALUE_GET_OBJ(val);\n        cl = p->class_id;\n        if (cl == JS_CLASS_STRING) {"
    "    prop = JS_UNDEFINED;\n\n    if (js_check_stack_overflow(ctx->rt, 0)) {\n        JS_ThrowStackOverflow(ctx);\n        goto exception;\n    }\n\n    switch (JS_VALUE_GET_NORM_TAG(val)) {\n    case JS_TAG_OBJECT:\n        p = JS_VALUE_GET_OBJ(val);\n        cl = p->class_id;\n        if (cl == JS_CLASS_STRING) {")
  qv_quickjs_edit(text
    "    JSProxyData *s = JS_GetOpaque(obj, JS_CLASS_PROXY);\n    if (!s)\n        return FALSE;\n    if (s->is_revoked) {\n        JS_ThrowTypeErrorRevokedProxy(ctx);\n        return -1;\n    }\n    return JS_IsArray(ctx, s->target);"
    "    JSProxyData *s = JS_GetOpaque(obj, JS_CLASS_PROXY);\n    if (!s)\n        return FALSE;\n    if (js_check_stack_overflow(ctx->rt, 0)) {\n        JS_ThrowStackOverflow(ctx);\n        return -1;\n    }\n    if (s->is_revoked) {\n        JS_ThrowTypeErrorRevokedProxy(ctx);\n        return -1;\n    }\n    return JS_IsArray(ctx, s->target);")
  qv_quickjs_edit(text
    "    func_ret = async_func_resume(ctx, &s->func_state);\n    if (JS_IsException(func_ret)) {\n        JSValue error;\n    fail:\n        error = JS_GetException(ctx);\n"
    "    func_ret = async_func_resume(ctx, &s->func_state);\n    if (JS_IsException(func_ret)) {\n        JSValue error;\n    fail:\n        error = JS_GetException(ctx);\n        if (JS_IsUncatchableError(ctx, error)) {\n            JS_Throw(ctx, error);\n            js_async_function_terminate(ctx->rt, s);\n            return;\n        }\n")
  qv_quickjs_edit(text
    "    js_async_function_resume(ctx, s);\n\n    js_async_function_free(ctx->rt, s);\n\n    return promise;"
    "    js_async_function_resume(ctx, s);\n\n    js_async_function_free(ctx->rt, s);\n\n    if (JS_IsUncatchableError(ctx, ctx->rt->current_exception)) {\n        JS_FreeValue(ctx, promise);\n        return JS_EXCEPTION;\n    }\n    return promise;")
  # Each element accessor of the generic Array methods polls the interrupt handler first.
  set(fail_value "    if (js_poll_interrupts(ctx))\n        return JS_EXCEPTION;\n")
  qv_quickjs_edit(text
    "JSValue JS_GetPropertyUint32(JSContext *ctx, JSValueConst this_obj,\n                             uint32_t idx)\n{\n"
    "JSValue JS_GetPropertyUint32(JSContext *ctx, JSValueConst this_obj,\n                             uint32_t idx)\n{\n${fail_value}")
  qv_quickjs_edit(text
    "static JSValue JS_GetPropertyInt64(JSContext *ctx, JSValueConst obj, int64_t idx)\n{\n    JSAtom prop;\n    JSValue val;\n\n"
    "static JSValue JS_GetPropertyInt64(JSContext *ctx, JSValueConst obj, int64_t idx)\n{\n    JSAtom prop;\n    JSValue val;\n\n${fail_value}")
  qv_quickjs_edit(text
    "static int JS_TryGetPropertyInt64(JSContext *ctx, JSValueConst obj, int64_t idx, JSValue *pval)\n{\n    JSValue val = JS_UNDEFINED;\n    JSAtom prop;\n    int present;\n\n"
    "static int JS_TryGetPropertyInt64(JSContext *ctx, JSValueConst obj, int64_t idx, JSValue *pval)\n{\n    JSValue val = JS_UNDEFINED;\n    JSAtom prop;\n    int present;\n\n    if (js_poll_interrupts(ctx)) {\n        *pval = JS_UNDEFINED;\n        return -1;\n    }\n")
  qv_quickjs_edit(text
    "int JS_SetPropertyInt64(JSContext *ctx, JSValueConst this_obj,\n                        int64_t idx, JSValue val)\n{\n    JSAtom prop;\n    int res;\n\n"
    "int JS_SetPropertyInt64(JSContext *ctx, JSValueConst this_obj,\n                        int64_t idx, JSValue val)\n{\n    JSAtom prop;\n    int res;\n\n    if (js_poll_interrupts(ctx)) {\n        JS_FreeValue(ctx, val);\n        return -1;\n    }\n")
  qv_quickjs_edit(text
    "int JS_DeletePropertyInt64(JSContext *ctx, JSValueConst obj, int64_t idx, int flags)\n{\n    JSAtom prop;\n    int res;\n\n"
    "int JS_DeletePropertyInt64(JSContext *ctx, JSValueConst obj, int64_t idx, int flags)\n{\n    JSAtom prop;\n    int res;\n\n    if (js_poll_interrupts(ctx))\n        return -1;\n")
  qv_quickjs_edit(text
    "static void *js_bf_realloc(void *opaque, void *ptr, size_t size)\n{\n    JSRuntime *rt = opaque;\n"
    "static void *js_bf_realloc(void *opaque, void *ptr, size_t size)\n{\n    JSRuntime *rt = opaque;\n    if (size != 0 && rt->interrupt_handler &&\n        rt->interrupt_handler(rt, rt->interrupt_opaque))\n        return NULL;\n")
  qv_write_if_changed("${out}/quickjs.c" "${text}")

  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    "${src}/libregexp.c" "${src}/quickjs.c" "${QV_QUICKJS_PATCH_CMAKE}")
endfunction()
