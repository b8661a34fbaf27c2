#pragma once
// The speech diagnostics file: the desktop turns speech failures and recoveries into records
// and hands each to `speechDiagnosticWriter::Record`, which keeps the last 32 of them in
// state/speech-diagnostics.json (one compact JSON array, oldest first, at most 16 KiB, mode
// 0600). Every text field is reduced to a fixed vocabulary before it is written, so the file
// never holds free text from a device, a service or the user.
//
// Threads: Record may be called from any thread; the writer's lock `mu` is held for each whole
// Record (read, append, write), so records of this program never overwrite each other. Nothing
// else is called under it.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/desktop/app/app.h"

namespace qv::cmd {

using SpeechDiagnostic = desktop::SpeechDiagnostic;

inline constexpr std::size_t speechDiagnosticRecordLimit = 32;
inline constexpr std::size_t speechDiagnosticByteLimit = 16384;

class speechDiagnosticWriter {
 public:
  explicit speechDiagnosticWriter(std::string path) : path(std::move(path)) {}
  // Appends `d` (keeping the last 32 records); the file is replaced atomically or left alone.
  Error Record(const SpeechDiagnostic& d);

 private:
  std::mutex mu;  // held for each whole Record
  const std::string path;
};

// The records in the file: none when it does not exist or holds only white space.
Result<std::vector<SpeechDiagnostic>> readSpeechDiagnosticRecords(const std::string& path);

// `d` reduced to the file's vocabulary, its time in UTC.
SpeechDiagnostic normalizeSpeechDiagnostic(SpeechDiagnostic d);

// Start-up's sink: the writer's Record over `path`, or, when the path could not be resolved, a
// sink that answers the path's error for every record.
std::function<Error(SpeechDiagnostic)> speechDiagnosticSink(const Result<std::string>& path);

}  // namespace qv::cmd
