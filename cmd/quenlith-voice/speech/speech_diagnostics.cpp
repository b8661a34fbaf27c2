/*
 * Keeps speech diagnostic records in a bounded JSON array file. `Record` reads the whole existing
 * file, appends the new record, keeps only the newest `speechDiagnosticRecordLimit`, and reduces
 * each record's words to fixed vocabularies. It then encodes the records compactly and replaces
 * the file atomically, all under the writer's mutex. A read fails on a file that is too large, is
 * not an array, or has a malformed record, and that failure stops the write, so such a file is
 * left as it was. `speechDiagnosticSink` wraps a shared writer, or the path's error, in a
 * callable.
 */
#include "cmd/quenlith-voice/speech/speech_diagnostics.h"

#include <array>
#include <string_view>
#include <utility>

#include "internal/base/atomic_file.h"
#include "internal/base/json.h"
#include "internal/base/timefmt.h"

namespace qv::cmd {
namespace {

// These are the vocabularies. On write, a word outside its list is replaced: `source` with the
// empty string, the other fields with "unknown".
constexpr std::array<std::string_view, 5> sources = {"capture", "route_limit", "route_reopen",
                                                     "decoder_reset", "decoder_accept"};
constexpr std::array<std::string_view, 10> reasons = {
    "read",     "clock",    "route",    "stall",    "backlog",
    "pipeline", "playback", "deadline", "metadata", "route_check"};
constexpr std::array<std::string_view, 3> actions = {"failure", "route_reopen", "session_open"};
constexpr std::array<std::string_view, 4> outcomes = {"ended", "failed", "recovered",
                                                      "close_unconfirmed"};

template <size_t N>
bool listed(const std::array<std::string_view, N>& words, std::string_view w) {
  for (std::string_view x : words) {
    if (x == w) return true;
  }
  return false;
}

// Returns `v` when `ok` and the replacement otherwise; taking `v` by value lets callers move the
// field in.
std::string kept(std::string v, bool ok, std::string_view otherwise) {
  return ok ? std::move(v) : std::string(otherwise);
}

// Hand-built compact JSON with a fixed member order. `reason` is left out when it is empty. `at`
// is formatted with a zero offset, so a time read as +08:00 is written eight hours earlier with Z.
std::string encodeRecords(const std::vector<SpeechDiagnostic>& records) {
  std::string out = "[";
  for (size_t i = 0; i < records.size(); ++i) {
    const SpeechDiagnostic& d = records[i];
    if (i > 0) out += ',';
    out += "{\"at\":";
    json::AppendQuoted(&out, FormatRFC3339Nano(d.At, 0));
    out += ",\"generation\":" + std::to_string(d.Generation);
    out += ",\"source\":";
    json::AppendQuoted(&out, d.Source);
    if (!d.Reason.empty()) {
      out += ",\"reason\":";
      json::AppendQuoted(&out, d.Reason);
    }
    out += ",\"action\":";
    json::AppendQuoted(&out, d.Action);
    out += ",\"outcome\":";
    json::AppendQuoted(&out, d.Outcome);
    out += d.CloseConfirmed ? ",\"close_confirmed\":true}" : ",\"close_confirmed\":false}";
  }
  out += "]";
  return out;
}

// Only the six known members are read and any other member is ignored, which is why padding in an
// old file disappears on rewrite. A missing or empty `at` leaves the default time.
Result<SpeechDiagnostic> decodeRecord(const json::Value& v) {
  if (!v.is_object()) return qv::New("speech diagnostics: a record is not an object");
  SpeechDiagnostic d;
  std::string at;
  if (Error err = json::GetString(v, "at", &at)) return err;
  if (!at.empty()) {
    Result<Time> t = ParseRFC3339(at);
    if (!t) return Wrap(t.error(), "speech diagnostics: at");
    d.At = *t;
  }
  if (auto it = v.find("generation"); it != v.end() && !it->is_null()) {
    // Accepts a JSON unsigned number, or a signed integer that is not negative, before reading it
    // as uint64; -1 and 1.5 are both rejected.
    if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<int64_t>() >= 0)) {
      return qv::New("speech diagnostics: generation is not an unsigned number");
    }
    d.Generation = it->get<uint64_t>();
  }
  if (Error err = json::GetString(v, "source", &d.Source)) return err;
  if (Error err = json::GetString(v, "reason", &d.Reason)) return err;
  if (Error err = json::GetString(v, "action", &d.Action)) return err;
  if (Error err = json::GetString(v, "outcome", &d.Outcome)) return err;
  if (Error err = json::GetBool(v, "close_confirmed", &d.CloseConfirmed)) return err;
  return d;
}

}  // namespace

SpeechDiagnostic normalizeSpeechDiagnostic(SpeechDiagnostic d) {
  // An empty reason counts as known and stays empty, while an empty action or outcome is not in
  // its list and becomes "unknown".
  const bool knownReason = d.Reason.empty() || listed(reasons, d.Reason);
  d.Source = kept(std::move(d.Source), listed(sources, d.Source), "");
  d.Reason = kept(std::move(d.Reason), knownReason, "unknown");
  d.Action = kept(std::move(d.Action), listed(actions, d.Action), "unknown");
  d.Outcome = kept(std::move(d.Outcome), listed(outcomes, d.Outcome), "unknown");
  return d;
}

Result<std::vector<SpeechDiagnostic>> readSpeechDiagnosticRecords(const std::string& path) {
  // Asks for one byte more than the limit. A file of exactly 16,384 bytes passes, while a file of
  // 16,385 bytes or more is caught without reading the rest of it.
  Result<std::string> data = ReadFileHead(path, speechDiagnosticByteLimit + 1);
  if (!data) {
    // A missing file is an empty history, so the first Record creates the file.
    if (Is(data.error(), ErrNotExist)) return std::vector<SpeechDiagnostic>{};
    return data.error();
  }
  if (data->size() > speechDiagnosticByteLimit) {
    return qv::New("existing speech diagnostics exceed byte limit");
  }
  // Content that is empty or only white space is also an empty history rather than a parse error.
  if (data->find_first_not_of(" \t\r\n") == std::string::npos) {
    return std::vector<SpeechDiagnostic>{};
  }
  Result<json::Value> doc = json::Parse(*data);
  if (!doc) return doc.error();
  // JSON null gets its own message and is checked before the array test.
  if (doc->is_null()) return qv::New("existing speech diagnostics are not an array");
  if (!doc->is_array()) return qv::New("speech diagnostics: the file is not an array");
  std::vector<SpeechDiagnostic> records;
  records.reserve(doc->size());
  for (const json::Value& v : *doc) {
    Result<SpeechDiagnostic> d = decodeRecord(v);
    // One bad record fails the whole read, and so Record writes nothing.
    if (!d) return d.error();
    records.push_back(std::move(*d));
  }
  return records;
}

Error speechDiagnosticWriter::Record(const SpeechDiagnostic& d) {
  // The lock spans read, append and write. Without it, two threads could both read the same N
  // records, and the later rename would drop the other thread's record.
  std::lock_guard<std::mutex> lock(mu);
  Result<std::vector<SpeechDiagnostic>> existing = readSpeechDiagnosticRecords(path);
  if (!existing) return existing.error();
  std::vector<SpeechDiagnostic> records = std::move(*existing);
  records.push_back(d);
  // The oldest records are at the front: with 33 records, the first is erased and 32 remain.
  if (records.size() > speechDiagnosticRecordLimit) {
    records.erase(records.begin(),
                  records.begin() +
                      static_cast<std::ptrdiff_t>(records.size() - speechDiagnosticRecordLimit));
  }
  // Records already in the file are normalised as well, so an unlisted word stored earlier is
  // reduced whenever the file is rewritten.
  for (SpeechDiagnostic& r : records) r = normalizeSpeechDiagnostic(std::move(r));
  const std::string data = encodeRecords(records);
  // Even 32 normalised records can go over the byte limit; the write is then refused and the file
  // keeps its old content.
  if (data.size() > speechDiagnosticByteLimit) {
    return qv::New("speech diagnostics exceed byte limit");
  }
  // The only change to the file is the final rename of a complete temporary file.
  return WriteFileAtomicTemp(path, data, ".speech-diagnostics-*", 0600);
}

std::function<Error(SpeechDiagnostic)> speechDiagnosticSink(const Result<std::string>& path) {
  if (!path) {
    Error err = path.error();
    // No writer is made, and every record is answered with the path's error.
    return [err](SpeechDiagnostic) { return err; };
  }
  // Held by shared_ptr because the writer owns a mutex and cannot be copied, while std::function
  // needs a copyable callable. All copies of the sink share one writer and one lock.
  auto writer = std::make_shared<speechDiagnosticWriter>(*path);
  return [writer](SpeechDiagnostic d) { return writer->Record(d); };
}

}  // namespace qv::cmd
