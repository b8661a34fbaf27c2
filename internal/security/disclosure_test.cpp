/*
 * Drives the disclosure gate of Egress through Prepare, AllowDisclosure and
 * SourceRequiresConfirmation. It runs against a temporary tree holding a private folder, a
 * non-ASCII sensitive folder, a public folder and a link from public into private. Each test
 * builds its own gate, so pending, approved and blocked digests never carry over between tests.
 * The tests check which batches are held back and what a refusal reports. They also check that one
 * approval covers one following Prepare, that a batch that was redacted stays refused, that the
 * caller's messages stay untouched while tool text is capped, and how unusable sensitive paths
 * widen the scope to every file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "internal/security/egress.h"
#include "internal/testing/temp_dir.h"

namespace qv::security {
namespace {

// Only tool messages get a call id; every other role leaves ToolCallID empty.
core::Message msg(std::string role, std::string content, std::string source) {
  core::Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  m.Source = std::move(source);
  if (m.Role == "tool") m.ToolCallID = "call-1";
  return m;
}

// The temporary stream is flushed and closed at the end of the statement, so the file is complete
// before the next step; a failure to open is not reported here.
void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

class DisclosureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folders must exist before writeFile, because the stream does not create directories.
    ASSERT_EQ(::mkdir(dir.Join("private").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(dir.Join("\xC3\xBC"
                               "berweisung")
                          .c_str(),
                      0700),
              0);  // überweisung
    ASSERT_EQ(::mkdir(dir.Join("public").c_str(), 0700), 0);
    writeFile(dir.Join("private/notes.txt"), "private notes");
    writeFile(dir.Join("\xC3\xBC"
                       "berweisung/iban.txt"),
              "iban");
    writeFile(dir.Join("public/readme.txt"), "readme");
    // public/link.txt points at private/notes.txt, so a gate that only compared the written path
    // would pass it; the link case expects it held.
    ASSERT_EQ(::symlink(dir.Join("private/notes.txt").c_str(), dir.Join("public/link.txt").c_str()),
              0);
  }

  // Sensitive folders given in other letter cases than on disk.
  std::unique_ptr<Egress> gate(std::vector<std::string> secrets = {}) {
    // Both folders are named in a case that differs from the disk: PRIVATE in ASCII, and the first
    // letter of the non-ASCII folder in upper case. A match therefore needs the case-folded
    // containment test.
    return NewEgress(secrets, {dir.Join("PRIVATE"), dir.Join("\xC3\x9C"
                                                             "berweisung")});
  }

  // Source labels are "file:" followed by an absolute path; the relative-path case shows that a
  // label without one is held.
  std::string file(const std::string& rel) { return "file:" + dir.Join(rel); }

  qv::testing::TempDir dir;
};

// held means Prepare returned an error that must be a DisclosureRequired; not held means every
// message of the batch comes back.
TEST_F(DisclosureTest, DecidesWhichSourcesNeedApproval) {
  struct Case {
    const char* name;
    std::vector<core::Message> batch;
    bool held;
  };
  const std::vector<Case> cases = {
      {"file outside every sensitive path",
       {msg("tool", "readme", file("public/readme.txt"))},
       false},
      {"link into a sensitive folder", {msg("tool", "x", file("public/link.txt"))}, true},
      {"other letter case", {msg("tool", "x", file("private/notes.txt"))}, true},
      {"other letter case beyond ASCII",
       {msg("tool", "x",
            file("\xC3\xBC"
                 "berweisung/iban.txt"))},
       true},
      {"file that does not exist", {msg("tool", "x", file("public/gone.txt"))}, true},
      {"dot-dot climbing into a sensitive folder",
       {msg("tool", "x", file("public/../private/notes.txt"))},
       true},
      {"upper-case scheme",
       {msg("tool", "readme", "FILE:" + dir.Join("public/readme.txt"))},
       false},
      {"relative file path", {msg("tool", "x", "file:public/readme.txt")}, true},
      {"tool label that is not a file", {msg("tool", "x", "web_fetch")}, true},
      {"user voice and text, assistant model",
       {msg("user", "hi", "voice"), msg("user", "hi", "text"), msg("assistant", "a", "model")},
       false},
      {"ordinary turns without a source", {msg("system", "s", ""), msg("user", "u", "")}, false},
      {"assistant message with a voice source", {msg("assistant", "a", "voice")}, true},
      {"user message from a sensitive file", {msg("user", "x", file("private/notes.txt"))}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh gate per case, so a refusal recorded for one case cannot affect the next.
    auto e = gate();
    Result<std::vector<core::Message>> got = e->Prepare(c.batch);
    EXPECT_EQ(!got.has_value(), c.held);
    if (got.has_value()) {
      EXPECT_EQ(got->size(), c.batch.size());
    } else {
      EXPECT_NE(As<DisclosureRequired>(got.error()), nullptr) << got.error().Text();
    }
  }
}

TEST_F(DisclosureTest, RefusalCarriesDigestLabelsAndPreview) {
  auto e = gate();
  std::vector<core::Message> batch = {msg("user", "summarise", "text"),
                                      msg("tool", "private notes", file("private/notes.txt")),
                                      msg("tool", "abc", "  " + file("public/readme.txt"))};
  Result<std::vector<core::Message>> got = e->Prepare(batch);
  ASSERT_FALSE(got.has_value());
  const DisclosureRequired* d = As<DisclosureRequired>(got.error());
  ASSERT_NE(d, nullptr);
  std::string labels = file("private/notes.txt") + ", " + file("public/readme.txt");
  // The digest is 64 hexadecimal digits.
  EXPECT_EQ(d->Digest.size(), 64u);
  EXPECT_EQ(d->Source, labels);
  EXPECT_EQ(d->Preview, "request includes data from " + labels +
                            " (2 message(s), 16 bytes; tool text is capped at 16384 bytes)");
  EXPECT_EQ(got.error().Text(), "cloud disclosure requires local confirmation for " + labels);
}

TEST_F(DisclosureTest, ApprovalIsForTheNextPrepareOnly) {
  auto e = gate();
  std::vector<core::Message> batch = {msg("tool", "private notes", file("private/notes.txt"))};
  Result<std::vector<core::Message>> first = e->Prepare(batch);
  ASSERT_FALSE(first.has_value());
  std::string digest = As<DisclosureRequired>(first.error())->Digest;

  // A blank digest and a well-formed digest that was never refused are both rejected without
  // touching the pending one.
  EXPECT_EQ(e->AllowDisclosure("  ").Text(), "disclosure digest is required");
  EXPECT_EQ(e->AllowDisclosure(std::string(64, 'a')).Text(),
            "no pending disclosure confirmation for this digest");
  // An Error converts to false when it is empty, so this asserts that the approval succeeded.
  ASSERT_FALSE(e->AllowDisclosure(digest));
  // Approving twice: the digest is no longer pending.
  EXPECT_EQ(e->AllowDisclosure(digest).Text(),
            "no pending disclosure confirmation for this digest");

  Result<std::vector<core::Message>> second = e->Prepare(batch);
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_EQ((*second)[0].Content, "private notes");
  // The approval was used up by the second Prepare, so the same batch is held again.
  Result<std::vector<core::Message>> third = e->Prepare(batch);
  EXPECT_FALSE(third.has_value());

  // A newer refusal replaces the pending digest; the older one cannot be approved any more.
  std::vector<core::Message> other = {msg("tool", "other", file("private/notes.txt"))};
  // The content differs, so this batch gets a new digest, and that digest becomes the only pending
  // one.
  Result<std::vector<core::Message>> held = e->Prepare(other);
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(e->AllowDisclosure(digest).Text(),
            "no pending disclosure confirmation for this digest");

  // An approval is used up by any Prepare, even one that needed none.
  ASSERT_FALSE(e->AllowDisclosure(As<DisclosureRequired>(held.error())->Digest));
  // A batch that needs no approval still clears the approval, so the held batch is refused again.
  ASSERT_TRUE(e->Prepare({msg("user", "hi", "voice")}).has_value());
  EXPECT_FALSE(e->Prepare(other).has_value());
}

// Both cases run Prepare twice. In each round the batch is refused with a digest and the approval
// is rejected, so a redacted batch stays blocked rather than being refused once. Invalid UTF-8
// counts because its repair counts as a change.
TEST_F(DisclosureTest, RedactedBatchesCanNeverBeApproved) {
  const std::string secret = "sk-live-0123456789abcdef";
  struct Case {
    const char* name;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"registered key in tool text", "config: " + secret},
      {"invalid UTF-8 in tool text", "bytes \xFF\xFE here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = gate({secret});
    std::vector<core::Message> batch = {msg("tool", c.content, file("private/notes.txt"))};
    for (int round = 0; round < 2; ++round) {
      Result<std::vector<core::Message>> got = e->Prepare(batch);
      ASSERT_FALSE(got.has_value());
      const DisclosureRequired* d = As<DisclosureRequired>(got.error());
      ASSERT_NE(d, nullptr);
      // The preview is shown to the user, so it must not repeat the secret.
      EXPECT_EQ(d->Preview.find(secret), std::string::npos);
      EXPECT_EQ(e->AllowDisclosure(d->Digest).Text(),
                "refusing to disclose content that carried a known credential");
    }
  }
}

// The user message comes from "text", so no approval is needed and Prepare returns redacted copies
// at once.
TEST_F(DisclosureTest, SendsRedactedCopiesAndLeavesTheCallersMessages) {
  const std::string secret = "sk-live-0123456789abcdef";
  auto e = gate({secret});
  core::Message call = msg("assistant", "", "");
  call.ToolCalls.push_back({"call-1",
                            "files_write",
                            R"({"path": "/w/a", "content": "key )" + secret + R"("})",
                            "/w",
                            {"/w/a"}});
  std::vector<core::Message> batch = {msg("user", "my key is " + secret, "text"), call};
  const std::vector<core::Message> before = batch;

  Result<std::vector<core::Message>> got = e->Prepare(batch);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ((*got)[0].Content, "my key is [redacted-credential]");
  // The arguments come back re-serialised as JSON, with keys sorted and no blanks, and only the
  // secret replaced.
  EXPECT_EQ((*got)[1].ToolCalls[0].Args,
            R"({"content":"key [redacted-credential]","path":"/w/a"})");
  // batch is compared with the copy taken before Prepare, to show that the caller's own messages
  // were not redacted in place.
  ASSERT_EQ(batch.size(), before.size());
  EXPECT_EQ(batch[0].Content, before[0].Content);
  EXPECT_EQ(batch[1].ToolCalls, before[1].ToolCalls);
}

// A tool result with an empty or blank source gets a plain error, not a DisclosureRequired, so no
// digest exists that could approve it. The number in the text is the message's index in the batch.
TEST_F(DisclosureTest, RefusesToolResultsWithoutSource) {
  auto e = gate();
  Result<std::vector<core::Message>> only = e->Prepare({msg("tool", "x", " ")});
  ASSERT_FALSE(only.has_value());
  EXPECT_EQ(only.error().Text(), "refusing to send tool result 0 without a local source");
  EXPECT_EQ(As<DisclosureRequired>(only.error()), nullptr);

  Result<std::vector<core::Message>> second =
      e->Prepare({msg("user", "hi", "voice"), msg("tool", "x", "")});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Text(), "refusing to send tool result 1 without a local source");
}

// keep is the byte count before the marker. For ASCII it is 16384 minus the 12 bytes of
// "\n[truncated]", which gives 16372. For 3-byte characters, 16372 would split a character, so the
// cut moves back to 16371, which is 5457 whole characters.
TEST_F(DisclosureTest, CapsToolText) {
  struct Case {
    const char* name;
    std::string content;
    size_t keep;  // bytes of the original before "\n[truncated]"
  };
  std::string wide;
  while (wide.size() < 20000) wide += "\xE4\xB8\xAD";  // 3-byte characters
  const std::vector<Case> cases = {
      {"ASCII", std::string(20000, 'a'), 16372},
      {"cut moved back to a character boundary", wide, 16371},
  };
  auto e = gate();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::vector<core::Message>> got =
        e->Prepare({msg("tool", c.content, file("public/readme.txt"))});
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    const std::string& sent = (*got)[0].Content;
    EXPECT_LE(sent.size(), MaxToolTextBytes);
    EXPECT_EQ(sent, c.content.substr(0, c.keep) + "\n[truncated]");
  }
  // A text of exactly MaxToolTextBytes is not cut, so the limit is inclusive.
  EXPECT_EQ(trimToolText(std::string(MaxToolTextBytes, 'b')), std::string(MaxToolTextBytes, 'b'));
}

// A relative path, or one with a blank at an end, cannot be scoped, so even the public readme
// needs approval.
TEST_F(DisclosureTest, UnscopedPathsMakeEveryFileSensitive) {
  struct Case {
    const char* name;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"relative path", "notes/private"},
      {"white space at an end", dir.Join("private") + " "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = NewEgress({}, {c.path});
    EXPECT_TRUE(e->SourceRequiresConfirmation(file("public/readme.txt")));
    EXPECT_FALSE(e->Prepare({msg("tool", "x", file("public/readme.txt"))}).has_value());
  }
  // Empty and blank entries are skipped instead of unscoping the gate, so only the private folder
  // is sensitive. An empty source label, or one padded with a blank, still needs approval.
  auto scoped = NewEgress({}, {"", "  ", dir.Join("private")});
  EXPECT_FALSE(scoped->SourceRequiresConfirmation(file("public/readme.txt")));
  EXPECT_TRUE(scoped->SourceRequiresConfirmation(""));
  EXPECT_TRUE(scoped->SourceRequiresConfirmation(" " + file("public/readme.txt")));
}

// Only the link is named as sensitive, yet the gate covers the files reached through its target
// and nothing outside it.
TEST_F(DisclosureTest, SensitiveLinkIsScopedByItsTarget) {
  // The sensitive path itself is a link: files reached through its target are sensitive too.
  ASSERT_EQ(::symlink(dir.Join("private").c_str(), dir.Join("alias").c_str()), 0);
  auto e = NewEgress({}, {dir.Join("alias")});
  EXPECT_TRUE(e->SourceRequiresConfirmation(file("private/notes.txt")));
  EXPECT_FALSE(e->SourceRequiresConfirmation(file("public/readme.txt")));
}

}  // namespace
}  // namespace qv::security
