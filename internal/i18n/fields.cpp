/*
 * Walks a whole catalog table by handing the same visitor to each section's walker in Messages
 * record order.
 */
#include "internal/i18n/fields.h"

namespace qv::i18n {

// A section left out here is never walked, so checks and listings built on ForEachText would miss
// all of its texts.
void ForEachText(const Messages &m, const TextVisitor &f) {
  internal::visitTopUp(m.TopUp, f);
  internal::visitLocal(m.Local, f);
  internal::visitAttention(m.Attention, f);
  internal::visitPanel(m.Panel, f);
  internal::visitTray(m.Tray, f);
  internal::visitDialogs(m.Dialogs, f);
  internal::visitSettings(m.Settings, f);
  internal::visitHome(m.Home, f);
  internal::visitTaskStatus(m.TaskStatus, f);
  internal::visitGuide(m.Guide, f);
  internal::visitTips(m.Tips, f);
  internal::visitVoice(m.Voice, f);
  internal::visitSpeech(m.Speech, f);
  internal::visitNotice(m.Notice, f);
  internal::visitDictation(m.Dictation, f);
  internal::visitHistory(m.History, f);
  internal::visitVoiceStrip(m.VoiceStrip, f);
  internal::visitFeedback(m.Feedback, f);
  internal::visitVocabulary(m.Vocabulary, f);
}

}  // namespace qv::i18n
