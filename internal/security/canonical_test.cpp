/*
 * Table tests of the strict argument reader. One table holds calls that must be refused, each with
 * its exact message; the other holds calls that must pass, each with its one canonical text. Every
 * row is checked twice, through canonicalArgs and through ValidateOperation from classify.h, so
 * the policy layer's error text stays word for word the same as the reader's. SCOPED_TRACE labels
 * each row, so a failure names its case.
 */
#include "internal/security/canonical.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/security/classify.h"

namespace qv::security {
namespace {

// Builds a call with a fixed ID, so the cases differ only by tool name and argument text.
core::Operation canonOp(std::string name, std::string args) {
  core::Operation o;
  o.ID = "call-1";
  o.Name = std::move(name);
  o.Args = std::move(args);
  return o;
}

TEST(CanonicalArgs, RefusesDoubtfulArguments) {
  struct Case {
    const char* name;
    std::string tool;
    std::string args;
    std::string want;
  };
  const std::string url2049 = "https://x.test/" + std::string(2049 - 15, 'a');
  // Equal duplicate values, a mis-cased member name and an explicit null are all refused, not
  // tolerated. A value of the right type that is out of bounds gets a range message naming the
  // limits, not a decoding message. Blank text, a JSON null and an array each get their own
  // wording, distinct from a syntax or Unicode failure.
  const std::vector<Case> cases = {
      {"no name", "", "{}", "operation name is required"},
      {"unknown tool", "files_shred", "{}", R"(unknown tool "files_shred")"},
      {"duplicate member with equal values", "files_read", R"({"path":"a","path":"a"})",
       R"(files_read: duplicate argument "path")"},
      {"mis-cased member", "files_read", R"({"Path":"a"})",
       R"(files_read: unknown argument "Path")"},
      {"null optional member", "files_read", R"({"path":"a","offset":null})",
       R"(files_read: argument "offset" must not be null; omit optional fields instead)"},
      {"two objects", "files_read", R"({"path":"a"} {"path":"b"})",
       "files_read: arguments contain invalid JSON or Unicode"},
      {"lone high surrogate", "files_read", R"({"path":"a\ud800b"})",
       "files_read: arguments contain invalid JSON or Unicode"},
      {"lone low surrogate", "files_read", R"({"path":"\udc00"})",
       "files_read: arguments contain invalid JSON or Unicode"},
      {"high surrogate then a non-low escape", "files_read", R"({"path":"\ud800\u0041"})",
       "files_read: arguments contain invalid JSON or Unicode"},
      {"invalid UTF-8", "files_read", "{\"path\":\"a\xff\"}",
       "files_read: arguments contain invalid JSON or Unicode"},
      {"blank", "files_read", "  \n ", "files_read: arguments are required"},
      {"null", "files_read", "null", "files_read: arguments must be a JSON object"},
      {"array", "files_read", R"(["a"])", "files_read: arguments must be a JSON object"},
      {"wrong type", "files_read", R"({"path":"a","offset":"3"})",
       R"(files_read: json: cannot unmarshal string into field "offset" of type int64)"},
      {"fraction for an integer", "web_search", R"({"query":"q","num_results":1.5})",
       R"(web_search: json: cannot unmarshal number 1.5 into field "num_results" of type int)"},
      {"argv not a list", "command_run", R"({"executable":"/bin/ls","argv":"-l"})",
       "command_run: value must be an array of strings"},
      {"argv element not a string", "command_run", R"({"executable":"/bin/ls","argv":["-l",1]})",
       "command_run: array element must be a string"},
      {"arguments not an object", "extension_call", R"({"id":"x","arguments":[1]})",
       "extension_call: value must be a JSON object"},
      {"blank url", "web_fetch", R"({"url":"  "})", "web_fetch: url is required"},
      {"url too long", "web_fetch", R"({"url":")" + url2049 + R"("})",
       "web_fetch: url is longer than 2048 characters"},
      {"num_results above range", "web_search", R"({"query":"q","num_results":11})",
       "web_search: num_results must be between 1 and 10"},
      {"num_results below range", "web_search", R"({"query":"q","num_results":-1})",
       "web_search: num_results must be between 1 and 10"},
      {"limit above range", "extension_search", R"({"limit":21})",
       "extension_search: limit must be between 0 and 20"},
      {"limit below range", "extension_search", R"({"limit":-1})",
       "extension_search: limit must be between 0 and 20"},
      {"extension query too long", "extension_search",
       R"({"query":")" + std::string(201, 'q') + R"("})",
       "extension_search: query is longer than 200 characters"},
      {"negative offset", "files_read", R"({"path":"a","offset":-1})",
       "files_read: offset must not be negative"},
      {"content missing", "files_write", R"({"path":"a"})", "files_write: content is required"},
      {"empty path", "files_delete", R"({"path":""})", "files_delete: path is required"},
      {"disclose part missing", "data_disclose", R"({"digest":"d","source":"s"})",
       "data_disclose: digest, source and preview are required"},
      {"id too long", "extension_describe", R"({"id":")" + std::string(33, 'x') + R"("})",
       "extension_describe: id is required and must be at most 32 characters"},
      {"arguments missing", "extension_call", R"({"id":"x"})",
       "extension_call: arguments are required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = canonicalArgs(canonOp(c.tool, c.args));
    // gtest evaluates the streamed message only when the assertion fails, so *got is read only
    // when canonicalArgs unexpectedly succeeded, and it shows the canonical text produced.
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error().Text(), c.want);
    // ValidateOperation returns the canonicalisation's error unchanged, so its text must equal the
    // reader's.
    EXPECT_EQ(ValidateOperation(canonOp(c.tool, c.args)).Text(), c.want);
  }
}

TEST(CanonicalArgs, WritesOneFormPerMeaning) {
  struct Case {
    const char* name;
    std::string tool;
    std::string args;
    std::string want;
  };
  // Exactly at the limit: 15 prefix characters plus 2033 letters make 2048.
  const std::string url2048 = "https://x.test/" + std::string(2048 - 15, 'a');
  // 2048 Chinese characters: 6144 bytes, still within the limit.
  std::string wide;
  // The same three-byte sequence is appended 2048 times. Since the case must pass, the 2048 limit
  // is counted in characters; 6144 bytes would exceed it.
  for (int i = 0; i < 2048; ++i) wide += "\xE4\xB8\xAD";
  // These rows show the canonical rules. Members come in schema order with no white space, and
  // zero, false, empty strings and empty arrays are dropped. files_write content is kept even when
  // empty, because its presence is what is checked. String values are not trimmed (" q " stays).
  // Nested extension arguments are compacted but keep their own member order. Escapes are
  // rewritten to one form: '/' plain, '<' escaped, and a surrogate pair becomes raw UTF-8.
  const std::vector<Case> cases = {
      {"member order, spacing and defaults", "web_search",
       "\n {\"num_results\" : 0, \"objective\": \"\",\n \"query\": \" q \"} ",
       R"({"query":" q "})"},
      {"all members in schema order", "web_search",
       R"({"num_results":3,"query":"q","objective":"o"})",
       R"({"query":"q","objective":"o","num_results":3})"},
      {"offset 0 is the default", "files_read", R"({"offset":0,"path":"/a"})", R"({"path":"/a"})"},
      {"empty content is kept", "files_write", R"({"content":"","path":"a","overwrite":false})",
       R"({"path":"a","content":""})"},
      {"overwrite true is kept", "files_write", R"({"overwrite":true,"path":"a","content":"x"})",
       R"({"path":"a","content":"x","overwrite":true})"},
      {"argv order kept, empty argv dropped", "command_run",
       R"({"argv":["-l","a b"],"executable":"/bin/ls"})",
       R"({"executable":"/bin/ls","argv":["-l","a b"]})"},
      {"empty argv", "command_run", R"({"argv":[],"executable":"/bin/ls"})",
       R"({"executable":"/bin/ls"})"},
      {"extension arguments compacted, order kept", "extension_call",
       "{\"arguments\": { \"b\" : [1, 2], \"a\": \"x y\" }, \"id\": \"ext\"}",
       R"({"id":"ext","arguments":{"b":[1,2],"a":"x y"}})"},
      {"escapes normalised", "files_list", R"({"path":"\u002ftmp\/x<"})",
       R"({"path":"/tmp/x\u003c"})"},
      {"surrogate pair accepted", "files_list", R"({"path":"\ud83d\ude00"})",
       "{\"path\":\"\xF0\x9F\x98\x80\"}"},
      {"url of exactly 2048 characters", "web_fetch", R"({"url":")" + url2048 + R"("})",
       R"({"url":")" + url2048 + R"("})"},
      {"chinese characters count one each", "web_fetch", R"({"url":")" + wide + R"("})",
       R"({"url":")" + wide + R"("})"},
      {"limit at its maximum", "extension_search", R"({"limit":20})", R"({"limit":20})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = canonicalArgs(canonOp(c.tool, c.args));
    // On failure the reader's message is printed, naming the check that refused the case.
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
    // For a valid call ValidateOperation returns a null Error, which tests as false.
    EXPECT_FALSE(ValidateOperation(canonOp(c.tool, c.args)));
  }
}

}  // namespace
}  // namespace qv::security
