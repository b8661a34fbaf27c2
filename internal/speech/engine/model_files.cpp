/*
 * Validates speech engine input files without handing them to the engine. checkModelFile looks at
 * a file with stat. readOnnxSummary maps a model read-only and walks it with a small
 * protocol-buffer reader to collect its metadata and output shapes. Line parsers read tokens files
 * and tagger label files. Each problem becomes an Error that matches ErrModelFile when a file
 * cannot be found, opened or read, or ErrModelDamaged when its contents are wrong. checkSenseVoice
 * calls them in this order: checkModelFile on both files, then readOnnxSummary and checkMetadata,
 * then readTokens and checkVocabulary.
 */
#include "internal/speech/engine/model_files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "internal/speech/contract/errors.h"

namespace qv::speech {
namespace {

// Builds "speech: <what> <path>: <why>", for example "speech: model /m.onnx: empty file", wrapped
// so that the error matches ErrModelFile.
Error fileError(std::string_view what, const std::string& path, std::string_view why) {
  std::string text = "speech: ";
  text += what;
  text += " ";
  text += path;
  text += ": ";
  text += why;
  return WrapText(std::move(text), ErrModelFile);
}

// Same shape as fileError but with " is damaged: " before the reason, and the result matches
// ErrModelDamaged instead.
Error damaged(std::string_view what, const std::string& path, std::string_view why) {
  std::string text = "speech: ";
  text += what;
  text += " ";
  text += path;
  text += " is damaged: ";
  text += why;
  return WrapText(std::move(text), ErrModelDamaged);
}

// A read-only view of a whole file.
class mappedFile {
 public:
  // data_ stays null unless open succeeded, so only a real mapping is unmapped; the mapping does
  // not depend on the descriptor open already closed.
  ~mappedFile() {
    if (data_ != nullptr) munmap(const_cast<uint8_t*>(data_), size_);
  }
  Error open(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return New(std::strerror(errno));
    struct stat st {};
    // A zero size is refused here because mmap cannot map zero bytes, so an empty model reports
    // "empty or unreadable" rather than an errno text.
    if (fstat(fd, &st) != 0 || st.st_size <= 0) {
      ::close(fd);
      return New("empty or unreadable");
    }
    // PROT_READ with MAP_PRIVATE reads the bytes in place; closing fd right after does not end the
    // mapping.
    void* p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) return New(std::strerror(errno));
    data_ = static_cast<const uint8_t*>(p);
    size_ = static_cast<size_t>(st.st_size);
    // A null Error means success; data_ and size_ are set only on this path.
    return nullptr;
  }
  // Empty when open failed or was never called.
  std::string_view bytes() const { return {reinterpret_cast<const char*>(data_), size_}; }

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// A minimal reader of the protocol-buffer wire format, enough to walk an ONNX model.
struct wireField {
  // Taken from the tag's upper bits; zero is never a valid field number, and next fails on it.
  uint32_t number = 0;
  uint32_t type = 0;
  uint64_t varint = 0;    // type 0
  std::string_view data;  // type 2
};

class wireReader {
 public:
  // Holds only a view, so the bytes must outlive the reader; pos_ only ever moves forward.
  explicit wireReader(std::string_view b) : b_(b) {}
  bool done() const { return pos_ >= b_.size(); }
  // Reads the next field; false when the bytes are not a valid message.
  bool next(wireField* f) {
    uint64_t tag = 0;
    if (!varint(&tag)) return false;
    // Example: the tag byte 0x3a is 58, and 58 >> 3 = 7 with 58 & 7 = 2, giving field 7 of type 2,
    // the graph of a ModelProto.
    f->number = static_cast<uint32_t>(tag >> 3);
    f->type = static_cast<uint32_t>(tag & 7);
    if (f->number == 0) return false;
    switch (f->type) {
      case 0:
        // Only types 0 and 2 fill f, and the other member keeps what an earlier field left in the
        // reused wireField, so visitors test type before reading varint or data.
        return varint(&f->varint);
      case 1:
        // Fixed 64-bit and 32-bit values are stepped over and never stored.
        return skip(8);
      case 5:
        return skip(4);
      case 2: {
        uint64_t n = 0;
        // pos_ never passes b_.size(), so b_.size() - pos_ cannot wrap; a length beyond the
        // remaining bytes, as in a cut-off file, fails here instead of reading past the end.
        if (!varint(&n) || n > b_.size() - pos_) return false;
        f->data = b_.substr(pos_, static_cast<size_t>(n));
        pos_ += static_cast<size_t>(n);
        return true;
      }
      default:
        return false;  // groups never occur in ONNX files
    }
  }

 private:
  bool varint(uint64_t* v) {
    *v = 0;
    // At most ten bytes are read, with shifts 0, 7, up to 63; running out of bytes, or a tenth
    // byte that still has its continuation bit set, fails.
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= b_.size()) return false;
      uint8_t c = static_cast<uint8_t>(b_[pos_++]);
      *v |= static_cast<uint64_t>(c & 0x7f) << shift;
      if ((c & 0x80) == 0) return true;
    }
    return false;
  }
  // Same bound as for a length-delimited field: a fixed value cut short by the end of the message
  // fails.
  bool skip(size_t n) {
    if (n > b_.size() - pos_) return false;
    pos_ += n;
    return true;
  }

  std::string_view b_;
  size_t pos_ = 0;
};

// Walks a message, calling visit for each field; false when malformed or visit says so.
template <class Visit>
bool walk(std::string_view msg, const Visit& visit) {
  // Each nested message gets its own reader over its own data view, so a nested walk never moves
  // the outer position.
  wireReader r(msg);
  wireField f;
  while (!r.done()) {
    // The first false, whether from bad bytes or from a visitor, ends this walk and every walk
    // around it.
    if (!r.next(&f) || !visit(f)) return false;
  }
  return true;
}

// ValueInfoProto.type (2) -> TypeProto.tensor_type (1) -> shape (2) -> dim (1) ->
// dim_value (1) or dim_param (2).
bool outputDims(std::string_view valueInfo, std::vector<int64_t>* dims) {
  // At each level a field of another number or type is passed over by returning true, so unknown
  // fields do not fail the walk.
  return walk(valueInfo, [&](const wireField& vi) {
    if (vi.number != 2 || vi.type != 2) return true;
    return walk(vi.data, [&](const wireField& tp) {
      if (tp.number != 1 || tp.type != 2) return true;
      return walk(tp.data, [&](const wireField& tt) {
        if (tt.number != 2 || tt.type != 2) return true;
        return walk(tt.data, [&](const wireField& shape) {
          if (shape.number != 1 || shape.type != 2) return true;
          // Reset for each dim. A dim with only dim_param, or with neither value, is recorded as
          // -1; a repeated dim_value keeps the last one.
          int64_t size = -1;
          bool ok = walk(shape.data, [&](const wireField& d) {
            if (d.number == 1 && d.type == 0) size = static_cast<int64_t>(d.varint);
            return true;
          });
          // Pushed even when the dim walk failed, but ok then fails the whole summary.
          dims->push_back(size);
          return ok;
        });
      });
    });
  });
}

}  // namespace

// Checks run in order: an empty path, then stat (a missing file gives errno's text), then a
// directory or other non-regular file, then a zero size, then read permission.
Error checkModelFile(std::string_view what, const std::string& path) {
  if (path.empty()) return fileError(what, "(none)", "no path given");
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return fileError(what, path, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fileError(what, path, "not a regular file");
  if (st.st_size == 0) return fileError(what, path, "empty file");
  if (access(path.c_str(), R_OK) != 0) return fileError(what, path, std::strerror(errno));
  return nullptr;
}

Result<onnxSummary> readOnnxSummary(const std::string& path) {
  mappedFile file;
  // The mapping's error text becomes the reason, so the message still names the model path.
  if (Error err = file.open(path)) return fileError("model", path, err.Text());
  onnxSummary out;
  bool sawGraph = false;
  // ModelProto: graph (7), metadata_props (14: key 1, value 2). GraphProto: output (12).
  bool ok = walk(file.bytes(), [&](const wireField& f) {
    if (f.number == 14 && f.type == 2) {
      std::string key;
      std::string value;
      bool entryOK = walk(f.data, [&](const wireField& e) {
        // A repeated key or value field keeps the last one; an entry without a key is stored under
        // the empty key.
        if (e.type == 2 && e.number == 1) key = e.data;
        if (e.type == 2 && e.number == 2) value = e.data;
        return true;
      });
      // A later entry with the same key replaces the earlier value.
      out.metadata[key] = value;
      return entryOK;
    }
    if (f.number == 7 && f.type == 2) {
      sawGraph = true;
      return walk(f.data, [&](const wireField& g) {
        if (g.number != 12 || g.type != 2) return true;
        // One entry per graph output, in file order, filled in place by outputDims.
        out.outputDims.emplace_back();
        return outputDims(g.data, &out.outputDims.back());
      });
    }
    return true;
  });
  // Any malformed field anywhere lands here, including one cut off by a truncated file.
  if (!ok) return damaged("model", path, "not an ONNX model");
  // A well-formed message with no graph, or with a graph that lists no outputs, gets its own
  // reason.
  if (!sawGraph || out.outputDims.empty()) return damaged("model", path, "no graph outputs");
  return out;
}

Error checkMetadata(std::string_view what, const std::string& path, const onnxSummary& model,
                    const std::vector<std::string_view>& keys) {
  for (std::string_view key : keys) {
    // An empty value counts as missing, so checkSenseVoice can rely on vocab_size being non-empty.
    auto it = model.metadata.find(std::string(key));
    if (it == model.metadata.end() || it->second.empty()) {
      std::string why = "metadata \"";
      why += key;
      why += "\" is missing";
      return damaged(what, path, why);
    }
  }
  return nullptr;
}

Result<tokenTable> readTokens(std::string_view what, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fileError(what, path, "cannot be opened");
  tokenTable out;
  std::string line;
  int lineNo = 0;
  // Each line is split on whitespace; blank lines are skipped without error, though lineNo still
  // counts them for the messages.
  while (std::getline(in, line)) {
    ++lineNo;
    std::istringstream fields(line);
    std::vector<std::string> parts;
    std::string part;
    while (fields >> part) parts.push_back(part);
    if (parts.empty()) continue;
    std::string_view id = parts.back();
    if (!id.empty() && (id[0] == '-' || id[0] == '+')) id.remove_prefix(1);
    // Examples: "hello 7" and "7" pass, while "a b 7" (three parts), "x" and "1234567890" fail;
    // the nine-digit limit keeps stoll in range.
    bool ok = parts.size() <= 2 && !id.empty() && id.size() <= 9;
    for (char c : id) ok = ok && std::isdigit(static_cast<unsigned char>(c));
    if (!ok) return damaged(what, path, "line " + std::to_string(lineNo) + " is not \"symbol id\"");
    // stoll reads the sign too, so "-3" is stored as -3; checkVocabulary later ignores such ids.
    out.ids.push_back(std::stoll(parts.back()));
    // Any lone-id line sets this; nothing counts how many such lines there are.
    if (parts.size() == 1) out.hasSpace = true;
  }
  return out;
}

Error checkVocabulary(std::string_view what, const std::string& path, const tokenTable& tokens,
                      int64_t vocab) {
  // The size comes from the model's metadata. A table of n ids lacks one of 0..n whenever the
  // vocabulary is larger, so looking that far finds the first missing id without a table sized
  // by whatever the model claims.
  const int64_t limit =
      std::min<int64_t>(std::max<int64_t>(vocab, 0), static_cast<int64_t>(tokens.ids.size()) + 1);
  // Example: 5 ids with vocab 1000 give limit 6, and with ids 0 to 4 present, id 5 is reported as
  // "token 5 of 1000 is missing". With vocab 3 the limit is 3, and ids 3 and 4 are ignored.
  std::vector<bool> seen(static_cast<size_t>(limit), false);
  for (int64_t id : tokens.ids) {
    // Duplicates mark the same slot; ids outside 0 to limit - 1 are skipped.
    if (id >= 0 && id < limit) seen[static_cast<size_t>(id)] = true;
  }
  for (int64_t id = 0; id < limit; ++id) {
    if (!seen[static_cast<size_t>(id)]) {
      return damaged(
          what, path,
          "token " + std::to_string(id) + " of " + std::to_string(vocab) + " is missing");
    }
  }
  return nullptr;
}

Result<int64_t> countLabelRows(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fileError("tagger labels", path, "cannot be opened");
  std::string line;
  // The header line is read and not checked; a file holding only a header, or nothing at all, ends
  // with zero rows.
  std::getline(in, line);  // header
  int64_t rows = 0;
  while (std::getline(in, line)) {
    size_t c1 = line.find(',');
    size_t c2 = c1 == std::string::npos ? c1 : line.find(',', c1 + 1);
    // Example: for `0,abc,"Speech"`, c1 is 1 and c2 is 5. c1 > 0 rejects an empty index, c1 <= 9
    // keeps stoll in range, and the index must equal the running row count.
    bool ok = c2 != std::string::npos && c1 > 0 && c1 <= 9;
    for (size_t i = 0; ok && i < c1; ++i) ok = std::isdigit(static_cast<unsigned char>(line[i]));
    if (ok) ok = std::stoll(line.substr(0, c1)) == rows;
    // The name is everything after the second comma, so it may contain commas; only its first and
    // last characters must be quotes.
    std::string_view name = ok ? std::string_view(line).substr(c2 + 1) : std::string_view();
    ok = ok && name.size() >= 2 && name.front() == '"' && name.back() == '"';
    if (!ok) {
      return damaged("tagger labels", path,
                     "row " + std::to_string(rows + 1) + " is not index,mid,\"name\" in order");
    }
    ++rows;
  }
  if (rows == 0) return damaged("tagger labels", path, "no label rows");
  return rows;
}

}  // namespace qv::speech
