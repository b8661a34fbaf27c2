/*
 * Checks the agent lane's helpers with hand-built configs and no network. It covers when a
 * conversation counts as ready and how the model key store reads the account token. It also checks
 * that counted tools report a feature only after a successful call, and what the consent gate asks
 * about with and without SkipConfirm. Last, it checks that the journal policy key stays the same
 * whatever the workspace's trailing slash or the order of the sensitive paths.
 */
#include "cmd/quenlith-voice/runtime/agent_lane.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::cmd {
namespace {

// Readiness needs an endpoint and a model that is not just whitespace. A provider such as ollama
// needs no key. An unknown provider needs a trusted key, and for the account's provider only
// signedIn counts, whatever key or trust is given.
TEST(AgentLane, ConversationReadiness) {
  struct Case {
    const char* name;
    std::string provider, endpoint, model;
    bool trusted;
    std::string key;
    bool signedIn, want;
  };
  const std::vector<Case> cases = {
      {"no endpoint", "openai", "", "gpt", true, "k", false, false},
      {"no model", "openai", "https://api.openai.com/v1", " ", true, "k", false, false},
      {"a provider that needs no key", "ollama", "http://localhost:11434/v1", "llama", false, "",
       false, true},
      {"an unknown provider with a trusted key", "mine", "https://llm.example/v1", "m", true, "k",
       false, true},
      {"an unknown provider with an untrusted key", "mine", "https://llm.example/v1", "m", false,
       "k", false, false},
      {"a known provider without its key", "openai", "https://api.openai.com/v1", "gpt", true, "",
       false, false},
      {"the account's provider signed out", "quenlith", "https://api.example/v1", "m", true, "",
       false, false},
      {"the account's provider signed in", "quenlith", "https://api.example/v1", "m", false, "",
       true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings::Config cfg;
    cfg.Provider = c.provider;
    cfg.Endpoint = c.endpoint;
    cfg.Model = c.model;
    EXPECT_EQ(conversationReadyFor(cfg, c.trusted, c.key, c.signedIn), c.want);
  }
}

TEST(AgentLane, ModelAccess) {
  settings::Config cfg;
  cfg.Provider = "quenlith";
  cfg.Endpoint = "https://api.example/v1";
  cfg.Model = "m";
  settings::CredentialLoad none{settings::CredentialSnapshot(), true, nullptr};
  std::string token;
  // The token lambda captures `token` by reference, so the key store sees later changes to it.
  Result<modelAccess> a = modelAccessFor(cfg, none, [&token] { return token; });
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->ready);
  ASSERT_NE(a->keys, nullptr);
  EXPECT_FALSE(a->keys->Get());  // signed out: no key
  token = "session-token";
  // The same key store now returns the new token, but `a->ready` was fixed when `a` was built;
  // only a fresh modelAccessFor call reports ready.
  EXPECT_EQ(*a->keys->Get(), "session-token");  // read at every use
  EXPECT_TRUE(modelAccessFor(cfg, none, [&token] { return token; })->ready);

  // An empty endpoint is not an error: access is built with no key store and not ready. An
  // endpoint that carries user info is rejected outright.
  cfg.Endpoint = "";
  a = modelAccessFor(cfg, none, nullptr);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->keys, nullptr);
  EXPECT_FALSE(a->ready);
  cfg.Endpoint = "https://user@api.example/v1";
  EXPECT_FALSE(modelAccessFor(cfg, none, nullptr));
}

// A tool with a scripted result that counts its calls.
class scriptedTool final : public core::Tool {
 public:
  scriptedTool(std::string name, Error err) : name(std::move(name)), err(std::move(err)) {}
  // Each call is counted whether or not it fails, and every call returns "done" with the scripted
  // error.
  core::ToolResult Execute(const Context&, const core::Operation&) override {
    ++calls;
    core::ToolResult r;
    r.Text = "done";
    r.Err = err;
    return r;
  }
  std::string Name() const override { return name; }
  int calls = 0;

 private:
  const std::string name;
  const Error err;
};

TEST(AgentLane, CountedToolsAndTheWorkersList) {
  std::vector<std::string> reported;
  auto report = [&reported](std::string_view f) { reported.emplace_back(f); };
  auto ok = std::make_shared<scriptedTool>("web_search", nullptr);
  auto broken = std::make_shared<scriptedTool>("files_read", qv::New("files: no such file"));
  toolRegistry reg;
  addCounted(reg, {ok}, "web", report);
  addCounted(reg, {broken}, "file_op", report);
  // Calling through the registry runs the counted wrapper around `broken`.
  core::ToolResult r = reg["files_read"]->Execute(Background(), core::Operation{});
  EXPECT_EQ(r.Err.Text(), "files: no such file");  // returned as it is
  EXPECT_EQ(r.Text, "done");
  // The failed call's error passes through unchanged and reports no feature.
  EXPECT_TRUE(reported.empty());  // a failed call is not counted
  EXPECT_FALSE(reg["web_search"]->Execute(Background(), core::Operation{}).Err);
  // The successful call reports its lane name "web" exactly once.
  EXPECT_EQ(reported, std::vector<std::string>{"web"});
  std::vector<std::shared_ptr<core::Tool>> workers = workerTools(reg);
  // The expected order is not the order of adding: web_search was added first.
  ASSERT_EQ(workers.size(), 2u);
  EXPECT_EQ(workers[0]->Name(), "files_read");
  EXPECT_EQ(workers[1]->Name(), "web_search");
}

// A true result means the call needs confirmation. Reads pass, while an overwriting write and a
// voice change are asked about.
TEST(AgentLane, ConsentGate) {
  settings::Config cfg;
  auto gate = consentGate(cfg);
  EXPECT_FALSE(gate("files_read", R"({"path":"notes.txt"})"));
  EXPECT_TRUE(gate("files_write", R"({"path":"notes.txt","content":"x","overwrite":true})"));
  EXPECT_TRUE(gate("voice_set", R"({"voice":"x"})"));
  cfg.SkipConfirm = true;
  gate = consentGate(cfg);
  EXPECT_FALSE(gate("files_write", R"({"path":"notes.txt","content":"x","overwrite":true})"));
  // With SkipConfirm nothing is asked, even when the arguments are not JSON.
  EXPECT_FALSE(gate("voice_set", "not even json"));
}

TEST(AgentLane, PolicyKey) {
  settings::Config a;
  a.Workspace = "/home/u/work/";
  settings::Config b;
  b.Workspace = "/home/u/work";
  // The workspace's trailing slash is dropped and the paths are sorted, so `a` and `b` with
  // reversed lists yield one key.
  const std::string key = journalAssemblyPolicy(a, {"/home/u/work/b", "/home/u/work/a"});
  EXPECT_EQ(key, journalAssemblyPolicy(b, {"/home/u/work/a", "/home/u/work/b"}));
  EXPECT_EQ(key,
            R"({"Version":"voice-tools-v1","Workspace":"/home/u/work","SensitivePaths":)"
            R"(["/home/u/work/a","/home/u/work/b"],"SkipConfirm":false,"PerCallApproval":false})");
  // An empty path list is written as null, not as an empty array.
  EXPECT_NE(journalAssemblyPolicy(b, {}).find(R"("SensitivePaths":null)"), std::string::npos);
  b.SkipConfirm = true;
  EXPECT_NE(journalAssemblyPolicy(b, {"/home/u/work/a", "/home/u/work/b"}), key);
}

}  // namespace
}  // namespace qv::cmd
