/*
 * Tests fetchModelList against a local HTTP server that serves a two-model list with a switchable
 * status and records the Authorization header. modelKeySet is tested against a credential snapshot
 * built by hand. The cache sits in a temporary folder, so a remembered list can only come from an
 * earlier fetch in the same test.
 */
#include "cmd/quenlith-voice/settings/model_lists.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/quenlith-voice/startup/startup_secrets.h"
#include "internal/llm/catalog.h"
#include "internal/llm/errors.h"
#include "internal/testing/http_server.h"
#include "internal/testing/temp_dir.h"

namespace qv::cmd {
namespace {

using qv::testing::HTTPRequest;
using qv::testing::HTTPServer;
using qv::testing::JSONReply;

TEST(ModelLists, FetchWithTheRightKeyAndTheRememberedList) {
  HTTPServer srv;
  std::string seenAuth;
  int status = 200;
  // status is captured by reference, so changing it later changes the server's replies.
  srv.Handle("GET", "/models", [&](const HTTPRequest& req) {
    seenAuth = req.Header("Authorization");
    return JSONReply(R"({"object":"list","data":[{"id":"m1"},{"id":"m2"}]})", status);
  });
  qv::testing::TempDir dir;
  const std::string cache = dir.Join("cache/model-lists.json");
  const i18n::Messages m = i18n::En();
  const std::string endpoint = srv.URL("");
  // The stored key is filed under the service keyService derives from the server's URL, so it
  // matches this endpoint.
  Result<std::string> service = keyService(endpoint);
  ASSERT_TRUE(service);
  settings::CredentialLoad stored{settings::CredentialSnapshot({{*service, "sk-stored-1234"}}, {}),
                                  true, nullptr};
  auto creds = [&stored] { return stored; };

  // The stored key of the endpoint's service is sent when nothing is typed.
  auto [models, err] =
      fetchModelList(Background(), m, "custom", endpoint, "", creds, nullptr, cache);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(models, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(seenAuth, "Bearer sk-stored-1234");
  // A typed key wins.
  EXPECT_FALSE(
      fetchModelList(Background(), m, "custom", endpoint, "sk-typed", creds, nullptr, cache)
          .second);
  EXPECT_EQ(seenAuth, "Bearer sk-typed");
  // A failed fetch of a listed endpoint returns the earlier list with the error.
  status = 500;
  // With status 500 the fetch fails, yet the list from the first successful fetch comes back from
  // the cache.
  auto [remembered, failed] =
      fetchModelList(Background(), m, "custom", endpoint, "", creds, nullptr, cache);
  EXPECT_TRUE(failed);
  EXPECT_EQ(remembered, (std::vector<std::string>{"m1", "m2"}));

  // Refusals before any request.
  const int before = static_cast<int>(srv.Requests().size());
  // A plain http endpoint is refused with the guide's EndpointHTTP text.
  EXPECT_EQ(fetchModelList(Background(), m, "custom", "http://models.example.com", "k", creds,
                           nullptr, cache)
                .second.Text(),
            m.Guide.EndpointHTTP);
  // An account provider with an empty session token is refused before any key lookup.
  Error noSession = fetchModelList(
                        Background(), m, "quenlith", llm::ProviderDefaultEndpoint("quenlith"), "",
                        creds, [] { return std::string(); }, cache)
                        .second;
  EXPECT_EQ(noSession.Text(), "llm: model api key is unavailable: no session yet");
  stored.Trusted = false;  // an unread keychain gives no key
  Error noKey =
      fetchModelList(Background(), m, "custom", endpoint, "", creds, nullptr, cache).second;
  EXPECT_TRUE(Is(noKey, llm::ErrKeyUnavailable));
  EXPECT_EQ(noKey.Text(), "llm: model api key is unavailable: no key saved yet");
  EXPECT_EQ(static_cast<int>(srv.Requests().size()), before);
}

TEST(ModelLists, ModelKeySet) {
  Result<std::string> service = keyService("https://api.deepseek.com");
  ASSERT_TRUE(service);
  settings::CredentialLoad keys{settings::CredentialSnapshot({{*service, "sk-1234567"}}, {}), true,
                                nullptr};
  // The trailing slash still maps to the same service; the ftp endpoint maps to none, so it gives
  // false.
  EXPECT_TRUE(modelKeySet("https://api.deepseek.com/", keys));
  EXPECT_FALSE(modelKeySet("https://other.example.com", keys));
  EXPECT_FALSE(modelKeySet("ftp://x", keys));
  keys.Trusted = false;
  EXPECT_FALSE(modelKeySet("https://api.deepseek.com", keys));
}

}  // namespace
}  // namespace qv::cmd
