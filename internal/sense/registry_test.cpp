/*
 * Tests the registry against a temporary senses folder, an in-memory secret backend, a fake inbox
 * and a fake clock. The tests cover approval and fingerprint changes, switching off and the notice
 * it sends to the host, secrets, broken senses, pruning of the approval file and seeding of the
 * example folder. Each test writes sense.json and sense.js files, opens a registry through open(),
 * and checks both the statuses from List() and the raw text of senses.state.json. With the fake
 * clock a test can wait until the scheduler sets its timer and then advance time, so a run happens
 * exactly when the test chooses.
 */
#include "internal/sense/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <string>

#include "internal/base/atomic_file.h"
#include "internal/base/gofmt.h"
#include "internal/sense/fake_inbox_test.h"
#include "internal/settings/errors.h"
#include "internal/testing/fake_clock.h"
#include "internal/testing/temp_dir.h"

namespace qv::sense {
namespace {

// Secrets in memory, with the migrations asked for.
class memoryBackend final : public SecretBackend {
 public:
  // A per-sense view of the backend: it answers only for the names it was created with, and reads
  // the shared map under the backend's lock.
  class store final : public SecretStore {
   public:
    store(const memoryBackend* b, std::string id, std::vector<std::string> names)
        : b_(b), id_(std::move(id)), names_(std::move(names)) {}
    Result<std::string> Get(const std::string& name) const override {
      // An undeclared name is refused before the lock is taken, with the same not-found error a
      // missing value gets.
      if (std::find(names_.begin(), names_.end(), name) == names_.end()) {
        return settings::ErrKeyNotFound;
      }
      std::lock_guard<std::mutex> lock(b_->mu_);
      // Values are keyed as "id.name", for example "mail.token", which is the same form Has and
      // Set use.
      auto it = b_->values_.find(id_ + "." + name);
      if (it == b_->values_.end()) return settings::ErrKeyNotFound;
      return it->second;
    }

   private:
    // A raw pointer back to the backend; a store must not outlive the backend that created it,
    // which the fixture keeps alive.
    const memoryBackend* b_;
    std::string id_;
    std::vector<std::string> names_;
  };

  std::shared_ptr<SecretStore> For(const std::string& id,
                                   const std::vector<std::string>& names) const override {
    return std::make_shared<store>(this, id, names);
  }
  bool Has(const std::string& id, const std::string& name) const override {
    std::lock_guard<std::mutex> lock(mu_);
    return values_.contains(id + "." + name);
  }
  // Records every requested pair and then always fails, which shows that a failed migration does
  // not stop the registry from opening.
  Error Migrate(const std::vector<SecretRef>& refs) const override {
    std::lock_guard<std::mutex> lock(mu_);
    for (const SecretRef& r : refs) migrated_.push_back(r.PluginID + "." + r.Name);
    return New("the keychain is locked");  // ignored; tried again at the next opening
  }
  Error Set(const std::string& id, const std::string& name,
            const std::string& value) const override {
    std::lock_guard<std::mutex> lock(mu_);
    values_[id + "." + name] = value;
    return nullptr;
  }
  std::vector<std::string> migrated() const {
    std::lock_guard<std::mutex> lock(mu_);
    return migrated_;
  }

 private:
  // These members are mutable because the SecretBackend methods are const, yet they must write to
  // the map and the list.
  mutable std::mutex mu_;
  mutable std::map<std::string, std::string> values_;  // guarded by mu_
  mutable std::vector<std::string> migrated_;          // guarded by mu_
};

class SenseRegistryTest : public ::testing::Test {
 protected:
  // An empty manifest or script leaves that file as it is, so a test can edit just one of the two
  // files.
  void write(const std::string& folder, const std::string& manifest, const std::string& script) {
    ASSERT_FALSE(EnsureDir(tmp_.Join(folder)));
    if (!manifest.empty()) {
      ASSERT_FALSE(WriteFileAtomic(tmp_.Join(folder + "/sense.json"), manifest));
    }
    if (!script.empty()) {
      ASSERT_FALSE(WriteFileAtomic(tmp_.Join(folder + "/sense.js"), script));
    }
  }
  // Each call opens a new registry on the same folder. A failure is recorded through EXPECT and
  // returns nullptr, so later asserts stop the test.
  std::unique_ptr<Registry> open() {
    Deps deps;
    InboxDeps(inbox_, &deps);
    deps.SecretBackend = backend_;
    deps.clock = &clock_;
    Result<std::unique_ptr<Registry>> r = OpenRegistry(tmp_.path(), deps);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? std::move(*r) : nullptr;
  }
  // Searches List() by id and returns nullopt when no status has that id.
  std::optional<Status> status(Registry& r, std::string_view id) {
    for (Status& s : r.List()) {
      if (s.ID == id) return s;
    }
    return std::nullopt;
  }
  // Returns an empty string when the state file is missing or cannot be read, so a test can assert
  // that nothing was written.
  std::string stateFile() {
    Result<std::string> t = ReadFile(tmp_.Join("senses.state.json"), 1 << 16);
    return t ? *t : "";
  }

  qv::testing::TempDir tmp_;
  qv::testing::FakeClock clock_;
  std::shared_ptr<testutil::FakeInbox> inbox_ = std::make_shared<testutil::FakeInbox>(clock_);
  std::shared_ptr<memoryBackend> backend_ = std::make_shared<memoryBackend>();
};

// A tick that does nothing, used by tests that care only about the manifest and approvals.
constexpr char quiet[] = "function tick(ctx) {}";

TEST_F(SenseRegistryTest, ApprovalFlow) {
  write("disk", R"({"id":"disk","name":"Disk","capabilities":{"sys":["disk"]}})", quiet);
  auto r = open();
  ASSERT_NE(r, nullptr);
  std::optional<Status> s = status(*r, "disk");
  EXPECT_TRUE(s->NeedsApproval);
  EXPECT_FALSE(s->ApprovalChanged);
  // Without any entry the sense stays switched off, and the scheduler reports it as "off".
  EXPECT_EQ(s->State, "off");
  EXPECT_FALSE(IsActive(*s));
  EXPECT_TRUE(Is(r->SetEnabled("disk", true), errNeedsApproval));
  // The refused switch writes nothing, so the state file still does not exist.
  EXPECT_EQ(stateFile(), "");
  ASSERT_FALSE(r->Approve("disk"));
  s = status(*r, "disk");
  EXPECT_EQ(s->State, "ok");
  EXPECT_TRUE(IsActive(*s));
  EXPECT_NE(stateFile().find("\"enabled\": true"), std::string::npos);

  // Editing only the script keeps it on; adding a capability withdraws the approval.
  write("disk", "", "function tick(ctx) { ctx.log('new'); }");
  // Only the script changed, so the stored fingerprint still matches after reopening and the sense
  // comes back on.
  r = open();
  EXPECT_EQ(status(*r, "disk")->State, "ok");
  // Adding a capability changes the fingerprint, so on reopening the stored "enabled" entry no
  // longer counts as approval.
  write("disk", R"({"id":"disk","name":"Disk","capabilities":{"sys":["disk","cpu"]}})", "");
  r = open();
  s = status(*r, "disk");
  EXPECT_TRUE(s->ApprovalChanged);
  EXPECT_FALSE(s->NeedsApproval);
  EXPECT_EQ(s->State, "off");
  EXPECT_FALSE(IsActive(*s));
  ASSERT_FALSE(r->Approve("disk"));
  EXPECT_TRUE(IsActive(*status(*r, "disk")));
  // The exact error text for an id with no loaded manifest.
  EXPECT_EQ(r->Approve("gone").Text(), R"(sense: no plugin "gone")");
}

TEST_F(SenseRegistryTest, SwitchingOffTellsTheHostAndKeepsTheFingerprint) {
  write("mem", R"({"id":"mem","name":"Memory"})", quiet);
  auto r = open();
  ASSERT_FALSE(r->Approve("mem"));
  const std::string approved = stateFile();
  ASSERT_FALSE(r->SetEnabled("mem", false));
  // Switching off told the host, through the fake inbox, to stop announcing this sense.
  EXPECT_EQ(inbox_->Paused(), (std::vector<std::string>{"mem"}));
  std::string off = stateFile();
  EXPECT_NE(off.find("\"enabled\": false"), std::string::npos);
  // The file is compared from the fingerprint key onward, which shows that only the enabled flag
  // changed.
  EXPECT_EQ(off.substr(off.find("fingerprint")), approved.substr(approved.find("fingerprint")));
  EXPECT_EQ(status(*r, "mem")->State, "off");
  ASSERT_FALSE(r->SetEnabled("mem", true));  // no new approval needed
  EXPECT_EQ(status(*r, "mem")->State, "ok");
  // A restart keeps the switch.
  ASSERT_FALSE(r->SetEnabled("mem", false));
  // A second registry is opened while r is still alive, and it reads the switch back from the
  // file.
  EXPECT_EQ(status(*open(), "mem")->State, "off");
}

TEST_F(SenseRegistryTest, SwitchingOffWithoutAnEntryStoresAnEmptyFingerprint) {
  write("mem", R"({"id":"mem","name":"Memory"})", quiet);
  auto r = open();
  ASSERT_FALSE(r->SetEnabled("mem", false));
  std::optional<Status> s = status(*r, "mem");
  // The stored empty fingerprint never equals a real one, so the sense is marked as changed rather
  // than as unapproved.
  EXPECT_TRUE(s->ApprovalChanged);
  EXPECT_FALSE(s->NeedsApproval);
  EXPECT_NE(stateFile().find("\"fingerprint\": \"\""), std::string::npos);
}

TEST_F(SenseRegistryTest, Secrets) {
  write("mail", R"({"id":"mail","name":"Mail","capabilities":{"secrets":["token","user"]}})",
        quiet);
  write("news", R"({"id":"news","name":"News","capabilities":{"secrets":["key"]}})", quiet);
  auto r = open();
  // Migration is asked for every declared secret, in folder order, even though the memory
  // backend's Migrate always fails.
  EXPECT_EQ(backend_->migrated(),
            (std::vector<std::string>{"mail.token", "mail.user", "news.key"}));
  EXPECT_EQ(r->SetSecret("mail", "password", "x").Text(),
            R"(sense: "mail" does not declare the secret "password")");
  EXPECT_EQ(r->SetSecret("mail", "token", "").Text(), "sense: an empty secret was not stored");
  EXPECT_EQ(r->SetSecret("nope", "token", "x").Text(), R"(sense: no plugin "nope")");
  EXPECT_FALSE(r->HasSecret("mail", "token"));
  ASSERT_FALSE(r->SetSecret("mail", "token", "t0k3n"));
  EXPECT_TRUE(r->HasSecret("mail", "token"));
}

TEST_F(SenseRegistryTest, BrokenSensesStayOutOfTheWay) {
  // The folder names start with a-, b- and c- so that their folder order is fixed.
  write("a-good", R"({"id":"good","name":"Good","intervalSeconds":5})",
        "function tick(ctx) { ctx.emit({id: 'g', source: 'x', summary: 'ran'}); }");
  write("b-refused", R"({"id":"refused","name":"Refused"})", "function tick() { setTimeout(1); }");
  // A manifest without a name fails to load, and its status is listed under the folder name,
  // "c-broken".
  write("c-broken", R"({"id":"Broken"})", quiet);
  auto r = open();
  ASSERT_FALSE(r->Approve("good"));
  // A sense whose script was refused at load has no manifest in the registry's list, so it cannot
  // be approved.
  EXPECT_EQ(r->Approve("refused").Text(),
            R"(sense: no plugin "refused")");  // approval stays stored
  std::optional<Status> refused = status(*r, "refused");
  EXPECT_EQ(refused->State, "invalid");
  EXPECT_EQ(refused->LastError, "sense: setTimeout is not available");
  EXPECT_EQ(status(*r, "c-broken")->State, "invalid");
  r->Start(Background());
  // The test waits until the scheduler has armed its single timer, then advances time by the
  // 5-second interval so exactly one run happens.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(seconds(5));
  ASSERT_TRUE(inbox_->WaitForPosts(1));
  // The emitted source "x" reaches the inbox with the sense id put in front of it.
  EXPECT_EQ(inbox_->Accepted()[0].Source, "good/x");
  r->Stop();
  // Calling Stop a second time is allowed and must not fail.
  r->Stop();
}

TEST_F(SenseRegistryTest, EntriesOfGoneSensesAreDropped) {
  write("a", R"({"id":"a","name":"A"})", quiet);
  write("b", R"({"id":"b","name":"B"})", quiet);
  auto r = open();
  ASSERT_FALSE(r->Approve("a"));
  ASSERT_FALSE(r->Approve("b"));
  ASSERT_TRUE(qv::testing::RemoveAll(tmp_.Join("a")));
  // The truncated JSON keeps b from loading, so on the next opening the entries of both a and b
  // are dropped.
  ASSERT_FALSE(WriteFileAtomic(tmp_.Join("b/sense.json"), R"({"id":"b","name":)"));
  r = open();
  // The exact text of the pruned state file, with no plugins left in it.
  EXPECT_EQ(stateFile(), "{\n  \"plugins\": {}\n}");
  ASSERT_FALSE(WriteFileAtomic(tmp_.Join("b/sense.json"), R"({"id":"b","name":"B"})"));
  EXPECT_TRUE(status(*open(), "b")->NeedsApproval);  // mended, it needs approval again
}

TEST(SenseSeed, OnlyIntoAMissingFolder) {
  qv::testing::TempDir tmp;
  const std::string dir = tmp.Join("senses");
  ASSERT_FALSE(SeedExamples(dir));
  struct stat st {};
  ASSERT_EQ(stat((dir + "/host-health/sense.js").c_str(), &st), 0);
  // The seeded script file must be readable by its owner only, and its folder must be accessible
  // by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir + "/host-health").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Default Deps are enough to open the seeded folder.
  Result<std::unique_ptr<Registry>> r = OpenRegistry(dir, {});
  ASSERT_TRUE(r) << r.error().Text();
  std::vector<Status> list = (*r)->List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Name, "本机健康");
  EXPECT_EQ(list[0].Interval, seconds(10));
  EXPECT_TRUE(list[0].NeedsApproval);
  EXPECT_EQ(list[0].LastError, "");
  ASSERT_TRUE(qv::testing::RemoveAll(dir + "/host-health"));
  // Seeding again writes nothing because the senses folder itself already exists, even though the
  // example folder inside it was removed.
  ASSERT_FALSE(SeedExamples(dir));
  EXPECT_NE(stat((dir + "/host-health").c_str(), &st), 0);
}

}  // namespace
}  // namespace qv::sense
