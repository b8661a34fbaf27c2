// Keychain items in a real Secret Service (gnome-keyring under scripts/with-services.sh).

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "internal/settings/keystore.h"
#include "internal/settings/vault.h"

namespace qv::settings {
namespace {

bool secretServiceWanted() {
  const char* on = std::getenv("QV_TEST_SECRET_SERVICE");
  return on != nullptr && std::string(on) == "1";
}

// Item names carry a prefix unique to one test run, so a run never meets another's items.
KeychainFactory prefixed(const std::string& prefix) {
  return [prefix](const std::string& service) {
    return NewSecretServiceKeychain(prefix + service);
  };
}

class SecretServiceKeychainTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_THREAD__)
    // libsecret talks to the service on GLib's own threads, which ThreadSanitizer cannot see
    // into; it reports their private bookkeeping as races. The address-sanitizer build runs it.
    GTEST_SKIP() << "the Secret Service test does not run under ThreadSanitizer";
#endif
    if (!secretServiceWanted()) {
      const char* req = std::getenv("QV_REQUIRE_SERVICES");
      if (req != nullptr && std::string(req) == "1") {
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
