/*
 * Turns a strip plan and a core snapshot into what the voice visuals show, without touching a
 * window. planVoiceVisual picks the orb phase and its flags, and withPhaseWords writes that
 * phase's word into a conversation plan. stripRowBudget sizes the row and its wave slot through
 * dictationLevelSlot, and voiceVisualRects places the orb window above the plate.
 */
#include "internal/desktop/voice/voice_visual.h"

#include <algorithm>

namespace qv::desktop {

using orb::Phase;

voiceVisualPlan planVoiceVisual(const stripPlan& p, const core::Snapshot& s, Phase phase,
                                bool joined, bool reduced) {
  // The caller's phase with every flag off, for the cases below that show nothing.
  voiceVisualPlan bare{phase};
  if (!p.Visible || p.Trouble) return bare;
  // Checked before the mode, so a complete plate shows the polishing wave even with no voice mode.
  if (p.Complete) return {Phase::Polishing, false, true, false, false};
  voiceVisualPlan v;
  switch (s.Voice.Mode) {
    case core::VoiceMode::VoiceNone:
      return bare;
    case core::VoiceMode::VoiceConversation:
      if (!s.SessionOpen) return bare;
      v.Phase = phase;
      v.Wave = true;
      // When joined to the strip, or in Off or Muted, the orb window is not wanted.
      v.LargeOrb = !joined && phase != Phase::Off && phase != Phase::Muted;
      break;
    case core::VoiceMode::VoiceDictation:
      if (!s.Voice.Busy) return bare;
      if (s.Dictation == core::DictationListening) {
        v.Phase = Phase::Dictating;
      } else if (s.Dictation == core::DictationPolishing) {
        v.Phase = Phase::Polishing;
      } else {
        return {Phase::Off, false, true, false, false};
      }
      v.Wave = true;
      break;
  }
  // Reduced motion leaves Scan and Capture off.
  if (reduced) return v;
  if (v.Phase == Phase::Listen || v.Phase == Phase::Hear || v.Phase == Phase::Dictating) {
    // Muting stops sampling in a conversation but not in dictation.
    v.Capture = !s.Muted || s.Voice.Mode == core::VoiceMode::VoiceDictation;
  } else if (v.Phase == Phase::Work || v.Phase == Phase::Polishing) {
    v.Scan = true;
  }
  return v;
}

stripPlan withPhaseWords(stripPlan plan, const core::Snapshot& s, const voiceVisualPlan& v,
                         const i18n::Messages& m) {
  if (plan.Label.empty() || plan.Trouble || s.Voice.Mode != core::VoiceMode::VoiceConversation) {
    return plan;
  }
  const i18n::VoiceStripText& t = m.VoiceStrip;
  std::string_view word;
  switch (v.Phase) {
    case Phase::Hear:
      word = t.Hear;
      break;
    case Phase::Work:
      word = t.Work;
      break;
    case Phase::Speak:
      word = t.Speak;
      break;
    case Phase::Hold: {
      // Confirm only for a voice confirmation with automatic input and an unmuted microphone;
      // otherwise Hold.
      bool byVoice = s.Pending && s.Pending->Kind == core::ConfirmationVoice &&
                     s.Voice.ConversationInput == core::ConversationInput::ConversationAutomatic &&
                     !s.Muted;
      word = byVoice ? t.Confirm : t.Hold;
      break;
    }
    default:
      break;
  }
  if (word.empty() || !plan.CanTalk) return plan;
  // Hold and Confirm replace the talk control and clear the subtitle; the other words become the
  // subtitle.
  if (word == t.Hold || word == t.Confirm) {
    plan.CanTalk = false;
    plan.Subtitle.clear();
    plan.Text = std::string(word);
  } else {
    plan.Subtitle = std::string(word);
  }
  return plan;
}

float dictationLevelSlot(const stripPlan& p, float plateW, const measureFunc& measure) {
  if (!p.Visible || p.Mode == core::VoiceMode::VoiceNone) return 0;
  if (p.Mode != core::VoiceMode::VoiceConversation && (p.Label.empty() || p.Trouble)) return 0;
  std::optional<float> text = measure(p.Text, stripFontSize);
  if (!text) return 0;
  // The state word, the language chip, the room of the subtitle and the two side buttons.
  if (plateW + 0.5f >= stripRowGap + *text + dictationLanguageSlot + 62 + 2 * 47) {
    return dictationLevelW;
  }
  return 0;
}

voiceRowBudget stripRowBudget(const stripPlan& p, int limit, const measureFunc& measure) {
  limit = std::max(limit, 0);
  if (runningDictation(p)) {
    int plate = std::min(limit, dictationStripW);
    return {plate, dictationLevelSlot(p, static_cast<float>(plate), measure), true};
  }
  if (p.Visible && p.Mode != core::VoiceMode::VoiceNone &&
      (p.Mode == core::VoiceMode::VoiceConversation || (!p.Label.empty() && !p.Trouble))) {
    // The meter slot comes only once the limit reaches stripW: 359 gives none, 360 gives 72.
    return {limit, limit >= stripW ? stripMeterW : 0, true};
  }
  auto [width, ok] = stripRowW(p, 0, measure);
  if (ok) return {std::min(limit, width), 0, true};
  return {limit, 0, false};
}

visualRects voiceVisualRects(ui::Rect strip, ui::Rect work, bool show) {
  strip = clampStripRect(strip, work);
  constexpr int pairH = voiceOrbExtent + voiceOrbGap + stripH;
  if (!show || work.Height < pairH || work.Width < voiceOrbExtent) return {strip, {}, false};
  int w = std::max(strip.Width, voiceOrbExtent);
  // Clamping pushes the box down near the top and the plate follows: a strip at y 30 under a top
  // of 24 ends at 180.
  ui::Rect joint = clampStripRect(
      {strip.X + strip.Width / 2 - w / 2, strip.Y - voiceOrbExtent - voiceOrbGap, w, pairH}, work);
  ui::Rect plate{joint.X + (joint.Width - strip.Width) / 2, joint.Y + voiceOrbExtent + voiceOrbGap,
                 strip.Width, strip.Height};
  // A 360 strip at x 460 puts the orb at 460 + 106 = 566.
  ui::Rect ball{plate.X + (strip.Width - voiceOrbExtent) / 2, joint.Y, voiceOrbExtent,
                voiceOrbExtent};
  return {plate, ball, true};
}

}  // namespace qv::desktop
