// The voice panel's body and task detail card. Everything shown comes from the view model and the
// snapshot of this paint; the only actions are the confirm click, the tips card's two buttons and
// the detail card's back control.

#include "internal/desktop/panel_body.h"

#include "internal/base/gofmt.h"
#include "internal/base/strings.h"
#include "internal/desktop/shell.h"
#include "internal/desktop/theme/icons.h"

namespace qv::desktop {

// The note is empty only for a value of at most one line and at most argHintRunes (60) runes. A
// value of 61 runes on one line, or "a\nb" (2 lines, 3 runes), gets the note. The counts come from
// the ArgView as given, not from Value.
std::string argSizeNote(const i18n::Messages& m, const ArgView& a) {
  if (a.Lines <= 1 && a.Runes <= argHintRunes) return "";
  return Sprintf(m.Panel.Detail.ArgSizeFmt, a.Lines, a.Runes);
}

namespace {

// Speakers as the bubbles tell them apart: anyone but the user and the system is the assistant.
std::string_view speakerOf(std::string_view who) {
  // "narrator" and an empty name both come out as "assistant", so two such lines in a row count as
  // one speaker and get no spacer between them.
  if (who == "user" || who == "system") return who;
  return "assistant";
}

}  // namespace

// Each row's index points into the full `lines` vector, not into the shown window, so the caller
// can read the entry straight from the snapshot's transcript.
std::vector<transcriptRow> transcriptRows(const std::vector<core::TranscriptEntry>& lines) {
  std::vector<transcriptRow> rows;
  int n = static_cast<int>(lines.size());
  // This keeps at most transcriptShown (8) lines. With 12 lines, first = 4 and the rows are 4..11.
  // With 3 lines, first = 0. With none, the loop never runs and the result is empty, which
  // transcriptView draws as the empty state.
  int first = std::max(0, n - transcriptShown);
  for (int i = first; i < n; ++i) {
    // The first shown row never gets a spacer, even when its speaker differs from the hidden line
    // above it. The `i > first` test also keeps the loop from reading lines[first - 1].
    bool changed = i > first && speakerOf(lines[static_cast<size_t>(i)].Who) !=
                                    speakerOf(lines[static_cast<size_t>(i - 1)].Who);
    rows.push_back({i, changed});
  }
  return rows;
}

// The lines come in a fixed order: an optional conversation line, exactly one dictation line, then
// an optional voice line. Dictation prefers bound keys, then a command the user can bind, then the
// tray fallback.
std::vector<std::string> tipLines(const i18n::Messages& m, const panelPreferences& prefs,
                                  bool conversationReady, std::string_view conversationHotkey,
                                  const tipKeys& conversation, const tipKeys& dictation) {
  std::vector<std::string> lines;
  if (conversationReady && !conversationHotkey.empty()) {
    lines.push_back(conversation.keys.empty()
                        ? std::string(m.Tips.UseConversationNoKey)
                        : Sprintf(m.Tips.UseConversationFmt, conversation.keys));
  }
  if (!dictation.keys.empty()) {
    lines.push_back(Sprintf(m.Tips.UseDictationFmt, dictation.keys));
  } else if (!dictation.command.empty()) {
    lines.push_back(Sprintf(m.Tips.BindDictationFmt, dictation.command));
  } else {
    lines.emplace_back(m.Tips.DictationFromTray);
  }
  // One line is added when either provider matches, never two.
  if (prefs.ASRProvider == "quenlith" || prefs.TTSProvider == "quenlith") {
    lines.emplace_back(m.Tips.OfficialVoice);
  }
  return lines;
}

namespace {

// Holds references into one panelPaint and is built anew for each bodyView or detailCard call.
// Only what it writes into the shell lasts from one paint to the next: transcriptLen, the scroll
// position, errText and detailOpen.
class bodyPainter {
 public:
  explicit bodyPainter(const panelPaint& p) : p(p), sh(p.sh), c(p.c), pal(p.pal), m(p.m) {}

  // A card: a box filling the width with a 1-point border in `border`.
  void card(ui::Color border, const ui::Ctx::Fn& fn) {
    c.Column(fn)
        .FillWidth()
        .Radius(10)
        .Background(pal.surface)
        .Border(border, 1)
        .Padding(12)
        .Gap(6);
  }

  void workdirLine(const OperationView& op) {
    c.Text(std::string(m.Panel.Detail.Workdir) + op.Workdir).FontSize(11.5f).Color(pal.muted);
  }

  void targets(const OperationView& op) {
    for (const std::string& t : op.Targets) c.Text(t).FontSize(11.5f).Color(pal.muted);
  }

  // A null operation draws nothing. When the operation has no parsed Args, RawArgs is shown as one
  // text, and nothing at all if that is empty too. Otherwise each argument is its label plus size
  // note, with its value below.
  void argsView(const OperationView* op) {
    if (op == nullptr) return;
    if (op->Args.empty()) {
      if (!op->RawArgs.empty()) c.Text(op->RawArgs).FontSize(11.5f).Color(pal.muted);
      return;
    }
    c.Column([&] {
       for (const ArgView& a : op->Args) {
         c.Column([&] {
           c.Text(a.Label + argSizeNote(m, a)).FontSize(11).Color(pal.faint);
           // Values are shown whole: the size note is the only hint of length.
           c.Text(a.Value).FontSize(11.5f).Color(pal.muted);
         });
       }
     })
        .FillWidth()
        .Gap(6);
  }

  // The operation as both confirmation cards show it.
  void operationLines(const OperationView& op) {
    c.Text(op.Label).Bold().FontSize(12);
    workdirLine(op);
    argsView(&op);
    targets(op);
  }

  // The card needs both NeedsClick and a pending confirmation. While the shell is quitting the
  // card stays up but its button is disabled.
  void confirmCard() {
    const ViewModel& vm = p.vm;
    if (!vm.NeedsClick || !vm.Pending) return;
    const i18n::DetailText& d = m.Panel.Detail;
    card(pal.warning, [&] {
      c.Text(d.ConfirmTitle).Bold().FontSize(12.5f).Color(pal.warning);
      const OperationView* op = vm.Pending->Operation.get();
      if (op == nullptr) {
        // What cannot be shown cannot be authorized here: no button.
        c.Text(d.ConfirmNoOperation).FontSize(12);
        return;
      }
      operationLines(*op);
      shell* s = &sh;
      // The lambda keeps its own copy of the click request taken at this paint. It does not refer
      // back to the view model when the click happens.
      ClickRequest click = vm.Click;
      c.Button(vm.Click.Label).Primary().Disabled(sh.quitting).OnClick([s, click] {
        s->send({actionKind::confirmClick, click, false, {}});
      });
    });
  }

  // This card appears only for a pending confirmation of kind "voice". It has no button: the
  // answer is spoken. The operation and phrase lines show only when present, and the cancel hint
  // always shows.
  void voiceCard() {
    const ViewModel& vm = p.vm;
    if (!vm.Pending || vm.Pending->Kind != "voice") return;
    const i18n::DetailText& d = m.Panel.Detail;
    card(pal.accent, [&] {
      c.Text(d.VoiceTitle).Bold().FontSize(12.5f).Color(pal.accent);
      if (const OperationView* op = vm.Pending->Operation.get()) operationLines(*op);
      if (!vm.Pending->Phrase.empty()) {
        c.Text(Sprintf(d.VoicePhraseFmt, vm.Pending->Phrase)).Bold().FontSize(13).Color(pal.accent);
      }
      c.Text(d.VoiceCancelHint).FontSize(11.5f).Color(pal.faint);
    });
  }

  // The card needs three things: tipsArmed set, a state other than StateUnready, and a wired
  // preferences getter. A getter that returns nothing, or preferences with TipsSeen set, also hide
  // it.
  void tipsCard() {
    if (!sh.tipsArmed || p.st == State::StateUnready || !sh.panelPrefs) return;
    std::optional<panelPreferences> prefs = sh.panelPrefs();
    if (!prefs || prefs->TipsSeen) return;
    // The keys the desktop bound, where it binds them itself.
    std::string dictationKey(TrimSpace(prefs->DictationHotkey));
    // An empty or whitespace-only preference, such as "  ", falls back to this default, so the
    // dictation tip always has keys to pass to keysForTips.
    if (dictationKey.empty()) dictationKey = "Ctrl+Alt+D";
    const std::string conversationKey = sh.app->Hotkey();
    // An empty conversationKey makes tipLines leave out the conversation line, whatever
    // keysForTips returns.
    std::vector<std::string> lines = tipLines(m, *prefs, p.snap.Ready, conversationKey,
                                              sh.keysForTips(sh.hotkey, conversationKey),
                                              sh.keysForTips(sh.dictationHotkey, dictationKey));
    shell* s = &sh;
    card(pal.divider, [&] {
      for (const std::string& l : lines) c.Text(l).FontSize(12).Color(pal.text);
      c.Row([&] {
         // The button shows only while the app is not trusted. The text RequestAccessibility
         // returns replaces errText, and invalidate repaints so it shows.
         if (!sh.app->AccessibilityTrusted()) {
           // What typing into other apps lacks goes to the panel's notice line.
           c.Button(m.Tips.AllowTyping).OnClick([s] {
             s->errText = s->app->RequestAccessibility();
             s->invalidate();
           });
         }
         c.Spacer();
         c.Button(m.Tips.Done).OnClick([s] {
           // An unwired setter counts as a failed write. On failure errText shows NotSaved and
           // TipsSeen stays false, so the card comes back on the next paint. On success errText is
           // cleared and the getter's TipsSeen hides the card.
           Error err =
               s->setTipsSeen ? s->setTipsSeen(true) : qv::New(std::string(tipsNotWiredText));
           s->errText = err ? std::string(s->messages().Tips.NotSaved) : "";
           s->invalidate();
         });
       })
          .FillWidth()
          .Gap(8)
          .Align(ui::Align::Center);
    });
  }

  // User bubbles sit at the right end in the accent colours; all others sit at the left on the
  // surface. A bubble takes at most bubbleMaxPercent / 100, that is 0.72, of the row's width.
  void chatBubble(const std::string& text, bool user) {
    c.Row([&] {
       c.Column([&] {
          c.Text(text)
              .FontSize(bubbleTextSize)
              .LineHeight(1.5f)
              .Color(user ? pal.accentText : pal.text);
        })
           .MaxWidthFraction(bubbleMaxPercent / 100)
           .Padding(7, 11)
           .Radius(12)
           .Background(user ? pal.accent : pal.surface)
           .Border(user ? pal.accent : pal.divider, 1);
     })
        .FillWidth()
        .Justify(user ? ui::Justify::End : ui::Justify::Start);
  }

  void transcriptEmpty() {
    c.Column([&] {
       c.Column([&] {
          c.Text(m.Panel.TranscriptEmpty).FontSize(12.5f).Color(pal.faint);
          c.Text(m.Panel.TranscriptHint).FontSize(12.5f).Color(pal.faint);
        })
           .Gap(2)
           .Align(ui::Align::Center);
     })
        .FillWidth()
        .Grow()
        .Center();
  }

  // System lines become centred warning text, not bubbles. Where the speaker changes, a 4-point
  // spacer is added on top of the column's bubbleGap.
  void transcriptView() {
    const std::vector<core::TranscriptEntry>& lines = p.snap.Transcript;
    std::vector<transcriptRow> rows = transcriptRows(lines);
    if (rows.empty()) {
      transcriptEmpty();
      return;
    }
    // A short conversation sits at the bottom.
    c.Spacer();
    c.Column([&] {
       for (const transcriptRow& r : rows) {
         if (r.spacerBefore) c.Spacer(4);
         const core::TranscriptEntry& e = lines[static_cast<size_t>(r.index)];
         if (e.Who == "system") {
           c.Text(e.Text)
               .FillWidth()
               .TextAlign(ui::TextAlign::Center)
               .FontSize(11.5f)
               .Color(pal.warning);
         } else {
           chatBubble(e.Text, e.Who == "user");
         }
       }
     })
        .FillWidth()
        .Gap(bubbleGap);
  }

  // transcriptLen lives in the shell, so it compares against the length seen at the previous
  // paint. The scroll target is set before the scroll area is drawn this paint.
  void body() {
    int lines = static_cast<int>(p.snap.Transcript.size());
    if (lines != sh.transcriptLen) {
      // A new line lands the body at its end; the user's own scrolling up stays otherwise.
      sh.transcriptLen = lines;
      sh.scroll.ScrollToEnd();
    } else if (sh.scroll.AtEnd()) {
      // At the end the body stays there while what is above it grows or shrinks (a card that
      // comes or goes, a line that wraps anew).
      sh.scroll.ScrollToEnd();
    }
    // The cards come in a fixed order (confirmation, voice, tips), and the transcript always comes
    // last, at the bottom.
    c.Scroll(&sh.scroll,
             [&] {
               c.Column([&] {
                  confirmCard();
                  voiceCard();
                  tipsCard();
                  transcriptView();
                })
                   .FillWidth()
                   .MinHeight(bodyMinH)
                   .Gap(10);
             })
        .FillWidth()
        .Grow()
        .Shrink()
        .Padding(0, 20, bodyPadBottom, 20);
  }

  // Nothing is drawn without a task. The title shrinks and gets an ellipsis so the status chip and
  // spinner keep their room. The others line shows only for a positive count.
  void taskHeader() {
    const ViewModel& vm = p.vm;
    if (!vm.Task) return;
    c.Row([&] {
       c.Text(vm.TaskTitle).Bold().FontSize(12.5f).Shrink().Ellipsis();
       c.Spacer();
       c.Row([&] { c.Text(vm.TaskStatusLabel).FontSize(11).Color(pal.muted); })
           .Padding(2, 8)
           .Radius(8)
           .Background(pal.surface)
           .Border(pal.divider, 1);
       if (vm.TaskActive) c.Spinner(14);
     })
        .FillWidth()
        .Gap(9)
        .Align(ui::Align::Center);
    if (vm.TaskOthers > 0) {
      c.Text(Sprintf(m.Panel.TaskOthers, vm.TaskOthers)).FontSize(11).Color(pal.muted);
    }
  }

  // The operation comes from the pending confirmation first, else from the task. With neither, the
  // card shows NoOperation under the header and stops, with no parameters or targets.
  void detail() {
    const ViewModel& vm = p.vm;
    const i18n::DetailText& d = m.Panel.Detail;
    shell* s = &sh;
    // Unlike the body, this scroll area passes no shell-held state.
    c.Scroll(nullptr,
             [&] {
               c.Column([&] {
                  c.Row([&] {
                     c.Button(m.Panel.Back,
                              [&] { c.Icon(icons().panelBack).Size(14, 14).Color(pal.muted); })
                         .Plain()
                         .Padding(6, 9)
                         .Tooltip(m.Panel.Back)
                         .OnClick([s] {
                           s->detailOpen = false;
                           s->invalidate();
                         });
                   })
                      .Gap(6)
                      .Align(ui::Align::Center);
                  taskHeader();
                  const OperationView* op = nullptr;
                  if (vm.Pending && vm.Pending->Operation) {
                    op = vm.Pending->Operation.get();
                  } else if (vm.Task && vm.Task->Operation) {
                    op = vm.Task->Operation.get();
                  }
                  if (op == nullptr) {
                    c.Text(d.NoOperation).FontSize(12).Color(pal.faint);
                    return;
                  }
                  c.Text(op->Label).Bold().FontSize(12);
                  workdirLine(*op);
                  // The Params heading shows only when argsView would draw something under it.
                  if (!op->Args.empty() || !op->RawArgs.empty()) {
                    c.Text(d.Params).FontSize(11.5f).Color(pal.faint);
                    argsView(op);
                  }
                  // The heading's count is the operation's TargetCount. The listed paths come from
                  // Targets.
                  c.Text(Sprintf(d.Targets, op->TargetCount)).FontSize(11.5f).Color(pal.faint);
                  targets(*op);
                })
                   .FillWidth()
                   .Gap(8);
             })
        .FillWidth()
        .Grow()
        .Shrink()
        .Padding(14, 20);
  }

 private:
  const panelPaint& p;
  shell& sh;
  ui::Ctx& c;
  const instrumentPalette& pal;
  const i18n::Messages& m;
};

}  // namespace

// Each call builds a fresh painter over this paint's references.
void bodyView(const panelPaint& p) { bodyPainter(p).body(); }

void detailCard(const panelPaint& p) { bodyPainter(p).detail(); }

}  // namespace qv::desktop
