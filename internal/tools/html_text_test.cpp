/*
 * Checks the entity table and UnescapeHTML, then webPageText in three ways: fixed cases of what a
 * reader should see, a time bound on 2 MiB inputs made of one repeated unit, and a comparison with
 * referencePageText. That reference applies the same RE2 expressions one at a time by global
 * replacement over the whole text. It is the definition webPageText must match exactly on 3000
 * random pages built from pieces that sit on the expressions' edges.
 */
#include "internal/tools/html_text.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <random>

#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/tools/html_entities.h"

namespace qv::tools {
namespace {

TEST(HTMLEntitiesTest, TableIsTheStandardOne) {
  EXPECT_EQ(htmlEntityCount, 2231u);
  EXPECT_TRUE(
      std::is_sorted(htmlEntities, htmlEntities + htmlEntityCount,
                     [](const HTMLEntity& a, const HTMLEntity& b) { return a.name < b.name; }));
  // &#x80; in the next test decodes to the same character as index 0.
  EXPECT_EQ(htmlC1Replacements[0], U'\u20AC');
  EXPECT_EQ(htmlC1Replacements[31], U'\u0178');
}

TEST(HTMLEntitiesTest, UnescapeAsHTML5Does) {
  struct Case {
    std::string in, want;
  };
  // The cases pin the edge rules. A known name may match without its semicolon, so &not inside
  // &notit; leaves "it;". Numeric references that are zero, surrogates, past U+10FFFF or
  // overflowing give U+FFFD. "&#;" and a lone & stay as written, while "&#x;" with no digits gives
  // U+FFFD.
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"a & b", "a & b"},
      {"&amp; &AMP; &amp &lt;&gt;", "& & & <>"},
      {"&#38;&#x26;&#X26;&#0038", "&&&&"},
      {"&#0;", "\uFFFD"},
      {"&#xD800;", "\uFFFD"},
      {"&#1114112;", "\uFFFD"},
      {"&#99999999999999999999;", "\uFFFD"},
      {"&#x80;&#150;", "\u20AC\u2013"},
      {"&#;", "&#;"},
      {"&#x;", "\uFFFD"},
      {"&#", "&#"},
      {"&", "&"},
      {"&;", "&;"},
      {"&notin; &notit; &not", "\u2209 \u00ACit; \u00AC"},
      {"&NotEqualTilde;", "\u2242\u0338"},
      {"&frac34x", "\u00BEx"},
      {"&unknown; &zz", "&unknown; &zz"},
      {"&nbsp;x", "\u00A0x"},
      {"caf&eacute; &#x1F600;", "caf\u00E9 \U0001F600"},
  };
  for (const Case& c : cases) EXPECT_EQ(UnescapeHTML(c.in), c.want) << c.in;
}

TEST(HTMLTextTest, PageTextKeepsWhatAReaderSees) {
  struct Case {
    const char* name;
    std::string html;
    std::string title, text;
  };
  // The title loses its tags and becomes one trimmed line. Blank lines between blocks shrink to
  // one break. References are decoded only after tags are gone, so &lt;p&gt; stays text.
  const std::vector<Case> cases = {
      {"title and paragraphs",
       "<html><head><title> A <b>bold</b>\n&amp; title </title><meta x></head>"
       "<body><p>One &amp; two</p>\n\n\n<p>Three</p></body></html>",
       "A bold & title", "One & two\nThree"},
      {"scripts, styles and friends go",
       "<script type=x>var a = '<p>no</p>';</script><STYLE>p{}</STYLE><noscript>enable</noscript>"
       "<svg><text>pic</text></svg>keep",
       "", "keep"},
      {"unclosed script runs to the end", "before<script>if (a < b) { lost", "", "before"},
      {"comments", "a<!-- hidden -->b<!-- never closed", "", "a b"},
      {"line breaks and block ends", "one<br>two<br/>three<BR />four</div>five</h2>six", "",
       "one\ntwo\nthree\nfour\nfive\nsix"},
      {"blanks and no-break spaces", "<p>  a \t\u00A0 b  </p><p>\t c</p>", "", "a b\nc"},
      {"entities after tags", "&lt;p&gt; stays text", "", "<p> stays text"},
      {"invalid bytes", "ok\xFF\xFEyes", "", "ok\uFFFDyes"},
      {"title is taken before removals", "<head><title>Kept</title></head>body", "Kept", "body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PageText p = webPageText(c.html);
    EXPECT_EQ(p.title, c.title);
    EXPECT_EQ(p.text, c.text);
  }
}

// Hostile shapes of 2 MiB: every one finishes quickly and without deep recursion. (A quarter
// of that under ThreadSanitizer, whose slowdown of plain loops is not what this is about.)
TEST(HTMLTextTest, HostilePagesStayLinear) {
#ifdef __SANITIZE_THREAD__
  // 512 << 10 is 524,288 bytes; 2 << 20 below is 2,097,152.
  const size_t size = 512 << 10;
#else
  const size_t size = 2 << 20;
#endif
  auto repeat = [&](std::string_view unit) {
    std::string s;
    // The last append can pass size by less than one unit, hence the extra room.
    s.reserve(size + unit.size());
    while (s.size() < size) s.append(unit);
    return s;
  };
  const std::vector<std::string> pages = {
      repeat("<"),        repeat("<a"),   repeat("<div>"),     repeat("<!--"),
      repeat("<script>"), repeat("&amp"), repeat("&#9999999"), repeat("\n \n"),
      repeat("<title>x"), repeat("</p>"), repeat("\xE4\xB8"),  repeat("<br"),
  };
  for (const std::string& page : pages) {
    auto start = std::chrono::steady_clock::now();
    PageText p = webPageText(page);
    // Ten seconds is far above one linear pass over 2 MiB, so only work that grows faster than the
    // input fails here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10))
        << page.substr(0, 10);
    // A replacement character takes three bytes, so the check allows the text to grow up to three
    // bytes per input byte.
    EXPECT_LE(p.text.size(), page.size() * 3);
  }
}

// The chain as written, each step a global replacement by RE2 over the whole text.
PageText referencePageText(std::string_view bytes) {
  struct step {
    RE2 re;
    const char* with;
  };
  // Order matters. Script, style, noscript, svg and head elements go first, then an unclosed
  // script or style to the end of the text, then comments, so markup inside them never reaches the
  // later steps. Line breaks and block ends become newlines before the catch-all tag step turns
  // every other tag into a blank.
  static const step before[] = {
      {RE2(R"((?is)<script\b[^>]*>.*?</script\s*>)"), " "},
      {RE2(R"((?is)<style\b[^>]*>.*?</style\s*>)"), " "},
      {RE2(R"((?is)<noscript\b[^>]*>.*?</noscript\s*>)"), " "},
      {RE2(R"((?is)<svg\b[^>]*>.*?</svg\s*>)"), " "},
      {RE2(R"((?is)<head\b[^>]*>.*?</head\s*>)"), " "},
      {RE2(R"((?is)<(?:script|style)\b[^>]*>.*$)"), " "},
      {RE2(R"((?s)<!--.*?-->)"), " "},
      {RE2(R"((?s)<!--.*$)"), " "},
      {RE2(R"((?i)<br\s*/?>)"), "\n"},
      {RE2(R"((?i)</(?:p|div|li|tr|h[1-6]|section|article|td|th|ul|ol|table|blockquote|pre)\s*>)"),
       "\n"},
      {RE2(R"((?s)<[^>]+>)"), " "},
  };
  // After decoding, runs of blanks, tabs and no-break spaces become one blank, and a break
  // followed by blank lines becomes one break. (?m) then trims blanks at each line's start and
  // end.
  static const step after[] = {
      {RE2(R"([ \t\x{00a0}]+)"), " "},
      {RE2(R"(\n\s*\n+)"), "\n"},
      {RE2(R"((?m)^[ \t]+|[ \t]+$)"), ""},
  };
  static const RE2* titleRE = new RE2(R"((?is)<title\b[^>]*>(.*?)</title\s*>)");
  // RE2's \s covers only tab, newline, form feed, carriage return and space, so \v and the
  // no-break space are added.
  static const RE2* anySpace = new RE2(R"([\s\v\x{00a0}]+)");

  std::string s = ToValidUTF8(bytes);
  PageText out;
  std::string title;
  // The title comes from the untouched text, before the head step removes it. The lazy .*? stops
  // at the first closing tag.
  if (RE2::PartialMatch(s, *titleRE, &title)) {
    // before[10] is the catch-all tag expression, so tags inside the title become blanks.
    RE2::GlobalReplace(&title, before[10].re, " ");
    title = UnescapeHTML(title);
    RE2::GlobalReplace(&title, *anySpace, " ");
    out.title = std::string(TrimSpace(title));
  }
  for (const step& st : before) RE2::GlobalReplace(&s, st.re, st.with);
  // Decoding after every tag step means a decoded '<' never starts a tag that a step would remove.
  s = UnescapeHTML(s);
  for (const step& st : after) RE2::GlobalReplace(&s, st.re, st.with);
  out.text = std::string(TrimSpace(s));
  return out;
}

// The fast chain gives what the plain chain gives, on pages made of the pieces where the
// expressions' edges lie.
TEST(HTMLTextTest, SameAsTheExpressionsReplacedGlobally) {
  // The pieces are partial and near-miss tags, case and spacing variants, tag names broken by
  // non-ASCII bytes, a bare "<>", each kind of white space, references that decode to markup or
  // white space, plain words and an invalid byte.
  const std::vector<std::string> pieces = {"<",
                                           ">",
                                           "<script>",
                                           "</script>",
                                           "<SCRIPT type=x>",
                                           "</script >",
                                           "<scripts>",
                                           "<script",
                                           "<style>",
                                           "</style>",
                                           "<noscript>",
                                           "</noscript>",
                                           "<svg>",
                                           "</svg>",
                                           "<head>",
                                           "</head>",
                                           "<title>",
                                           "</title>",
                                           "<!--",
                                           "-->",
                                           "<!-->",
                                           "<br>",
                                           "<BR/>",
                                           "<br />",
                                           "<br / >",
                                           "</p>",
                                           "</P >",
                                           "</pre>",
                                           "</px>",
                                           "</h7>",
                                           "</h6\n>",
                                           "</\xC5\xBF"
                                           "ection>",
                                           "<\xC5\xBF"
                                           "cript>",
                                           "</bloc\xE2\x84\xAAquote>",
                                           "<>",
                                           " ",
                                           "  ",
                                           "\t",
                                           "\xC2\xA0",
                                           "\n",
                                           "\n \n",
                                           "\r",
                                           "\f",
                                           "&amp;",
                                           "&lt;p&gt;",
                                           "&nbsp;",
                                           "&#32;",
                                           "&#10;",
                                           "a",
                                           "word",
                                           "\xC3\xA9",
                                           "\xFF",
                                           "x>"};
  // A fixed seed makes every page, and any failure, repeat from run to run.
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    std::string page;
    // Pages have 0 to 39 pieces, so an empty page is possible.
    size_t count = rng() % 40;
    for (size_t i = 0; i < count; ++i) page += pieces[rng() % pieces.size()];
    PageText want = referencePageText(page);
    PageText got = webPageText(page);
    // ASSERT stops at the first mismatch and prints the page that caused it.
    ASSERT_EQ(got.text, want.text) << "page: " << page;
    ASSERT_EQ(got.title, want.title) << "page: " << page;
  }
}

}  // namespace
}  // namespace qv::tools
