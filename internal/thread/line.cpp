// The conversation line and its compaction checkpoint.

#include "internal/thread/line.h"

#include <unistd.h>

#include <array>
#include <cerrno>

#include "internal/base/atomic_file.h"
#include "internal/base/atomic_file_sweep.h"
#include "internal/base/gofmt.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/thread/message_codec.h"

namespace qv::thread {

using agentcore::AgentMessage;

namespace {

// A checkpoint of any other version is ignored by load, which then falls back to the record alone.
constexpr int64_t contextVersion = 1;
// A compacted history is small; a checkpoint file larger than this is not one of ours.
constexpr size_t maxContextBytes = 256u << 20;

// rows counts how many record rows the compacted messages already stand for; Messages adds the
// record from that row on.
struct checkpoint {
  int64_t version = 0;
  int64_t rows = 0;
  std::vector<AgentMessage> messages;
};

// A JSON null leaves *out unchanged. A number too large for int64, such as 2^63, becomes -1, which
// load then rejects.
Error wholeNumber(std::string_view raw, std::string_view name, int64_t* out) {
  Result<json::Value> v = json::Parse(raw);
  if (!v) return v.error();
  if (v->is_null()) return nullptr;
  if (!v->is_number_integer()) {
    return New(Cat("json: cannot unmarshal ", raw, " into field \"", name, "\" of type int"));
  }
  *out = v->is_number_unsigned() && v->get<uint64_t>() > INT64_MAX ? -1 : v->get<int64_t>();
  return nullptr;
}

// The callback gets each known field's raw JSON by its index in `fields`. Non-space text after the
// object makes the whole file invalid.
Result<checkpoint> decodeCheckpoint(std::string_view text) {
  static constexpr std::array<std::string_view, 3> fields = {"version", "rows", "messages"};
  checkpoint c;
  Result<size_t> read = json::ReadLenientObject(
      text, fields, false, [&](size_t field, std::string_view raw) -> Error {
        switch (field) {
          case 0:
            return wholeNumber(raw, "version", &c.version);
          case 1:
            return wholeNumber(raw, "rows", &c.rows);
          default: {
            Result<std::vector<AgentMessage>> ms = DecodeMessages(raw);
            if (!ms) return ms.error();
            c.messages = std::move(*ms);
            return nullptr;
          }
        }
      });
  if (!read) return read.error();
  if (!TrimSpace(text.substr(*read)).empty()) {
    return New("invalid character after top-level value");
  }
  return c;
}

}  // namespace

Line::Line(std::unique_ptr<Store> record, std::string path)
    : record_(std::move(record)), path_(std::move(path)) {}

Result<std::unique_ptr<Line>> OpenLine(const std::string& recordPath,
                                       const std::string& contextPath) {
  // Checkpoints and rewrites of the record that a crash cut short left private copies of the
  // conversation. One that cannot go now is tried again at the next opening.
  const size_t slash = contextPath.rfind('/');
  (void)SweepAbandoned(slash == std::string::npos ? "." : contextPath.substr(0, slash + 1),
                       temporaryPattern);
  Result<std::unique_ptr<Store>> record = Open(recordPath);
  if (!record) return record.error();
  auto line = std::make_unique<Line>(std::move(*record), contextPath);
  // A missing or unusable checkpoint is not an error; load leaves the line in its fallback state.
  line->load();
  return line;
}

void Line::load() {
  std::lock_guard<std::mutex> lock(mu_);
  // Reset first, so that any early return leaves Messages reading from the record's last summary.
  context_.clear();
  rows_ = 0;
  contextOK_ = false;
  Result<std::string> text = ReadFile(path_, maxContextBytes);
  if (!text) return;
  Result<checkpoint> c = decodeCheckpoint(*text);
  if (!c || c->version != contextVersion) return;
  // A row count past the record's end cannot be applied to this record, so the checkpoint is
  // ignored.
  if (c->rows < 0 || static_cast<uint64_t>(c->rows) > record_->Len()) return;
  context_ = std::move(c->messages);
  rows_ = static_cast<size_t>(c->rows);
  contextOK_ = true;
}

// Goes straight to the record, without taking mu_.
Error Line::Append(const AgentMessage& m) { return record_->Append(m); }

std::vector<AgentMessage> Line::Messages() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!contextOK_) return record_->MessagesFromLast(agentcore::KindSummary);
  std::vector<AgentMessage> out = context_;
  // The compacted history, then the record rows from rows_ on. With rows_ 40 and 45 rows, that is
  // context_ followed by rows 40 to 44.
  std::vector<AgentMessage> after = record_->MessagesFrom(rows_);
  out.insert(out.end(), std::make_move_iterator(after.begin()),
             std::make_move_iterator(after.end()));
  return out;
}

Error Line::Checkpoint(const std::vector<AgentMessage>& history) {
  std::lock_guard<std::mutex> lock(mu_);
  size_t rows = 0;
  const AgentMessage* summary = nullptr;
  // Searches from the end for the newest summary.
  for (size_t i = history.size(); i > 0; --i) {
    if (history[i - 1].Kind == agentcore::KindSummary) {
      summary = &history[i - 1];
      break;
    }
  }
  if (summary != nullptr) {
    // The summary is also appended to the record, and rows takes the count AppendCounted returns.
    Result<size_t> n = record_->AppendCounted(*summary);
    if (!n) return n.error();
    rows = *n;
  } else {
    // With no summary, the checkpoint stands for the whole record as it is now.
    rows = record_->Len();
  }
  Result<std::string> messages = EncodeMessages(history);
  if (!messages) return Wrap(messages.error(), "thread: encode checkpoint");
  // Produces, for example, {"version":1,"rows":42,"messages":[...]}.
  std::string text = Cat("{\"version\":", contextVersion, ",\"rows\":", rows, ",\"messages\":");
  text += *messages;
  text.push_back('}');
  // Any temporary file a crash leaves here matches temporaryPattern, which OpenLine sweeps.
  if (Error err = WriteFileAtomicTemp(path_, text, temporaryPattern, 0600)) {
    return Wrap(err, "thread: write checkpoint");
  }
  // Memory changes only after the file was written, so a failed write leaves Messages as it was.
  context_ = history;
  rows_ = rows;
  contextOK_ = true;
  return nullptr;
}

Error Line::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  // The checkpoint goes first: a checkpoint left behind by an emptied record would be taken up
  // again once the new record grew past its row count, and would put the old conversation back.
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    return Wrap(PathErr("remove", path_, errno), "thread: clear checkpoint");
  }
  if (Error err = record_->Clear()) return err;
  context_.clear();
  rows_ = 0;
  // From now on, Messages reads from the record's last summary until the next Checkpoint.
  contextOK_ = false;
  return nullptr;
}

}  // namespace qv::thread
