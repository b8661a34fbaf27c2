// The speech-event bridge: every speech event of the live runtime passes here on its way to the
// runner. Events of any session but the open one are dropped; device changes, echo status,
// notices and failures are answered here; the rest goes on to the runner. The texts the UI
// shows about speech live under `captionMu`; the runner and the diagnostics sink are always
// called without it.

#include <utility>

#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/desktop/app/app.h"

namespace qv::desktop {
namespace {

constexpr size_t captionLimit = 512;  // code points
constexpr size_t noticeLimit = 256;

// Valid UTF-8 (each invalid run becomes U+FFFD), cut to `limit` code points with "…" when longer.
std::string shown(std::string_view text, size_t limit) {
  std::string valid = ToValidUTF8(text);
  if (RuneCount(valid) <= limit) return valid;
  return std::string(FirstRunes(valid, limit)) + "…";
}

std::string_view lastSessionText(const i18n::Messages& m, std::string_view source) {
  if (source == core::SpeechFailureCapture) return m.Speech.SpeechLastSessionCapture;
  if (source == core::SpeechFailureDecoderReset || source == core::SpeechFailureDecoderAccept) {
    return m.Speech.SpeechLastSessionRecognition;
  }
  if (source == "route_limit" || source == "route_reopen") return m.Speech.SpeechLastSessionRoute;
  return m.Speech.SpeechLastSessionUnknown;
}

}  // namespace

Error App::HandleSpeechEvent(const Context&, const core::SpeechEvent& ev) {
  std::shared_ptr<runnerActions> r = Runner();
  if (state == nullptr || !r) return qv::New("speech runner is not configured");
  core::Snapshot snap = state->Snapshot();
  if (!snap.SessionOpen || ev.Generation != snap.Generation) return nullptr;
  using enum core::SpeechEventKind;
  switch (ev.Kind) {
    case Error:
      return reportSpeechFailure(*r, ev.Generation, ev.FailureSource, ev.FailureReason);
    case Final: {
      if (qv::Error err = r->HandleSpeechEvent(ev)) return err;
      updateCaption(ev);
      return nullptr;
    }
    case Notice: {
      std::string text = shown(ev.Notice, noticeLimit);
      std::lock_guard<std::mutex> lock(captionMu);
      if (!echoDiagnostic.empty() && ev.Notice == echoDiagnostic) return nullptr;
      core::Snapshot now = state->Snapshot();
      if (now.SessionOpen && now.Generation == ev.Generation) notice = std::move(text);
      return nullptr;
    }
    case BargeIn:
      return nullptr;
    case EchoStatus:
      noteEchoStatus(ev);
      return nullptr;
    case DeviceChanged:
      return captureRestart(*r, ev);
    default:
      return r->HandleSpeechEvent(ev);
  }
}

void App::updateCaption(const core::SpeechEvent& ev) {
  if (!ev.Recognition.Complete || ev.Recognition.Text.empty()) return;
  auto inManualTurn = [&](const core::Snapshot& s) {
    return s.Voice.InputID == ev.InputID &&
           s.Voice.ConversationInput == core::ConversationInput::ConversationManual;
  };
  // A manual turn's text is shown only while that turn is still the current one.
  if (ev.InputID != 0 && !inManualTurn(state->Snapshot())) return;
  std::string text = shown(ev.Recognition.Text, captionLimit);
  std::lock_guard<std::mutex> lock(captionMu);
  if (ev.InputID != 0 && state->Snapshot().Voice.InputID != ev.InputID) return;
  caption = std::move(text);
}

Error App::captureRestart(runnerActions& r, const core::SpeechEvent& ev) {
  if (!beginCaptureRestart(ev.Generation)) {
    return reportSpeechFailure(r, ev.Generation, "route_limit", "");
  }
  // Opening the open session restarts its capture and keeps its generation.
  if (r.OpenSession())
    return reportSpeechFailure(r, ev.Generation, "route_reopen", ev.FailureReason);
  bool current;
  {
    std::lock_guard<std::mutex> lock(captionMu);
    core::Snapshot snap = state->Snapshot();
    current = snap.SessionOpen && snap.Generation == ev.Generation &&
              speechErrorGeneration < ev.Generation;
    if (current) notice.clear();
  }
  if (current) {
    SpeechDiagnostic d;
    d.Generation = ev.Generation;
    d.Source = "route_reopen";
    d.Reason = ev.FailureReason;
    d.Action = "route_reopen";
    d.Outcome = "recovered";
    recordSpeechDiagnostic(std::move(d));
  }
  return nullptr;
}

bool App::beginCaptureRestart(uint64_t generation) {
  std::lock_guard<std::mutex> lock(captionMu);
  Time now = clock->Now();
  if (generation != restartGeneration || now - lastCaptureRestart > captureRestartWindow) {
    restartGeneration = generation;
    captureRestarts = 0;
  }
  if (captureRestarts >= captureRestartLimit) return false;
  ++captureRestarts;
  lastCaptureRestart = now;
  return true;
}

Error App::reportSpeechFailure(runnerActions& r, uint64_t generation, std::string_view source,
                               std::string_view reason) {
  uint64_t before;
  {
    std::lock_guard<std::mutex> lock(captionMu);
    before = state->Snapshot().Generation;
    if (speechErrorGeneration < generation) speechErrorGeneration = generation;
  }
  bool confirmed = !r.EndSession();
  i18n::Messages m = Messages();
  {
    std::lock_guard<std::mutex> lock(captionMu);
    core::Snapshot after = state->Snapshot();
    // Only the close that ended this session sets the texts.
    if (!after.SessionOpen && after.Generation == before + 1) {
      notice.clear();
      speechCloseUnconfirmed = !confirmed;
      speechError = confirmed ? std::string(lastSessionText(m, source))
                              : std::string(m.Speech.SpeechErrorCloseUnconfirmed);
    }
  }
  SpeechDiagnostic d;
  d.Generation = generation;
  d.Source = std::string(source);
  d.Reason = std::string(reason);
  d.Action = "failure";
  d.Outcome = confirmed ? "ended" : "close_unconfirmed";
  d.CloseConfirmed = confirmed;
  recordSpeechDiagnostic(std::move(d));
  return qv::New(
      std::string(confirmed ? m.Speech.SpeechErrorEnded : m.Speech.SpeechErrorCloseFailed));
}

void App::recordSpeechDiagnostic(SpeechDiagnostic d) {
  std::function<Error(SpeechDiagnostic)> sink;
  {
    std::lock_guard<std::mutex> lock(captionMu);
    sink = speechDiagnosticSink;
  }
  if (!sink) return;
  d.At = clock->Now();
  Error err = sink(std::move(d));
  std::string problem = err ? std::string(Messages().Speech.SpeechDiagnosticsUnavailable) : "";
  std::lock_guard<std::mutex> lock(captionMu);
  speechDiagnosticError = std::move(problem);
}

void App::SetSpeechDiagnosticSink(std::function<Error(SpeechDiagnostic)> sink) {
  std::lock_guard<std::mutex> lock(captionMu);
  speechDiagnosticSink = std::move(sink);
}

namespace {

const i18n::Phrase echoOff([](const i18n::Messages& m) { return m.Speech.EchoOff; });
const i18n::Phrase echoRestarted([](const i18n::Messages& m) { return m.Speech.EchoRestarted; });

}  // namespace

void App::SetEchoStatus(bool enabled) {
  if (enabled) {
    ClearEchoStatus();
    return;
  }
  std::lock_guard<std::mutex> lock(captionMu);
  echoProblem = echoOff;
}

void App::ClearEchoStatus() {
  std::lock_guard<std::mutex> lock(captionMu);
  echoProblem = {};
  echoDiagnostic.clear();
}

void App::noteEchoStatus(const core::SpeechEvent& ev) {
  // The audio layer says why in its own terms ("timeline: render callback reported lost
  // samples"): that is for the diagnostics, the user is told what it means and what to do.
  i18n::Phrase problem;
  if (!ev.EchoEnabled) {
    problem = echoOff;
  } else if (!ev.Notice.empty()) {
    problem = echoRestarted;
  }
  std::lock_guard<std::mutex> lock(captionMu);
  echoProblem = std::move(problem);
  echoDiagnostic = ev.Notice;
}

std::vector<std::string> App::Notices(const i18n::Messages& m) const {
  std::lock_guard<std::mutex> lock(captionMu);
  std::vector<std::string> out;
  // A microphone that may still be open comes first.
  bool errorFirst = speechCloseUnconfirmed && !speechError.empty();
  if (errorFirst) out.push_back(speechError);
  const std::string echo = echoProblem.In(m);
  for (const std::string* text : {&echo, &notice, errorFirst ? nullptr : &speechError, &hotkeyError,
                                  &speechDiagnosticError}) {
    if (text == nullptr) continue;
    std::string_view trimmed = TrimSpace(*text);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  // Then the configuration's own notices (UI thread, like the settings record), said as the
  // window speaks now, whatever the language was when they were made.
  if (prefs) {
    for (const i18n::Phrase& n : prefs->notices) out.push_back(n.In(m));
  }
  return out;
}

void App::dropNotice() {
  std::lock_guard<std::mutex> lock(captionMu);
  notice.clear();
}

std::string App::Caption() const {
  std::lock_guard<std::mutex> lock(captionMu);
  return caption;
}
std::string App::Notice() const {
  std::lock_guard<std::mutex> lock(captionMu);
  return notice;
}
std::string App::SpeechError() const {
  std::lock_guard<std::mutex> lock(captionMu);
  return speechError;
}

void App::SetDictationPolishStatus(std::string problem) {
  std::lock_guard<std::mutex> lock(captionMu);
  dictationPolishError = std::move(problem);
}
std::string App::DictationPolishStatus() const {
  std::lock_guard<std::mutex> lock(captionMu);
  return dictationPolishError;
}

void App::SetDictationLineFor(uint64_t voiceID, std::string line, bool trouble,
                              dictationRecord repair) {
  if (state == nullptr || voiceID == 0) return;
  std::lock_guard<std::mutex> lock(captionMu);
  core::Snapshot snap = state->Snapshot();
  // A line for a dictation that is no longer the current voice is dropped.
  if (snap.Voice.ID != voiceID || snap.Voice.Mode != core::VoiceMode::VoiceDictation) return;
  dictationLine = DictationFeedbackLine{.ID = voiceID,
                                        .Line = std::move(line),
                                        .Trouble = trouble,
                                        .At = clock->Now(),
                                        .Repair = std::move(repair)};
}

DictationFeedbackLine App::DictationFeedback() const {
  std::lock_guard<std::mutex> lock(captionMu);
  return dictationLine;
}

}  // namespace qv::desktop
