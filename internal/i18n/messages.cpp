/*
 * Builds the English and Chinese tables once each from the section builders and maps a language
 * setting or locale to a language code. It also implements Current, which hands out copies of
 * whichever static table its shared atomic pointer names.
 */
#include "internal/i18n/messages.h"

#include "internal/base/strings.h"
#include "internal/i18n/builders.h"

namespace qv::i18n {
namespace {

std::string trimLower(std::string_view s) { return LowerASCII(TrimSpace(s)); }

}  // namespace

const Messages &En() {
  // A function-local static is initialised once, on first call, even when threads race. Each
  // section comes from its own builder, in record order.
  static const Messages m{
      .TopUp = enTopUp(),
      .Local = enLocal(),
      .Attention = enAttention(),
      .Panel = enPanel(),
      .Tray = enTray(),
      .Dialogs = enDialogs(),
      .Settings = enSettings(),
      .Home = enHome(),
      .TaskStatus = enTaskStatus(),
      .Guide = enGuide(),
      .Tips = enTips(),
      .Voice = enVoice(),
      .Speech = enSpeech(),
      .Notice = enNotice(),
      .Dictation = enDictation(),
      .History = enHistory(),
      .VoiceStrip = enVoiceStrip(),
      .Feedback = enFeedback(),
      .Vocabulary = enVocabulary(),
  };
  return m;
}

const Messages &Zh() {
  static const Messages m{
      .TopUp = zhTopUp(),
      .Local = zhLocal(),
      .Attention = zhAttention(),
      .Panel = zhPanel(),
      .Tray = zhTray(),
      .Dialogs = zhDialogs(),
      .Settings = zhSettings(),
      .Home = zhHome(),
      .TaskStatus = zhTaskStatus(),
      .Guide = zhGuide(),
      .Tips = zhTips(),
      .Voice = zhVoice(),
      .Speech = zhSpeech(),
      .Notice = zhNotice(),
      .Dictation = zhDictation(),
      .History = zhHistory(),
      .VoiceStrip = zhVoiceStrip(),
      .Feedback = zhFeedback(),
      .Vocabulary = zhVocabulary(),
  };
  return m;
}

Lang Resolve(std::string_view setting, std::string_view locale) {
  std::string s = trimLower(setting);
  // Returns the trimmed, lowered setting itself, so " ZH " gives "zh"; a setting such as "fr"
  // falls through to the locale.
  if (s == LangEn || s == LangZh) return s;
  // A prefix test: "zh_CN.UTF-8" and " ZH-tw" both give "zh", and so does any locale that merely
  // starts with those two letters.
  if (trimLower(locale).starts_with(LangZh)) return Lang(LangZh);
  return Lang(LangEn);
}

const Messages &For(std::string_view l) { return l == LangZh ? Zh() : En(); }

Messages Current::Get() const {
  if (!active_) return En();
  // The acquire load pairs with the release store in Set, and the dereference copies a whole
  // static table.
  return *active_->load(std::memory_order_acquire);
}

void Current::Set(std::string_view l) {
  if (!active_) return;
  active_->store(&For(l), std::memory_order_release);
}

Current NewCurrent(std::string_view l) {
  Current c;
  // The shared_ptr is what lets copies of the holder share one pointer, so a Set through one copy
  // reaches all of them.
  c.active_ = std::make_shared<std::atomic<const Messages *>>(&For(l));
  return c;
}

}  // namespace qv::i18n
