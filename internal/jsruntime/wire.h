#pragma once
// Private to the sandbox: the frames the program and a script's worker process exchange over
// the worker's socket.
//
// A frame is a 4-byte length of what follows, a kind byte, the 8-byte number of the step it
// belongs to, and a body: a list of Values whose order each kind fixes. All numbers are in the
// machine's own byte order (both ends are the same build). Host functions travel as handles:
// the program's encoder gives each function in a value a number, and the worker's decoder turns
// each number back into a function that asks the program to run it.
//
// The worker is as untrusted as its script, so the program decodes its frames strictly: a frame
// longer than maxWorkerFrame, a function handle, text that is not UTF-8, more values, more text
// or deeper nesting than an export may hold, record keys out of order or repeated, a count that
// runs past the end or trailing bytes are all refused as breaking the protocol. A count sets
// nothing aside before its values are read, so what a frame claims costs no memory, and no
// exception leaves the decoder: memory that runs out while a frame's values are built fails the
// frame like any other fault.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/jsruntime/value.h"

namespace qv::jsruntime::wire {

enum class Kind : uint8_t {
  // Program to worker.
  Load = 1,   // [name, prefix, heap cap, stack quota, compiler stack, source]
  Set = 2,    // [name, value]
  Run = 3,    // [] the top level
  Call = 4,   // [hook, list of arguments]
  Has = 5,    // [name]
  Reply = 6,  // [value] what a host function returned
  Throw = 7,  // [text, is a type error] the error a host function returned
  Panic = 8,  // [] the host function broke
  Probe = 9,  // [what] makes the worker do something its confinement forbids (tests only)
  // Worker to program.
  HostCall = 32,  // [handle, list of arguments]
  Done = 33,      // [value]
  Failed = 34,    // [how, text, frame]
};

struct Frame {
  Kind kind = Kind::Done;
  uint64_t step = 0;
  List body;
};

inline constexpr size_t headerBytes = 4;
// The longest frame the program reads from a worker: an export of maxExportBytes of text in at
// most its number of values, with room to spare.
inline constexpr size_t maxWorkerFrame = 4u << 20;
// The longest frame a worker reads from the program (scripts, answers of host functions).
inline constexpr size_t maxProgramFrame = 64u << 20;

// Gives a host function its handle (program side).
using FunctionHandle = std::function<uint64_t(const Value& fn)>;
// Turns a handle back into a function (worker side); null: handles are refused.
using FunctionFromHandle = std::function<Value(uint64_t handle)>;

// The handle a worker names with a number, or 0 (no handle's number) when the number is not a
// whole one from 1 to 2^53, where every handle the program gives out lies: the number is the
// worker's, and converting a NaN or one out of range would be undefined.
uint64_t HandleOf(double n);

// The frame with its length in front. Functions without `handles` travel as undefined.
std::string Encode(const Frame& f, const FunctionHandle& handles = nullptr);

struct DecodeLimits {
  size_t values = 0;  // most values in the body
  size_t text = 0;    // most bytes of text in the body
  int depth = 0;      // deepest nesting
};
// The limits of what the program accepts from a worker.
DecodeLimits WorkerLimits();

// Decodes what followed the length. Errors: "<what> at byte <n>", or "a frame too large to
// hold in memory".
Result<Frame> Decode(std::string_view payload, const DecodeLimits& limits,
                     const FunctionFromHandle& functions);

// The length in a frame's header.
uint32_t PayloadLength(const char header[headerBytes]);

}  // namespace qv::jsruntime::wire
