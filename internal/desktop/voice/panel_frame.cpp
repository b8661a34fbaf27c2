// The voice panel's frame plans: the controls of its top row, the notice lines, the privacy
// sentence, the caption and the corners, and the two control shapes the panel and the tray page
// draw with. The plans are pure; the shapes run on the UI thread inside a paint.

#include "internal/desktop/voice/panel_frame.h"

#include "internal/base/gofmt.h"
#include "internal/desktop/theme/icons.h"

namespace qv::desktop {

// Plans and draws the voice panel's frame. panelSlots chooses the top row's controls: the primary
// label comes from the state's action text, with a microphone icon for Off, stop for Speak,
// settings for PermissionDenied and tasks for Work only while the detail is closed; a cancellable
// task adds a cancel control that is a plain "Cancel" while holding or confirming and the
// danger-coloured task cancel otherwise. slotGlyph turns each slotIcon into a theme icon, and
// noticeLines, privacyDetail, panelCaption and panelCorners build text and radii from their
// arguments alone. slotChip and slotPrimary then build a button on the given context and answer
// whether it was clicked.
slotPlan panelSlots(State st, const ViewModel& vm, bool detailOpen, const i18n::Messages& m) {
  slotPlan p;
  auto primary = [&](slotIcon icon) {
    p.Primary = std::string(stateText(m.Panel.Action, st));
    p.PrimaryIcon = icon;
  };
  switch (st) {
    case State::StateOff:
      primary(slotIcon::slotIconMic);
      break;
    case State::StateSpeak:
      primary(slotIcon::slotIconStop);
      break;
    case State::StateWork:
      if (!detailOpen) primary(slotIcon::slotIconTasks);
      break;
    case State::StatePermissionDenied:
      primary(slotIcon::slotIconSettings);
      break;
    default:
      break;
  }
  if (vm.CanCancelTask) {
    p.StopIcon = slotIcon::slotIconCancel;
    if (st == State::StateHold || st == State::StateConfirm) {
      p.Stop = std::string(m.Panel.Cancel);
      p.StopDanger = false;
    } else {
      p.Stop = std::string(m.Panel.CancelTask);
      p.StopDanger = true;
    }
  }
  return p;
}

const ui::Icon* slotGlyph(slotIcon icon) {
  const iconSet& ic = icons();
  switch (icon) {
    case slotIcon::slotIconMic:
      return &ic.iconMic;
    case slotIcon::slotIconMicOff:
      return &ic.panelMicOff;
    case slotIcon::slotIconStop:
      return &ic.panelStop;
    case slotIcon::slotIconTasks:
      return &ic.panelTasks;
    case slotIcon::slotIconSettings:
      return &ic.panelSettings;
    case slotIcon::slotIconCancel:
      return &ic.panelCancel;
    // slotIconNone, or any other value, gives null, which slotChip and slotPrimary draw as a text
    // button.
    default:
      return nullptr;
  }
}

std::vector<noticeLine> noticeLines(std::string_view errText,
                                    const std::vector<std::string>& notices) {
  std::vector<noticeLine> lines;
  // The error line comes first and only when non-empty; notices keep their order, and empty notice
  // strings still become lines.
  if (!errText.empty()) lines.push_back({std::string(errText), true});
  for (const std::string& n : notices) lines.push_back({n, false});
  return lines;
}

std::string privacyDetail(const i18n::Messages& m, const privacyInputs& in) {
  const i18n::DetailText& d = m.Panel.Detail;
  // A closed session gets the closed sentence whatever the mute, route or speech provider.
  if (!in.sessionOpen) return std::string(d.PrivacyDetailClosed);
  std::string line;
  // Mute outranks the recognition route.
  if (in.muted) {
    line = d.PrivacyDetailMuted;
  } else {
    switch (in.route) {
      case ASRRoute::ASRRouteUnknown:
        line = d.PrivacyDetailUnknown;
        break;
      case ASRRoute::ASRRouteOnline:
        line = d.PrivacyDetailCloudASR;
        break;
      case ASRRoute::ASRRouteUnavailable:
        line = d.PrivacyDetailUnavailable;
        break;
      // Every route other than unknown, online and unavailable counts as local.
      default:
        line = d.PrivacyDetailLocal;
        break;
    }
  }
  // The cloud-voice sentence is appended to the line already chosen, including the muted one; an
  // empty provider or "local" adds nothing.
  if (!in.ttsProvider.empty() && in.ttsProvider != "local") line += d.PrivacyDetailCloudVoice;
  return line;
}

captionLine panelCaption(const i18n::Messages& m, const DictationFeedbackLine& dictation,
                         const privacyInputs& in) {
  using tone = captionLine::tone;
  // A dictation line outranks the privacy caption even when the session is closed; trouble draws
  // it as a warning, otherwise muted.
  if (!dictation.Line.empty()) {
    return {dictation.Line, dictation.Trouble ? tone::warning : tone::muted};
  }
  // Closed session without a dictation line: empty text, so nothing is drawn.
  if (!in.sessionOpen) return {};
  const i18n::DetailText& d = m.Panel.Detail;
  // Same precedence as privacyDetail (mute, then route, with local as the fallback), but with the
  // short sentences and the faint tone.
  std::string_view text = d.PrivacyLocal;
  if (in.muted) {
    text = d.PrivacyMuted;
  } else if (in.route == ASRRoute::ASRRouteUnknown) {
    text = d.PrivacyUnknown;
  } else if (in.route == ASRRoute::ASRRouteOnline) {
    text = d.PrivacyCloudASR;
  } else if (in.route == ASRRoute::ASRRouteUnavailable) {
    text = d.PrivacyUnavailable;
  }
  return {std::string(text), tone::faint};
}

ui::Corners panelCorners(bool rowOnTop) {
  // The 11 and 12 pairs swap places with rowOnTop.
  return rowOnTop ? ui::Corners{11, 11, 12, 12} : ui::Corners{12, 12, 11, 11};
}

bool slotChip(ui::Ctx& c, const ui::Icon* icon, std::string_view label, ui::Color tint) {
  // Without an icon the label is both the visible text and the tooltip.
  if (icon == nullptr) {
    ui::El b = c.Button(label);
    b.Plain().Color(tint).Padding(chipPad, chipPadX).Label(label).Tooltip(label);
    return b.Clicked();
  }
  // The lambda supplies the icon as the button's content, drawn in the caller's tint; the label
  // survives only as the tooltip, which keeps a name on the round button.
  ui::El b = c.Button(label, [&] { c.Icon(*icon).Size(panelGlyph, panelGlyph).Color(tint); });
  // A radius of half the 28-point size, 14, turns the square button into a circle.
  b.Plain().Size(panelCircle, panelCircle).Radius(panelCircle / 2).Padding(0).Tooltip(label);
  return b.Clicked();
}

bool slotPrimary(ui::Ctx& c, const ui::Icon* icon, std::string_view label, bool disabled,
                 const instrumentPalette& pal) {
  if (icon == nullptr) {
    ui::El b = c.Button(label);
    // The text primary sets no tooltip; its label is already visible.
    b.Primary().Padding(chipPad, primaryPadX).Disabled(disabled);
    return b.Clicked();
  }
  ui::El b =
      c.Button(label, [&] { c.Icon(*icon).Size(panelGlyph, panelGlyph).Color(pal.accentText); });
  b.Primary()
      .Size(panelCircle, panelCircle)
      .Radius(panelCircle / 2)
      .Padding(0)
      .Tooltip(label)
      .Disabled(disabled);
  return b.Clicked();
}

}  // namespace qv::desktop
