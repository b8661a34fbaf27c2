/*
 * Drives files_read through a FileWorkspace on a temporary tree that holds a workspace directory
 * and two skills, "on" and "off". install opens the catalog, switches on "on" and hands the
 * catalog and an optional sensitive list to the workspace. read sends JSON arguments to the tool.
 * The tests cover the refusals, pieces that join back into the whole file, a binary file, and
 * files swapped in the gap the read hook opens.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/utf8.h"
#include "internal/skills/catalog.h"
#include "internal/testing/temp_dir.h"
#include "internal/tools/fixture_test.h"
#include "internal/tools/workspace.h"

namespace qv::tools {
namespace {

using testfix::Describe;
using testfix::JSONString;
using testfix::Op;
using testfix::WriteFile;

class SkillReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    skills_ = tmp_.Join("skills");
    WriteFile(tmp_.Join("ws/inside.txt"), "workspace file");
    WriteFile(skills_ + "/on/SKILL.md", "---\nname: on\ndescription: switched on\n---\nBody\n");
    WriteFile(skills_ + "/off/SKILL.md", "---\nname: off\ndescription: switched off\n---\n");
    WriteFile(skills_ + "/off/notes.md", "off notes");
    Result<std::shared_ptr<FileWorkspace>> w = NewFileWorkspace(tmp_.Join("ws"), {});
    ASSERT_TRUE(w);
    w_ = *w;
    read_ = w_->Tools()["files_read"];
  }
  void tearDownHook() { detail::SetSkillReadHook(nullptr); }
  // Clears the hook so a lambda holding this test's locals is not left installed.
  void TearDown() override { tearDownHook(); }

  // Opens the catalog, switches on the skill "on" and installs it in the workspace.
  void install(const std::vector<std::string>& sensitive = {}) {
    catalog_ = skills::Open(skills_, tmp_.Join("state/skills.json"));
    for (const skills::Skill& s : catalog_->List()) {
      if (s.Name == "on") {
        // SetEnabled returns an error value that is empty on success.
        ASSERT_FALSE(catalog_->SetEnabled(s.ID, true));
      }
    }
    w_->SetSkillFiles(SkillFilesFromCatalog(catalog_), sensitive);
  }
  core::ToolResult read(const std::string& path, int64_t offset = 0) {
    std::string args = R"({"path":)" + JSONString(path);
    if (offset != 0) args += R"(,"offset":)" + std::to_string(offset);
    return read_->Execute(Background(), Op("files_read", args + "}"));
  }

  testing::TempDir tmp_;
  std::string skills_;
  std::shared_ptr<FileWorkspace> w_;
  std::shared_ptr<core::Tool> read_;
  std::shared_ptr<skills::Catalog> catalog_;
};

TEST_F(SkillReadTest, OnlySwitchedOnSkillsAreRead) {
  // Before install no SkillFiles is set, so the path is refused outright.
  core::ToolResult r = read(skills_ + "/on/SKILL.md");
  EXPECT_EQ(r.Err.Text(), "files_read: absolute paths are only read for skills");

  WriteFile(skills_ + "/on/id_rsa", "key");
  WriteFile(skills_ + "/on/certs/server.PEM", "key");
  WriteFile(skills_ + "/on/Private/x.md", "x");
  WriteFile(skills_ + "/on/shared.md", "x");
  // shared.md and second.md now name one inode with two links, so either name is refused.
  ASSERT_EQ(::link((skills_ + "/on/shared.md").c_str(), (skills_ + "/on/second.md").c_str()), 0);
  ASSERT_EQ(::mkfifo((skills_ + "/on/fifo").c_str(), 0600), 0);
  // The marked path is lower case, yet Private/x.md is refused below.
  install({skills_ + "/on/private"});

  r = read(skills_ + "/on/SKILL.md");
  ASSERT_EQ(r.Status, core::TaskStatus::Done) << Describe(r);
  EXPECT_EQ(r.Text, "---\nname: on\ndescription: switched on\n---\nBody\n");
  EXPECT_EQ(r.Source, "file:" + skills_ + "/on/SKILL.md");

  struct Case {
    std::string path;
    std::string want;
  };
  // Errors starting with "skills:" come from the catalog's Authorize. Those starting with "files:"
  // come from the later checks: name, sensitive list, link count and file type.
  const std::vector<Case> cases = {
      {skills_ + "/off/notes.md",
       "skills: " + skills_ + "/off/notes.md is not in a skill that is switched on"},
      {tmp_.Join("ws/inside.txt"),
       "skills: " + tmp_.Join("ws/inside.txt") + " is not in a skill that is switched on"},
      {skills_ + "/on/../off/notes.md",
       "skills: \"" + skills_ + "/on/../off/notes.md\" is not a clean path"},
      {skills_ + "/on/id_rsa", "files: refusing to read " + skills_ + "/on/id_rsa"},
      {skills_ + "/on/certs/server.PEM",
       "files: refusing to read " + skills_ + "/on/certs/server.PEM"},
      {skills_ + "/on/Private/x.md", "files: " + skills_ + "/on/Private/x.md is marked sensitive"},
      {skills_ + "/on/second.md",
       "files: " + skills_ + "/on/second.md has multiple hard links and cannot be read safely"},
      {skills_ + "/on/fifo", "files: " + skills_ + "/on/fifo is not a regular file"},
      {skills_ + "/on", "files: " + skills_ + "/on is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    core::ToolResult f = read(c.path);
    EXPECT_EQ(f.Status, core::TaskStatus::Failed);
    // On failure the source is the tool name, not the file.
    EXPECT_EQ(f.Source, "files_read");
    EXPECT_EQ(f.Err.Text(), c.want);
  }
  r = read_->Execute(
      Background(),
      Op("files_read", R"({"path":)" + JSONString(skills_ + "/on/SKILL.md") + R"(,"offset":-1})"));
  EXPECT_EQ(r.Err.Text(), "files_read: offset must not be negative");
}

TEST_F(SkillReadTest, PiecesContinueExactlyAcrossMultiByteCuts) {
  // 40,000 bytes of three-byte characters with a four-byte one now and then: cuts fall inside.
  std::string text;
  while (text.size() < 40000) text += text.size() % 7 == 0 ? "\xF0\x9F\x98\x80" : "\xE4\xB8\xAD";
  WriteFile(skills_ + "/on/long.md", text);
  install();
  const std::string suffix = "\n[files_read truncated at 16384 bytes; continue with offset=";
  std::string joined;
  int64_t offset = 0;
  int pieces = 0;
  for (;;) {
    core::ToolResult r = read(skills_ + "/on/long.md", offset);
    ASSERT_EQ(r.Status, core::TaskStatus::Done) << Describe(r);
    ASSERT_LE(r.Text.size(), 16384u);
    ++pieces;
    size_t at = r.Text.rfind(suffix);
    if (at == std::string::npos) {
      joined += r.Text;
      break;
    }
    ASSERT_EQ(r.Text.back(), ']');
    std::string piece = r.Text.substr(0, at);
    std::string next = r.Text.substr(at + suffix.size(), r.Text.size() - at - suffix.size() - 1);
    EXPECT_TRUE(ValidUTF8(piece));
    // The 16384 limit less the 81-byte notice room leaves at most 16303 bytes; cutting back to a
    // boundary drops at most 3 more, hence 16300.
    EXPECT_LE(piece.size(), 16303u);
    EXPECT_GE(piece.size(), 16300u);
    joined += piece;
    EXPECT_EQ(std::stoll(next), offset + static_cast<int64_t>(piece.size()));
    offset = std::stoll(next);
  }
  // Two pieces of about 16300 bytes leave about 7,400, which fit in a third untruncated piece.
  EXPECT_EQ(pieces, 3);
  EXPECT_EQ(joined, text);

  // An offset past the end is no error: the result is Done with empty text.
  core::ToolResult past = read(skills_ + "/on/long.md", 1000000);
  EXPECT_EQ(past.Status, core::TaskStatus::Done);
  EXPECT_EQ(past.Text, "");
}

TEST_F(SkillReadTest, BinarySkillFilesStillMoveOn) {
  WriteFile(skills_ + "/on/blob.bin", std::string(40000, '\xFF'));
  install();
  core::ToolResult r = read(skills_ + "/on/blob.bin");
  ASSERT_EQ(r.Status, core::TaskStatus::Done);
  // The test expects the cut at 16300 even with no valid character in the data, so the offset
  // still moves on.
  EXPECT_NE(r.Text.find("continue with offset=16300]"), std::string::npos)
      << r.Text.substr(r.Text.size() - 80);
}

TEST_F(SkillReadTest, FileSwappedDuringTheReadIsRefused) {
  WriteFile(skills_ + "/on/guide.md", "original");
  WriteFile(skills_ + "/on/other.md", "other");
  WriteFile(tmp_.Join("outside.md"), "SECRET");
  install();
  const std::string guide = skills_ + "/on/guide.md";

  detail::SetSkillReadHook([&](const std::string& real) {
    if (real != guide) return;
    // Renaming other.md over guide.md in the gap puts a new inode behind the same name.
    ASSERT_EQ(::rename((skills_ + "/on/other.md").c_str(), guide.c_str()), 0);
  });
  core::ToolResult r = read(guide);
  EXPECT_EQ(r.Status, core::TaskStatus::Failed);
  EXPECT_EQ(r.Err.Text(), "files: " + guide + " changed while it was being opened");

  detail::SetSkillReadHook([&](const std::string& real) {
    if (real != guide) return;
    ASSERT_EQ(::unlink(guide.c_str()), 0);
    // A symlink to a file outside the skill is refused at the open, and none of its text may
    // appear.
    ASSERT_EQ(::symlink(tmp_.Join("outside.md").c_str(), guide.c_str()), 0);
  });
  r = read(guide);
  EXPECT_EQ(r.Status, core::TaskStatus::Failed);
  EXPECT_EQ(r.Err.Text(), "files: open " + guide + ": refusing to follow a symlink");
  EXPECT_EQ(r.Text.find("SECRET"), std::string::npos);
}

}  // namespace
}  // namespace qv::tools
