#pragma once
// The conversation record: the append-only log of every message of the agent's conversation,
// one JSON line per message in state/thread.jsonl, so that the conversation survives a restart.
//
// `Store` reads the file whole when opened and keeps every readable message in memory in file
// order; lines it cannot read, a last line that a crash cut off among them, are listed as
// problems and stay in the file until the record is cleared (opening never rewrites it).
// `Append` writes one line durably (one write, then fsync) before the message counts; after a
// last line without its line feed it writes the line feed first, so a cut-off line never glues
// onto the new one. The change counter `Version` rises with every successful append and clear,
// so views can tell when to reload.
//
// Every method may be called from any thread. Lock order: the conversation line's lock, then
// `mu_`, then the file's lock (an flock that appends of every process take); nothing is called
// out while `mu_` is held.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agentcore/agent_message.h"
#include "internal/base/result.h"

namespace qv::thread {

// A record line longer than this (its line feed not counted) cannot be read back.
inline constexpr size_t maxRecordLine = (8u << 20) - 1;
// The file beside the record where an earlier build set unreadable lines aside; `Clear` removes
// it with the record.
inline constexpr std::string_view damagedSuffix = ".damaged";
// The temporary files of the checkpoint (and of the record rewrites of an earlier build), in
// their folder.
inline constexpr std::string_view temporaryPattern = "thread-*.tmp";

class Store {
 public:
  explicit Store(std::string path) : path_(std::move(path)) {}

  // Adds one message durably at the end. On any failure the record, in memory and on disk, is
  // as it was.
  Error Append(const agentcore::AgentMessage& m);
  // As Append, and gives the number of messages just after this one went in.
  Result<size_t> AppendCounted(const agentcore::AgentMessage& m);
  // Deletes the record file (and the lines an earlier build set aside beside it) and empties the
  // store; a failed deletion leaves the store as it was.
  Error Clear();

  std::vector<agentcore::AgentMessage> Messages() const;
  // A copy of the messages from index `from` on (none when `from` is past the end).
  std::vector<agentcore::AgentMessage> MessagesFrom(size_t from) const;
  // A copy of the messages from the last one of `kind` on; all of them when none has it.
  std::vector<agentcore::AgentMessage> MessagesFromLast(std::string_view kind) const;
  std::vector<std::string> Problems() const;
  size_t Len() const;
  uint64_t Version() const;

  const std::string& Path() const { return path_; }

 private:
  friend Result<std::unique_ptr<Store>> Open(const std::string& path);

  const std::string path_;
  mutable std::mutex mu_;
  std::vector<agentcore::AgentMessage> history_;  // guarded by mu_
  std::vector<std::string> problems_;             // guarded by mu_
  uint64_t version_ = 0;                          // guarded by mu_
};

// Creates the file's folder (0700) and reads the record; a missing file gives an empty store.
// Unreadable lines are no error: they are listed by `Problems`, and a line too long to read
// ends the reading with one more problem.
Result<std::unique_ptr<Store>> Open(const std::string& path);

}  // namespace qv::thread
