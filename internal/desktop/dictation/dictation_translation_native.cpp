// The translation chip on the voice strip, the language list it opens in the strip's attachment,
// and the repair card the attachment shows for a translated dictation that failed. A language
// choice is saved at once; the card translates again, copies the heard words or opens the
// settings where cloud enhancement is switched on.

#include "internal/base/gofmt.h"
#include "internal/desktop/app/tabs.h"
#include "internal/desktop/dictation/dictation_attachment.h"
#include "internal/desktop/dictation/dictation_native.h"

namespace qv::desktop {

namespace {

// Font size shared by the chip's tag, the language rows and the repair card's heard line, so the
// attachment reads at one size.
constexpr float menuFont = 12.5f;

}  // namespace

// Sets the strip's error text and, when a clock is wired, the time it was set. Each pointer is
// checked on its own, so the text can be set without a time.
void dictationPages::stripError(std::string text) {
  if (host.voiceErr != nullptr) *host.voiceErr = std::move(text);
  if (host.voiceErrAt != nullptr && host.clock != nullptr) *host.voiceErrAt = host.clock->Now();
}

// Draws the chip with the tag that `dictationTag` builds from the plan and the configured target.
// The chip is bright while the list is open or the pointer is over it, and muted otherwise. A
// click toggles the language list only for a plan that may still choose a language.
void dictationPages::languageChip(ui::Ctx& c, float width, const stripPlan& p,
                                  const instrumentPalette& pal,
                                  const std::function<bool(const ui::El&)>& hovered) {
  // A zero or negative width draws nothing and emits no key, so the chip simply drops out of a
  // cramped strip.
  if (width <= 0) return;
  i18n::Messages m = messages();
  std::string configured = host.settings.targetLanguage ? host.settings.targetLanguage() : "";
  std::string tag = dictationTag(p, configured, m);
  bool open = host.langMenuOpen != nullptr && *host.langMenuOpen;
  bool choose = p.CanChooseLanguage;
  c.Key("dictation-language-chip");
  ui::El chip = c.Button(tag, [&] { c.Text(tag).FontSize(menuFont).Ellipsis(); });
  // A caller-supplied hover test wins over the toolkit's own, for strips that work out hover
  // themselves.
  bool over = hovered ? hovered(chip) : chip.Hovered();
  chip.Size(width, dictationChipH)
      .Radius(6)
      .Plain()
      .NoFocusRing()
      .Color(open || over ? pal.text : pal.muted)
      .Background(ui::Color{})
      .OnClick([this, choose] {
        // Only a dictation that may still change its language opens the list.
        if (!choose || host.langMenuOpen == nullptr) return;
        *host.langMenuOpen = !*host.langMenuOpen;
        // The list and the repair card share one scroll state, so it is reset on each toggle and
        // the new content opens at its top; the strip is then laid out again because the
        // attachment's content changed.
        dictationAttachmentScroll = {};
        if (host.relayoutStrip) host.relayoutStrip();
      });
}

void dictationPages::attachmentContent(ui::Ctx& c, float height, const stripPlan& p,
                                       const instrumentPalette& pal) {
  i18n::Messages m = messages();
  // The list shows only while the open flag is set and the plan still allows a choice. Otherwise
  // the repair card shows, even if the flag was left open.
  bool list = host.langMenuOpen != nullptr && *host.langMenuOpen && p.CanChooseLanguage;
  c.Scroll(&dictationAttachmentScroll,
           [&] {
             c.Column([&] {
                if (list) {
                  languageList(c, m, pal);
                } else {
                  repairCard(c, p, m, pal);
                }
              })
                 .FillWidth()
                 .Gap(dictationMenuGap);
           })
      .FillWidth()
      .Height(height)
      .NoShrink()
      .Padding(dictationCardPad)
      .Radius(10)
      .Border(pal.divider, dictationCardBorder)
      .Background(pal.surface);
}

void dictationPages::languageList(ui::Ctx& c, const i18n::Messages& m,
                                  const instrumentPalette& pal) {
  // The row that gets the tick is the one `dictationNextTarget` picks from the configured setting;
  // an unwired setting counts as an empty one.
  std::string chosen =
      dictationNextTarget(host.settings.targetLanguage ? host.settings.targetLanguage() : "");
  int i = 0;
  for (const dictationLanguageRow& row : dictationLanguageRows(m)) {
    // True only on the second pass, so the divider sits between the first row and the rest.
    if (i++ == 1) {
      c.Spacer(dictationMenuDividerGap);
      c.Column([] {}).FillWidth().Height(dictationMenuDividerH).NoShrink().Background(pal.divider);
      c.Spacer(dictationMenuDividerGap);
    }
    bool mine = row.ID == chosen;
    // The ID is copied into an owned string because the click lambda outlives the temporary row
    // list this loop walks.
    std::string id(row.ID);
    // Keying each row by its language keeps toolkit state such as hover attached to the language,
    // not to its position.
    c.Key(Sprintf("language-%s", id));
    ui::El b = c.Button(row.Name, [&] {
      c.Row([&] {
         c.Row([&] {
            if (mine) c.Text("✓").FontSize(menuFont).Color(pal.accent);
          })
             .Width(dictationMenuTickW)
             .NoShrink();
         c.Text(row.Name).FontSize(menuFont).Ellipsis().Color(mine ? pal.text : pal.muted);
       })
          .FillWidth()
          .Padding(0, 8)
          .Align(ui::Align::Center);
    });
    b.FillWidth().Height(dictationMenuRowH).NoShrink().Radius(6).Plain().NoFocusRing();
    // The background is set after the button is built because it depends on the button's own hover
    // state.
    b.Background(b.Hovered() ? pal.surfaceHover : ui::Color{});
    b.OnClick([this, id] { chooseTargetLanguage(id); });
  }
}

// An unwired setter is treated like a failed save via `settingsNotWired`. On failure the list
// stays open and the strip shows an error; on success the list closes. Both the strip's content
// and its layout are refreshed in either case.
void dictationPages::chooseTargetLanguage(const std::string& id) {
  Error err =
      host.settings.setTargetLanguage ? host.settings.setTargetLanguage(id) : settingsNotWired();
  if (err) {
    // The list stays open on the saved setting.
    stripError(std::string(messages().VoiceStrip.TargetSaveFailed));
  } else if (host.langMenuOpen != nullptr) {
    *host.langMenuOpen = false;
  }
  if (host.refreshStrip) host.refreshStrip();
  if (host.relayoutStrip) host.relayoutStrip();
}

void dictationPages::repairCard(ui::Ctx& c, const stripPlan& p, const i18n::Messages& m,
                                const instrumentPalette& pal) {
  // The plan decides everything on the card: an optional language line, the heard text and which
  // buttons appear, in the plan's order.
  repairCardPlan card = dictationRepairCardPlan(p, m);
  if (!card.Language.empty()) c.Text(card.Language).FontSize(11.5f).Color(pal.faint);
  c.Text(card.Heard).FontSize(menuFont).Ellipsis().Color(pal.muted);
  // The record is copied out of the plan so the button lambdas keep their own copy after this
  // frame's plan is gone.
  dictationRecord rec = p.Record;
  c.Row([&] {
     for (repairCardButton b : card.Buttons) {
       std::string_view label;
       std::function<void()> act;
       switch (b) {
         case repairCardButton::openSettings:
           label = m.VoiceStrip.GoToSettings;
           act = [this] {
             if (host.openSettings) host.openSettings(tabVoice);
             // Going to the settings also closes a language list that is still open, resetting the
             // shared scroll and relaying the strip the same way the chip does.
             if (host.langMenuOpen != nullptr && *host.langMenuOpen) {
               *host.langMenuOpen = false;
               dictationAttachmentScroll = {};
               if (host.relayoutStrip) host.relayoutStrip();
             }
           };
           break;
         case repairCardButton::retryTranslation:
           label = m.VoiceStrip.RetryTranslation;
           act = [this, rec] { retryDictationTranslation(rec); };
           break;
         case repairCardButton::copyOriginal:
           label = m.VoiceStrip.CopyOriginal;
           act = [this, rec] { copyDictationOriginal(rec); };
           break;
       }
       c.Button(label).Height(dictationMenuRowH).OnClick(std::move(act));
     }
   })
      .FillWidth()
      .Gap(9)
      .Align(ui::Align::Center);
}

// Without an App this becomes an error. Any failure shows the localized copy-failed text on the
// strip rather than the raw error, and the strip refreshes either way.
void dictationPages::copyDictationOriginal(const dictationRecord& r) {
  Error err = host.app != nullptr ? host.app->CopyDictationOriginal(r)
                                  : qv::New("desktop: no dictation to copy");
  if (err) stripError(std::string(messages().VoiceStrip.CopyOriginalFailed));
  if (host.refreshStrip) host.refreshStrip();
}

// A failure is phrased by `voiceFailureText` as if the dictation toggle had failed, using a
// synthetic control-voice action. Success closes the language list, and the strip refreshes either
// way.
void dictationPages::retryDictationTranslation(const dictationRecord& r) {
  Error err = host.app != nullptr ? host.app->RetryDictationTranslation(r)
                                  : qv::New("desktop: no runtime to retry with");
  if (err) {
    action v;
    v.kind = actionKind::controlVoice;
    v.voice.Action = core::VoiceAction::VoiceToggleDictation;
    stripError(voiceFailureText(messages(), v, err));
  } else if (host.langMenuOpen != nullptr) {
    *host.langMenuOpen = false;
  }
  if (host.refreshStrip) host.refreshStrip();
}

}  // namespace qv::desktop
