/*
 * Exercises the guide services against scripted fakes and a loopback HTTP service. It checks which
 * packs downloadFeature fetches and when it refreshes, and what saveLLM and saveAccount hand to
 * the forced apply. It also checks how explainGuideError turns each kind of failure into guide
 * text, and how the assembled hooks and probeConversationModel behave with no installer and no
 * session. The fake records every download, apply and refresh in one call list, so each case
 * checks order as well as content.
 */
#include "cmd/quenlith-voice/settings/guide_services.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/asr/common/common.h"
#include "internal/base/gofmt.h"
#include "internal/llm/catalog.h"
#include "internal/llm/errors.h"
#include "internal/modelpack/errors.h"
#include "internal/settings/keystore.h"
#include "internal/testing/http_server.h"

namespace qv::cmd {
namespace {

// Guide services over scripted packs; every download and apply is recorded.
struct fakeGuide {
  std::vector<ModelReport> packs;
  std::vector<std::string> calls;
  // Only the pack with ID "tts" returns this error; every other download succeeds. It is empty by
  // default, so by default "tts" succeeds too.
  Error downloadErr;  // for the pack "tts"
  std::vector<settings::Config> applied;

  guideDeps deps() {
    guideDeps g;
    // downloadFeature reads the scripted States from here to decide which requested packs to
    // fetch.
    g.reports = [this] { return packs; };
    g.download = [this](const Context&, const std::string& id) -> Error {
      calls.push_back("download:" + id);
      return id == "tts" ? downloadErr : Error();
    };
    g.apply = [this](const settings::Config& c, const std::string& key,
                     const settings::SpeechKeys&) {
      // The key is part of the recorded call, so "apply:" with nothing after it marks an apply
      // with an empty key, as the account save expects.
      calls.push_back("apply:" + key);
      applied.push_back(c);
      return Error();
    };
    g.refresh = [this] {
      calls.push_back("refresh");
      return Error();
    };
    return g;
  }
};

TEST(GuideServices, DownloadFeature) {
  // One pack in each state: asr installed, tts outdated, guard missing.
  const std::vector<ModelReport> packs = {
      {"asr", "installed", 1, 0, 0}, {"tts", "outdated", 1, 0, 0}, {"guard", "missing", 1, 0, 0}};
  {
    SCOPED_TRACE("every pack installed: nothing downloaded, still refreshed");
    fakeGuide f;
    f.packs = packs;
    // The report callback may be null.
    EXPECT_FALSE(downloadFeature(f.deps(), Background(), {"asr"}, nullptr));
    EXPECT_EQ(f.calls, std::vector<std::string>{"refresh"});
  }
  {
    SCOPED_TRACE("outdated and missing packs are downloaded again, in order");
    fakeGuide f;
    f.packs = packs;
    int reported = 0;
    // Requested order guard, asr, tts: asr is skipped as installed, so two downloads run in the
    // requested order, and the callback is expected to count 2, one per fetched pack.
    EXPECT_FALSE(downloadFeature(f.deps(), Background(), {"guard", "asr", "tts"},
                                 [&reported] { ++reported; }));
    EXPECT_EQ(f.calls, (std::vector<std::string>{"download:guard", "download:tts", "refresh"}));
    EXPECT_EQ(reported, 2);
  }
  {
    SCOPED_TRACE("the first failure ends it: no refresh");
    fakeGuide f;
    f.packs = packs;
    f.downloadErr = modelpack::ErrChecksum;
    // tts fails first, so guard is never tried, and the checksum sentinel can still be found in
    // the returned error with Is.
    Error err = downloadFeature(f.deps(), Background(), {"tts", "guard"}, nullptr);
    EXPECT_TRUE(Is(err, modelpack::ErrChecksum));
    EXPECT_EQ(f.calls, std::vector<std::string>{"download:tts"});
  }
  {
    SCOPED_TRACE("cancelled meanwhile: no refresh");
    fakeGuide f;
    // The context is cancelled before the call, so even an empty ID list returns the cancellation,
    // with no refresh.
    auto [ctx, cancel] = WithCancel(Background());
    cancel();
    EXPECT_TRUE(Is(downloadFeature(f.deps(), ctx, {}, nullptr), ErrCanceled));
    EXPECT_TRUE(f.calls.empty());
  }
}

TEST(GuideServices, SavesFromTheGuide) {
  const i18n::Messages m = i18n::En();
  settings::Config base;
  base.Provider = "deepseek";
  base.Endpoint = "https://api.deepseek.com";
  base.Model = "deepseek-chat";
  base.ConversationModel = "deepseek-reasoner";
  {
    SCOPED_TRACE("an endpoint the keychain cannot name is refused before anything");
    fakeGuide f;
    // A plain http endpoint for a custom provider is refused with the guide's EndpointHTTP text,
    // and nothing is applied.
    Error err = saveLLM(f.deps(), m, base, "custom", "http://models.example.com", "m", "k");
    EXPECT_EQ(err.Text(), m.Guide.EndpointHTTP);
    EXPECT_TRUE(f.calls.empty());
  }
  {
    SCOPED_TRACE("the same service keeps the separate conversation model");
    fakeGuide f;
    // Same provider and endpoint as base: only Model changes, the separate conversation model
    // survives, cloud enhancement is switched on, and no refresh follows the apply.
    ASSERT_FALSE(saveLLM(f.deps(), m, base, "deepseek", "https://api.deepseek.com", "m2", "k1"));
    ASSERT_EQ(f.applied.size(), 1u);
    EXPECT_EQ(f.applied[0].ConversationModel, "deepseek-reasoner");
    EXPECT_EQ(f.applied[0].Model, "m2");
    EXPECT_TRUE(f.applied[0].DictationCloudEnhance);
    EXPECT_EQ(f.calls, std::vector<std::string>{"apply:k1"});
  }
  {
    SCOPED_TRACE("the account after an own endpoint clears it");
    fakeGuide f;
    // The account save replaces provider, endpoint and model, clears the conversation model and
    // applies with an empty key.
    ASSERT_FALSE(saveAccount(f.deps(), base));
    ASSERT_EQ(f.applied.size(), 1u);
    EXPECT_EQ(f.applied[0].Provider, "quenlith");
    EXPECT_EQ(f.applied[0].Endpoint, llm::ProviderDefaultEndpoint("quenlith"));
    EXPECT_EQ(f.applied[0].Model, "deepseek-flash");
    EXPECT_EQ(f.applied[0].ConversationModel, "");
    EXPECT_TRUE(f.applied[0].DictationCloudEnhance);
    EXPECT_EQ(f.calls, std::vector<std::string>{"apply:"});
  }
}

TEST(GuideServices, ExplainedErrors) {
  const i18n::Messages m = i18n::En();
  // Builds an llm::StatusError carrying the given HTTP status code.
  auto status = [](int s) { return MakeError<llm::StatusError>(s); };
  struct Case {
    std::string name;
    Error err;
    std::string text;
  };
  // A null or cancelled error gives empty text. 401 and 403 read as rejected, 404 as not found,
  // and 302, 503 and 418 each carry their code. A pack failure with no text of its own reads as
  // ErrorNoPack, while a lack of space keeps its own text.
  const std::vector<Case> cases = {
      {"none", nullptr, ""},
      {"cancelled", Wrap(Error(ErrCanceled), "download"), ""},
      {"unreachable", Wrap(Error(llm::ErrUnreachable), "probe"),
       std::string(m.Guide.ProbeUnreachable)},
      {"401", status(401), std::string(m.Guide.ProbeRejected)},
      {"403", status(403), std::string(m.Guide.ProbeRejected)},
      {"404", status(404), std::string(m.Guide.ProbeNotFound)},
      {"302", status(302), Sprintf(m.Guide.ProbeRedirect, 302)},
      {"503", status(503), Sprintf(m.Guide.ProbeServerError, 503)},
      {"418", status(418), Sprintf(m.Guide.ProbeRefused, 418)},
      {"no space", Wrap(Error(modelpack::ErrNoSpace), "asr"), std::string(m.Guide.ErrorNoSpace)},
      {"checksum", Error(modelpack::ErrChecksum), std::string(m.Guide.ErrorChecksum)},
      {"archive", Error(modelpack::ErrArchive), std::string(m.Guide.ErrorArchive)},
      {"source", Error(modelpack::ErrSource), std::string(m.Guide.ErrorSource)},
      // A pack download the guide has no text of its own for says what the build lacks.
      {"pack not listed", packDownloadError(qv::New("unknown model package \"asr\"")),
       std::string(m.Guide.ErrorNoPack)},
      {"pack source gone", packDownloadError(Wrap(Error(modelpack::ErrSource), "asr")),
       std::string(m.Guide.ErrorNoPack)},
      {"pack host unreachable", packDownloadError(qv::New("net: dial: connection refused")),
       std::string(m.Guide.ErrorNoPack)},
      {"pack without disk space", packDownloadError(Error(modelpack::ErrNoSpace)),
       std::string(m.Guide.ErrorNoSpace)},
      {"pack paused", packDownloadError(Error(ErrCanceled)), ""},
      {"anything else", qv::New("disk on fire"), "disk on fire"},
      // A speech service's own reason is its fixed Chinese text, in the English guide too.
      {"speech key refused", Wrap(MakeError<asr::ServiceError>("openai asr", 401, ""), "check"),
       "该账户不接受这把 Key。"},
      {"speech service slow", MakeError<asr::ServiceError>("deepgram asr", 0, "timeout"),
       "服务商没有及时回应。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(explainGuideError(m, c.err), c.text);
  }
  // The Chinese messages give the same fixed service text.
  EXPECT_EQ(explainGuideError(i18n::Zh(), MakeError<asr::ServiceError>("openai asr", 401, "")),
            "该账户不接受这把 Key。");
  // translateProbe passes through, unchanged, the text of an error it has no wording for.
  EXPECT_EQ(translateProbe(m, qv::New("plain")), "plain");
}

TEST(GuideServices, ProbesAgainstALoopbackService) {
  qv::testing::HTTPServer srv;
  // Every chat completion to the loopback service gets a 401 with an error body.
  srv.Reply("POST", "/chat/completions",
            qv::testing::JSONReply(R"({"error":{"message":"bad key"}})", 401));
  const i18n::Messages m = i18n::En();
  auto creds = startupCredentials(
      std::make_shared<settings::CredentialStore>(settings::NewMemoryKeyStore()));
  guideOptions o;
  o.cur = i18n::NewCurrent("en");
  // onMain runs the function at once on the calling thread, so the hooks need no UI loop.
  o.onMain = [](std::function<void()> fn) {
    fn();
    return Error();
  };
  o.credentials = creds.get();
  GuideHooks h = newGuideHooks(o);
  // The 401 reply must come back as an error that Explain turns into the rejected-key text.
  Error err = h.ProbeLLM(Background(), "custom", srv.URL(""), "m1", "sk-bad");
  ASSERT_TRUE(err);
  EXPECT_EQ(h.Explain(err), m.Guide.ProbeRejected);
  // An ftp endpoint is refused with the EndpointHTTP text.
  EXPECT_EQ(h.Explain(h.ProbeLLM(Background(), "custom", "ftp://x", "m1", "k")),
            m.Guide.EndpointHTTP);
  // Without a model-pack installer nothing can be downloaded.
  EXPECT_EQ(h.Download(Background(), "asr").Text(), "The model folder is not connected");
  // With no installer the report list is empty.
  EXPECT_TRUE(h.Reports().empty());

  // The conversation model of an account provider needs a session.
  settings::Config cfg;
  cfg.Provider = "quenlith";
  cfg.Endpoint = llm::ProviderDefaultEndpoint("quenlith");
  cfg.ConversationModel = "deepseek-flash";
  // An account provider takes its credential from accountToken; an empty token fails with
  // llm::ErrKeyUnavailable and the reason "no session yet".
  Error noSession = probeConversationModel(m, cfg, creds->load(), [] { return std::string(); });
  EXPECT_TRUE(Is(noSession, llm::ErrKeyUnavailable));
  EXPECT_EQ(noSession.Text(), "llm: model api key is unavailable: no session yet");
  // An own endpoint is probed with the stored key of its service.
  cfg.Provider = "custom";
  cfg.Endpoint = srv.URL("");
  // A custom provider is probed with the stored key of its service, so accountToken may be null;
  // the loopback 401 is still explained as a rejection.
  Error rejected = probeConversationModel(m, cfg, creds->load(), nullptr);
  EXPECT_EQ(explainGuideError(m, rejected), m.Guide.ProbeRejected);
}

}  // namespace
}  // namespace qv::cmd
