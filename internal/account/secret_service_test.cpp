// The account session in the credential vault's "account" entry, kept in a real Secret Service
// (gnome-keyring under scripts/with-services.sh).

#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/account/service_fixture_test.h"
#include "internal/settings/vault.h"
#include "internal/testing/services.h"

namespace qv::account {
namespace {

using testing::JSONReply;

TEST_F(serviceTest, SessionLivesInTheSecretService) {
#if defined(__SANITIZE_THREAD__)
  // libsecret talks to the service on GLib's own threads, which ThreadSanitizer cannot see into.
  GTEST_SKIP() << "the Secret Service test does not run under ThreadSanitizer";
#endif
  if (!qv::testing::ServiceAvailable("QV_TEST_SECRET_SERVICE")) {
    if (qv::testing::ServicesRequired()) {
      FAIL() << "QV_TEST_SECRET_SERVICE=1 is required (run under scripts/with-services.sh)";
    }
    GTEST_SKIP() << "no Secret Service: run under scripts/with-services.sh";
  }
  ASSERT_FALSE(settings::InstallKeychain()) << "the Secret Service did not answer";
  // Items of this run only.
  const std::string prefix = "test.account." + std::to_string(getpid()) + ".";
  auto factory = [prefix](const std::string& service) {
    return settings::NewSecretServiceKeychain(prefix + service);
  };
  auto raw = settings::NewSecretServiceKeychain(prefix + settings::VaultService());
  auto vault = settings::NewVault(factory, {});
  ASSERT_FALSE(vault->Load());

  auto withVault = [&](Options& o) { o.Store = vault->Blob("account"); };
  svc = Make(true, withVault);
  const std::string token = "secret-service-token-51c2";
  SignIn(token, "a@b.c");
  // The token is in the vault item, and only there: the item is what another process reads.
  auto item = raw->Get();
  ASSERT_TRUE(item.has_value()) << item.error().Text();
  EXPECT_NE(item->find(token), std::string::npos);

  // The next start finds it through a vault loaded afresh and confirms it with the service.
  svc->Close();
  svc.reset();
  vault = settings::NewVault(factory, {});
  ASSERT_FALSE(vault->Load());
  server.Reply("GET", "/api/auth/me", JSONReply(R"({"email":"a@b.c","balance_micro_usd":7})"));
  svc = Make(true, withVault);
  svc->Load();
  EXPECT_EQ(svc->Status().State, StateUnverified);
  EXPECT_EQ(svc->Token(), token);
  svc->EnsureVerified();
  runner.RunAll();
  EXPECT_EQ(svc->Status().State, StateSignedIn);
  EXPECT_EQ(svc->Status().Balance.MicroUSD, 7);

  // Signing out takes it out of the item.
  svc->SignOut();
  item = raw->Get();
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->find(token), std::string::npos);
  EXPECT_TRUE(Is(vault->Blob("account")->Get().error(), settings::ErrKeyNotFound));
  raw->Delete();
}

}  // namespace
}  // namespace qv::account
