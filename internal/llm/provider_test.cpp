// Provider construction: key functions, session ids, names, the egress transport's limits and
// the classification of failures, against loopback servers.

#include "internal/llm/provider.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>

#include "internal/llm/catalog.h"
#include "internal/llm/errors.h"
#include "internal/llm/peers_test.h"
#include "internal/net/errors.h"
#include "internal/security/egress.h"
#include "internal/settings/errors.h"
#include "internal/settings/keystore.h"

namespace qv::llm {
namespace {

using namespace testpeers;

// A key store that counts its reads and answers as scripted.
class FakeKeys final : public settings::KeyStore {
 public:
  // Answers every Get with the same scripted value and counts the reads, so tests can check
  // whether and how often a key function reads the store.
  explicit FakeKeys(Result<std::string> answer) : answer_(std::move(answer)) {}
  Error Delete() override { return nullptr; }
  Result<std::string> Get() override {
    ++reads;
    return answer_;
  }
  Error Set(const std::string&) override { return nullptr; }
  std::atomic<int> reads{0};

 private:
  Result<std::string> answer_;
};

// Whether `s` is `prefix` followed by exactly `n` characters of `alphabet`.
bool shaped(std::string_view s, std::string_view prefix, size_t n, std::string_view alphabet) {
  // The length is checked exactly, so a longer or shorter tail fails even when every character is
  // in alphabet.
  if (!s.starts_with(prefix) || s.size() != prefix.size() + n) return false;
  return s.substr(prefix.size()).find_first_not_of(alphabet) == std::string_view::npos;
}

Profile providerProfileAt(const char* provider, const HTTPServer& srv) {
  auto p = ProfileForEndpoint(provider, srv.URL(""));
  EXPECT_TRUE(p) << p.error().Text();
  // On failure the test is already marked failed and goes on with a default profile rather than
  // stopping.
  Profile out = p.value_or(Profile{});
  // ProfileForEndpoint leaves the model empty, so a fixed one is set.
  out.Model = "m-1";
  return out;
}

TEST(KeyFuncTest, EachRowReadsTheStoreAsItsKeyRulesSay) {
  static constinit const Sentinel errLocked{"test: keychain locked"};
  struct Case {
    const char* name;
    const char* provider;
    Result<std::string> stored;
    const char* key;  // expected key; nullptr: a failure
    const char* err;  // expected failure text
    int reads;        // store reads expected
  };
  // Each row pairs a catalog row's key rule with what the store holds. By these expectations,
  // ollama needs no key and magpie's key is optional, while quenlith and openai require one. An
  // unknown provider fails before any read.
  const Case cases[] = {
      {"ollama never reads", "ollama", std::string("sk-unused-123456"), "", nullptr, 0},
      {"magpie without key", "magpie", Error(settings::ErrKeyNotFound), "", nullptr, 1},
      {"magpie blank key", "magpie", std::string("   "), "", nullptr, 1},
      {"magpie with key", "magpie", std::string("mp-key-12345678"), "mp-key-12345678", nullptr, 1},
      {"account row without session", "quenlith", Error(settings::ErrKeyNotFound), nullptr,
       "llm: settings: key is not configured", 1},
      {"needed key blank", "openai", std::string(" \t"), nullptr,
       "llm: settings: key is not configured", 1},
      {"store fails", "openai", Error(errLocked), nullptr, "llm: model api key is unavailable", 1},
      {"key kept as stored", "openai", std::string(" sk-spaced-123456 "), " sk-spaced-123456 ",
       nullptr, 1},
      {"unknown row", "nobody", std::string("k"), nullptr, "llm: unknown provider \"nobody\"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto keys = std::make_shared<FakeKeys>(c.stored);
    // This endpoint holds no stored key, so the endpoint check never refuses here.
    KeyFunc f = keyFunc(c.provider, "https://api.x.test/v1", keys, security::NewEgress());
    Result<std::string> got = f(Background());
    // A non-null key means success is expected; otherwise the exact failure text is compared.
    if (c.key != nullptr) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.key);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.err);
    }
    // The counts show one store read per call, and none when the row needs no key or is unknown.
    EXPECT_EQ(keys->reads.load(), c.reads);
  }
  // The missing key still compares equal to the settings' value.
  auto keys = std::make_shared<FakeKeys>(Error(settings::ErrKeyNotFound));
  // With no egress the key function still wraps the not-found value, so Is matches it.
  auto got = keyFunc("quenlith", "https://x.test", keys, nullptr)(Background());
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), settings::ErrKeyNotFound));
}

TEST(KeyFuncTest, AKeyThatStandsInTheEndpointIsNeverSent) {
  HTTPServer srv;
  srv.Reply("POST", "*", qv::testing::SSEReply({"[DONE]"}));
  const std::string key = "sk-hidden-in-path-0042";
  Profile p = providerProfileAt("openai", srv);
  // The key becomes a path segment of the endpoint; the egress does not know it yet, so
  // NewProvider succeeds.
  p.Endpoint += "/" + key;
  std::shared_ptr<security::Egress> egress = security::NewEgress();
  auto provider = NewProvider(p, std::make_shared<FakeKeys>(key), egress);
  ASSERT_TRUE(provider) << provider.error().Text();
  // At the call, the key function reads and registers the key, finds it in the endpoint and
  // refuses before anything is sent, so the server sees no request.
  auto r = (*provider)->Chat(Background(), SimpleRequest());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "llm: the endpoint contains a registered credential");
  EXPECT_EQ(srv.RequestCount(), 0u);
  // The key is now a registered secret of the egress.
  EXPECT_TRUE(egress->Redact("x " + key).changed);
  // Building a provider at such an endpoint once the key is known is refused outright.
  auto again = buildProvider(p, fixedKey(key), egress);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "llm: the endpoint contains a registered credential");
}

TEST(ProviderTest, NewProviderNeedsAKeyStore) {
  Profile p;
  p.Provider = "openai";
  p.Endpoint = "https://api.openai.com/v1";
  // The key-store check comes before any catalog lookup, so even a known provider fails without a
  // store.
  auto r = NewProvider(p, nullptr, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "llm: key store is required");
  p.Provider = "nobody";
  // buildProvider looks up the row itself, so an unknown provider fails there too.
  auto unknown = buildProvider(p, fixedKey(""), nullptr);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "llm: unknown provider \"nobody\"");
}

TEST(ProviderTest, OneSessionIDPerClientAndCustomNamesFromTheEndpoint) {
  HTTPServer srv;
  srv.Reply("POST", "*",
            qv::testing::SSEReply(
                {R"({"choices":[{"index":0,"delta":{"content":"x"},"finish_reason":"stop"}]})",
                 "[DONE]"}));
  Profile p = providerProfileAt("opencode-go", srv);
  auto a = buildProvider(p, fixedKey("k"), nullptr);
  auto b = buildProvider(p, fixedKey("k"), nullptr);
  ASSERT_TRUE(a && b);
  // Client a sends two requests and b sends one, so requests 0 and 1 share a's session id and
  // request 2 carries b's.
  for (auto* c : {&a, &a, &b}) ASSERT_TRUE((**c)->Chat(Background(), SimpleRequest()));
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  std::string s1 = reqs[0].Header("x-opencode-session");
  EXPECT_TRUE(shaped(s1, "ses_", 26, "abcdefghijklmnopqrstuvwxyz234567")) << s1;
  EXPECT_EQ(reqs[1].Header("x-opencode-session"), s1);
  EXPECT_NE(reqs[2].Header("x-opencode-session"), s1);
  // The User-Agent comes from the catalog row through the profile.
  EXPECT_EQ(reqs[0].Header("User-Agent"), "quenlith-voice");
  // Rows without a session header send none.
  auto plain = buildProvider(providerProfileAt("openai", srv), fixedKey("k"), nullptr);
  ASSERT_TRUE((*plain)->Chat(Background(), SimpleRequest()));
  EXPECT_EQ(srv.Requests().back().Header("x-opencode-session"), "");

  std::set<std::string> ids;
  // A hundred fresh ids show no repeat, as expected from 130 random bits each.
  for (int i = 0; i < 100; ++i) ids.insert(newSessionID());
  EXPECT_EQ(ids.size(), 100u);

  // The test takes the catalog's last row as the custom row.
  const Provider& custom = ProviderCatalog().back();
  std::string one = providerName(custom, "http://127.0.0.1:1/v1");
  EXPECT_TRUE(shaped(one, "custom:", 8, "0123456789abcdef")) << one;
  // The name depends only on the endpoint: the same endpoint gives the same name and a different
  // port a different one.
  EXPECT_EQ(providerName(custom, "http://127.0.0.1:1/v1"), one);
  EXPECT_NE(providerName(custom, "http://127.0.0.1:2/v1"), one);
  // The sha256 of "" starts e3b0c442.
  EXPECT_EQ(providerName(custom, ""), "custom:e3b0c442");
  // Rows other than custom keep their name whatever the endpoint.
  EXPECT_EQ(providerName(ProviderCatalog()[1], "anything"), "openai");
}

TEST(TransportTest, RequestBodiesUpToTheLimitAreSentAndLargerOnesRefused) {
  HTTPServer srv;
  srv.Reply("POST", "/", HTTPReply{});
  auto client = newHTTPClient(security::NewEgress());
  // Builds valid JSON of exactly size bytes: 6 bytes of prefix, size minus 8 x's and 2 closing
  // bytes; for size 10 that is {"a":"xx"}.
  auto bodyOf = [](size_t size) {
    std::string b = R"({"a":")";
    b.append(size - b.size() - 2, 'x');
    return b + "\"}";
  };
  net::Request req;
  req.Method = "POST";
  req.URL = srv.URL("/");
  // A body of exactly maxWireBody passes the size check and the egress, and arrives whole.
  req.Body = bodyOf(maxWireBody);
  auto ok = client->Do(Background(), req);
  ASSERT_TRUE(ok) << ok.error().Text();
  (*ok)->Body->Close();
  ASSERT_EQ(srv.RequestCount(), 1u);
  EXPECT_EQ(srv.Requests()[0].body.size(), maxWireBody);

  // One byte over is refused before sending, with the size text and ErrRequestRefused.
  req.Body = bodyOf(maxWireBody + 1);
  auto big = client->Do(Background(), req);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(), "llm: provider request body is over the size limit");
  EXPECT_TRUE(Is(big.error(), ErrRequestRefused));

  // The egress checks the body: not JSON, or carrying a registered secret, is never sent.
  std::shared_ptr<security::Egress> egress = security::NewEgress();
  egress->AddSecret("sk-registered-0001");
  auto checked = newHTTPClient(egress);
  // The egress refuses both bodies, so the server still counts only the first request.
  for (const char* body : {"not json", R"({"note":"sk-registered-0001"})"}) {
    SCOPED_TRACE(body);
    req.Body = body;
    auto r = checked->Do(Background(), req);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrRequestRefused));
  }
  EXPECT_EQ(srv.RequestCount(), 1u);
}

TEST(TransportTest, AnswersAreBoundedAndRedirectsReturned) {
  HTTPServer srv;
  // The content alone is maxLineBytes long, so the event line with its JSON framing passes the
  // line bound.
  HTTPReply longLine = qv::testing::SSEReply({R"({"choices":[{"index":0,"delta":{"content":")" +
                                              std::string(maxLineBytes, 'a') + R"("}}]})"});
  srv.Reply("POST", "/chat/completions", longLine);
  HTTPReply bigList;
  bigList.content_type = "application/json";
  // One 1 MiB line in a JSON answer stays under the total bound, and JSON answers have no tighter
  // line bound.
  bigList.body = R"({"data":[{"id":")" + std::string(1 << 20, 'm') + R"("}]})";
  srv.Reply("GET", "/models", bigList);
  HTTPReply tooBig;
  tooBig.content_type = "application/json";
  // The id alone fills maxResponseBytes, so with its framing the answer passes the total bound.
  tooBig.body = R"({"data":[{"id":")" + std::string(maxResponseBytes, 'm') + R"("}]})";
  srv.Reply("GET", "/huge/models", tooBig);
  HTTPReply redirect;
  redirect.status = 302;
  redirect.headers = {{"Location", "/elsewhere"}};
  // The redirect target is served too, so following it would succeed; the check below shows it is
  // not followed.
  srv.Reply("POST", "/moved/chat/completions", redirect);
  srv.Reply("POST", "/elsewhere", qv::testing::SSEReply({"[DONE]"}));

  auto provider = buildProvider(providerProfileAt("custom", srv), fixedKey("k"), nullptr);
  ASSERT_TRUE(provider);
  auto r = (*provider)->Chat(Background(), SimpleRequest());
  ASSERT_FALSE(r);
  // The line-bound failure classifies as ErrModelFailed.
  EXPECT_TRUE(Is(classify(r.error()), ErrModelFailed)) << r.error().Text();

  // A JSON answer of 1 MiB on one line is fine; more than 4 MiB in all is not.
  auto lister = dynamic_cast<ModelLister*>(provider->get());
  ASSERT_NE(lister, nullptr);
  auto models = lister->ListModels(Background());
  ASSERT_TRUE(models) << models.error().Text();
  EXPECT_EQ((*models)[0].ID.size(), size_t{1} << 20);
  Profile huge = providerProfileAt("custom", srv);
  // The suffix moves the list request to /huge/models, which answers with the oversized list.
  huge.Endpoint += "/huge";
  auto hugeProvider = buildProvider(huge, fixedKey("k"), nullptr);
  auto failed = dynamic_cast<ModelLister*>(hugeProvider->get())->ListModels(Background());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(Is(classify(failed.error()), ErrModelFailed)) << failed.error().Text();

  Profile moved = providerProfileAt("custom", srv);
  moved.Endpoint += "/moved";
  auto m = buildProvider(moved, fixedKey("k"), nullptr);
  auto answer = (*m)->Chat(Background(), SimpleRequest());
  ASSERT_FALSE(answer);
  Error classified = classify(answer.error());
  const StatusError* se = As<StatusError>(classified);
  ASSERT_NE(se, nullptr) << answer.error().Text();
  // classify turns the unfollowed 302 into a StatusError, and the last request the server saw went
  // to the original path.
  EXPECT_EQ(se->Status, 302);
  EXPECT_EQ(srv.Requests().back().path, "/moved/chat/completions");
}

TEST(ClassifyTest, EveryFailureBecomesOneOfTheValuesCallersCompare) {
  auto client = [](ErrorKind k, int status, Error cause = nullptr) {
    // Builds a ClientError of a given kind and status, optionally wrapping cause.
    return MakeError<ClientError>(k, status, "p", "m", cause);
  };
  struct Case {
    const char* name;
    Error in;
    const Sentinel* want;  // nullptr: see status
    int status;
  };
  static constinit const Sentinel errOther{"test: other"};
  // Wrapped sentinels still match, a too-large cause outranks the Network kind, and kinds without
  // a value of their own end as ErrModelFailed when they carry status 0.
  const Case cases[] = {
      {"canceled, wrapped", Wrap(Error(ErrCanceled), "x"), &ErrCanceled, 0},
      {"deadline", Error(ErrDeadlineExceeded), &ErrDeadlineExceeded, 0},
      {"key unavailable", Wrap(Error(ErrKeyUnavailable), "x"), &ErrKeyUnavailable, 0},
      {"key not found", Error(settings::ErrKeyNotFound), &settings::ErrKeyNotFound, 0},
      {"too large", client(ErrorKind::Network, 0, errResponseTooLarge), &ErrModelFailed, 0},
      {"network", client(ErrorKind::Network, 0), &ErrUnreachable, 0},
      {"timeout", client(ErrorKind::Timeout, 0), &ErrDeadlineExceeded, 0},
      {"canceled kind", client(ErrorKind::Canceled, 0), &ErrCanceled, 0},
      {"status", client(ErrorKind::Status, 429), nullptr, 429},
      {"protocol", client(ErrorKind::Protocol, 0), &ErrModelFailed, 0},
      {"refused request", client(ErrorKind::Request, 0), &ErrModelFailed, 0},
      {"anything else", Error(errOther), &ErrModelFailed, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error got = classify(c.in);
    if (c.want != nullptr) {
      EXPECT_TRUE(Is(got, *c.want)) << got.Text();
    } else {
      const StatusError* se = As<StatusError>(got);
      ASSERT_NE(se, nullptr) << got.Text();
      EXPECT_EQ(se->Status, c.status);
      EXPECT_EQ(got.Text(), "llm: provider answered HTTP 429");
    }
  }
  // A null error stays null.
  EXPECT_FALSE(classify(nullptr));
  // Not-found is returned wrapped with the llm prefix rather than bare.
  EXPECT_EQ(classify(Error(settings::ErrKeyNotFound)).Text(),
            "llm: settings: key is not configured");
}

}  // namespace
}  // namespace qv::llm
