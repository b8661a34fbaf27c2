/*
 * Checks the model combo's filtering and how it moves the selection. matchingModels is called
 * directly on a fixed list with duplicates and mixed case. The widget tests paint modelCombo
 * through ComboView's recorder, then drive clicks, typing, a key press and a choice. They read
 * back the items offered in the last built frame and the edit state's anchor and caret. Some
 * checks build one frame more, because the selection changes only when the frame after the click
 * or choice is laid out.
 */
#include "internal/desktop/settings/model_combo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/desktop/ui/recorder.h"
#include "internal/desktop/ui/stage.h"

namespace qv::desktop {
namespace {

using Names = std::vector<std::string>;

TEST(ModelCombo, MatchingModelsPutsPrefixesBeforeSubstrings) {
  // The list holds a duplicate "gpt-4o", a capitalised "GPT-Pro" and "o1-gpt", which holds the
  // query only inside. This shows that duplicates survive, case is ignored and inside matches come
  // after all prefix matches.
  Names opts = {"deepseek-chat", "gpt-4o", "gpt-4o-mini", "o1-gpt", "claude", "GPT-Pro", "gpt-4o"};
  struct Case {
    const char* name;
    std::string query;
    Names want;
  };
  std::vector<Case> cases = {
      {"capitals against small letters: prefix, then inside, the rest dropped",
       "GPT",
       {"gpt-4o", "gpt-4o-mini", "GPT-Pro", "gpt-4o", "o1-gpt"}},
      {"blank query lists everything in order", "   ", opts},
      {"empty query lists everything", "", opts},
      {"surrounding spaces are trimmed", "  claude\t", {"claude"}},
      {"a full name is a prefix match", "gpt-4o-mini", {"gpt-4o-mini"}},
      {"inside only", "chat", {"deepseek-chat"}},
      {"nothing matches", "llama", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(matchingModels(opts, c.query), c.want);
  }
  // Case folding is Unicode's, not only ASCII's.
  EXPECT_EQ(matchingModels({"Ünicode-1", "x-ünicode"}, "ÜNI"), (Names{"Ünicode-1", "x-ünicode"}));
}

// One combo box bound to `model`, labelled for the recorder.
struct ComboView {
  std::string model;
  Names options;
  ui::Recorder r{[this](ui::Ctx& c) {
                   // The label "Model" is the handle the recorder uses to find, click and type
                   // into the combo.
                   c.Column([&] { modelCombo(c, &model, options).Label("Model").FillWidth(); })
                       .FillWidth()
                       .Padding(10);
                 },
                 400, 300};

  uint64_t id() { return r.Find("Model").id; }
  // The entries the combo box offers in the frame built last.
  Names items() {
    // Only nodes of the most recently built frame are searched. If the combo is absent, the result
    // is empty.
    for (const ui::Node& n : r.stage().Current().nodes) {
      if (n.id == id()) return n.items;
    }
    return {};
  }
  std::pair<int, int> selection() {
    // Anchor and caret come from the stage's edit state for the combo and are counted in code
    // points.
    ui::Stage::EditState* e = r.stage().Edit(id());
    return {e->anchor, e->caret};
  }
};

TEST(ModelCombo, ListsEverythingUntilTheUserTypes) {
  ComboView v;
  v.model = "gpt-4o";
  v.options = {"claude", "gpt-4o", "gpt-4o-mini"};
  v.r.Frame();
  ASSERT_TRUE(v.r.Click("Model"));
  v.r.Frame();
  EXPECT_EQ(v.items(), v.options) << "opened by a click: every name, though the field holds one";
  // Typing replaces the whole name, because the first click selected all of it. It also turns on
  // filtering, so the upper-case "MINI" still matches "gpt-4o-mini" alone.
  ASSERT_TRUE(v.r.Type("Model", "MINI"));
  v.r.Frame();
  EXPECT_EQ(v.model, "MINI");
  EXPECT_EQ(v.items(), (Names{"gpt-4o-mini"}));
  EXPECT_EQ(v.options, (Names{"claude", "gpt-4o", "gpt-4o-mini"})) << "the caller's list is kept";
}

TEST(ModelCombo, FirstClickSelectsAllByCodePointsAndLaterClicksDoNot) {
  ComboView v;
  v.model = "通义千问-max";  // 8 code points, 16 bytes
  v.options = {"通义千问-max", "qwen-plus"};
  v.r.Frame();
  ASSERT_TRUE(v.r.Click("Model"));
  v.r.Frame();
  v.r.Frame();  // the selection is applied when the frame after the click is laid out
  EXPECT_EQ(v.selection(), std::make_pair(0, 8));
  // Pressing Right collapses the selection to its end.
  ASSERT_TRUE(v.r.PressKey(ui::Key::Right));
  v.r.Frame();
  EXPECT_EQ(v.selection(), std::make_pair(8, 8));
  // A click while the list is still open does not select the whole name again, because the combo
  // remembers it was open.
  ASSERT_TRUE(v.r.Click("Model"));
  v.r.Frame();
  v.r.Frame();
  EXPECT_EQ(v.selection(), std::make_pair(8, 8)) << "a click while the list stays open";
}

TEST(ModelCombo, ChoosingReplacesTheTextAndPutsTheCaretAtTheEnd) {
  ComboView v;
  v.model = "something typed";
  v.options = {"ünïcödé-7b", "qwen-plus"};
  v.r.Frame();
  ASSERT_TRUE(v.r.Choose("Model", "ünïcödé-7b"));
  v.r.Frame();
  EXPECT_EQ(v.model, "ünïcödé-7b");
  // The caret moves in the frame after the one where the chosen name first appears.
  v.r.Frame();
  EXPECT_EQ(v.selection(), std::make_pair(10, 10)) << "by characters, not bytes";
  EXPECT_FALSE(v.r.stage().Popup(v.id())->open);
}

}  // namespace
}  // namespace qv::desktop
