#include "internal/jsruntime/wire.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstring>
#include <fstream>
#include <string>

namespace qv::jsruntime::wire {
namespace {

std::string payload(const std::string& frame) { return frame.substr(headerBytes); }

TEST(Wire, FramesRoundTrip) {
  uint64_t handed = 0;
  Frame in{Kind::Call,
           42,
           {Value::String("run"),
            Value::Array({Value(), Value::Null(), Value::Bool(true), Value::Number(-2.5),
                          Value::Object({{"k", Value::String("天")}, {"f", Value::Func(nullptr)}}),
                          Value::Other("cycle")})}};
  const std::string bytes = Encode(in, [&](const Value&) { return ++handed; });
  EXPECT_EQ(PayloadLength(bytes.data()), bytes.size() - headerBytes);
  uint64_t seen = 0;
  Result<Frame> out = Decode(payload(bytes), {1000, 1000, 10}, [&](uint64_t h) {
    seen = h;
    return Value::String("function " + std::to_string(h));
  });
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->kind, Kind::Call);
  EXPECT_EQ(out->step, 42u);
  ASSERT_EQ(out->body.size(), 2u);
  EXPECT_EQ(*EncodeJSON(out->body[1].AsList()[4]), R"({"f":"function 1","k":"天"})");
  EXPECT_EQ(DisplayText(out->body[1]),
            R"([null,null,true,-2.5,{"f":"function 1","k":"天"},[cycle]])");
  EXPECT_EQ(seen, 1u);
}

// What a broken or hostile worker might send: every such frame is refused, none read past its end.
TEST(Wire, WorkerFramesAreReadStrictly) {
  const std::string good = payload(Encode({Kind::Done, 7, {Value::String("ok")}}));
  auto with = [&](size_t at, std::string bytes) {
    std::string p = good;
    p.replace(at, bytes.size(), bytes);
    return p;
  };
  auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  // kind(1) step(8) count(4) tag(1) length(4) "ok"
  struct Case {
    const char* name;
    std::string payload;
    const char* want;
  };
  const std::string manyValues =
      payload(Encode({Kind::Done, 7, {Value::Array(List(WorkerLimits().values, Value()))}}));
  // {"a": …, "b": …} with its second key made "a".
  std::string repeated =
      payload(Encode({Kind::Done, 7, {Value::Object({{"a", Value()}, {"b", Value()}})}}));
  repeated[repeated.rfind('b')] = 'a';
  // A number's eight bytes read as a handle.
  std::string handle = payload(Encode({Kind::Done, 7, {Value::Number(1)}}));
  handle[13] = '\x08';
  Value nested = Value::Null();
  for (int i = 0; i < WorkerLimits().depth + 1; i++) nested = Value::Array({nested});
  const Case cases[] = {
      {"cut short", good.substr(0, good.size() - 1), "a text longer than its frame"},
      {"trailing bytes", good + "x", "bytes after the body"},
      {"text not UTF-8", with(good.size() - 2, "\xff\xfe"), "text that is not UTF-8"},
      {"unknown tag", with(13, "\x63"), "an unknown value tag 99"},
      {"function handle", handle, "a function handle"},
      {"count past the end", with(9, u32(0xffffffff)), "a body longer than its frame"},
      {"text length past the end", with(14, u32(1u << 30)), "a text longer than its frame"},
      {"too many values", manyValues, "more values than an export holds"},
      {"nested too deeply", payload(Encode({Kind::Done, 7, {nested}})),
       "values nested more deeply than an export holds"},
      {"too much text",
       payload(Encode(
           {Kind::Done, 7, {Value::String(std::string(maxExportBytes + (32u << 10), 'x'))}})),
       "more text than an export holds"},
      {"empty", "", "a frame that ends too soon"},
      {"repeated key", repeated, "record keys out of order"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Frame> f = Decode(c.payload, WorkerLimits(), nullptr);
    ASSERT_FALSE(f);
    EXPECT_NE(f.error().Text().find(c.want), std::string::npos) << f.error().Text();
  }
  EXPECT_TRUE(Decode(good, WorkerLimits(), nullptr));
}

// The address space this process has mapped, from /proc/self/status.
size_t mappedBytes() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) << 10;
  }
  return 0;
}

// A frame of nested lists, each claiming every byte left in the frame as its count: what the
// counts claim is refused by the value budget long before memory is set aside for it. Decoded
// under an address-space limit of half a gigabyte more than the process holds, the frame fails
// with an error, not by running out of memory.
TEST(Wire, CountsClaimNoMemoryBeforeTheirValues) {
  std::string p;
  auto u32 = [&](uint32_t v) { p.append(reinterpret_cast<const char*>(&v), 4); };
  p.push_back(static_cast<char>(Kind::Done));
  p.append(8, '\0');  // step
  u32(1);
  const size_t nested = 255;
  for (size_t i = 0; i < nested; i++) {
    p.push_back('\x06');  // a list
    u32(static_cast<uint32_t>(maxWorkerFrame - p.size() - 4));
  }
  p.resize(maxWorkerFrame, '\0');  // undefined values to the end

  const size_t mapped = mappedBytes();
  ASSERT_GT(mapped, 0u);
  struct tightAddressSpace {
    rlimit old{};
    bool set = false;
    explicit tightAddressSpace(rlim_t room) {
      if (getrlimit(RLIMIT_AS, &old) != 0) return;
      rlimit tight = old;
      tight.rlim_cur = std::min(old.rlim_max, room);
      set = setrlimit(RLIMIT_AS, &tight) == 0;
    }
    ~tightAddressSpace() {
      if (set) setrlimit(RLIMIT_AS, &old);
    }
  };
  Result<Frame> f = Frame{};
  {
    tightAddressSpace limit(mapped + (512u << 20));
    ASSERT_TRUE(limit.set);
    f = Decode(p, WorkerLimits(), nullptr);
  }
  ASSERT_FALSE(f);
  EXPECT_NE(f.error().Text().find("more values than an export holds"), std::string::npos)
      << f.error().Text();
}

}  // namespace
}  // namespace qv::jsruntime::wire
