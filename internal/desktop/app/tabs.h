#pragma once
// The main window's tabs by number: the pages the shell draws beside its sidebar, and what a
// page names when it opens the main window on another. Constants; any thread.

namespace qv::desktop {

// Main-window tabs.
inline constexpr int tabHome = 0;
inline constexpr int tabConversation = 1;
inline constexpr int tabDictation = 2;
inline constexpr int tabVocabulary = 3;
inline constexpr int tabGeneral = 4;
inline constexpr int tabVoice = 5;
inline constexpr int tabModel = 6;
inline constexpr int tabAssistant = 7;
inline constexpr int tabExtensions = 8;
inline constexpr int tabUsage = 9;
inline constexpr int tabFeedback = 10;

}  // namespace qv::desktop
