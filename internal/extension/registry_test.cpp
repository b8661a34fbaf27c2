/*
 * Tests the registry by writing extension folders into a temporary directory, opening a registry
 * on them and checking the rows of List, the results of SetEnabled and Approve, and the exact text
 * of the state file. The helpers below open a registry, pick a row by id and read the state file.
 * Several tests reopen the folder after editing files, so a new registry reads the approvals the
 * previous one saved, which is how fingerprints carrying over is checked.
 */
#include "internal/extension/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <optional>
#include <string>

#include "internal/base/atomic_file.h"
#include "internal/base/gofmt.h"
#include "internal/extension/fixture_test.h"
#include "internal/testing/temp_dir.h"

namespace qv::extension {
namespace {

using testutil::Manifest;
using testutil::WriteExtension;

// The smallest valid script; it is used wherever only loading, listing or approval matters.
constexpr char okScript[] = "function run(args) { return 'ok'; }";

// Records a failed open as a test failure with its text and returns null, so callers stop at
// ASSERT_NE instead of dereferencing an empty result.
std::unique_ptr<Registry> open(const std::string& dir, Deps deps = {}) {
  Result<std::unique_ptr<Registry>> r = testutil::Open(dir, std::move(deps));
  EXPECT_TRUE(r) << r.error().Text();
  return r ? std::move(*r) : nullptr;
}

// Returns the first row with that id; List can hold several rows with one id (the two "dup" rows),
// and later ones are not reachable here.
std::optional<Status> find(const std::vector<Status>& list, std::string_view id) {
  for (const Status& s : list) {
    if (s.ID == id) return s;
  }
  return std::nullopt;
}

// Reads at most 1 MiB (1 << 20). A missing or unreadable file gives an empty string, so exact
// comparisons fail instead of crashing.
std::string readState(const std::string& dir) {
  Result<std::string> text = ReadFile(dir + "/extensions.state.json", 1 << 20);
  return text ? *text : "";
}

// Each kind of broken folder becomes an "invalid" row with its own error. The plain file and the
// symlink produce no row; a followed link would have added a third "dup" row.
TEST(Registry, BrokenFoldersAreListedInvalid) {
  qv::testing::TempDir tmp;
  const std::string dir = tmp.Join("extensions");
  WriteExtension(dir, "a-first", Manifest("dup"), okScript);
  WriteExtension(dir, "b-second", Manifest("dup"), okScript);
  WriteExtension(dir, "c-nomanifest", "", okScript);
  WriteExtension(dir, "d-norun", Manifest("norun"), "var x = 1;");
  WriteExtension(dir, "e-badmanifest", R"({"id":"x"} trailing)", okScript);
  WriteExtension(dir, "f-refused", Manifest("refused"), "function run() { return eval; }");
  WriteExtension(dir, "g-big", Manifest("big"), std::string(maxSource + 1, ' '));
  ASSERT_FALSE(WriteFileAtomic(dir + "/a-file", "not a folder"));
  ASSERT_EQ(symlink((dir + "/a-first").c_str(), (dir + "/z-link").c_str()), 0);

  auto r = open(dir);
  ASSERT_NE(r, nullptr);
  std::vector<Status> list = r->List();
  std::vector<std::string> ids;
  for (const Status& s : list) ids.push_back(s.ID);
  // Rows are in id order. A folder whose manifest was not parsed is listed under its folder name
  // (c-nomanifest, e-badmanifest).
  EXPECT_EQ(ids, (std::vector<std::string>{"big", "c-nomanifest", "dup", "dup", "e-badmanifest",
                                           "norun", "refused"}));
  struct Want {
    std::string id;
    size_t nth;  // which of the rows with that id
    std::string state;
    std::string error;
  };
  // The first folder to declare "dup" (a-first) loads and is "off" because it is unapproved; the
  // second is refused.
  const Want wants[] = {
      {"dup", 0, "off", ""},
      {"dup", 1, "invalid", "another extension already declares the id dup"},
      {"c-nomanifest", 0, "invalid",
       "open " + dir + "/c-nomanifest/extension.json: no such file or directory"},
      {"norun", 0, "invalid", "extension: run is not a function"},
      {"e-badmanifest", 0, "invalid", "extension: trailing manifest data"},
      {"refused", 0, "invalid", "jsruntime: eval is not available"},
      {"big", 0, "invalid", "the script is larger than 262144 bytes"},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.id);
    size_t seen = 0;
    for (const Status& s : list) {
      // seen counts every row with the id, so only the nth of them is checked.
      if (s.ID != w.id || seen++ != w.nth) continue;
      EXPECT_EQ(s.State, w.state);
      EXPECT_EQ(s.LastError, w.error);
    }
  }
  // Invalid folders are listed but are not valid extensions, so switching and approving report
  // that no such extension exists.
  EXPECT_EQ(r->SetEnabled("norun", true).Text(), R"(extension: no extension "norun")");
  EXPECT_EQ(r->Approve("c-nomanifest").Text(), R"(extension: no extension "c-nomanifest")");
}

// Folders e00 to e50 in id order: the first fifty load, and e50 is refused by the maxExtensions
// cap.
TEST(Registry, FiftyFirstFolderIsRefusedAfterLoading) {
  qv::testing::TempDir tmp;
  const std::string dir = tmp.Join("extensions");
  for (int i = 0; i < 51; i++) {
    const std::string id = Sprintf("e%02d", i);
    WriteExtension(dir, id, Manifest(id), okScript);
  }
  Deps deps;
  deps.LoadBudget =
      seconds(300);  // fifty loads on a slow, loaded machine; only the cap counts here
  auto r = open(dir, deps);
  ASSERT_NE(r, nullptr);
  std::vector<Status> list = r->List();
  ASSERT_EQ(list.size(), 51u);
  EXPECT_EQ(list[49].State, "off");
  EXPECT_EQ(list[50].ID, "e50");
  EXPECT_EQ(list[50].State, "invalid");
  EXPECT_EQ(list[50].LastError, "at most 50 extensions may be loaded");
}

// The first folder's script loops at top level, so its load consumes the whole 100 ms budget. Its
// own 30 s limit is longer, so it is the budget that stops it. The second folder is never read,
// and it is listed under its folder name.
TEST(Registry, LoadingStopsAtTheBudget) {
  qv::testing::TempDir tmp;
  const std::string dir = tmp.Join("extensions");
  WriteExtension(dir, "a-spin", Manifest("spin", R"("timeoutSeconds":30)"),
                 "for (;;) {} function run() {}");
  WriteExtension(dir, "b-late", Manifest("late"), okScript);
  // A saved entry for "late". Its manifest is never read, so opening prunes the entry, as the last
  // check shows.
  ASSERT_FALSE(
      WriteFileAtomic(dir + "/extensions.state.json",
                      R"({"plugins":{"late":{"enabled":true,"fingerprint":"0000000000000000"}}})"));
  Deps deps;
  deps.LoadBudget = milliseconds(100);
  auto r = open(dir, deps);
  ASSERT_NE(r, nullptr);
  std::vector<Status> list = r->List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].ID, "spin");
  EXPECT_EQ(list[1].LastError.rfind("jsruntime: spin.js: context deadline exceeded", 0), 0u)
      << list[1].LastError;
  EXPECT_EQ(list[0].ID, "b-late");
  EXPECT_EQ(list[0].LastError, "loading extensions exceeded the budget");
  // The entry of an extension whose manifest was never read is dropped.
  EXPECT_EQ(readState(dir), "{\n  \"plugins\": {}\n}");
}

// An approval holds while the fingerprint it saved stays the same. Both extensions start
// unapproved, and switching one on before approving it returns ErrNeedsApproval itself rather than
// a wrapped error.
TEST(Registry, ApprovalFollowsTheFingerprint) {
  qv::testing::TempDir tmp;
  const std::string dir = tmp.Join("extensions");
  WriteExtension(dir, "local", Manifest("local"), okScript);
  WriteExtension(dir, "net", Manifest("net", R"("network":["api.example.com"])"), okScript);

  auto r = open(dir);
  ASSERT_NE(r, nullptr);
  for (const Status& s : r->List()) {
    SCOPED_TRACE(s.ID);
    EXPECT_EQ(s.State, "off");
    EXPECT_TRUE(s.NeedsApproval);
    EXPECT_FALSE(s.ApprovalChanged);
  }
  Error err = r->SetEnabled("local", true);
  EXPECT_TRUE(Is(err, ErrNeedsApproval));
  EXPECT_EQ(err.Text(), ErrNeedsApproval.text());
  ASSERT_FALSE(r->Approve("local"));
  ASSERT_FALSE(r->Approve("net"));
  EXPECT_EQ(find(r->List(), "local")->State, "ok");

  // The state file: two-space indentation, ids in order, the script hash only with hosts.
  const std::string state = readState(dir);
  EXPECT_EQ(state.rfind("{\n  \"plugins\": {\n    \"local\": {\n      \"enabled\": true,\n", 0), 0u)
      << state;
  // Only "net" declares hosts, so "script" appears exactly once: its first and last positions are
  // the same and it is present.
  EXPECT_EQ(state.find("\"script\""), state.rfind("\"script\""));
  EXPECT_NE(state.find("\"script\""), std::string::npos);
  EXPECT_NE(state.back(), '\n');

  struct Step {
    const char* name;
    std::function<void()> edit;
    const char* id;
    bool ok;
    bool changed;
    bool scriptChanged;
  };
  // The steps are cumulative, and each one reopens the folder. As these expectations show, an
  // empty manifest or script argument to WriteExtension leaves that file as it was. Approval
  // follows the manifest id and not the folder, so the last step edits "moved" but checks "local".
  // NeedsApproval stays false throughout because a saved entry always exists.
  const Step steps[] = {
      {"reopening keeps the approval", [] {}, "net", true, false, false},
      {"a new script without hosts keeps it",
       [&] { WriteExtension(dir, "local", "", "function run() { return 'other'; }"); }, "local",
       true, false, false},
      {"renaming the folder keeps it",
       [&] { ASSERT_EQ(rename((dir + "/local").c_str(), (dir + "/moved").c_str()), 0); }, "local",
       true, false, false},
      {"a new script with hosts withdraws it",
       [&] { WriteExtension(dir, "net", "", "function run() { return 'changed'; }"); }, "net",
       false, true, true},
      {"a new timeout withdraws it",
       [&] { WriteExtension(dir, "moved", Manifest("local", R"("timeoutSeconds":7)"), ""); },
       "local", false, true, false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    s.edit();
    // Replaces the registry, which reloads every folder and reads the state file the previous
    // steps saved.
    r = open(dir);
    ASSERT_NE(r, nullptr);
    std::optional<Status> st = find(r->List(), s.id);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->State, s.ok ? "ok" : "off");
    EXPECT_EQ(st->ApprovalChanged, s.changed);
    EXPECT_FALSE(st->NeedsApproval);
    EXPECT_EQ(st->ScriptChanged, s.scriptChanged);
  }
  // Re-approving saves the current fingerprint, which clears both the changed state and
  // ScriptChanged.
  ASSERT_FALSE(r->Approve("net"));
  std::optional<Status> net = find(r->List(), "net");
  EXPECT_EQ(net->State, "ok");
  EXPECT_FALSE(net->ScriptChanged);
}

// The approval was saved without hosts, so its entry has no script hash. Adding hosts changes the
// fingerprint, which is reported as ApprovalChanged. With no saved hash and an unchanged script,
// ScriptChanged stays false.
TEST(Registry, HostsAddedToAnEntryWithoutScriptHash) {
  qv::testing::TempDir tmp;
  const std::string dir = tmp.Join("extensions");
  WriteExtension(dir, "x", Manifest("x"), okScript);
  ASSERT_FALSE(open(dir)->Approve("x"));
  WriteExtension(dir, "x", Manifest("x", R"("network":["api.example.com"])"), "");
  std::optional<Status> st = find(open(dir)->List(), "x");
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->ApprovalChanged);
  EXPECT_FALSE(st->ScriptChanged);
}

// The saved fingerprint does not match the current one. Switching off saves enabled false but
// keeps the old fingerprint rather than the current one, so switching back on still needs
// approval.
TEST(Registry, SwitchingOffAnUnapprovedExtensionKeepsItsOldFingerprint) {
  qv::testing::TempDir tmp;
  const std::string dir = tmp.Join("extensions");
  WriteExtension(dir, "x", Manifest("x"), okScript);
  ASSERT_FALSE(
      WriteFileAtomic(dir + "/extensions.state.json",
                      R"({"plugins":{"x":{"enabled":true,"fingerprint":"00000000000000aa"}}})"));
  auto r = open(dir);
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(find(r->List(), "x")->ApprovalChanged);
  ASSERT_FALSE(r->SetEnabled("x", false));
  EXPECT_EQ(readState(dir),
            "{\n  \"plugins\": {\n    \"x\": {\n      \"enabled\": false,\n"
            "      \"fingerprint\": \"00000000000000aa\"\n    }\n  }\n}");
  EXPECT_TRUE(Is(r->SetEnabled("x", true), ErrNeedsApproval));
}

// Truncated JSON reads as an empty state, so the extension needs approval, and the next save
// rewrites the whole file.
TEST(Registry, DamagedStateFileReadsAsEmptyAndIsRewritten) {
  qv::testing::TempDir tmp;
  const std::string dir = tmp.Join("extensions");
  WriteExtension(dir, "x", Manifest("x"), okScript);
  ASSERT_FALSE(WriteFileAtomic(dir + "/extensions.state.json", "{\"plugins\": {"));
  auto r = open(dir);
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(find(r->List(), "x")->NeedsApproval);
  ASSERT_FALSE(r->Approve("x"));
  EXPECT_EQ(readState(dir).rfind("{\n  \"plugins\": {\n    \"x\"", 0), 0u);
}

// A save that fails partway must leave the in-memory flags as they were before the call.
TEST(Registry, SaveFailureChangesNoFlag) {
  qv::testing::TempDir tmp;
  const std::string dir = tmp.Join("extensions");
  WriteExtension(dir, "x", Manifest("x"), okScript);
  auto r = open(dir);
  ASSERT_NE(r, nullptr);
  // The fault hook is process-wide and fails only the rename step. It is removed immediately after
  // the one call, so later saves succeed.
  detail::SetAtomicWriteFault([](std::string_view step) -> Error {
    return step == "rename" ? PathErr("rename", "state", ENOSPC) : nullptr;
  });
  Error err = r->Approve("x");
  detail::SetAtomicWriteFault(nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("extension: state: ", 0), 0u) << err.Text();
  std::optional<Status> st = find(r->List(), "x");
  EXPECT_EQ(st->State, "off");
  EXPECT_TRUE(st->NeedsApproval);
  // Nothing of the failed approval stays behind to be written by a later change.
  ASSERT_FALSE(r->SetEnabled("x", false));
  EXPECT_TRUE(find(open(dir)->List(), "x")->NeedsApproval);
}

// SeedExamples writes only names that are missing: the user's empty "currency" folder and the
// edited weather script are kept. Files are created 0600 and folders 0700.
TEST(SeedExamples, WritesTheExamplesOnceAndNeverOverwrites) {
  qv::testing::TempDir tmp;
  const std::string dir = tmp.Join("extensions");
  ASSERT_FALSE(EnsureDir(dir + "/currency", 0755));  // an empty folder of an example's name
  ASSERT_FALSE(SeedExamples(dir));
  ASSERT_FALSE(WriteFileAtomic(dir + "/weather/extension.js", "// edited"));
  ASSERT_FALSE(SeedExamples(dir));
  Result<std::string> edited = ReadFile(dir + "/weather/extension.js", 1 << 20);
  ASSERT_TRUE(edited);
  EXPECT_EQ(*edited, "// edited");
  // Private, as everything in the data folder.
  struct stat st {};
  for (const char* file : {"/holidays/extension.json", "/holidays/extension.js"}) {
    ASSERT_EQ(stat((dir + file).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
  ASSERT_EQ(stat((dir + "/holidays").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // With "weather" removed, seeding writes it again, so the check below finds its two hosts.
  ASSERT_TRUE(qv::testing::RemoveAll(dir + "/weather"));
  ASSERT_FALSE(SeedExamples(dir));
  auto r = open(dir);
  ASSERT_NE(r, nullptr);
  std::optional<Status> holidays = find(r->List(), "holidays");
  ASSERT_TRUE(holidays);
  EXPECT_EQ(holidays->State, "off");
  EXPECT_TRUE(holidays->NeedsApproval);
  EXPECT_EQ(holidays->Timeout, seconds(8));
  std::optional<Status> weather = find(r->List(), "weather");
  ASSERT_TRUE(weather);
  EXPECT_EQ(weather->Network.size(), 2u);
  EXPECT_EQ(weather->Timeout, seconds(10));
  // The empty folder has no manifest, so it is listed as invalid.
  EXPECT_EQ(find(r->List(), "currency")->State, "invalid");  // the user's empty folder
}

}  // namespace
}  // namespace qv::extension
