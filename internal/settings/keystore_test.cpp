#include "internal/settings/keystore.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/testing/temp_dir.h"

namespace qv::settings {
namespace {

// The store matrix: what each plain store does when nothing is stored, with empty and blank
// texts, and after a value was set.
TEST(KeyStoreTest, Matrix) {
  KeychainFactory session = NewSessionKeychainFactory();
  struct Case {
    const char* name;
    std::function<std::unique_ptr<KeyStore>()> make;
  };
  const Case cases[] = {
      {"memory", [] { return NewMemoryKeyStore(); }},
      {"session keychain item", [&] { return session("item.a"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<KeyStore> s = c.make();
    EXPECT_TRUE(Is(s->Get().error(), ErrKeyNotFound));
    EXPECT_FALSE(s->Delete());  // deleting nothing succeeds
    Error empty = s->Set("");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty.Text(), "settings: refusing to store an empty key");
    ASSERT_FALSE(s->Set("   "));  // blanks are stored as they are
    EXPECT_EQ(*s->Get(), "   ");
    ASSERT_FALSE(s->Set("v2"));
    EXPECT_EQ(*s->Get(), "v2");
    ASSERT_FALSE(s->Delete());
    EXPECT_TRUE(Is(s->Get().error(), ErrKeyNotFound));
  }
}

TEST(KeyStoreTest, UnavailableStoreFailsEverything) {
  std::unique_ptr<KeyStore> s = NewUnavailableKeyStore("x");
  for (Error err : {s->Get().error(), s->Set("secret-value"), s->Delete()}) {
    ASSERT_TRUE(err);
    EXPECT_FALSE(Is(err, ErrKeyNotFound));
    EXPECT_EQ(err.Text(), "settings: secure key storage is unavailable in this build");
  }
}

TEST(KeyStoreTest, NewKeychainNamesAndFallback) {
  SetKeychainFactory(nullptr);
  std::unique_ptr<KeyStore> none = NewKeychain("svc");
  EXPECT_EQ(none->Get().error().Text(), errUnavailableText);

  std::vector<std::string> asked;
  KeychainFactory session = NewSessionKeychainFactory();
  SetKeychainFactory([&](const std::string& service) {
    asked.push_back(service);
    return session(service);
  });
  NewKeychain("  \t");
  NewKeychain(" svc ");
  EXPECT_EQ(asked, (std::vector<std::string>{BundleID(), " svc "}));

  // Items of one name are one item, across stores.
  ASSERT_FALSE(NewKeychain("shared")->Set("one"));
  EXPECT_EQ(*NewKeychain("shared")->Get(), "one");
  EXPECT_TRUE(Is(NewKeychain("other")->Get().error(), ErrKeyNotFound));
  SetKeychainFactory(nullptr);
}

// Without any session bus the keychain goes to memory at once, instead of waiting for a bus of
// its own to be started (about 25 s without a display). In a child process: the bus state of
// GLib and the installed factory are the process's own.
TEST(KeyStoreTest, NoSessionBusFallsBackToMemoryAtOnce) {
  qv::testing::TempDir runtime;  // no "bus" socket in it
  EXPECT_EXIT(
      {
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
        ::setenv("DISPLAY", ":97", 1);  // a display that is not there: the slow case
        Error problem = InstallKeychain();
        const bool said = problem && problem.Text().find("no session bus") != std::string::npos &&
                          KeychainProblem().Text() == problem.Text();
        std::unique_ptr<KeyStore> item = NewKeychain("probe");
        const bool kept = !item->Set("value") && item->Get().value_or("") == "value";
        std::fprintf(stderr, "%s\n", problem ? problem.Text().c_str() : "no problem");
        ::_exit(said && kept ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "no session bus");
}

// Every keyring failure is the one text with the operation word and the signed status, and
// the status stays readable through the vault's wrapping.
TEST(KeyStoreTest, KeyringFailuresGiveTheOperationAndTheStatus) {
  using Op = KeyringError::Op;
  struct Case {
    Op op;
    int status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {Op::Read, keyringStatusLocked, "settings: keyring read failed (status -1002)"},
      {Op::Store, keyringStatusNoService, "settings: keyring store failed (status -2002)"},
      {Op::Delete, keyringStatusDenied, "settings: keyring delete failed (status -2009)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Error err = keychainError(c.op, c.status);
    EXPECT_EQ(err.Text(), c.text);
    EXPECT_FALSE(Is(err, ErrKeyNotFound));
    const KeyringError* found = As<KeyringError>(Wrap(err, "vault"));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->Status, c.status);
  }
}

}  // namespace
}  // namespace qv::settings
