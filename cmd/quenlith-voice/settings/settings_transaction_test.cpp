/*
 * Drives applySettings through fakeSteps, a scripted set of applyDeps steps that records each call
 * as a short word. Each case then compares the order of steps with one expected string. The
 * English catalog is injected, so expected texts are the English notices. FailureTable walks the
 * exits of the transaction with their restart flag and joined text. WhenARebuildIsNeeded separates
 * the reuse path from a rebuild, and the last tests cover reopen muting, needsConversationProbe
 * and stopLive with an attention stop still pending.
 */
#include "cmd/quenlith-voice/settings/settings_transaction.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cmd/quenlith-voice/runtime/activation.h"
#include "cmd/quenlith-voice/runtime/live_runtime.h"
#include "internal/runtimehost/errors.h"
#include "internal/runtimehost/host.h"

namespace qv::cmd {
namespace {

// Joins with single spaces so a whole call sequence compares as one string.
std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) out += (out.empty() ? "" : " ") + s;
  return out;
}

// The fourteen steps, recording each call; every step answers a scripted error. The runtime an
// assembly gives is tagged "new" (the candidate) or "old" (the committed configuration), and its
// close is counted.
struct fakeSteps {
  std::vector<std::string> calls;
  settings::Config old;
  // An empty, trusted snapshot; requests built from it have equal keys, so a rebuild comes only
  // from the config change.
  settings::CredentialLoad oldKeys{settings::CredentialSnapshot(), true, nullptr};
  bool alive = true;
  Error probeErr, persistErr, voiceErr, commitErr, stopErr, openErr;
  Error newBuildErr, oldBuildErr;
  Error installNewErr, installOldErr, installNoneErr;
  int closes = 0;
  // Counts assemblies to tell them apart: the first is taken as the candidate and any later one as
  // the fallback. This relies on applySettings assembling the candidate first.
  int assemblies = 0;
  std::shared_ptr<liveRuntime> installed;  // what install last took
  std::shared_ptr<core::State> state = std::shared_ptr<core::State>(core::NewState());

  // The tag is carried in polishProblem so install can read it back, and close records "close:"
  // with the tag.
  std::shared_ptr<liveRuntime> runtime(const std::string& tag) {
    auto l = std::make_shared<liveRuntime>();
    l->polishProblem = tag;
    l->close = [this, tag] {
      calls.push_back("close:" + tag);
      ++closes;
      return Error();
    };
    return l;
  }

  applyDeps deps() {
    applyDeps d;
    d.state = state;
    d.credentials = [this] { return oldKeys; };
    d.current = [this] { return old; };
    // The notices already shown; a reuse-path commit passes these on, while a rebuild commits the
    // assembled ones.
    d.notices = [] { return std::vector<i18n::Phrase>{i18n::Phrase::Words("old notice")}; };
    d.assemble = [this](const settings::Config& cfg, const settings::CredentialLoad&) {
      (void)cfg;
      // The first assembly is the candidate's; a second one is the fallback to the old
      // configuration.
      const bool isOld = ++assemblies > 1;
      calls.push_back(isOld ? "assemble:old" : "assemble:new");
      Error err = isOld ? oldBuildErr : newBuildErr;
      if (err) return assembled{nullptr, {}, err};
      return assembled{runtime(isOld ? "old" : "new"),
                       {i18n::Phrase::Words(isOld ? "old built" : "new built")},
                       nullptr};
    };
    d.persist = [this](const settings::Config&, const settings::CredentialWrite&) {
      calls.push_back("persist");
      return persistErr;
    };
    d.stop = [this] {
      calls.push_back("stop");
      return stopErr;
    };
    // A null runtime answers installNoneErr. installed is updated only on success.
    d.install = [this](std::shared_ptr<liveRuntime> l) {
      const std::string tag = l ? l->polishProblem : "none";
      calls.push_back("install:" + tag);
      if (!l) return installNoneErr;
      Error err = tag == "old" ? installOldErr : installNewErr;
      if (!err) installed = l;
      return err;
    };
    // Tags the commit "old" when cfg equals the committed configuration, and shows the first
    // notice in English.
    d.commit = [this](const settings::Config& cfg, const std::vector<i18n::Phrase>& notices,
                      const settings::CredentialLoad&) {
      calls.push_back("commit:" + std::string(cfg == old ? "old" : "new") + ":" +
                      (notices.empty() ? "" : notices[0].In(i18n::En())));
      return commitErr;
    };
    d.alive = [this] { return alive; };
    d.voice = [this](const settings::Config&) {
      calls.push_back("voice");
      return voiceErr;
    };
    d.open = [this] {
      calls.push_back("open");
      return openErr;
    };
    d.probeConversation = [this](const settings::Config&, const settings::CredentialLoad&) {
      calls.push_back("probe");
      return probeErr;
    };
    d.messages = [] { return i18n::En(); };
    return d;
  }
};

// Only the model differs from old and the keys are equal, so runtimeInputsChanged alone forces the
// rebuild; Persist is on so persist appears in the calls.
applyRequest rebuildRequest(const settings::Config& old) {
  applyRequest req;
  req.Config = old;
  req.Config.Model = "next-model";
  req.Keys = settings::CredentialLoad{settings::CredentialSnapshot(), true, nullptr};
  req.Persist = true;
  return req;
}

TEST(SettingsTransaction, FailureTable) {
  const Error e1 = qv::New("e1"), e2 = qv::New("e2"), e3 = qv::New("e3");
  struct Case {
    std::string name;
    std::function<void(fakeSteps&, applyRequest&)> setUp;
    bool restart;
    std::string text;  // the error's whole text ("" none)
    std::string calls;
  };
  const std::vector<Case> cases = {
      {"persona invalid",
       [](fakeSteps&, applyRequest& r) { r.Config.PersonaName = std::string(40, 'x'); }, false, "",
       ""},
      {"probe fails",
       [&](fakeSteps& s, applyRequest& r) {
         // Differs from the main model and from the old effective model, so the probe runs, and
         // its failure ends everything before stop.
         r.Config.ConversationModel = "talker";
         s.probeErr = e1;
       },
       false, "The conversation model is unavailable; the settings were not saved: e1", "probe"},
      {"persist fails without a rebuild",
       [&](fakeSteps& s, applyRequest& r) {
         // TTSVoices is not a runtime input, so this takes the reuse path, and the failed persist
         // ends it before voice.
         r.Config = s.old;
         r.Config.TTSVoices["qwen"] = {"a", "b"};
         s.persistErr = e1;
       },
       false, "e1", "persist"},
      {"voice and commit fail without a rebuild",
       [&](fakeSteps& s, applyRequest& r) {
         // On the reuse path voice and commit both run, and their errors join one per line,
         // unwrapped.
         r.Config = s.old;
         r.Config.CueMuted = true;
         s.voiceErr = e1;
         s.commitErr = e2;
       },
       false, "e1\ne2", "persist voice commit:new:old notice"},
      {"stop fails",
       [&](fakeSteps& s, applyRequest&) {
         // Stop failing empties the slot; both errors are reported and a restart is asked for.
         s.stopErr = e1;
         s.installNoneErr = e2;
       },
       true,
       "The previous run did not stop, so the settings were not saved. Quit and start again: "
       "e1\ne2",
       "stop install:none"},
      {"new and old assembly fail",
       [&](fakeSteps& s, applyRequest&) {
         s.newBuildErr = e1;
         s.oldBuildErr = e2;
       },
       true,
       "The new settings would not start (e1), and neither would the old ones (e2). Quit and "
       "start again",
       "stop assemble:new assemble:old install:none"},
      {"old runtime cannot be installed",
       [&](fakeSteps& s, applyRequest&) {
         // The old runtime built but could not be installed, so it is closed and the slot emptied,
         // with the raw errors joined.
         s.newBuildErr = e1;
         s.installOldErr = e2;
         s.installNoneErr = e3;
       },
       true, "e2\ne3", "stop assemble:new assemble:old install:old close:old install:none"},
      {"new assembly fails, old runs", [&](fakeSteps& s, applyRequest&) { s.newBuildErr = e1; },
       false, "The settings were not saved; the old settings keep running: e1",
       "stop assemble:new assemble:old install:old commit:old:old built"},
      {"new runtime cannot be installed",
       [&](fakeSteps& s, applyRequest&) {
         // Persist already ran when install fails, so its error leads the text, followed by the
         // closed new runtime and the emptied slot.
         s.persistErr = e1;
         s.installNewErr = e2;
       },
       true, "e1\nThe window could not take the new settings: e2",
       "stop assemble:new persist install:new close:new install:none"},
      {"commit after rebuild fails",
       [&](fakeSteps& s, applyRequest&) {
         // The voice error is wrapped; the commit failure returns before any reopen.
         s.voiceErr = e1;
         s.commitErr = e2;
       },
       false,
       "The voice did not take effect: e1\nThe new settings are in place but the window state "
       "was not updated: e2",
       "stop assemble:new persist install:new voice commit:new:new built"},
      {"persist after rebuild fails", [&](fakeSteps& s, applyRequest&) { s.persistErr = e1; },
       false, "The settings took effect but were not all saved: e1",
       "stop assemble:new persist install:new voice commit:new:new built"},
      {"rebuild succeeds", [](fakeSteps&, applyRequest&) {}, false, "",
       "stop assemble:new persist install:new voice commit:new:new built"},
  };
  // Each case gets fresh steps. Giving old a model before rebuildRequest makes "next-model" a real
  // change.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakeSteps s;
    s.old.Model = "old-model";
    applyRequest req = rebuildRequest(s.old);
    c.setUp(s, req);
    auto [result, err] = applySettings(s.deps(), req);
    EXPECT_EQ(result.Restart, c.restart);
    // The persona case asserts only that some error came back, not its text.
    if (c.name == "persona invalid") {
      ASSERT_TRUE(err);
    } else {
      EXPECT_EQ(err.Text(), c.text);
    }
    EXPECT_EQ(join(s.calls), c.calls);
  }
}

TEST(SettingsTransaction, WhenARebuildIsNeeded) {
  struct Case {
    std::string name;
    std::function<void(fakeSteps&, applyRequest&)> change;
    bool rebuild;
  };
  const std::vector<Case> cases = {
      {"voice only", [](fakeSteps&, applyRequest& r) { r.Config.TTSVoice = "v"; }, false},
      {"hotkey only", [](fakeSteps&, applyRequest& r) { r.Config.Hotkey = "Ctrl+K"; }, false},
      {"force", [](fakeSteps&, applyRequest& r) { r.Force = true; }, true},
      {"no live runtime", [](fakeSteps& s, applyRequest&) { s.alive = false; }, true},
      {"same keys, other trust", [](fakeSteps&, applyRequest& r) { r.Keys.Trusted = false; }, true},
      {"another key",
       [](fakeSteps&, applyRequest& r) {
         r.Keys.Snapshot = settings::CredentialSnapshot({{"svc", "k-123456789"}}, {});
       },
       true},
      {"region added", [](fakeSteps&, applyRequest& r) { r.Config.SpeechRegions["qwen"] = "intl"; },
       true},
      {"sensitive paths reordered",
       [](fakeSteps&, applyRequest& r) {
         r.Config.SensitivePaths = {"/b", "/a"};
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakeSteps s;
    // A non-empty old list, so the reordered case differs from it.
    s.old.SensitivePaths = {"/a", "/b"};
    applyRequest req;
    req.Config = s.old;
    req.Keys = s.oldKeys;
    req.Persist = true;
    c.change(s, req);
    auto [result, err] = applySettings(s.deps(), req);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_FALSE(result.Restart);
    const std::string calls = join(s.calls);
    // Cases that change only Force, liveness or keys leave Config equal to old, so their commit is
    // tagged old.
    const std::string committed = req.Config == s.old ? "commit:old" : "commit:new";
    if (c.rebuild) {
      EXPECT_EQ(calls, "stop assemble:new persist install:new voice " + committed + ":new built");
    } else {
      // Persisted, voices applied, committed with the notices shown before; nothing stopped.
      EXPECT_EQ(calls, "persist voice " + committed + ":old notice");
    }
  }
}

// The open step fails with "busy mic", so the text shows reopen's wrapping and that open was the
// last call.
TEST(SettingsTransaction, ASessionOpenBeforeARebuildIsReopened) {
  for (bool conversation : {false, true}) {
    SCOPED_TRACE(conversation ? "conversation" : "dictation mode");
    fakeSteps s;
    s.state->OpenSession();
    core::VoiceState v = s.state->Snapshot().Voice;
    v.Mode = conversation ? core::VoiceMode::VoiceConversation : core::VoiceMode::VoiceNone;
    s.state->SetVoice(v);
    s.state->SetMuted(false);
    s.openErr = qv::New("busy mic");
    auto [result, err] = applySettings(s.deps(), rebuildRequest(s.old));
    EXPECT_EQ(err.Text(), "The microphone could not be reopened: busy mic");
    EXPECT_EQ(s.calls.back(), "open");
    // The session is left muted only outside conversation mode.
    EXPECT_EQ(s.state->Snapshot().Muted, !conversation);
  }
}

TEST(SettingsTransaction, ConversationProbe) {
  struct Case {
    std::string name;
    std::string oldProvider, oldModel, oldConv;
    std::string provider, model, conv;
    bool probe;
  };
  const std::vector<Case> cases = {
      {"no conversation model", "p", "m", "", "p", "m", "", false},
      {"equals the main model", "p", "m", "", "q", " m ", "m", false},
      {"newly chosen", "p", "m", "", "p", "m", "talker", true},
      {"unchanged", "p", "m", "talker", "p", "m", " talker ", false},
      {"old effective is the main model", "p", "talker", "", "p", "m", "talker", false},
      {"same model, other provider", "p", "m", "talker", "q", "m", "talker", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings::Config old, next;
    old.Provider = c.oldProvider;
    old.Model = c.oldModel;
    old.ConversationModel = c.oldConv;
    next.Provider = c.provider;
    next.Model = c.model;
    next.ConversationModel = c.conv;
    EXPECT_EQ(needsConversationProbe(old, next), c.probe);
  }
}

TEST(SettingsTransaction, StopLiveKeepsAnAttentionStopPending) {
  liveSlot slot;
  pendingAttentionStop pending;
  std::shared_ptr<core::State> state(core::NewState());
  auto l = std::make_shared<liveRuntime>();
  // A host is needed for stopLive to store a pending stop; with none, nothing would be kept.
  l->host = runtimehost::New(nullptr, state, nullptr, RealClock());
  int closes = 0;
  // close reports that the attention loop is still stopping.
  l->close = [&closes] {
    ++closes;
    return Error(runtimehost::ErrAttentionStopping);
  };
  slot.set(l);
  Error err = stopLive(slot, pending);
  EXPECT_TRUE(Is(err, runtimehost::ErrAttentionStopping));
  EXPECT_FALSE(slot.alive());
  ASSERT_TRUE(pending.get());
  // The stop runs once; a second call gives the stored result.
  EXPECT_TRUE(Is(l->Stop(), runtimehost::ErrAttentionStopping));
  EXPECT_EQ(closes, 1);

  // While the pending stop keeps answering "still stopping", every stop fails the same way and
  // the next runtime is not touched.
  int calls = 0;
  // The replacement answers "still stopping" on its first call and succeeds on its second.
  pending.set([&calls] {
    ++calls;
    return calls < 2 ? Error(runtimehost::ErrAttentionStopping) : Error();
  });
  auto next = std::make_shared<liveRuntime>();
  int nextCloses = 0;
  next->close = [&nextCloses] {
    ++nextCloses;
    return Error();
  };
  slot.set(next);
  // The pending stop is still running, so the next runtime is neither stopped nor taken out of the
  // slot.
  EXPECT_TRUE(Is(stopLive(slot, pending), runtimehost::ErrAttentionStopping));
  EXPECT_TRUE(slot.alive());
  EXPECT_EQ(nextCloses, 0);
  // Once it has finished, the stop goes on and the slot empties.
  EXPECT_FALSE(stopLive(slot, pending));
  EXPECT_FALSE(pending.get());
  EXPECT_FALSE(slot.alive());
  EXPECT_EQ(nextCloses, 1);
  EXPECT_FALSE(stopLive(slot, pending));  // empty slot
}

}  // namespace
}  // namespace qv::cmd
