#pragma once
// The conversation line as start-up opens it (state/thread.jsonl with its checkpoint
// state/thread-context.json), the report of the record's unreadable lines, the transcript lines
// it seeds the voice panel with, and the line as the main window's dialogue source. Opened once
// on the main thread; the line lives until the process ends. A line that cannot be opened is
// reported ("thread: <error>") and the program runs without the conversation record.

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "internal/base/result.h"
#include "internal/core/state.h"
#include "internal/desktop/app/app.h"
#include "internal/thread/line.h"

namespace qv::cmd {

// Opens the line over the two data-folder paths (their errors returned as they are).
Result<std::unique_ptr<thread::Line>> openThreadLine(const Result<std::string>& record,
                                                     const Result<std::string>& context);

// Writes "thread: N unreadable line(s) dropped" to `log` when the record had unreadable lines,
// and gives the transcript to seed: the record's dialogue, plus a system line about the dropped
// lines.
std::vector<core::TranscriptEntry> threadTranscript(thread::Line& line, std::ostream& log);

// The record as the desktop's dialogue source. Called from the UI thread; the record guards
// itself.
class dialogueLine final : public desktop::DialogueSource {
 public:
  explicit dialogueLine(std::shared_ptr<thread::Line> line) : line_(std::move(line)) {}
  int Len() override;
  uint64_t Version() override;
  desktop::DialogueWindow Window(int from, int to) override;

 private:
  std::shared_ptr<thread::Line> line_;
};

}  // namespace qv::cmd
