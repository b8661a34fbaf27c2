#pragma once
// The view model: what every surface says about the voice session, the task card and a
// confirmation that waits for the user. `Project` turns one snapshot of the shared state and the
// message table into a `ViewModel`; the voice panel, the tray page, the main window's frame and
// the quit confirmation all read it, so each operation that needs consent (its name, arguments,
// targets and the confirm button) is worded the same everywhere.
//
// Pure functions of their arguments: no lock, no clock, no I/O; any thread may call them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/core/state.h"
#include "internal/desktop/app/app.h"
#include "internal/i18n/messages.h"

namespace qv::desktop {

// One argument of an operation as the confirmation card lists it.
struct ArgView {
  std::string Label;
  std::string Value;
  int Lines = 0;  // "\n" in Value plus one
  int Runes = 0;  // characters of Value
  bool operator==(const ArgView&) const = default;
};

// An operation as the user reads it.
struct OperationView {
  std::string ID;
  std::string Label;          // the operation's display name
  std::vector<ArgView> Args;  // in the document's key order
  std::string RawArgs;        // the document re-indented, only when Args could not be built
  std::string Workdir;
  std::vector<std::string> Targets;
  int TargetCount = 0;
  bool operator==(const OperationView&) const = default;
};

struct TaskView {
  std::string ID;
  std::string Title;
  core::TaskStatus Status = core::TaskStatus::None;
  std::shared_ptr<const OperationView> Operation;  // null without an operation
};

// A confirmation that waits; its button label lives in ViewModel::Click.
struct PendingView {
  uint64_t ID = 0;
  uint64_t Generation = 0;
  std::string Digest;
  std::string Kind;    // "click" or "voice"
  std::string Phrase;  // the words of a voice confirmation
  Time ExpiresAt;
  std::shared_ptr<const OperationView> Operation;  // the current task's operation
};

struct ViewModel {
  std::string MicText;
  std::string Headline;
  std::string Hint;
  std::string StatusText;
  bool SessionOpen = false;
  bool Muted = false;
  bool Speaking = false;
  bool WindowVisible = false;
  std::string TaskTitle;
  std::string TaskStatus;  // the status word
  std::string TaskStatusLabel;
  bool TaskActive = false;
  std::shared_ptr<const TaskView> Task;  // null without a task
  int TaskOthers = 0;
  int RunningTasks = 0;
  bool CanStopSpeech = false;
  bool CanCancelTask = false;
  bool NeedsClick = false;
  uint64_t PendingID = 0;
  ClickRequest Click;
  std::shared_ptr<const PendingView> Pending;  // null without a confirmation
};

ViewModel Project(const core::Snapshot& s, const i18n::Messages& m);

// Null for an absent operation.
std::shared_ptr<const OperationView> projectOperation(const std::optional<core::Operation>& op,
                                                      const i18n::Messages& m);
// The rows of an argument object, in document order; nullopt when the document is not exactly
// one object.
std::optional<std::vector<ArgView>> projectArgs(std::string_view raw, const i18n::Messages& m);
std::string argValue(const i18n::Messages& m, std::string_view raw);
std::string argLabel(const i18n::Messages& m, std::string_view key);
std::string operationLabel(const i18n::Messages& m, std::string_view name);
// The task status word in the user's language (also used by the conversation page).
std::string taskStatusLabel(const i18n::Messages& m, std::string_view status);
// The confirm button's text.
std::string clickLabel(const i18n::Messages& m, const core::Confirmation& p,
                       const OperationView* op);
// `s` with every invisible or control character but the line feed written as \uXXXX; invalid
// UTF-8 becomes U+FFFD.
std::string visibleText(std::string_view s);
bool hiddenRune(char32_t r);
// The document re-indented (two spaces a level) when it is valid JSON; else as it stands.
std::string indentArgs(std::string_view raw);

}  // namespace qv::desktop
