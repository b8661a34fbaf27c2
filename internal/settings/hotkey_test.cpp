/*
 * Table tests for ValidHotkey and AcceleratorLabel, then NormalizeSensitivePaths against a
 * temporary folder. The first sensitive-path test is lexical: workspaces such as /w need not
 * exist, and each bad input must give its exact refusal text. The second builds a real workspace
 * with a directory symbolic link and one missing entry. It expects the link, the missing path and
 * the link's canonical target, in byte order.
 */
#include "internal/settings/hotkey.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace qv::settings {
namespace {

namespace fs = std::filesystem;

TEST(HotkeyTest, ValidHotkey) {
  struct Case {
    std::string acc;
    bool valid;
  };
  // Valid cases cover trimming, upper-case words and the 20-character limit. Refused ones cover a
  // missing or blank key, four parts, one word repeated in any case, an unknown modifier and empty
  // input.
  const Case cases[] = {
      {"Ctrl+Alt+D", true},
      {"Alt+V", true},
      {" ctrl + k ", true},
      {"CMDORCTRL+Shift+F12", true},
      {"Control+Ctrl+K", true},  // different words for one modifier pass
      {"V", false},
      {"Ctrl+", false},
      {"Ctrl+  ", false},
      {"Ctrl+Alt+Shift+K", false},
      {"Ctrl+Ctrl+K", false},
      {"ctrl+CTRL+K", false},
      {"Hyper+K", false},
      {"+K", false},
      {"Ctrl+" + std::string(20, 'x'), true},
      {"Ctrl+" + std::string(21, 'x'), false},
      {"Ctrl+" + std::string(20 * 1, 'x').replace(0, 1, "\xc3\xa9"), true},  // é counts once
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.acc);
    EXPECT_EQ(ValidHotkey(c.acc), c.valid);
  }
}

TEST(HotkeyTest, AcceleratorLabel) {
  struct Case {
    const char* acc;
    const char* label;
  };
  // An unknown modifier returns the trimmed input untouched (hyper+k). A key that is neither
  // named, a single character nor a function key keeps its own case (fn, Home2).
  const Case cases[] = {
      {"cmdorctrl+shift+pagedown", "Cmd+Shift+PageDown"},
      {"option+f5", "Alt+F5"},
      {"ctrl+escape", "Ctrl+Esc"},
      {"super+k", "Cmd+K"},
      {"alt+fn", "Alt+fn"},
      {"alt+f", "Alt+F"},
      {"hyper+k", "hyper+k"},
      {"  k  ", "k"},
      {" Control + space ", "Ctrl+Space"},
      {"ctrl+alt+shift+f1", "Ctrl+Alt+Shift+F1"},  // the label does not re-check the count
      {"ctrl+ Home2 ", "Ctrl+Home2"},
      {"ctrl+", "Ctrl+"},
      {"alt+\xc3\xa9", "Alt+\xc3\x89"},              // é, beyond ASCII
      {"ctrl+\xd0\xb6", "Ctrl+\xd0\x96"},            // Cyrillic zhe
      {"shift+\xc3\x9f", "Shift+SS"},                // full mapping: one letter, two capitals
      {"ctrl+ \xe6\x97\xa5 ", "Ctrl+\xe6\x97\xa5"},  // no case at all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.acc);
    EXPECT_EQ(AcceleratorLabel(c.acc), c.label);
  }
}

class SensitivePathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so the buffer then holds the new folder's name.
    std::string tmpl = (fs::temp_directory_path() / "qv-sensitive-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  // remove_all deletes the link itself without following it; its target lies inside dir_ as well
  // and goes with it.
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST_F(SensitivePathsTest, NormalizesLexically) {
  struct Case {
    const char* name;
    std::string workspace;
    std::vector<std::string> paths;
    std::vector<std::string> want;
    std::string err;
  };
  // Workspace /w//x/.. cleans to /w, so ./a/ gives /w/a and /w/b/../c gives /w/c. a and /w/a both
  // clean to /w/a and are refused as duplicates. /wx only shares a prefix with /w and is outside
  // it.
  const Case cases[] = {
      {"empty list", "/w", {}, {}, ""},
      {"relative and sorted", "/w", {"b", "a"}, {"/w/a", "/w/b"}, ""},
      {"workspace itself", "/w/", {"/w"}, {"/w"}, ""},
      {"cleaned entries", "/w//x/..", {"./a/", "/w/b/../c"}, {"/w/a", "/w/c"}, ""},
      {"root workspace", "/", {"etc"}, {"/etc"}, ""},
      {"ambiguous", "/w", {"a", "/w/a"}, {},
       "settings: sensitive path \"/w/a\" is ambiguous with a duplicate entry in workspace \"/w\""},
      {"outside", "/w", {"../x"}, {},
       "settings: sensitive path \"../x\" is outside the workspace \"/w\""},
      {"sibling prefix", "/w", {"/wx"}, {},
       "settings: sensitive path \"/wx\" is outside the workspace \"/w\""},
      {"leading blank", "/w", {" a"}, {},
       "settings: sensitive path \" a\" has surrounding whitespace in workspace \"/w\""},
      {"empty entry", "/w", {"a", "  "}, {}, "settings: sensitive path must not be empty"},
      {"nul byte", "/w", {std::string("a\0b", 3)}, {},
       "settings: sensitive path \"a\\x00b\" contains a NUL byte"},
      {"relative workspace", "w", {"../../etc"}, {},
       "settings: workspace \"w\" must be an absolute path"},
      {"blank workspace", " /w", {}, {},
       "settings: workspace must not have leading or trailing whitespace"},
      {"no workspace", "", {}, {}, "settings: workspace is required to normalize sensitive paths"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::vector<std::string>> got = NormalizeSensitivePaths(c.workspace, c.paths);
    // A case with err set must fail with exactly that text; the others must succeed with the
    // sorted list.
    if (!c.err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(SensitivePathsTest, SymbolicLinkGivesLinkAndTarget) {
  const std::string ws = dir_ + "/ws";
  const std::string elsewhere = dir_ + "/elsewhere/secrets";
  fs::create_directories(ws);
  fs::create_directories(elsewhere);
  // ws/keys links to a folder outside the workspace, yet its target still joins the result.
  fs::create_directory_symlink(elsewhere, ws + "/keys");
  Result<std::vector<std::string>> got = NormalizeSensitivePaths(ws, {"keys", "missing"});
  ASSERT_TRUE(got) << got.error().Text();
  // The target is expected in the form fs::canonical gives, with every link in its path resolved.
  const std::string real = fs::canonical(elsewhere).string();
  std::vector<std::string> want = {ws + "/keys", ws + "/missing", real};
  // The result is sorted by bytes, so the expected list is sorted too; missing, which does not
  // exist, adds only itself.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(*got, want);
}

}  // namespace
}  // namespace qv::settings
