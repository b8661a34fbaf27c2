// Hotkey capture: the accelerator a press makes, and the capture on a shell that is built but
// not running, with the fake platform's shortcut registry.

#include "internal/desktop/settings/hotkey_capture.h"

#include <gtest/gtest.h>

#include "internal/desktop/settings_page_fixture_test.h"

namespace qv::desktop {
namespace {

using ui::Key;

// The cases show how shortcutFromPress(mods, key, physical) builds an accelerator. Ctrl comes
// before Alt, and Cmd and Ctrl come before Shift, whatever order the bits are set in. Keypad Enter
// is named Enter. When key is Unknown, the physical key names it. An empty result means the press
// is refused: no modifier, a modifier pressed alone, three or more modifiers, Insert, Escape, or
// nothing nameable.
TEST(ShortcutFromPress, ModifierOrderKeyNamesAndRefusals) {
  struct Case {
    std::string name;
    uint32_t mods;
    Key key, physical;
    std::string want;
  };
  // Modifier bit flags, combined with | in the cases.
  const uint32_t cmd = ui::ModSuper, ctrl = ui::ModCtrl, alt = ui::ModAlt, shift = ui::ModShift;
  std::vector<Case> cases = {
      {"cmd shift K", cmd | shift, Key::K, Key::K, "Cmd+Shift+K"},
      {"shift ctrl K: the order is fixed", shift | ctrl, Key::K, Key::K, "Ctrl+Shift+K"},
      {"alt space", alt, Key::Space, Key::Space, "Alt+Space"},
      {"ctrl F5", ctrl, Key::F5, Key::F5, "Ctrl+F5"},
      {"cmd semicolon is the character", cmd, Key::Semicolon, Key::Semicolon, "Cmd+;"},
      {"ctrl alt digit", ctrl | alt, Key::Digit7, Key::Digit7, "Ctrl+Alt+7"},
      {"keypad enter", ctrl, Key::KeypadEnter, Key::KeypadEnter, "Ctrl+Enter"},
      {"page down", alt, Key::PageDown, Key::PageDown, "Alt+PageDown"},
      {"backslash", ctrl, Key::Backslash, Key::Backslash, "Ctrl+\\"},
      // A layout whose key has no name here: the key at that place on a US layout names it.
      {"unnamed key falls back to its place", ctrl | shift, Key::Unknown, Key::Semicolon,
       "Ctrl+Shift+;"},
      {"no modifier", 0, Key::K, Key::K, ""},
      {"shift alone", shift, Key::Shift, Key::Shift, ""},
      {"three modifiers", cmd | ctrl | alt, Key::K, Key::K, ""},
      {"four modifiers", cmd | ctrl | alt | shift, Key::K, Key::K, ""},
      {"insert has no name", ctrl, Key::Insert, Key::Insert, ""},
      {"escape has no name", ctrl, Key::Escape, Key::Escape, ""},
      {"nothing nameable", ctrl, Key::Unknown, Key::Unknown, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shortcutFromPress(c.mods, c.key, c.physical), c.want);
  }
}

TEST(ShortcutAccelerator, RefusesWhatTheConfigurationWouldRefuse) {
  // The accelerator is refused as empty when the modifiers are empty, the key is empty, the key is
  // "+" (the separator), or the key is 21 characters long.
  EXPECT_EQ(shortcutAccelerator({"Ctrl"}, "K"), "Ctrl+K");
  EXPECT_EQ(shortcutAccelerator({}, "K"), "");
  EXPECT_EQ(shortcutAccelerator({"Ctrl"}, ""), "");
  EXPECT_EQ(shortcutAccelerator({"Ctrl"}, "+"), "") << "a key holding the separator";
  EXPECT_EQ(shortcutAccelerator({"Ctrl"}, std::string(21, 'x')), "");
}

class CaptureTest : public SettingsPageTest {
 protected:
  void SetUp() override {
    // The registry's log is cleared after both accelerators are registered, so later checks see
    // only the capture's own calls.
    Build();
    app->SetHotkey("Alt+V");
    app->SetDictationKey("Ctrl+Alt+D");
    sh->shortcuts = &platform.shortcuts;
    sh->registerHotkey();
    sh->registerDictationHotkey();
    platform.shortcuts.log.clear();
  }

  // Code and Physical get the same key, so only the fallback case in ShortcutFromPress differs
  // between them.
  static ui::KeyEvent Down(Key k, uint32_t mods = 0, bool repeat = false) {
    ui::KeyEvent e;
    e.Kind = ui::KeyKind::Down;
    e.Code = e.Physical = k;
    e.Mods = mods;
    e.Repeat = repeat;
    return e;
  }
  bool BothRegistered() {
    return platform.shortcuts.Registered("Alt+V") && platform.shortcuts.Registered("Ctrl+Alt+D");
  }
};

TEST_F(CaptureTest, ArmingSuspendsBothShortcutsAndEveryWayOutRestoresThem) {
  struct Case {
    std::string name;
    int field;
    std::vector<ui::KeyEvent> keys;
    // The drafts expected after the keys. stillListening means no key ended the capture.
    std::string wantHotkey, wantDictation;  // the draft's after the keys
    bool stillListening;
  };
  const uint32_t ctrl = ui::ModCtrl, alt = ui::ModAlt, shift = ui::ModShift;
  std::vector<Case> cases = {
      {"escape on the dictation field",
       dictationHotkey,
       {Down(Key::Escape)},
       "F1+X",
       "F2+Y",
       false},
      {"backspace on the conversation field",
       toggleHotkey,
       {Down(Key::Backspace)},
       "",
       "F2+Y",
       false},
      {"delete on the dictation field", dictationHotkey, {Down(Key::Delete)}, "F1+X", "", false},
      {"a valid press",
       dictationHotkey,
       {Down(Key::K, ctrl | shift)},
       "F1+X",
       "Ctrl+Shift+K",
       false},
      {"the old conversation hotkey is captured",
       toggleHotkey,
       {Down(Key::V, alt)},
       "Alt+V",
       "F2+Y",
       false},
      {"invalid presses are swallowed",
       toggleHotkey,
       {Down(Key::K), Down(Key::Shift, shift), Down(Key::K, ctrl | alt | ui::ModSuper)},
       "F1+X",
       "F2+Y",
       true},
      {"repeats are swallowed; only the first press counts",
       toggleHotkey,
       {Down(Key::K, shift, true), Down(Key::J, ctrl), Down(Key::J, ctrl, true)},
       "Ctrl+J",
       "F2+Y",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The markers are reset for each case, so an untouched draft still reads F1+X or F2+Y.
    sh->draft.Hotkey = "F1+X";  // markers: what no key of the case writes
    sh->draft.DictationHotkey = "F2+Y";
    ASSERT_TRUE(BothRegistered());
    sh->armHotkey(c.field);
    EXPECT_EQ(sh->hotkeyArmed, c.field);
    EXPECT_FALSE(platform.shortcuts.Registered("Alt+V"));
    EXPECT_FALSE(platform.shortcuts.Registered("Ctrl+Alt+D"));
    // Arming the other field while this one listens must leave hotkeyArmed unchanged.
    sh->armHotkey(c.field == toggleHotkey ? dictationHotkey : toggleHotkey);
    EXPECT_EQ(sh->hotkeyArmed, c.field) << "arming another field while one listens is ignored";
    for (const ui::KeyEvent& k : c.keys) {
      // Taken while listening (key up included); once the capture ended, left to the page.
      EXPECT_EQ(sh->hotkeyPress(k), true);
      ui::KeyEvent up = k;
      up.Kind = ui::KeyKind::Up;
      EXPECT_EQ(sh->hotkeyPress(up), sh->hotkeyArmed != noHotkey);
      if (sh->hotkeyArmed == noHotkey) break;
    }
    EXPECT_EQ(sh->draft.Hotkey, c.wantHotkey);
    EXPECT_EQ(sh->draft.DictationHotkey, c.wantDictation);
    EXPECT_EQ(sh->hotkeyArmed != noHotkey, c.stillListening);
    EXPECT_EQ(BothRegistered(), !c.stillListening);
    // Losing the focus (or closing the window) ends the capture too.
    sh->disarmHotkey();
    EXPECT_EQ(sh->hotkeyArmed, noHotkey);
    ASSERT_TRUE(BothRegistered()) << "the accelerators in effect, not the draft's, come back";
    EXPECT_EQ(app->Hotkey(), "Alt+V");
    EXPECT_EQ(app->DictationKey(), "Ctrl+Alt+D");
  }
  // Idle, the field takes no keys.
  EXPECT_FALSE(sh->hotkeyPress(Down(Key::K, ctrl)));
}

TEST_F(CaptureTest, AFailedRegistrationOnDisarmingBecomesTheStatus) {
  sh->armHotkey(toggleHotkey);
  // The fake refuses Alt+V only when it is registered again, which happens on disarm.
  platform.shortcuts.refuse["Alt+V"] = qv::New("desktop: Alt+V is held by another program");
  sh->disarmHotkey();
  // The refusal lands on the conversation field's status alone, and the dictation accelerator
  // still registers.
  EXPECT_EQ(sh->hotkeyStatus(toggleHotkey), "desktop: Alt+V is held by another program");
  EXPECT_EQ(sh->hotkeyStatus(dictationHotkey), "");
  EXPECT_TRUE(platform.shortcuts.Registered("Ctrl+Alt+D"));
}

TEST_F(CaptureTest, TheHomePageCapsRecordThroughTheCapture) {
  ui::Recorder r = TabPage(&shell::settingsHomePage, 900);
  r.Frame();
  // Clicking the caps arms the field. Focus and key presses then reach hotkeyPress through the
  // recorder.
  ASSERT_TRUE(r.Click("Alt+V")) << r.Dump();
  r.Frame();
  EXPECT_EQ(sh->hotkeyArmed, toggleHotkey);
  ASSERT_TRUE(r.Focus("Alt+V"));
  ASSERT_TRUE(r.PressKey(Key::B, ui::ModCtrl | ui::ModShift));
  r.Frame();
  EXPECT_EQ(sh->draft.Hotkey, "Ctrl+Shift+B");
  EXPECT_EQ(sh->hotkeyArmed, noHotkey);
  EXPECT_TRUE(r.Has("Ctrl+Shift+B")) << "the caps show the drafted accelerator";
  // Backspace empties the draft; the caps then show the accelerator in effect.
  ASSERT_TRUE(r.Click("Ctrl+Shift+B"));
  r.Frame();
  ASSERT_TRUE(r.Focus("Ctrl+Shift+B"));
  ASSERT_TRUE(r.PressKey(Key::Backspace));
  r.Frame();
  EXPECT_EQ(sh->draft.Hotkey, "");
  EXPECT_TRUE(r.Has("Alt+V"));
}

}  // namespace
}  // namespace qv::desktop
