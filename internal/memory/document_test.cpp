/*
 * Tests the profile document: its parse and render round trip with exact headings, the active
 * lines and their size, appending and retiring lines, reading and writing the maintenance marker,
 * and the helpers for dated and retired lines and text cuts. Most checks run from case tables,
 * each named with SCOPED_TRACE so a failure shows which case broke. Times and zones come from the
 * at helper and eastEight of test_clock_test.h.
 */
#include "internal/memory/document.h"

#include <gtest/gtest.h>

#include "internal/memory/test_clock_test.h"

namespace qv::memory {
namespace {

using Lines = std::vector<std::string>;

TEST(Document, RenderParseRoundTripWithExactHeadings) {
  Document empty = ParseDocument("");
  // An empty file renders the title and all three headings, each heading followed by a blank line.
  EXPECT_EQ(empty.Render(), "# 关于用户\n\n## 偏好\n\n\n## 事实\n\n\n## 已失效\n\n");
  // Covers a heading with trailing blanks (still a heading), an indented and a "###" one (plain
  // lines), a repeated fact heading whose lines join the first, and blank lines at the edges that
  // parsing drops.
  Document d = ParseDocument(
      "\n\nmy notes\n<!-- x -->\n\n## 事实 \t\n\n- works on Rust (2026-01-02)\nuser line\n\n"
      "## 偏好\n- short answers (2026-01-01)\n ## 偏好\n### 偏好\n## 已失效\n\n"
      "已失效(2026-01-03): - old (2026-01-01)\n## 事实\nlater fact\n\n\n");
  EXPECT_EQ(d.head, (Lines{"my notes", "<!-- x -->"}));
  EXPECT_EQ(d.pref, (Lines{"- short answers (2026-01-01)", " ## 偏好", "### 偏好"}));
  EXPECT_EQ(d.fact, (Lines{"- works on Rust (2026-01-02)", "user line", "", "later fact"}));
  EXPECT_EQ(d.dead, (Lines{"已失效(2026-01-03): - old (2026-01-01)"}));
  const std::string text = d.Render();
  EXPECT_EQ(text,
            "my notes\n<!-- x -->\n\n## 偏好\n\n- short answers (2026-01-01)\n ## 偏好\n### 偏好\n"
            "\n## 事实\n\n- works on Rust (2026-01-02)\nuser line\n\nlater fact\n\n## 已失效\n\n"
            "已失效(2026-01-03): - old (2026-01-01)\n");
  // Parsing the rendered text and rendering again must give the same bytes, so the format settles
  // after one write.
  Document again = ParseDocument(text);
  EXPECT_EQ(again.Render(), text);
}

TEST(Document, ActiveLinesAndSize) {
  Document d;
  d.pref = {std::string(10, 'a'), "  "};
  d.fact = {std::string(20, 'b')};
  EXPECT_EQ(d.Active(), (Lines{std::string(10, 'a'), std::string(20, 'b')}));
  // 10 + 20 bytes plus one joining line feed; the blank preference line is not active.
  EXPECT_EQ(d.ActiveSize(), 31u);
  EXPECT_EQ(Document{}.ActiveSize(), 0u);
}

TEST(Document, AppendAndSupersede) {
  // The appended lines must carry 2026-03-14, the day of this instant in eastEight.
  const Time now = at(2026, 3, 14, 23, 30);
  Document d;
  d.Append("fact", "  uses Debian  ", now, eastEight);
  d.Append("preference", "short answers", now, eastEight);
  // An unknown section name and a blank text both add nothing.
  d.Append("opinion", "ignored", now, eastEight);
  d.Append("fact", "   ", now, eastEight);
  EXPECT_EQ(d.fact, Lines{"- uses Debian (2026-03-14)"});
  EXPECT_EQ(d.pref, Lines{"- short answers (2026-03-14)"});

  struct Case {
    const char* name;
    Lines pref, fact;
    std::string line;
    bool retired;
    Lines prefAfter, factAfter;
  };
  const std::string dated = "- tea (2026-01-01)";
  // The cases pin down Supersede: undated lines stay, every copy in one section goes, preferences
  // are searched first so a copy in the facts survives, and lines compare untrimmed.
  const Case cases[] = {
      {"undated user line", {"tea"}, {}, "tea", false, {"tea"}, {}},
      {"twice in preferences", {dated, "x", dated}, {}, dated, true, {"x"}, {}},
      {"in both sections", {dated}, {dated}, dated, true, {}, {dated}},
      {"in facts only", {}, {"y", dated}, dated, true, {}, {"y"}},
      {"not there", {"- other (2026-01-01)"}, {}, dated, false, {"- other (2026-01-01)"}, {}},
      {"compared untrimmed", {dated}, {}, " " + dated, false, {dated}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Document e;
    e.pref = c.pref;
    e.fact = c.fact;
    EXPECT_EQ(e.Supersede(c.line, now, eastEight), c.retired);
    EXPECT_EQ(e.pref, c.prefAfter);
    EXPECT_EQ(e.fact, c.factAfter);
    // Only a retirement adds a dead line, carrying the day of now and the whole original line.
    EXPECT_EQ(e.dead, c.retired ? Lines{"已失效(2026-03-14): " + c.line} : Lines{});
  }
}

TEST(Document, Markers) {
  struct Case {
    const char* name;
    Lines head;
    bool found;
    std::string day;
    bool done;
    int attempts;
  };
  // The marker's date is only shape-checked, an ASCII colon misses the prefix, and an unfinished
  // marker without a count is not a marker.
  const Case cases[] = {
      {"finished", {"# t", "<!-- 上次整理：2026-03-14 完成 -->"}, true, "2026-03-14", true, 0},
      {"unfinished 12",
       {" <!-- 上次整理：2026-03-14 未完成 12 --> "},
       true,
       "2026-03-14",
       false,
       12},
      {"impossible date", {"<!-- 上次整理：2026-13-45 完成 -->"}, true, "2026-13-45", true, 0},
      {"ascii colon", {"<!-- 上次整理:2026-03-14 完成 -->"}, false, "", false, 0},
      {"no count", {"<!-- 上次整理：2026-03-14 未完成 -->"}, false, "", false, 0},
      {"none", {"# t"}, false, "", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Maintenance> m = ReadMaintenance(c.head);
    ASSERT_EQ(m.has_value(), c.found);
    if (!m) continue;
    EXPECT_EQ(m->day, c.day);
    EXPECT_EQ(m->done, c.done);
    EXPECT_EQ(m->attempts, c.attempts);
  }
  // An empty head gets the title and a blank line before the new marker.
  EXPECT_EQ(WriteMaintenance({}, {"2026-03-14", false, 1}),
            (Lines{"# 关于用户", "", "<!-- 上次整理：2026-03-14 未完成 1 -->"}));
  // Both old markers give way to one new marker in the first one's place.
  EXPECT_EQ(WriteMaintenance({"# me", "<!-- 上次整理：2026-03-13 完成 -->", "note",
                              "<!-- 上次整理：2026-03-12 未完成 2 -->"},
                             {"2026-03-14", true, 0}),
            (Lines{"# me", "<!-- 上次整理：2026-03-14 完成 -->", "note"}));
  EXPECT_EQ(WriteMaintenance({"note"}, {"2026-03-14", true, 0}),
            (Lines{"note", "<!-- 上次整理：2026-03-14 完成 -->"}));
}

TEST(Document, DatedDeadAndCuts) {
  EXPECT_TRUE(Dated("- a (2026-01-01)  "));
  // Only the shape of the date is checked, not whether the date exists.
  EXPECT_TRUE(Dated("(9999-99-99)"));
  EXPECT_FALSE(Dated("- a (2026-01-01)."));
  // Full-width parentheses do not make a dated line.
  EXPECT_FALSE(Dated("- a （2026-01-01）"));
  EXPECT_EQ(DeadAt(" 已失效(2026-03-01): - x (2026-01-01)"), "2026-03-01");
  EXPECT_EQ(DeadAt("已失效（2026-03-01）: x"), std::nullopt);
  // The cutoff day itself is not before the cutoff, so the 2026-03-02 line stays; the line without
  // the prefix is ignored.
  EXPECT_EQ(DeadBefore({"已失效(2026-03-01): a", "已失效(2026-03-02): b", "c"}, "2026-03-02"),
            Lines{"已失效(2026-03-01): a"});
  EXPECT_EQ(CutText("abcdef", 6), "abcdef");
  EXPECT_EQ(CutText("abcdef", 4), "abcd…");
  EXPECT_EQ(CutText("一二三", 4), "一…");  // three bytes a character: back to a boundary
  // At limit 2 the cut backs up to byte 0, leaving only the ellipsis.
  EXPECT_EQ(CutText("一二三", 2), "…");
}

}  // namespace
}  // namespace qv::memory
