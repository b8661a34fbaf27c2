/*
 * Tests of the confirmation policy: which channel each tool call needs, how a command path is
 * matched against the destructive table through the file system, and which changes to a call alter
 * its digest. The path cases create symbolic links in a temporary folder and expect /bin/rm,
 * /bin/ls, /usr/bin/rm and /usr/bin/chown to exist on the host. The last test pins one digest
 * value, so any change to the layout of the hashed document is caught.
 */
#include "internal/security/classify.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/testing/temp_dir.h"

namespace qv::security {
namespace {

// Builds a call with a fixed ID. Workdir and targets default to empty, which Digest hashes as an
// empty string and an empty list.
core::Operation op(std::string name, std::string args, std::string workdir = "",
                   std::vector<std::string> targets = {}) {
  core::Operation o;
  o.ID = "call-1";
  o.Name = std::move(name);
  o.Args = std::move(args);
  o.Workdir = std::move(workdir);
  o.Targets = std::move(targets);
  return o;
}

TEST(Classify, ChoosesTheConfirmationChannel) {
  struct Case {
    const char* name;
    std::string tool;
    std::string args;
    Risk want;
  };
  // Invalid arguments always fall to Click, even for a program that would otherwise ask by voice.
  // files_write asks only when it overwrites, and an empty content is automatic because presence,
  // not length, is required. An unknown tool also gets Click.
  const std::vector<Case> cases = {
      {"fetch", "web_fetch", R"({"url":"https://x.test"})", Risk::Automatic},
      {"read", "files_read", R"({"path":"/a"})", Risk::Automatic},
      {"extension call", "extension_call", R"({"id":"e","arguments":{}})", Risk::Automatic},
      {"write new file, empty content", "files_write", R"({"path":"a","content":""})",
       Risk::Automatic},
      {"write without content", "files_write", R"({"path":"a"})", Risk::Click},
      {"overwrite", "files_write", R"({"path":"a","content":"x","overwrite":true})", Risk::Click},
      {"delete", "files_delete", R"({"path":"a"})", Risk::Click},
      {"disclose", "data_disclose", R"({"digest":"d","source":"s","preview":"p"})", Risk::Click},
      {"rm", "command_run", R"({"executable":"/bin/rm","argv":["a"]})", Risk::Voice},
      {"sudo", "command_run", R"({"executable":"/usr/bin/sudo"})", Risk::Voice},
      {"ls", "command_run", R"({"executable":"/bin/ls"})", Risk::Automatic},
      {"rm with invalid arguments", "command_run", R"({"executable":"/bin/rm","argv":[1]})",
       Risk::Click},
      {"unknown tool", "format_disk", "{}", Risk::Click},
      {"read with a duplicate member", "files_read", R"({"path":"/a","path":"/a"})", Risk::Click},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Classify(op(c.tool, c.args)), c.want);
    // NeedsConsent must agree with Classify on every row.
    EXPECT_EQ(NeedsConsent(op(c.tool, c.args)), c.want != Risk::Automatic);
  }
}

// On Linux /bin is usually a link to /usr/bin, and `which rm` answers /usr/bin/rm: a program of
// the table named by another path must still ask first.
TEST(Classify, AProgramOfTheTableByAnotherPathStillAsks) {
  // The folder gets two links: one with a harmless name that leads to rm, and one named rm that
  // leads to ls. The file reached, not the name, must decide.
  testing::TempDir dir;
  const std::string link = dir.Join("remove");
  ASSERT_EQ(::symlink("/bin/rm", link.c_str()), 0);
  const std::string notRm = dir.Join("rm");
  ASSERT_EQ(::symlink("/bin/ls", notRm.c_str()), 0);
  struct Case {
    const char* name;
    std::string executable;
    Risk want;
  };
  // A path outside the table matches only when stat reaches the same device and inode as a table
  // program in one of the system folders. A path that does not exist fails stat and stays
  // automatic.
  const std::vector<Case> cases = {
      {"rm in /usr/bin", "/usr/bin/rm", Risk::Voice},
      {"rm through dot segments", "/bin/./../bin/rm", Risk::Voice},
      {"a link to rm with another name", link, Risk::Voice},
      {"chown where Linux keeps it", "/usr/bin/chown", Risk::Voice},
      {"ls named rm is still ls", notRm, Risk::Automatic},
      {"a missing program named rm", dir.Join("missing/rm"), Risk::Automatic},
      {"ls in /usr/bin", "/usr/bin/ls", Risk::Automatic},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The path is JSON-quoted, so a temporary folder name with unusual characters still gives
    // valid arguments.
    std::string args = "{\"executable\":";
    json::AppendQuoted(&args, c.executable);
    args += "}";
    EXPECT_EQ(Classify(op("command_run", args)), c.want);
  }
}

TEST(Digest, SameCallSameDigestAnyChangeAnother) {
  const core::Operation base =
      op("files_write", R"({"path":"/w/a.txt","content":"hello"})", "/w", {"/w/a.txt", "/w/b.txt"});
  Result<std::string> want = Digest(base);
  ASSERT_TRUE(want.has_value()) << want.error().Text();
  // 64 lower-case hexadecimal characters, the length of a SHA-256 written in hex.
  EXPECT_EQ(want->size(), 64u);
  EXPECT_EQ(want->find_first_not_of("0123456789abcdef"), std::string::npos);

  struct Case {
    const char* name;
    core::Operation op;
    bool same;
  };
  // A copy of the base call that differs only in its ID.
  core::Operation otherID = base;
  otherID.ID = "call-2";
  // The second row's "overwrite": false is dropped by canonicalisation, so it matches. In the
  // third row, Digest drops the empty target, sorts the list and removes the duplicate, so the
  // list reduces to the base one.
  const std::vector<Case> cases = {
      {"other ID", otherID, true},
      {"member order and spacing",
       op("files_write",
          "{ \"content\" : \"hello\",\n\"path\":\"/w/a.txt\", \"overwrite\": false }", "/w",
          {"/w/a.txt", "/w/b.txt"}),
       true},
      {"targets reordered, duplicated, with empties",
       op("files_write", R"({"path":"/w/a.txt","content":"hello"})", "/w",
          {"/w/b.txt", "", "/w/a.txt", "/w/b.txt"}),
       true},
      {"one byte of content",
       op("files_write", R"({"path":"/w/a.txt","content":"hellO"})", "/w",
          {"/w/a.txt", "/w/b.txt"}),
       false},
      {"another working folder",
       op("files_write", R"({"path":"/w/a.txt","content":"hello"})", "/v",
          {"/w/a.txt", "/w/b.txt"}),
       false},
      {"no working folder",
       op("files_write", R"({"path":"/w/a.txt","content":"hello"})", "", {"/w/a.txt", "/w/b.txt"}),
       false},
      {"a target less",
       op("files_write", R"({"path":"/w/a.txt","content":"hello"})", "/w", {"/w/a.txt"}), false},
      {"overwrite set",
       op("files_write", R"({"path":"/w/a.txt","content":"hello","overwrite":true})", "/w",
          {"/w/a.txt", "/w/b.txt"}),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = Digest(c.op);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got == *want, c.same);
  }

  // Without content the call fails canonicalisation, and Digest passes that error through
  // unchanged instead of hashing.
  Result<std::string> bad = Digest(op("files_write", R"({"path":"/w/a.txt"})"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "files_write: content is required");
}

TEST(Digest, MatchesTheDocumentedLayout) {
  // The digest is SHA-256 over {"name":…,"args":…,"workdir":…,"targets":[…]}; pin it so a change
  // of layout (which would void confirmations in flight) is noticed.
  Result<std::string> got = Digest(op("files_delete", R"({ "path": "/tmp/x" })", "", {}));
  // The input's spaces around "path" do not reach the hash, because the args part is the canonical
  // form.
  ASSERT_TRUE(got.has_value());
  // sha256 of {"name":"files_delete","args":{"path":"/tmp/x"},"workdir":"","targets":[]}
  EXPECT_EQ(*got, "e6a5735bac5f15a76f886e00cb490c9e84543bd6ead8e95bcac96b3a50a46649");
}

}  // namespace
}  // namespace qv::security
