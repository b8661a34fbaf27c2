#pragma once
// Helpers shared by the engine owners, private to the binding.
//
// The engine is C++ behind a C interface and lets exceptions out of it (ONNX Runtime throws
// on a damaged model or a failed run). Every call that can load or run a model goes through
// engineCall, which turns an escaping exception into an error value instead of terminating
// the program.

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"
#include "internal/speech/contract/errors.h"

namespace qv::speech {

// Runs f(); an exception becomes "speech: <what>: <exception text>" matching `kind`.
template <class F>
Error engineCall(std::string_view what, const Sentinel& kind, F&& f) {
  std::string why;
  try {
    std::forward<F>(f)();
    return nullptr;
  } catch (const std::exception& e) {
    why = e.what();
  } catch (...) {
    why = "unknown failure";
  }
  std::string text = "speech: ";
  text += what;
  text += ": ";
  text += why;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return WrapText(std::move(text), kind);
}

// Audio the engine can take in one call: a positive rate and 1 .. INT32_MAX samples.
Error checkAudio(int sampleRate, size_t samples);

// Threads the engine is given: at least 1 (the engine would quietly take 0 as 1).
Error checkThreads(std::string_view what, int threads);

}  // namespace qv::speech
