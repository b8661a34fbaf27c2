#pragma once
// Shaping answer text for a voice. Answers from a language model are written for the eye:
// markdown, links, addresses, code blocks, technical terms and digits. Before a text is spoken it
// is reshaped so that a voice reads it naturally:
//   - stripSpoken::apply removes markdown, links, web addresses and code blocks from one piece of
//     a streamed answer at a time, carrying what a piece boundary can cut through (a code fence,
//     a line start, an address, a list number);
//   - DominantLang tells whether a text is mainly Chinese or English;
//   - termsForSpeech speaks technical terms (dotted, slashed, dashed and camel-case words, short
//     acronyms) with Chinese or English joiners;
//   - numbersForSpeech spells numbers as English words in English text.
//
// Texts are UTF-8; an invalid byte reads as U+FFFD. The functions are pure and safe from any
// thread; a stripSpoken value belongs to one caller (the delta speaker guards its own).

#include <string>
#include <string_view>

namespace qv::speech {

// The markdown-stripping state of one streamed answer; the zero value is its start.
struct stripSpoken {
  bool inFence = false;    // inside a fenced code block
  bool midLine = false;    // the previous piece did not end with a newline
  bool cutTarget = false;  // the previous piece ended inside an address or a link target
  std::string pending;     // a list number ("1.") held back for the next piece

  // The spoken form of one piece (it may end with a newline); empty when nothing in it is to be
  // spoken.
  std::string apply(std::string_view piece);
};

// "zh" when Han characters are at least a tenth of the Han characters and ASCII letters of the
// text, "en" otherwise; with neither, "en" only when `fallback` is exactly "en", else "zh".
std::string DominantLang(std::string_view text, std::string_view fallback);

// Technical terms rewritten into a spoken form ("README.md" -> "README dot md", "getXMLValue" ->
// "get X M L Value"); full-width colons become commas.
std::string termsForSpeech(std::string_view text);

// Numbers spelled as English words when the text is mainly English, else the text unchanged.
std::string numbersForSpeech(std::string_view text);

// A Unicode letter or digit: a piece without one has nothing to say.
bool isSpokenWord(char32_t r);

// The ASCII letters and digits and ".-+:/_?=%#@&~!;[]": what web addresses are made of.
bool speechAddressRune(char32_t r);

}  // namespace qv::speech
