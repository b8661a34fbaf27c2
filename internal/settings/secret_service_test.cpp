// Keychain items in a real Secret Service (gnome-keyring under scripts/with-services.sh).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/atomic_file.h"
#include "internal/settings/keystore.h"
#include "internal/settings/vault.h"
#include "internal/testing/child_process.h"
#include "internal/testing/private_bus.h"
#include "internal/testing/services.h"
#include "internal/testing/temp_dir.h"

namespace qv::settings {
namespace {

// Item names carry a prefix unique to one test run, so a run never meets another's items.
KeychainFactory prefixed(const std::string& prefix) {
  return
      [prefix](const std::string& service) { return NewSecretServiceKeychain(prefix + service); };
}

class SecretServiceKeychainTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_THREAD__)
    // libsecret talks to the service on GLib's own threads, which ThreadSanitizer cannot see
    // into; it reports their private bookkeeping as races. The address-sanitizer build runs it.
    GTEST_SKIP() << "the Secret Service test does not run under ThreadSanitizer";
#endif
    if (!qv::testing::ServiceAvailable("QV_TEST_SECRET_SERVICE")) {
      if (qv::testing::ServicesRequired()) {
        FAIL() << "QV_TEST_SECRET_SERVICE=1 is required (run under scripts/with-services.sh)";
      }
      GTEST_SKIP() << "no Secret Service: run under scripts/with-services.sh";
    }
  }
};

// Runs this test binary again with only the reader test, which checks the vault entry the
// parent stored; its exit status says whether it saw the value.
int readInAnotherProcess(const std::string& prefix, const std::string& want) {
  pid_t pid = fork();
  if (pid == 0) {
    setenv("QV_VAULT_PREFIX", prefix.c_str(), 1);
    setenv("QV_VAULT_EXPECT", want.c_str(), 1);
    execl("/proc/self/exe", "qv_settings_test",
          "--gtest_filter=SecretServiceKeychainTest.ReaderProcess", nullptr);
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(SecretServiceKeychainTest, VaultItemLivesInTheSecretService) {
  ASSERT_FALSE(InstallKeychain()) << "the Secret Service did not answer";
  const std::string prefix = "test." + std::to_string(getpid()) + ".";
  std::unique_ptr<KeyStore> raw = NewSecretServiceKeychain(prefix + VaultService());
  EXPECT_TRUE(Is(raw->Get().error(), ErrKeyNotFound));
  EXPECT_FALSE(raw->Delete());  // deleting nothing succeeds

  auto vault = NewVault(prefixed(prefix), {});
  ASSERT_FALSE(vault->Load());
  ASSERT_FALSE(vault->Blob("account")->Set("first-value"));
  EXPECT_EQ(*raw->Get(), R"({"version":3,"migrated":true,"blobs":{"account":"first-value"}})");
  EXPECT_EQ(readInAnotherProcess(prefix, "first-value"), 0);

  ASSERT_FALSE(vault->Blob("account")->Set("second-value"));  // replaced in place
  EXPECT_EQ(readInAnotherProcess(prefix, "second-value"), 0);
  ASSERT_FALSE(vault->Reload());
  EXPECT_EQ(*vault->Blob("account")->Get(), "second-value");

  ASSERT_FALSE(raw->Delete());
  EXPECT_TRUE(Is(raw->Get().error(), ErrKeyNotFound));
  EXPECT_EQ(readInAnotherProcess(prefix, ""), 0);
}

// A collection of the test's own, created, opened and locked through gnome-keyring's
// non-interactive interface: the test can lock it and open it again without a prompt.
class ownCollection {
 public:
  static constexpr char kPassword[] = "qv-test-locked";

  ownCollection() {
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus_ == nullptr) return;
    GVariant* s = call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
                       g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)");
    if (s == nullptr) return;
    const char* session = nullptr;
    g_variant_get(s, "(v&o)", nullptr, &session);
    session_ = session;
    g_variant_unref(s);
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "org.freedesktop.Secret.Collection.Label",
                          g_variant_new_string("qv locked test"));
    GVariant* c = call("/org/freedesktop/secrets", guiltRidden, "CreateWithMasterPassword",
                       g_variant_new("(a{sv}@(oayays))", &props, master()), "(o)");
    if (c == nullptr) return;
    const char* path = nullptr;
    g_variant_get(c, "(&o)", &path);
    path_ = path;
    g_variant_unref(c);
  }
  ~ownCollection() {
    if (!path_.empty()) {
      Unlock();
      if (GVariant* r =
              call(path_.c_str(), "org.freedesktop.Secret.Collection", "Delete", nullptr, "(o)")) {
        g_variant_unref(r);
      }
    }
    if (bus_ != nullptr) g_object_unref(bus_);
  }

  const std::string& path() const { return path_; }

  bool Store(const std::string& name, const std::string& value) {
    static const SecretSchema s = {"qv.test.Keychain",
                                   SECRET_SCHEMA_DONT_MATCH_NAME,
                                   {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                   0,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr};
    return secret_password_store_sync(&s, path_.c_str(), name.c_str(), value.c_str(), nullptr,
                                      nullptr, "service", name.c_str(), "account", name.c_str(),
                                      nullptr);
  }
  bool Lock() {
    const char* paths[] = {path_.c_str(), nullptr};
    GVariant* r = call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
                       g_variant_new("(^ao)", paths), "(aoo)");
    if (r != nullptr) g_variant_unref(r);
    return r != nullptr;
  }
  bool Unlock() {
    GVariant* r = call("/org/freedesktop/secrets", guiltRidden, "UnlockWithMasterPassword",
                       g_variant_new("(o@(oayays))", path_.c_str(), master()), "()");
    if (r != nullptr) g_variant_unref(r);
    return r != nullptr;
  }

 private:
  static constexpr char guiltRidden[] = "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface";

  GVariant* master() {
    return g_variant_new(
        "(o@ay@ays)", session_.c_str(), g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, kPassword, sizeof kPassword - 1, 1),
        "text/plain");
  }
  GVariant* call(const char* path, const char* iface, const char* method, GVariant* args,
                 const char* reply) {
    return g_dbus_connection_call_sync(bus_, "org.freedesktop.secrets", path, iface, method, args,
                                       G_VARIANT_TYPE(reply), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                                       nullptr);
  }

  GDBusConnection* bus_ = nullptr;
  std::string session_;
  std::string path_;
};

// A locked item is not an absent one: the lookup that cannot open its keyring (the unlock prompt
// dismissed or impossible) must fail, or the vault would start empty and write over it.
TEST_F(SecretServiceKeychainTest, LockedItemIsUnreadableNotAbsent) {
  ASSERT_FALSE(InstallKeychain()) << "the Secret Service did not answer";
  ownCollection coll;
  ASSERT_FALSE(coll.path().empty()) << "gnome-keyring did not create the test collection";
  const std::string prefix = "test." + std::to_string(getpid()) + ".locked.";
  const std::string stored = R"({"version":3,"migrated":true,"blobs":{"account":"kept-secret-1"}})";
  ASSERT_TRUE(coll.Store(prefix + VaultService(), stored));
  ASSERT_TRUE(coll.Lock());

  std::unique_ptr<KeyStore> raw = NewSecretServiceKeychain(prefix + VaultService());
  Result<std::string> got = raw->Get();
  ASSERT_FALSE(got.has_value());
  EXPECT_FALSE(Is(got.error(), ErrKeyNotFound));
  EXPECT_EQ(got.error().Text(), "settings: keyring read failed (status -1002)");

  auto vault = NewVault(prefixed(prefix), {});
  EXPECT_TRUE(Is(vault->Load(), ErrVaultUnreadable));
  Error set = vault->Blob("credentials")->Set("new-secret-value");
  EXPECT_TRUE(Is(set, ErrVaultUnreadable));
  EXPECT_EQ(set.Text().find("new-secret-value"), std::string::npos);

  ASSERT_TRUE(coll.Unlock());
  got = raw->Get();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, stored);  // nothing was written over it, nor beside it
  ASSERT_FALSE(vault->Reload());
  Result<std::string> account = vault->Blob("account")->Get();
  ASSERT_TRUE(account) << account.error().Text();
  EXPECT_EQ(*account, "kept-secret-1");
  EXPECT_TRUE(Is(vault->Blob("credentials")->Get().error(), ErrKeyNotFound));
}

// A session bus on which nothing provides the Secret Service (it went away after start-up):
// each operation fails with its word and the bus's status, and what the bus said is logged. In a
// process of its own, since GLib keeps the first session bus it met for the whole process.
TEST(SecretServiceGoneTest, EachOperationGivesItsStatus) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "libsecret's GLib threads are not seen by ThreadSanitizer";
#endif
  qv::testing::PrivateBus bus;  // starts no service on demand
  if (bus.Address().empty()) {
    if (qv::testing::ServicesRequired()) FAIL() << "dbus-daemon did not start";
    GTEST_SKIP() << "needs dbus-daemon (package dbus)";
  }
  auto child = qv::testing::ChildProcess::Start(
      {"/proc/self/exe", "--gtest_filter=SecretServiceGoneTest.ChildProcess"},
      {"DBUS_SESSION_BUS_ADDRESS=" + bus.Address(), "QV_KEYRING_GONE=1"});
  ASSERT_TRUE(child) << child.error().Text();
  std::string output;
  while (std::optional<std::string> line = (*child)->ReadLine(std::chrono::seconds(60))) {
    output += *line + "\n";
  }
  const int status = (*child)->Stop(std::chrono::seconds(10));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

TEST(SecretServiceGoneTest, ChildProcess) {
  if (std::getenv("QV_KEYRING_GONE") == nullptr) GTEST_SKIP() << "only run by the test above";
  qv::testing::TempDir dir;
  const std::string logPath = dir.Join("stderr");
  std::fflush(stderr);
  const int saved = dup(2);
  const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(log, 0);
  dup2(log, 2);
  close(log);

  std::unique_ptr<KeyStore> item =
      NewSecretServiceKeychain("test.gone." + std::to_string(getpid()));
  const std::vector<Error> errs = {item->Get().error(), item->Set("secret-value"), item->Delete()};

  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  const std::vector<std::string> want = {"settings: keyring read failed (status -2002)",
                                         "settings: keyring store failed (status -2002)",
                                         "settings: keyring delete failed (status -2002)"};
  Result<std::string> logged = ReadFile(logPath, 1 << 16);
  ASSERT_TRUE(logged) << logged.error().Text();
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i]);
    ASSERT_TRUE(errs[i]);
    EXPECT_EQ(errs[i].Text(), want[i]);
    // The service's own words are kept for the log, after the same text.
    EXPECT_NE(logged->find(want[i] + ": "), std::string::npos) << *logged;
  }
  EXPECT_NE(logged->find("org.freedesktop.secrets"), std::string::npos) << *logged;
  EXPECT_EQ(logged->find("secret-value"), std::string::npos) << *logged;
}

TEST_F(SecretServiceKeychainTest, ReaderProcess) {
  const char* prefix = std::getenv("QV_VAULT_PREFIX");
  const char* want = std::getenv("QV_VAULT_EXPECT");
  if (prefix == nullptr || want == nullptr) GTEST_SKIP() << "only run by the vault test";
  auto vault = NewVault(prefixed(prefix), {});
  ASSERT_FALSE(vault->Load());
  Result<std::string> got = vault->Blob("account")->Get();
  if (std::string(want).empty()) {
    EXPECT_TRUE(Is(got.error(), ErrKeyNotFound));
  } else {
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, want);
  }
}

}  // namespace
}  // namespace qv::settings
