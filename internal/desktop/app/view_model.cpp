#include "internal/desktop/app/view_model.h"

#include <unicode/uchar.h>

#include "internal/base/gofmt.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/base/utf8.h"

namespace qv::desktop {

namespace {

using core::TaskStatus;

// Only these three statuses count as active; any other status leaves TaskActive false and skips
// the working line.
bool taskActive(TaskStatus s) {
  return s == TaskStatus::Pending || s == TaskStatus::Running || s == TaskStatus::Cancelling;
}

struct voiceLine {
  std::string_view mic, status, headline, hint;
};

// The checks run in priority order and the first match wins: closed session, pending confirmation,
// speaking, active task, busy dictation, a mode other than conversation, muted, then listening. So
// a pending confirmation outranks speech, and a voice confirmation shows its own phrase as the
// hint.
voiceLine voiceLineFor(const core::Snapshot& s, const i18n::Messages& m) {
  const i18n::DetailText& d = m.Panel.Detail;
  const core::VoiceState& v = s.Voice;
  if (!s.SessionOpen) return {d.MicOff, d.StatusClosed, d.HeadlineReady, d.HintClosed};
  if (s.Pending) {
    if (s.Muted) return {d.MicOn, d.StatusPending, d.HeadlinePendingMuted, d.HintPendingMuted};
    if (s.Pending->Kind == core::ConfirmationVoice) {
      return {d.MicOn, d.StatusPending, d.HeadlinePendingVoice, s.Pending->Phrase};
    }
    return {d.MicOn, d.StatusPending, d.HeadlinePendingClick, d.HintPendingClick};
  }
  if (s.Speaking) return {d.MicSpeaking, d.StatusSpeaking, d.HeadlineSpeaking, d.HintSpeaking};
  if (s.Task && taskActive(s.Task->Status)) {
    return {d.MicOn, d.StatusWorking, d.HeadlineWorking, d.HintWorking};
  }
  // An empty Dictation state gives Starting, the listening state gives Dictating, and any other
  // value gives Processing; mic and hint stay empty here.
  if (v.Mode == core::VoiceMode::VoiceDictation && v.Busy) {
    std::string_view headline = m.VoiceStrip.Processing;
    if (s.Dictation.empty()) {
      headline = m.VoiceStrip.Starting;
    } else if (s.Dictation == core::DictationListening) {
      headline = m.VoiceStrip.Dictating;
    }
    return {{}, m.VoiceStrip.Dictation, headline, {}};
  }
  if (v.Mode != core::VoiceMode::VoiceConversation) {
    return {{}, d.StatusClosed, d.HeadlineReady, d.HintClosed};
  }
  if (s.Muted) return {{}, d.StatusMuted, d.HeadlineMuted, d.HintMuted};
  return {d.MicOn, d.StatusListening, d.HeadlineListening, d.HintListening};
}

// Go's json.Indent with no prefix and two spaces a level over a document already known to be
// one valid value: leading white space dropped, trailing white space kept, empty arrays and
// objects left as they are.
std::string reindent(std::string_view raw) {
  // Trailing white space is cut off before the loop and appended again at the end, so it never
  // gets indented.
  size_t start = 0;
  while (start < raw.size() &&
         (raw[start] == ' ' || raw[start] == '\t' || raw[start] == '\r' || raw[start] == '\n')) {
    ++start;
  }
  std::string out;
  out.reserve(raw.size() * 2);
  int depth = 0;
  bool inString = false, escaped = false, needIndent = false;
  auto newline = [&](int d) {
    out.push_back('\n');
    out.append(static_cast<size_t>(d) * 2, ' ');
  };
  size_t end = raw.size();
  while (end > start && (raw[end - 1] == ' ' || raw[end - 1] == '\t' || raw[end - 1] == '\r' ||
                         raw[end - 1] == '\n')) {
    --end;
  }
  for (size_t i = start; i < end; ++i) {
    char c = raw[i];
    // Inside a string every byte is copied as is, white space included; escaped makes sure an
    // escaped quote does not end the string.
    if (inString) {
      out.push_back(c);
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    // The newline after an opener is deferred until the next token, so a closer that follows at
    // once leaves the pair compact. For {"a":[]} the output is "{", a newline, two spaces, "a":
    // [], a newline, then "}".
    if (needIndent && c != ']' && c != '}') {
      needIndent = false;
      ++depth;
      newline(depth);
    }
    switch (c) {
      case '"':
        inString = true;
        out.push_back(c);
        break;
      case '{':
      case '[':
        out.push_back(c);
        needIndent = true;
        break;
      case ',':
        out.push_back(c);
        newline(depth);
        break;
      case ':':
        out.append(": ");
        break;
      case '}':
      case ']':
        if (needIndent) {
          needIndent = false;  // an empty one stays compact
        } else {
          --depth;
          newline(depth);
        }
        out.push_back(c);
        break;
      default:
        out.push_back(c);
    }
  }
  // Appends the trailing white space trimmed before the loop.
  out.append(raw.substr(end));
  return out;
}

}  // namespace

// C0 controls, DEL and the C1 range are hidden, as are Unicode format characters and line or
// paragraph separators.
bool hiddenRune(char32_t r) {
  if (r < 32 || (r >= 127 && r <= 159)) return true;
  int8_t t = u_charType(static_cast<UChar32>(r));
  return t == U_FORMAT_CHAR || t == U_LINE_SEPARATOR || t == U_PARAGRAPH_SEPARATOR;
}

std::string visibleText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    s.remove_prefix(d.size);
    if (d.rune != '\n' && hiddenRune(d.rune)) {
      out += Sprintf("\\u%04x", static_cast<uint32_t>(d.rune));
    } else {
      AppendRune(&out, d.rune);
    }
  }
  return out;
}

std::string indentArgs(std::string_view raw) {
  json::Reader r(raw);
  // Only a single complete JSON value with nothing after it is reindented; any other input is
  // returned byte for byte.
  if (!r.RawValue() || !r.AtEnd()) return std::string(raw);
  return reindent(raw);
}

std::string operationLabel(const i18n::Messages& m, std::string_view name) {
  const i18n::DetailText& d = m.Panel.Detail;
  static constexpr struct {
    std::string_view name;
    std::string_view i18n::DetailText::*text;
  } names[] = {
      {"files_list", &i18n::DetailText::OpFilesList},
      {"files_read", &i18n::DetailText::OpFilesRead},
      {"files_write", &i18n::DetailText::OpFilesWrite},
      {"files_delete", &i18n::DetailText::OpFilesDelete},
      {"command_run", &i18n::DetailText::OpCommandRun},
      {"web_fetch", &i18n::DetailText::OpWebFetch},
      {"web_search", &i18n::DetailText::OpWebSearch},
      {"data_disclose", &i18n::DetailText::OpDataDisclose},
  };
  // Known operation names map to localized text; any other name is shown as is, with hidden
  // characters escaped.
  for (const auto& n : names) {
    if (n.name == name) return std::string(d.*n.text);
  }
  return visibleText(name);
}

std::string argLabel(const i18n::Messages& m, std::string_view key) {
  const i18n::DetailText& d = m.Panel.Detail;
  static constexpr struct {
    std::string_view key;
    std::string_view i18n::DetailText::*text;
  } keys[] = {
      {"path", &i18n::DetailText::ArgPath},
      {"content", &i18n::DetailText::ArgContent},
      {"overwrite", &i18n::DetailText::ArgOverwrite},
      {"executable", &i18n::DetailText::ArgExecutable},
      {"argv", &i18n::DetailText::ArgArgv},
      {"query", &i18n::DetailText::ArgQuery},
      {"objective", &i18n::DetailText::ArgObjective},
      {"num_results", &i18n::DetailText::ArgNumResults},
      {"url", &i18n::DetailText::ArgURL},
      {"digest", &i18n::DetailText::ArgDigest},
      {"source", &i18n::DetailText::ArgSource},
      {"preview", &i18n::DetailText::ArgPreview},
  };
  // Same lookup for argument keys; unknown keys fall back to visibleText.
  for (const auto& k : keys) {
    if (k.key == key) return std::string(d.*k.text);
  }
  return visibleText(key);
}

// JSON strings lose their quotes, arrays become one item per line with each item formatted
// recursively, true and false become yes and no, and an empty string or empty array becomes
// ArgEmpty. Numbers, objects and null, and any input that fails to parse, come back as the trimmed
// raw text.
std::string argValue(const i18n::Messages& m, std::string_view raw) {
  const i18n::DetailText& d = m.Panel.Detail;
  std::string_view v = TrimSpace(raw);
  if (v.empty()) return std::string(d.ArgEmpty);
  if (v.front() == '"') {
    json::Reader r(v);
    Result<json::Token> t = r.Next();
    if (!t || t->kind != json::TokenKind::String || !r.AtEnd()) return std::string(v);
    if (t->text.empty()) return std::string(d.ArgEmpty);
    return visibleText(t->text);
  }
  if (v.front() == '[') {
    json::Reader r(v);
    Result<json::Token> open = r.Next();
    if (!open || open->kind != json::TokenKind::BeginArray) return std::string(v);
    std::vector<std::string> items;
    while (r.More()) {
      Result<std::string_view> item = r.RawValue();
      if (!item) return std::string(v);
      items.push_back(argValue(m, *item));
    }
    Result<json::Token> close = r.Next();
    if (!close || close->kind != json::TokenKind::EndArray || !r.AtEnd()) return std::string(v);
    if (items.empty()) return std::string(d.ArgEmpty);
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out.push_back('\n');
      out += items[i];
    }
    return out;
  }
  if (v == "true") return std::string(d.ArgYes);
  if (v == "false") return std::string(d.ArgNo);
  return std::string(v);
}

// Yields a row for each key in document order, but only when the input is a top-level object of
// string keys; any failure returns nullopt so the caller falls back to RawArgs.
std::optional<std::vector<ArgView>> projectArgs(std::string_view raw, const i18n::Messages& m) {
  json::Reader r(raw);
  Result<json::Token> open = r.Next();
  if (!open || open->kind != json::TokenKind::BeginObject) return std::nullopt;
  std::vector<ArgView> rows;
  rows.reserve(4);
  while (r.More()) {
    Result<json::Token> key = r.Next();
    if (!key || key->kind != json::TokenKind::String) return std::nullopt;
    Result<std::string_view> value = r.RawValue();
    if (!value) return std::nullopt;
    rows.push_back({argLabel(m, key->text), argValue(m, *value), 0, 0});
  }
  Result<json::Token> close = r.Next();
  if (!close) return std::nullopt;
  // Exactly the end of input may follow: a second document or any other text refuses it.
  Result<json::Token> after = r.Next();
  if (after || !Is(after.error(), json::ErrEOF)) return std::nullopt;
  for (ArgView& a : rows) {
    a.Lines = 1;
    for (char c : a.Value) a.Lines += c == '\n' ? 1 : 0;
    a.Runes = static_cast<int>(RuneCount(a.Value));
  }
  return rows;
}

std::shared_ptr<const OperationView> projectOperation(const std::optional<core::Operation>& op,
                                                      const i18n::Messages& m) {
  if (!op) return nullptr;
  auto v = std::make_shared<OperationView>();
  v->ID = op->ID;
  v->Label = operationLabel(m, op->Name);
  v->Workdir = op->Workdir;
  v->Targets = op->Targets;
  v->TargetCount = static_cast<int>(v->Targets.size());
  // Empty Args leaves both Args and RawArgs unset.
  if (!op->Args.empty()) {
    if (std::optional<std::vector<ArgView>> args = projectArgs(op->Args, m)) {
      v->Args = std::move(*args);
    } else {
      v->RawArgs = indentArgs(op->Args);
    }
  }
  return v;
}

std::string taskStatusLabel(const i18n::Messages& m, std::string_view status) {
  const i18n::TaskStatusText& t = m.TaskStatus;
  if (status == "running") return std::string(t.Running);
  if (status == "pending") return std::string(t.Pending);
  if (status == "cancelling") return std::string(t.Cancelling);
  if (status == "stopped") return std::string(t.Stopped);
  if (status == "done") return std::string(t.Done);
  if (status == "failed") return std::string(t.Failed);
  return std::string(t.Unknown);
}

// The name falls back from the operation label to the confirmation kind, then to UnknownKind. A
// target count is appended only when it is positive.
std::string clickLabel(const i18n::Messages& m, const core::Confirmation& p,
                       const OperationView* op) {
  const i18n::DetailText& d = m.Panel.Detail;
  std::string name;
  if (op != nullptr) name = std::string(TrimSpace(op->Label));
  if (name.empty()) name = std::string(TrimSpace(p.Kind));
  if (name.empty()) name = std::string(d.UnknownKind);
  std::string label = Sprintf(d.ClickLabel, name, p.ID);
  if (op != nullptr && op->TargetCount > 0) label += Sprintf(d.MoreTargets, op->TargetCount);
  return label;
}

ViewModel Project(const core::Snapshot& s, const i18n::Messages& m) {
  ViewModel vm;
  voiceLine line = voiceLineFor(s, m);
  vm.MicText = std::string(line.mic);
  vm.StatusText = std::string(line.status);
  vm.Headline = std::string(line.headline);
  vm.Hint = std::string(line.hint);
  const core::VoiceState& v = s.Voice;
  // This overrides the mic text chosen by voiceLineFor: off when the session is closed, when there
  // is no voice mode, or when dictation is not listening; otherwise muted when muted.
  if (!s.SessionOpen || v.Mode == core::VoiceMode::VoiceNone ||
      (v.Mode == core::VoiceMode::VoiceDictation && s.Dictation != core::DictationListening)) {
    vm.MicText = std::string(m.Panel.Detail.MicOff);
  } else if (s.Muted) {
    vm.MicText = std::string(m.Panel.Detail.MicMuted);
  }
  vm.SessionOpen = s.SessionOpen;
  vm.Muted = s.Muted;
  vm.Speaking = s.Speaking;
  vm.WindowVisible = s.WindowVisible;
  vm.RunningTasks = s.RunningTasks;

  if (s.Task) {
    auto t = std::make_shared<TaskView>();
    t->ID = s.Task->ID;
    t->Title = s.Task->Title;
    t->Status = s.Task->Status;
    t->Operation = projectOperation(s.Task->Operation, m);
    vm.TaskTitle = s.Task->Title;
    vm.TaskStatus = std::string(core::TaskStatusText(s.Task->Status));
    vm.TaskStatusLabel = taskStatusLabel(m, vm.TaskStatus);
    vm.TaskActive = taskActive(s.Task->Status);
    // The shown task is not counted among the others when it is the running one: RunningTasks 3
    // with a running task gives 2, and the result never drops below 0.
    int others = s.RunningTasks - (s.Task->Status == TaskStatus::Running ? 1 : 0);
    vm.TaskOthers = others > 0 ? others : 0;
    vm.Task = std::move(t);
  }
  vm.CanStopSpeech = s.Speaking;
  // Cancelling stays possible while any task runs, even if the shown task is finished.
  vm.CanCancelTask = s.RunningTasks > 0 || vm.TaskActive;

  if (s.Pending) {
    const core::Confirmation& c = *s.Pending;
    // A click is needed only while the session is open and the confirmation's kind is the click
    // kind.
    vm.NeedsClick = s.SessionOpen && c.Kind == core::ConfirmationClick;
    vm.PendingID = c.ID;
    auto p = std::make_shared<PendingView>();
    p->ID = c.ID;
    p->Generation = c.Generation;
    p->Digest = c.OperationDigest;
    p->Kind = c.Kind;
    p->Phrase = c.Phrase;
    p->ExpiresAt = c.ExpiresAt;
    // The pending view shares the task view's operation pointer and does not project the operation
    // a second time.
    if (vm.Task) p->Operation = vm.Task->Operation;
    vm.Click = {c.ID, c.Generation, c.OperationDigest, clickLabel(m, c, p->Operation.get())};
    vm.Pending = std::move(p);
  }
  return vm;
}

}  // namespace qv::desktop
