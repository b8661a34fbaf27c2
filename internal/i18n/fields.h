// Walks every text of a catalog table with its dotted name
// ("Speech.CloudFailedLocal.With"), in record order. Used by the catalog's own
// checks (every text filled, placeholders that agree between languages) and by
// tools that list the texts; the program itself reads fields directly.
#pragma once

#include <functional>
#include <string_view>

#include "internal/i18n/messages.h"

namespace qv::i18n {

// Receives the dotted name and a reference to the field inside the walked
// table.
using TextVisitor = std::function<void(std::string_view name, const std::string_view &text)>;

void ForEachText(const Messages &m, const TextVisitor &f);

namespace internal {
void visitTopUp(const TopUpText &s, const TextVisitor &f);
void visitLocal(const LocalText &s, const TextVisitor &f);
void visitAttention(const AttentionText &s, const TextVisitor &f);
void visitPanel(const PanelText &s, const TextVisitor &f);
void visitTray(const TrayText &s, const TextVisitor &f);
void visitDialogs(const DialogText &s, const TextVisitor &f);
void visitSettings(const SettingsText &s, const TextVisitor &f);
void visitHome(const HomeText &s, const TextVisitor &f);
void visitTaskStatus(const TaskStatusText &s, const TextVisitor &f);
void visitGuide(const GuideText &s, const TextVisitor &f);
void visitTips(const TipsText &s, const TextVisitor &f);
void visitVoice(const VoiceText &s, const TextVisitor &f);
void visitSpeech(const SpeechText &s, const TextVisitor &f);
void visitNotice(const NoticeText &s, const TextVisitor &f);
void visitDictation(const DictationText &s, const TextVisitor &f);
void visitHistory(const HistoryText &s, const TextVisitor &f);
void visitVoiceStrip(const VoiceStripText &s, const TextVisitor &f);
void visitFeedback(const FeedbackText &s, const TextVisitor &f);
void visitVocabulary(const VocabularyText &s, const TextVisitor &f);
}  // namespace internal

}  // namespace qv::i18n
