// Builders of the two catalog tables, one per section and language. Only
// messages.cpp assembles them; everything else reads the tables through En(),
// Zh() or a Current.
#pragma once

#include "internal/i18n/messages.h"

namespace qv::i18n {

TopUpText enTopUp();
LocalText enLocal();
AttentionText enAttention();
PanelText enPanel();
TrayText enTray();
DialogText enDialogs();
SettingsText enSettings();
HomeText enHome();
TaskStatusText enTaskStatus();
GuideText enGuide();
TipsText enTips();
VoiceText enVoice();
SpeechText enSpeech();
NoticeText enNotice();
DictationText enDictation();
HistoryText enHistory();
VoiceStripText enVoiceStrip();
FeedbackText enFeedback();
VocabularyText enVocabulary();

TopUpText zhTopUp();
LocalText zhLocal();
AttentionText zhAttention();
PanelText zhPanel();
TrayText zhTray();
DialogText zhDialogs();
SettingsText zhSettings();
HomeText zhHome();
TaskStatusText zhTaskStatus();
GuideText zhGuide();
TipsText zhTips();
VoiceText zhVoice();
SpeechText zhSpeech();
NoticeText zhNotice();
DictationText zhDictation();
HistoryText zhHistory();
VoiceStripText zhVoiceStrip();
FeedbackText zhFeedback();
VocabularyText zhVocabulary();

}  // namespace qv::i18n
