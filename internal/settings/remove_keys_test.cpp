// scripts/remove-keys.sh against a real Secret Service (gnome-keyring under
// scripts/with-services.sh): every item of the program goes, the credentials item and the items
// of senses' secrets alike, and nothing else does.

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "internal/settings/keystore.h"
#include "internal/settings/vault.h"
#include "internal/testing/command.h"
#include "internal/testing/services.h"
#include "internal/testing/source_paths.h"

namespace qv::settings {
namespace {

// Another program's schema, which names its items with the same attribute.
const SecretSchema* otherSchema() {
  static const SecretSchema s = {"org.example.Other",
                                 SECRET_SCHEMA_NONE,
                                 {
                                     {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                 },
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

bool otherItemPresent(const std::string& service) {
  gchar* found = secret_password_lookup_sync(otherSchema(), nullptr, nullptr, "service",
                                             service.c_str(), nullptr);
  if (found == nullptr) return false;
  secret_password_free(found);
  return true;
}

TEST(RemoveKeysScriptTest, RemovesEveryItemOfTheProgramAndNothingElse) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the Secret Service test does not run under ThreadSanitizer";
#endif
  QV_NEED_SERVICES("QV_TEST_SECRET_SERVICE");
  ASSERT_FALSE(InstallKeychain()) << "the Secret Service did not answer";
  // Names carry a prefix unique to this run; the script is told to remove that run's items.
  const std::string prefix = "test." + std::to_string(getpid()) + ".";
  const std::string program = prefix + BundleID();

  // What the program writes: the credentials item through the vault, a sense's secrets in
  // items of their own, a single-key item of older versions.
  auto vault = NewVault(
      [prefix](const std::string& service) { return NewSecretServiceKeychain(prefix + service); },
      {});
  ASSERT_FALSE(vault->Load());
  ASSERT_FALSE(vault->Blob("credentials")->Set(R"({"version":2})"));
  const std::vector<std::string> ours = {program + ".credentials",
                                         program + ".sense.weather.api_key",
                                         program + ".sense.mail.password", program + ".account"};
  // A name that only begins like the program's, another run's item, and another program's item
  // with a name of ours.
  const std::vector<std::string> theirs = {program + "x.credentials",
                                           prefix + "other." + BundleID() + ".credentials"};
  const std::string foreign = program + ".sense.weather.token";
  for (size_t i = 1; i < ours.size(); ++i) {
    ASSERT_FALSE(NewSecretServiceKeychain(ours[i])->Set("secret value " + std::to_string(i)));
  }
  for (const std::string& name : theirs) {
    ASSERT_FALSE(NewSecretServiceKeychain(name)->Set("kept value"));
  }
  ASSERT_TRUE(secret_password_store_sync(otherSchema(), SECRET_COLLECTION_DEFAULT, "other", "v",
                                         nullptr, nullptr, "service", foreign.c_str(), nullptr));

  const std::string script =
      qv::testing::ShellQuote(qv::testing::SourceDir() + "/scripts/remove-keys.sh") + " --name " +
      qv::testing::ShellQuote(program);
  qv::testing::CommandResult run = qv::testing::RunCommand(script);
  ASSERT_TRUE(run.Exited() && run.ExitCode() == 0) << run.output;
  for (const std::string& name : ours) {
    SCOPED_TRACE(name);
    EXPECT_NE(run.output.find("removed " + name + "\n"), std::string::npos) << run.output;
    EXPECT_TRUE(Is(NewSecretServiceKeychain(name)->Get().error(), ErrKeyNotFound));
  }
  EXPECT_NE(run.output.find("4 item(s) removed"), std::string::npos) << run.output;
  for (const std::string& name : theirs) {
    SCOPED_TRACE(name);
    EXPECT_EQ(NewSecretServiceKeychain(name)->Get().value_or(""), "kept value");
    EXPECT_FALSE(NewSecretServiceKeychain(name)->Delete());
  }
  EXPECT_TRUE(otherItemPresent(foreign));
  secret_password_clear_sync(otherSchema(), nullptr, nullptr, "service", foreign.c_str(), nullptr);

  // Nothing left: a second run removes nothing and succeeds.
  run = qv::testing::RunCommand(script);
  EXPECT_TRUE(run.Exited() && run.ExitCode() == 0) << run.output;
  EXPECT_NE(run.output.find("0 item(s) removed"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace qv::settings
