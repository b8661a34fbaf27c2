/*
 * Opens the conversation line from its record and checkpoint paths, turns the record into the
 * voice panel's seed transcript with a system note when unreadable lines were dropped, and adapts
 * the line into the desktop's dialogue source, reading its length, version and windows straight
 * from the record.
 */
#include "cmd/quenlith-voice/startup/startup_thread.h"

#include "internal/base/gofmt.h"
#include "internal/thread/dialogue.h"

namespace qv::cmd {

Result<std::unique_ptr<thread::Line>> openThreadLine(const Result<std::string>& record,
                                                     const Result<std::string>& context) {
  // The record path is checked first, so when both paths failed only the record's error is
  // returned.
  if (!record) return record.error();
  if (!context) return context.error();
  return thread::OpenLine(*record, *context);
}

std::vector<core::TranscriptEntry> threadTranscript(thread::Line& line, std::ostream& log) {
  std::vector<core::TranscriptEntry> out = thread::Transcript(line.Record().Messages());
  const size_t problems = line.Record().Problems().size();
  if (problems > 0) {
    log << Sprintf("thread: %d unreadable line(s) dropped\n", problems);
    out.push_back(core::TranscriptEntry{
        "system",
        Sprintf("%d unreadable line(s) of the conversation record were dropped", problems)});
  }
  return out;
}

int dialogueLine::Len() { return static_cast<int>(line_->Record().Len()); }

uint64_t dialogueLine::Version() { return line_->Version(); }

desktop::DialogueWindow dialogueLine::Window(int from, int to) {
  desktop::DialogueWindow w;
  w.From = from;
  w.To = to;
  auto [entries, prev] = thread::DialogueRange(line_->Record().Messages(), from, to);
  w.Entries = std::move(entries);
  w.Prev = prev;
  return w;
}

}  // namespace qv::cmd
