/*
 * Exercises the skills catalog end to end against real folders: Discover's scan and its
 * diagnostics, Open with the switch file it loads and rewrites, SetEnabled, Index, Authorize,
 * Refresh and concurrent use. Each test builds its skills folder and switch file in a fresh
 * temporary folder through the fixture, making SKILL.md files, links and FIFOs, then checks both
 * what the catalog reports and what lands on disk. Several tests open a second catalog on the same
 * paths to check what a save left behind.
 */
#include "internal/skills/catalog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "internal/base/atomic_file.h"
#include "internal/testing/temp_dir.h"

namespace qv::skills {
namespace {

// A skills folder and a switch file in a temporary folder.
class CatalogTest : public ::testing::Test {
 protected:
  // The skills folder need not exist; tests that want it absent simply never write under it.
  std::string dir() const { return tmp_.Join("skills"); }
  // The switch file sits two folders below the temporary root, so a first save without a prior
  // write has to create those folders.
  std::string state() const { return tmp_.Join("data/state/skills.json"); }

  void write(const std::string& rel, const std::string& text) {
    std::string path = tmp_.Join(rel);
    // Creates each missing parent folder with mode 0700; an ASSERT here only returns from write,
    // so the failure is reported but the calling test carries on.
    ASSERT_FALSE(EnsureDir(path.substr(0, path.rfind('/')), 0700));
    std::ofstream(path, std::ios::binary) << text;
  }
  // A SKILL.md under skills/<folder>.
  void skill(const std::string& folder, const std::string& name, const std::string& description,
             const std::string& extra = "") {
    // Leaves out a name or description passed as empty, so loadSkill sees the key as missing;
    // extra lines go just before the closing "---".
    std::string fm = "---\n";
    if (!name.empty()) fm += "name: " + name + "\n";
    if (!description.empty()) fm += "description: " + description + "\n";
    write("skills/" + folder + "/SKILL.md", fm + extra + "---\n# Instructions\n");
  }
  std::string path(const std::string& rel) const { return tmp_.Join(rel); }

  // Returns the first skill with that name, or null; tests with repeated names index the list
  // instead.
  static const Skill* find(const std::vector<Skill>& skills, const std::string& name) {
    auto it =
        std::find_if(skills.begin(), skills.end(), [&](const Skill& s) { return s.Name == name; });
    return it == skills.end() ? nullptr : &*it;
  }
  static std::string reasonFor(const std::vector<Diagnostic>& diags, const std::string& path) {
    for (const Diagnostic& d : diags) {
      if (d.Path == path) return d.Reason;
    }
    return "<none>";
  }

  testing::TempDir tmp_;
};

TEST_F(CatalogTest, ScanFindsSkillsAndExplainsTheRest) {
  skill("pdf", "pdf", "Reads PDF files");
  skill("tools/nested", "nested", "One level down");
  // Once nested/inner holds a SKILL.md the walk stops descending there, so the deeper skill below
  // never appears, not even as a diagnostic.
  skill("nested/inner", "outer-inner", "The outer one", "");
  skill("nested/inner/deeper", "deeper", "Never looked at");
  skill("noname", "", "Takes the folder's name");
  // With no name line the folder's name "Bad Name" is checked, and its capital letter and space
  // break the character rule.
  skill("Bad Name", "", "Folder names must follow the rule too");
  skill("hyphen", "-x", "bad");
  skill("long", std::string(65, 'a'), "too long a name");
  skill("nodesc", "nodesc", "");
  skill("bigdesc", "bigdesc", std::string(1025, 'd'));
  skill("okdesc", "okdesc", std::string(1024, 'd'));
  // The value is compared after lowering ASCII case, so "TRUE" is refused while "false" on the
  // next line is accepted.
  skill("explicit", "explicit", "x", "disable-model-invocation: TRUE\n");
  skill("implicit", "implicit", "x", "disable-model-invocation: false\n");
  // Folders starting with a dot and node_modules are skipped without a diagnostic, which the final
  // count below relies on.
  skill(".git/hidden", "hidden", "x");
  skill("node_modules/dep", "dep", "x");
  write("skills/nofm/SKILL.md", "# no front matter\n");
  // The 70000-byte line runs past the 65536 bytes readHead reads, so the closing "---" is never
  // seen and the file counts as having no front matter.
  write("skills/far/SKILL.md", "---\n" + std::string(70000, '#') + "\nname: far\n---\n");
  write("skills/SKILL.md", "---\nname: top\ndescription: x\n---\n");
  ASSERT_FALSE(EnsureDir(path("skills/fifo-skill")));
  // readHead opens without blocking and refuses anything that is not a regular file, so the FIFO
  // is reported as unreadable instead of stalling the scan.
  ASSERT_EQ(::mkfifo(path("skills/fifo-skill/SKILL.md").c_str(), 0600), 0);
  // A dangling link is reported but does not mark the scan incomplete, so d.complete stays true
  // below.
  ASSERT_EQ(::symlink(path("nowhere").c_str(), path("skills/dangling").c_str()), 0);

  Discovery d = Discover(dir());
  EXPECT_TRUE(d.complete);
  std::vector<std::string> names;
  for (const Skill& s : d.skills) names.push_back(s.Name);
  // Order follows the byte-sorted walk: "implicit" comes before "nested/inner" (outer-inner),
  // "tools/nested" comes last, and the rejected folders in between add no skills.
  EXPECT_EQ(names, (std::vector<std::string>{"implicit", "outer-inner", "noname", "okdesc", "pdf",
                                             "nested"}));

  const Skill* pdf = find(d.skills, "pdf");
  ASSERT_NE(pdf, nullptr);
  EXPECT_EQ(pdf->Path, dir() + "/pdf/SKILL.md");
  EXPECT_EQ(pdf->Description, "Reads PDF files");
  EXPECT_EQ(pdf->ID.size(), 16u);
  EXPECT_FALSE(pdf->Enabled);

  struct Want {
    const char* rel;
    const char* reason;
  };
  const std::vector<Want> wants = {
      {"skills/SKILL.md", "a SKILL.md in the shared directory itself is not a skill"},
      {"skills/Bad Name/SKILL.md", "the name must use lowercase letters, digits and hyphens"},
      {"skills/hyphen/SKILL.md", "the name must not begin, end or repeat a hyphen"},
      {"skills/long/SKILL.md", "the name is longer than 64 characters"},
      {"skills/nodesc/SKILL.md", "the description is missing"},
      {"skills/bigdesc/SKILL.md", "the description is longer than 1024 characters"},
      {"skills/explicit/SKILL.md", "only explicit invocation is not supported"},
      {"skills/nofm/SKILL.md", "the file has no frontmatter block"},
      {"skills/far/SKILL.md", "the file has no frontmatter block"},
      {"skills/fifo-skill/SKILL.md", "the file cannot be read"},
      {"skills/dangling", "a link points at nothing"},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.rel);
    EXPECT_EQ(reasonFor(d.diags, path(w.rel)), w.reason);
  }
  // Every diagnostic must be one of the expected ones: the skipped hidden and node_modules folders
  // and the unvisited deeper skill add none.
  EXPECT_EQ(d.diags.size(), wants.size());
}

TEST_F(CatalogTest, LinkedFoldersAreScannedOnce) {
  skill("real/one", "one", "x");
  ASSERT_EQ(::symlink(path("skills/real").c_str(), path("skills/alias").c_str()), 0);
  // This link leads back to the skills folder itself; its real path is already in visited_, so the
  // walk returns there instead of looping.
  ASSERT_EQ(::symlink(path("skills").c_str(), path("skills/real/loop").c_str()), 0);
  Discovery d = Discover(dir());
  EXPECT_TRUE(d.complete);
  ASSERT_EQ(d.skills.size(), 1u);
  // Names are visited in byte order, so the skill is met through "alias" first; reaching it again
  // through "real" finds that real folder already visited.
  EXPECT_EQ(d.skills[0].Path, dir() + "/alias/one/SKILL.md");  // "alias" sorts first
  // Root is the real path whichever link led to the skill, and the ID is hashed from it.
  EXPECT_EQ(d.skills[0].Root, path("skills/real/one"));
}

// An absent folder is a complete scan with no skills, so Open prunes the stored switch and
// rewrites the file with an empty map.
TEST_F(CatalogTest, MissingFolderIsEmptyAndPrunesEverySwitch) {
  write("data/state/skills.json", "{\"skills\":{\"0123456789abcdef\":true}}");
  std::unique_ptr<Catalog> c = Open(dir(), state());
  EXPECT_TRUE(c->List().empty());
  EXPECT_FALSE(c->Err());
  Result<std::string> text = ReadFile(state(), 1 << 20);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\n  \"skills\": {}\n}\n");
}

TEST_F(CatalogTest, IncompleteScanKeepsSwitchesOfUnseenSkills) {
  skill("a", "a", "x");
  std::string deep = "skills";
  // Fourteen levels of "d" put "far" below the depth of 12 the scan allows; substr(7) drops the
  // "skills/" prefix that skill() adds back.
  for (int i = 0; i < 14; ++i) deep += "/d";
  skill(deep.substr(7) + "/far", "far", "x");
  write("data/state/skills.json", "{\"skills\":{\"0123456789abcdef\":true}}");
  std::unique_ptr<Catalog> c = Open(dir(), state());
  ASSERT_EQ(c->List().size(), 1u);
  bool deepDiag = false;
  for (const Diagnostic& d : c->Diagnostics()) {
    deepDiag |= d.Reason == "the tree is deeper than the scan allows";
  }
  EXPECT_TRUE(deepDiag);
  Result<std::string> text = ReadFile(state(), 1 << 20);
  ASSERT_TRUE(text);
  // The scan was incomplete, so the switch for an ID it did not see stays in the file.
  EXPECT_NE(text->find("0123456789abcdef"), std::string::npos);
}

TEST_F(CatalogTest, SwitchesPersistAndRepeatedNamesCannotBeUsed) {
  skill("a-first", "same", "first");
  skill("b-second", "same", "second");
  skill("other", "other", "x");
  std::unique_ptr<Catalog> c = Open(dir(), state());
  std::vector<Skill> list = c->List();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Problem, "");
  // Folder order puts a-first first, so it keeps the name and b-second carries the Problem naming
  // the first one's path.
  EXPECT_EQ(list[1].Problem, "the name is already used by " + dir() + "/a-first/SKILL.md");
  Error err = c->SetEnabled(list[1].ID, true);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "skills: same cannot be used: the name is already used by " + dir() +
                            "/a-first/SKILL.md");
  EXPECT_EQ(c->SetEnabled("ffffffffffffffff", true).Text(), "skills: no such skill");

  // list[2] is "other"; its save creates the missing data/state folders and writes the switch file
  // with mode 0600.
  ASSERT_FALSE(c->SetEnabled(list[2].ID, true));
  struct stat st {};
  ASSERT_EQ(::stat(state().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second catalog reads the switches back from the file: only "other" is on.
  std::unique_ptr<Catalog> again = Open(dir(), state());
  EXPECT_TRUE(again->List()[2].Enabled);
  EXPECT_FALSE(again->List()[0].Enabled);
}

TEST_F(CatalogTest, SwitchFileProblemsNeverStopTheCatalog) {
  skill("a", "a", "x");
  write("data/state/skills.json", "{\"skills\": {\"x\": tru");
  std::unique_ptr<Catalog> c = Open(dir(), state());
  // Invalid JSON is kept as Err while the scan still lists the skill.
  ASSERT_TRUE(c->Err());
  EXPECT_EQ(c->Err().Text().rfind("skills: " + state() + " is not valid: ", 0), 0u)
      << c->Err().Text();
  // A successful save clears the error and rewrites the file.
  ASSERT_FALSE(c->SetEnabled(c->List()[0].ID, true));
  EXPECT_FALSE(c->Err());

  // A false switch and unknown members are dropped at the next save; member names are matched
  // without regard to case.
  write("data/state/skills.json",
        "{\"Skills\":{\"" + c->List()[0].ID + "\":true,\"gone\":false},\"other\":1}");
  // "Skills" is matched as "skills", so the stored switch is read back as on.
  std::unique_ptr<Catalog> d = Open(dir(), state());
  EXPECT_TRUE(d->List()[0].Enabled);
  ASSERT_FALSE(d->SetEnabled(d->List()[0].ID, true));
  Result<std::string> text = ReadFile(state(), 1 << 20);
  ASSERT_TRUE(text);
  // The rewritten file holds only the lowercase "skills" member with true switches, indented by
  // two spaces and ending in a newline.
  EXPECT_EQ(*text, "{\n  \"skills\": {\n    \"" + d->List()[0].ID + "\": true\n  }\n}\n");

  // A switch file that cannot be written: the switch lives on in memory, Err says why.
  std::string blocked = path("blocked");
  // "blocked" is a regular file, so creating blocked/state for the switch file fails.
  write("blocked", "a file where a folder should be");
  std::unique_ptr<Catalog> e = Open(dir(), blocked + "/state/skills.json");
  Error err = e->SetEnabled(e->List()[0].ID, true);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("skills: " + blocked + "/state cannot be created: ", 0), 0u)
      << err.Text();
  // After the failed save List still reports the skill as off, and Err holds the same text
  // SetEnabled returned.
  EXPECT_FALSE(e->List()[0].Enabled);
  EXPECT_EQ(e->Err().Text(), err.Text());
}

TEST_F(CatalogTest, IndexListsSwitchedOnSkillsEscaped) {
  skill("b", "beta", "Use for <b> & \"quotes\" 'too'");
  skill("a", "alpha", "First");
  skill("c", "gamma", "Off");
  std::unique_ptr<Catalog> c = Open(dir(), state());
  // With no switch on, Index is empty, not a header around an empty list.
  EXPECT_EQ(c->Index(), "");
  for (const Skill& s : c->List()) {
    if (s.Name != "gamma") {
      ASSERT_FALSE(c->SetEnabled(s.ID, true));
    }
  }
  // Descriptions are XML-escaped (< > & " ' become entities), each location is the SKILL.md path
  // as found under the skills folder, alpha comes before beta, and gamma, still off, is left out.
  EXPECT_EQ(c->Index(),
            "Skills are not loaded until their file is read. When a task matches a skill's "
            "description, read its location with files_read before doing the work, and follow "
            "what the file says. A relative path inside a skill file is resolved against its "
            "directory; pass the absolute path to files_read.\n"
            "<available_skills>\n"
            "  <skill>\n"
            "    <name>alpha</name>\n"
            "    <description>First</description>\n"
            "    <location>" +
                dir() +
                "/a/SKILL.md</location>\n"
                "  </skill>\n"
                "  <skill>\n"
                "    <name>beta</name>\n"
                "    <description>Use for &lt;b&gt; &amp; &quot;quotes&quot; "
                "&apos;too&apos;</description>\n"
                "    <location>" +
                dir() +
                "/b/SKILL.md</location>\n"
                "  </skill>\n"
                "</available_skills>");
}

TEST_F(CatalogTest, AuthorizeOnlyInsideSwitchedOnSkills) {
  skill("on", "on", "x");
  write("skills/on/scripts/run.sh", "echo");
  skill("off", "off", "x");
  write("skills/off/notes.md", "x");
  write("elsewhere/file.md", "x");
  // A link outside the skills folder into the on skill's scripts folder; Authorize goes by the
  // real path, so a file reached through it is accepted.
  ASSERT_EQ(::symlink(path("skills/on/scripts").c_str(), path("elsewhere/link").c_str()), 0);
  std::unique_ptr<Catalog> c = Open(dir(), state());
  for (const Skill& s : c->List()) {
    if (s.Name == "on") {
      ASSERT_FALSE(c->SetEnabled(s.ID, true));
    }
  }
  struct Case {
    std::string path;
    std::string wantReal;  // empty: refused with wantErr
    std::string wantErr;
  };
  // The relative path, the ".." and the trailing slash are refused for their form; a file of the
  // off skill and one outside every skill are refused as not switched on.
  const std::vector<Case> cases = {
      {dir() + "/on/SKILL.md", path("skills/on/SKILL.md"), ""},
      {dir() + "/on/scripts/run.sh", path("skills/on/scripts/run.sh"), ""},
      {path("elsewhere/link/run.sh"), path("skills/on/scripts/run.sh"), ""},
      {"skills/on/SKILL.md", "", "skills: the path must be absolute"},
      {dir() + "/on/../off/notes.md", "",
       "skills: \"" + dir() + "/on/../off/notes.md\" is not a clean path"},
      {dir() + "/on/", "", "skills: \"" + dir() + "/on/\" is not a clean path"},
      {dir() + "/off/notes.md", "",
       "skills: " + dir() + "/off/notes.md is not in a skill that is switched on"},
      {path("elsewhere/file.md"), "",
       "skills: " + path("elsewhere/file.md") + " is not in a skill that is switched on"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    Result<Authorized> a = c->Authorize(k.path);
    if (k.wantReal.empty()) {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error().Text(), k.wantErr);
    } else {
      ASSERT_TRUE(a) << a.error().Text();
      EXPECT_EQ(a->Real, k.wantReal);
      // Root is the real folder of "on" whichever way the path reached it.
      EXPECT_EQ(a->Root, path("skills/on"));
    }
  }
  // A missing file inside an on skill is refused with a cannot-be-read error whose tail comes from
  // the system, so only its start is compared.
  Result<Authorized> missing = c->Authorize(dir() + "/on/missing.md");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text().rfind("skills: " + dir() + "/on/missing.md cannot be read: ", 0),
            0u);
}

TEST_F(CatalogTest, RefreshKeepsTheCatalogWhenTheFolderCannotBeExamined) {
  write("file", "x");
  // The skills path lies under a regular file, so the folder cannot be examined and Refresh
  // reports an error.
  std::unique_ptr<Catalog> c = Open(path("file/skills"), state());
  Error err = c->Refresh();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("skills: " + path("file/skills") + " cannot be read: ", 0), 0u);

  std::unique_ptr<Catalog> d = Open(dir(), state());
  EXPECT_TRUE(d->List().empty());
  skill("new", "new", "x");
  // A skill added after Open appears only after Refresh, and starts switched off.
  ASSERT_FALSE(d->Refresh());
  ASSERT_EQ(d->List().size(), 1u);
  EXPECT_FALSE(d->List()[0].Enabled);
}

// Five more skills than maxSkills; the cap stops adding without any diagnostic, so diags stays
// empty.
TEST_F(CatalogTest, ScanStopsAtFiveHundredSkills) {
  for (int i = 0; i < 505; ++i) {
    skill("s" + std::to_string(1000 + i), "s" + std::to_string(1000 + i), "x");
  }
  Discovery d = Discover(dir());
  EXPECT_EQ(d.skills.size(), maxSkills);
  EXPECT_TRUE(d.diags.empty());
}

TEST_F(CatalogTest, ReadersAndWritersMayRunTogether) {
  for (int i = 0; i < 8; ++i) skill("s" + std::to_string(i), "s" + std::to_string(i), "x");
  // Held as shared_ptr, converted from the unique_ptr, so the reference-capturing lambdas all use
  // one catalog.
  std::shared_ptr<Catalog> c = Open(dir(), state());
  std::vector<Skill> list = c->List();
  std::vector<std::jthread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(c->Refresh());
  });
  threads.emplace_back([&] {
    // Every third call switches off; errors are ignored because only agreement at the end is
    // checked.
    for (int i = 0; i < 40; ++i) (void)c->SetEnabled(list[i % list.size()].ID, i % 3 != 0);
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 40; ++i) {
      (void)c->Index();
      (void)c->Authorize(dir() + "/s1/SKILL.md");
    }
  });
  // Clearing the jthreads joins them, so all work has ended before the checks.
  threads.clear();
  // What the catalog says is what it saved.
  std::vector<Skill> now = c->List();
  // A fresh catalog reads only the file, so equal switches mean the last save matches what is in
  // memory.
  std::vector<Skill> reopened = Open(dir(), state())->List();
  ASSERT_EQ(now.size(), reopened.size());
  for (size_t i = 0; i < now.size(); ++i) EXPECT_EQ(now[i].Enabled, reopened[i].Enabled);
}

}  // namespace
}  // namespace qv::skills
