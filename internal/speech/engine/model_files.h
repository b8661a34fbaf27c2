#pragma once
// Checks of engine input files, private to the binding.
//
// The engine ends the whole process (exit status 255, or an abort) on several kinds of bad
// input instead of reporting them: a tokens line it cannot parse, a label file row it cannot
// parse or whose count differs from the tagger's classes, a model lacking a metadata key its
// family requires. The binding checks those things first, so that a damaged or mismatched model
// pack becomes an error value. Damaged ONNX files themselves make the engine throw, which the
// owners catch. Everything here is a pure function of the files; safe on any thread.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"

namespace qv::speech {

// The file exists, is a regular file, is readable and is not empty. `what` names it in the
// error ("recogniser model").
Error checkModelFile(std::string_view what, const std::string& path);

// What the binding reads from an ONNX model without loading it: its metadata and the static
// sizes of its outputs (-1 for a dimension without a fixed size).
struct onnxSummary {
  std::map<std::string, std::string> metadata;
  std::vector<std::vector<int64_t>> outputDims;
};
Result<onnxSummary> readOnnxSummary(const std::string& path);

// The model carries every metadata key in `keys` (and a non-empty value for each).
Error checkMetadata(std::string_view what, const std::string& path, const onnxSummary& model,
                    const std::vector<std::string_view>& keys);

// A tokens file: every line is "symbol id" or a lone id (the space symbol).
struct tokenTable {
  std::vector<int64_t> ids;  // in file order
  bool hasSpace = false;     // a line holding only an id
};
Result<tokenTable> readTokens(std::string_view what, const std::string& path);

// Every id below `vocab` is in the table (the engine aborts on an id it cannot spell).
Error checkVocabulary(std::string_view what, const std::string& path, const tokenTable& tokens,
                      int64_t vocab);

// A tagger label file: one header line, then `index,mid,"display name"` rows numbered from 0.
// Returns the number of rows.
Result<int64_t> countLabelRows(const std::string& path);

}  // namespace qv::speech
