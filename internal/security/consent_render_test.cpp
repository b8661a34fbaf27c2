/*
 * Checks that Render turns a tool call into the spoken phrase, verb and tree flag, using either
 * language's catalog words. Each case either gets the expected phrase or is refused. It also
 * checks that a rendered phrase then confirms a voice window in Consents. The English cases rely
 * on the catalog's delete and write words being the ones the expected phrases begin with.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/i18n/messages.h"
#include "internal/security/consent.h"
#include "internal/testing/fake_clock.h"

namespace qv::security {
namespace {

// Fills Words in Write, Overwrite, Delete order, which is the order the brace initialiser assigns
// the struct's fields.
Words wordsOf(const i18n::Messages& m) {
  return {std::string(m.Voice.PhraseWrite), std::string(m.Voice.PhraseOverwrite),
          std::string(m.Voice.PhraseDelete)};
}

core::Operation renderOp(std::string name, std::string args) {
  core::Operation o;
  o.ID = "call-1";
  o.Name = std::move(name);
  o.Args = std::move(args);
  return o;
}

TEST(Render, MakesThePhraseInTheUsersLanguage) {
  struct Case {
    const char* name;
    core::Operation op;
    Words words;
    std::optional<std::string> phrase;  // nullopt: no phrase
    Verb verb = Verb::VerbDelete;
    bool tree = false;
  };
  const Words en = wordsOf(i18n::En());
  const Words zh = wordsOf(i18n::Zh());
  // Traces: "/docs/Quarterly Report 2024.txt" loses its directory, then ".txt", then its spaces,
  // giving "QuarterlyReport2024". "/tmp/build/" loses its trailing slash before the stem is taken.
  // "-rf" contains an r, so Tree is set, while "-f" does not. ".profile" has an empty stem. 41 n's
  // exceed the 40-character name limit. A 28-character delete word, a space and 40 n's make 69
  // characters, over the 60 allowed.
  const std::vector<Case> cases = {
      {"delete with spaces in the name",
       renderOp("files_delete", R"({"path":"/docs/Quarterly Report 2024.txt"})"), en,
       "delete QuarterlyReport2024"},
      {"Chinese words and name",
       renderOp("files_delete", R"({"path":"/\u6587\u6863/\u5b63\u5ea6 \u62a5\u544a.docx"})"), zh,
       "\xE5\x88\xA0\xE9\x99\xA4 \xE5\xAD\xA3\xE5\xBA\xA6\xE6\x8A\xA5\xE5\x91\x8A"},
      {"digits of another script", renderOp("files_delete", R"({"path":"report\u0663.txt"})"), en,
       "delete report\xD9\xA3"},
      {"new file", renderOp("files_write", R"({"path":"notes/Plan.md","content":"x"})"), en,
       "create Plan", Verb::VerbWrite},
      {"overwrite in Chinese",
       renderOp("files_write", R"({"path":"Plan.md","content":"x","overwrite":true})"), zh,
       "\xE8\xA6\x86\xE7\x9B\x96 Plan", Verb::VerbOverwrite},
      {"rm of one file",
       renderOp("command_run", R"({"executable":"/bin/rm","argv":["/tmp/a.log"]})"), en,
       "delete a"},
      {"rm -rf of a folder",
       renderOp("command_run", R"({"executable":"/bin/rm","argv":["-rf","/tmp/build/"]})"), en,
       "delete build", Verb::VerbDelete, true},
      {"rmdir -f is not a tree",
       renderOp("command_run", R"({"executable":"/bin/rmdir","argv":["-f","/tmp/old"]})"), en,
       "delete old"},
      {"hyphen in the name", renderOp("files_delete", R"({"path":"my-notes.txt"})"), en,
       std::nullopt},
      {"only a leading dot", renderOp("files_delete", R"({"path":"/home/u/.profile"})"), en,
       std::nullopt},
      {"name of 41 characters",
       renderOp("files_delete", R"({"path":")" + std::string(41, 'n') + R"(.txt"})"), en,
       std::nullopt},
      {"phrase over 60 characters",
       renderOp("files_delete", R"({"path":")" + std::string(40, 'n') + R"("})"),
       {"w", "o", "permanently-remove-from-disk"},
       std::nullopt},
      {"no verb word",
       renderOp("files_delete", R"({"path":"a.txt"})"),
       {"create", "overwrite", ""},
       std::nullopt},
      {"rm with three arguments",
       renderOp("command_run", R"({"executable":"/bin/rm","argv":["-r","-f","/tmp/x"]})"), en,
       std::nullopt},
      {"rm with -i", renderOp("command_run", R"({"executable":"/bin/rm","argv":["-i","/tmp/x"]})"),
       en, std::nullopt},
      {"rm without arguments", renderOp("command_run", R"({"executable":"/bin/rm"})"), en,
       std::nullopt},
      {"other command", renderOp("command_run", R"({"executable":"/bin/mv","argv":["a","b"]})"), en,
       std::nullopt},
      {"other tool", renderOp("files_read", R"({"path":"a.txt"})"), en, std::nullopt},
      {"invalid arguments", renderOp("files_delete", R"({"path":"a.txt","force":true})"), en,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Rendered> r = Render(c.op, c.words);
    // An ASSERT failure leaves the whole test, so later cases go unchecked after it. The continue
    // skips refused cases, which have nothing more to compare.
    ASSERT_EQ(r.has_value(), c.phrase.has_value());
    if (!r) continue;
    EXPECT_EQ(r->Phrase, *c.phrase);
    EXPECT_EQ(r->Verb, c.verb);
    EXPECT_EQ(r->Tree, c.tree);
  }
}

// Joins both halves: the phrase made for the file is the one the window waits for. A reply in
// other case, with spaces and a full stop, still matches once both normalise to
// "deletequarterlyreport2024".
TEST(Render, RenderedPhraseConfirmsASpokenWindow) {
  qv::testing::FakeClock clock;
  auto consents = NewConsents(clock);
  core::Operation del = renderOp("files_delete", R"({"path":"/docs/Quarterly Report 2024.txt"})");
  std::optional<Rendered> r = Render(del, wordsOf(i18n::En()));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Target, "QuarterlyReport2024");
  EXPECT_EQ(r->Subject, "/docs/Quarterly Report 2024.txt");

  core::Confirmation c;
  c.ID = 1;
  c.Generation = 1;
  c.OperationDigest = "digest";
  c.Kind = "voice";
  c.Phrase = r->Phrase;
  // A successful Error converts to false. The fake clock never moves, so the window opens at
  // clock.Now() and expires 30 seconds later.
  ASSERT_FALSE(consents->Reserve(1, 1));
  ASSERT_FALSE(consents->Issue(c));

  core::Recognition reply;
  reply.Generation = 1;
  reply.SegmentID = 1;
  reply.Text = "Delete quarterly report 2024.";
  // The reply starts after the window opened and ends before the moment it is accepted, both of
  // which a spoken confirmation needs.
  reply.StartedAt = clock.Now() + std::chrono::seconds(1);
  reply.EndedAt = clock.Now() + std::chrono::seconds(2);
  reply.Complete = true;
  EXPECT_TRUE(consents->AcceptVoice(reply, "digest", clock.Now() + std::chrono::seconds(3)));
}

}  // namespace
}  // namespace qv::security
