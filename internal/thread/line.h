#pragma once
// The conversation line: the agent's thread store. It joins the conversation record with the
// compaction checkpoint (state/thread-context.json beside it), which holds the compacted history
// as of the last compaction and the number of record rows that history stands for, so that after
// a restart the agent resumes from the compacted history plus what came after it rather than
// from the whole record.
//
// Checkpoint file: one compact JSON object {"version":1,"rows":N,"messages":[…] or null},
// written atomically (temporary "thread-*.tmp" in the same folder, renamed over it), mode 0600.
// A file that cannot be read, of another version, or whose rows lie outside the record is
// ignored: the history is then rebuilt from the record's last summary row.
//
// Every method may be called from any thread. `Messages`, `Checkpoint` and `Clear` hold `mu_`
// for their whole run; lock order: `mu_`, then the record's lock. `Append`, `Record` and
// `Version` go to the record alone.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/agentcore/thread_store.h"
#include "internal/base/result.h"
#include "internal/thread/record.h"

namespace qv::thread {

class Line final : public agentcore::ThreadStore {
 public:
  Line(std::unique_ptr<Store> record, std::string path);

  // The record's Append.
  Error Append(const agentcore::AgentMessage& m) override;
  // Appends the newest summary of `history` to the record (when it holds one), then writes the
  // checkpoint of `history` standing for every record row so far and keeps it in force. On a
  // failure the checkpoint in force stays as it was.
  Error Checkpoint(const std::vector<agentcore::AgentMessage>& history) override;
  // Removes the checkpoint file and empties the record. A failure leaves the record as it was,
  // or (when only the record could not be emptied) without the checkpoint on disk.
  Error Clear() override;
  // The checkpoint's messages followed by the record rows after it; without a checkpoint, the
  // record from its last summary row (all of it when it has none).
  std::vector<agentcore::AgentMessage> Messages() override;

  Store& Record() { return *record_; }
  uint64_t Version() const { return record_->Version(); }

 private:
  friend Result<std::unique_ptr<Line>> OpenLine(const std::string& recordPath,
                                                const std::string& contextPath);
  void load();

  const std::unique_ptr<Store> record_;
  const std::string path_;
  std::mutex mu_;
  size_t rows_ = 0;                               // guarded by mu_
  std::vector<agentcore::AgentMessage> context_;  // guarded by mu_
  bool contextOK_ = false;                        // guarded by mu_
};

// Opens the record (its error is returned) and loads the checkpoint once; a missing or unusable
// checkpoint is no error.
Result<std::unique_ptr<Line>> OpenLine(const std::string& recordPath,
                                       const std::string& contextPath);

}  // namespace qv::thread
