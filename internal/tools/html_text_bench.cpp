// HTML to text of a 2 MiB page, the largest body web_fetch reads.

#include <benchmark/benchmark.h>

#include <string>

#include "internal/tools/html_text.h"

namespace qv::tools {
namespace {

// A page shaped like a long article: markup, scripts, styles, comments, entities and text.
std::string articlePage(size_t size) {
  // The head carries a title, a style and a script, so the title step and the early removals have
  // work.
  std::string page =
      "<!doctype html><html><head><title>A long article &mdash; Example</title>"
      "<style>body{font:14px sans-serif}</style><script>window.x = 1;</script></head><body>";
  // One block holds every kind of piece the chain handles: block ends, a link with an escaped
  // query, a comment, a list, a line break, a script, non-ASCII text and named and numeric
  // references.
  const std::string block =
      "<div class=\"post\"><h2>Section heading</h2><p>Lorem ipsum dolor sit amet, consectetur "
      "adipiscing elit &amp; sed do eiusmod <a href=\"/x?a=1&amp;b=2\">tempor</a> incididunt ut "
      "labore et dolore magna aliqua.&nbsp;Ut enim ad minim veniam.</p><!-- a comment -->"
      "<ul><li>one</li><li>two &lt;three&gt;</li></ul><br/><script>track('x');</script>"
      "<p>\u4e2d\u6587\u6bb5\u843d &#169; &#x2014; caf&eacute;</p></div>\n  \n";
  while (page.size() < size) page += block;
  page += "</body></html>";
  return page;
}

void BM_PageText2MiB(benchmark::State& state) {
  // 2 << 20 is 2,097,152 bytes; articlePage overshoots it by less than one block.
  const std::string page = articlePage(2 << 20);
  for (auto _ : state) benchmark::DoNotOptimize(webPageText(page));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_PageText2MiB)->Unit(benchmark::kMillisecond);

void BM_PageTextTagSoup2MiB(benchmark::State& state) {
  // Only short tags, comments and one reference, so nearly every byte sits inside markup.
  std::string page;
  while (page.size() < (2u << 20)) page += "<a><b>x</b><!--c--><i>&amp;</i>";
  for (auto _ : state) benchmark::DoNotOptimize(webPageText(page));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_PageTextTagSoup2MiB)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv::tools
