/*
 * Checks the error helpers and Result: sentinels match by address through wraps and joins, Join
 * drops nulls and flattens its text, As finds typed nodes, and Is with an Error target matches a
 * node by identity. The Result tests cover holding a value or an error, value_or, and that copying
 * or moving a Result<bool> keeps which state it is in.
 */
#include "internal/base/error.h"

#include <gtest/gtest.h>

#include "internal/base/result.h"

namespace qv {
namespace {

inline constinit const Sentinel ErrA{"test: a"};
inline constinit const Sentinel ErrB{"test: b"};
inline constinit const Sentinel ErrC{"test: c"};

// A typed node with no Causes override, so it is a leaf that only As can find.
struct CodeError : ErrorValue {
  explicit CodeError(int c) : code(c) {}
  std::string Text() const override { return "test: code " + std::to_string(code); }
  int code;
};

TEST(Error, NullIsSuccess) {
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_EQ(ok.Text(), "");
  EXPECT_FALSE(Wrap(ok, "ctx"));
  EXPECT_FALSE(Is(ok, ErrA));
}

TEST(Error, SentinelIdentityNotText) {
  // Same text as ErrA but a different object, so it is a different sentinel.
  static constinit const Sentinel sameText{"test: a"};
  Error a = ErrA;
  EXPECT_TRUE(Is(a, ErrA));
  EXPECT_FALSE(Is(a, sameText));
  // A plain error with a sentinel's text is not that sentinel.
  EXPECT_FALSE(Is(New("test: a"), ErrA));
}

TEST(Error, WrapKeepsCauseAndText) {
  Error e = Wrap(Wrap(ErrA, "inner"), "outer");
  EXPECT_EQ(e.Text(), "outer: inner: test: a");
  EXPECT_TRUE(Is(e, ErrA));
  EXPECT_FALSE(Is(e, ErrB));
}

TEST(Error, TwoCauseWrapMatchesBoth) {
  Error e = WrapText("test: both failed", {ErrA, ErrB});
  EXPECT_EQ(e.Text(), "test: both failed");
  EXPECT_TRUE(Is(e, ErrA));
  EXPECT_TRUE(Is(e, ErrB));
  EXPECT_FALSE(Is(e, ErrC));
}

TEST(Error, JoinDropsNullsAndNests) {
  EXPECT_FALSE(Join({nullptr, Error(), nullptr}));
  EXPECT_FALSE(Join(std::vector<Error>{}));
  Error single = Join({nullptr, ErrA});
  EXPECT_EQ(single.Text(), "test: a");

  // The inner join contributes two lines, so the nested join prints three lines with the null
  // dropped.
  Error nested = Join({Join({ErrA, Wrap(ErrB, "w")}), nullptr, ErrC});
  EXPECT_EQ(nested.Text(), "test: a\nw: test: b\ntest: c");
  EXPECT_TRUE(Is(nested, ErrA));
  EXPECT_TRUE(Is(nested, ErrB));
  EXPECT_TRUE(Is(nested, ErrC));
}

TEST(Error, AsFindsTypedErrorThroughWraps) {
  // The search visits ErrA's node, then the wrap, then the CodeError inside it, which is the first
  // node of that type.
  Error e = Join({ErrA, Wrap(MakeError<CodeError>(7), "ctx")});
  const CodeError* c = As<CodeError>(e);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->code, 7);
  EXPECT_EQ(As<CodeError>(Error(ErrA)), nullptr);
}

TEST(Error, IsByNodeIdentity) {
  Error x = New("test: x");
  Error y = New("test: x");
  EXPECT_TRUE(Is(Wrap(x, "w"), x));
  // x and y have the same text but are different nodes, so only x matches.
  EXPECT_FALSE(Is(Wrap(x, "w"), y));
}

TEST(Result, ValueOrError) {
  Result<int> ok = 3;
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 3);
  EXPECT_FALSE(ok.error());
  // Built from an Error, the Result holds that error and converts to false.
  Result<int> bad = Wrap(ErrA, "load");
  EXPECT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), ErrA));
  EXPECT_EQ(bad.value_or(9), 9);
  Result<std::string> s = "text";
  EXPECT_EQ(*s, "text");
}

// A copy keeps what it copies, a Result<bool> too, whose bool could be made from the Result.
TEST(Result, CopiesOfABoolResult) {
  Result<bool> no = false;
  Result<bool> copied = no;
  ASSERT_TRUE(copied.has_value());
  EXPECT_FALSE(*copied);
  Result<bool> failed = Wrap(ErrA, "load");
  // The copy must keep the failed state and its error rather than being built from the bool
  // conversion of the source.
  Result<bool> copiedFailure = failed;
  EXPECT_FALSE(copiedFailure.has_value());
  EXPECT_TRUE(Is(copiedFailure.error(), ErrA));
  Result<bool> moved = std::move(copiedFailure);
  EXPECT_TRUE(Is(moved.error(), ErrA));
}

}  // namespace
}  // namespace qv
