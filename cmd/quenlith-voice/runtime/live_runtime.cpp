#include "cmd/quenlith-voice/runtime/live_runtime.h"

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "cmd/quenlith-voice/dictation/dictation_outcome.h"
#include "cmd/quenlith-voice/dictation/dictation_repairs.h"
#include "cmd/quenlith-voice/dictation/dictation_wiring.h"
#include "cmd/quenlith-voice/runtime/agent_lane.h"
#include "cmd/quenlith-voice/speech/voice_switching.h"
#include "cmd/quenlith-voice/startup/app_credentials.h"
#include "cmd/quenlith-voice/startup/startup_secrets.h"
#include "internal/agentcore/runtime.h"
#include "internal/appdata/paths.h"
#include "internal/base/gofmt.h"
#include "internal/dictation/native/inserter.h"
#include "internal/dictation/native/shims.h"
#include "internal/extension/registry.h"
#include "internal/llm/catalog.h"
#include "internal/localmodel/manager.h"
#include "internal/localmodel/model.h"
#include "internal/memory/memory.h"
#include "internal/modelpack/installer.h"
#include "internal/perception/disk/disk.h"
#include "internal/runtimehost/host.h"
#include "internal/runtimehost/housekeeping.h"
#include "internal/runtimehost/sense_inbox.h"
#include "internal/runtimehost/speaker/pulser.h"
#include "internal/runtimehost/speaker/worker_speaker.h"
#include "internal/security/egress.h"
#include "internal/security/redaction.h"
#include "internal/sense/observation.h"
#include "internal/sense/registry.h"
#include "internal/settings/hotkey.h"
#include "internal/speech/notifications.h"
#include "internal/telemetry/telemetry.h"
#include "internal/thread/line.h"
#include "internal/tools/web.h"
#include "internal/tools/workspace.h"
#include "internal/usage/store.h"

namespace qv::cmd {

// ---- the parts a runtime closes ----

struct liveParts {
  liveDeps* deps = nullptr;
  const void* hookOwner = nullptr;  // the history hooks this runtime installed
  Context ctx;
  CancelFunc cancel;
  std::shared_ptr<speech::Speech> session;
  std::shared_ptr<runtimehost::WorkerSpeaker> speaker;
  std::shared_ptr<speech::CueBinding> binding;
  std::shared_ptr<runtimehost::Host> host;
  std::shared_ptr<dictation::Lane> lane;
  std::shared_ptr<dictationRepairs> repairs;
  std::function<Error()> recoveryClose;
  std::shared_ptr<sense::Registry> senses;
  std::shared_ptr<runtimehost::Pulser> pulser;
  std::unique_ptr<runtimeTask> pump;
  std::unique_ptr<runtimeTask> restore;
  // The agent lane's parts (extensions, workspace, web tools, memory housekeeping, the memory)
  // close through these when it has them.
  std::function<void()> stopHousekeeping;
  std::function<void()> releaseMemory;
  std::function<void()> closeExtensions;
  std::function<Error()> closeWorkspace;
  std::function<Error()> closeWeb;
};

namespace {

// The host's part of a close: the host shuts down in its own order, then the speaker retires
// its output, so nothing of the host speaks into the session after this.
Error closeHost(liveParts& p) {
  if (!p.host) return nullptr;
  Error err = p.host->Close();
  if (p.speaker) p.speaker->Close();
  return err;
}

// The history hooks are cleared only while they are still this runtime's: a newer runtime may
// have installed its own before this one is stopped.
void clearHooks(liveParts& p) {
  liveDeps& d = *p.deps;
  std::lock_guard<std::mutex> lock(d.retryMu);
  if (d.hookOwner != p.hookOwner) return;
  d.retry = nullptr;
  d.retranscribe = nullptr;
  d.deliver = nullptr;
  d.hookOwner = nullptr;
}

void clearRetryAndDeliver(liveParts& p) {
  liveDeps& d = *p.deps;
  std::lock_guard<std::mutex> lock(d.retryMu);
  if (d.hookOwner != p.hookOwner) return;
  d.retry = nullptr;
  d.deliver = nullptr;
}

Error closeRuntime(liveParts& p) {
  std::vector<Error> errs;
  if (p.cancel) p.cancel();
  if (p.restore) p.restore->Wait();
  if (p.stopHousekeeping) p.stopHousekeeping();
  if (p.pulser) p.pulser->Stop();
  if (p.senses) p.senses->Stop();
  if (p.binding) errs.push_back(p.binding->Close(Background()));
  errs.push_back(closeHost(p));
  // The memory's write pass and remembered fact go on without the host, whose run-record and
  // request threads stop waiting for them: nothing feeds that run or that fact to the memory
  // again, and the host is joined when it goes. The session has ended, so the fact's line is
  // not said.
  if (p.releaseMemory) p.releaseMemory();
  if (p.closeExtensions) p.closeExtensions();
  if (p.pump) p.pump->Wait();
  if (p.lane) errs.push_back(p.lane->Close());
  if (p.session) errs.push_back(p.session->Close());
  if (p.repairs) p.repairs->Close();
  if (p.recoveryClose) {
    p.deps->closers->Go([close = p.recoveryClose] { (void)close(); });
  }
  clearRetryAndDeliver(p);
  if (p.closeWorkspace) errs.push_back(p.closeWorkspace());
  if (p.closeWeb) errs.push_back(p.closeWeb());
  return Join(errs);
}

// The failure clean-up of a build: the context ends, the pump is waited for, and what was built
// closes in order; close failures are reported with the build's error.
Error cleanUpFailedBuild(liveParts& p, Error buildErr, const i18n::Messages& m) {
  std::vector<Error> errs;
  if (p.cancel) p.cancel();
  if (p.pump) p.pump->Wait();
  if (p.stopHousekeeping) p.stopHousekeeping();
  if (p.pulser) p.pulser->Stop();
  if (p.binding) errs.push_back(p.binding->Close(Background()));
  if (p.repairs) p.repairs->Close();
  if (p.recoveryClose) {
    p.deps->closers->Go([close = p.recoveryClose] { (void)close(); });
  }
  if (p.lane) errs.push_back(p.lane->Close());
  if (p.session) errs.push_back(p.session->Close());
  if (p.closeExtensions) p.closeExtensions();
  errs.push_back(closeHost(p));
  if (p.closeWeb) errs.push_back(p.closeWeb());
  if (p.closeWorkspace) errs.push_back(p.closeWorkspace());
  clearHooks(p);
  Error closeErr = Join(errs);
  if (!closeErr) return buildErr;
  return Join({buildErr, Errorf(m.Notice.CleanupUnconfirmed, closeErr)});
}

// The protected paths: the normalised sensitive paths, then each application-owned path and the
// model root, cleaned, each followed by its resolved form when links resolve to another path.
std::vector<std::string> protectedPaths(std::vector<std::string> paths,
                                        const std::vector<std::string>& owned,
                                        const std::string& root) {
  auto add = [&paths](const std::string& p) {
    if (p.empty()) return;
    std::string clean = std::filesystem::path(p).lexically_normal().string();
    if (clean.size() > 1 && clean.back() == '/') clean.pop_back();
    paths.push_back(clean);
    char resolved[PATH_MAX];
    if (::realpath(clean.c_str(), resolved) != nullptr && clean != resolved) {
      paths.emplace_back(resolved);
    }
  };
  for (const std::string& p : owned) add(p);
  add(root);
  return paths;
}

// The telemetry client as the host's usage tracker.
class hostTracker final : public runtimehost::Tracker {
 public:
  explicit hostTracker(std::shared_ptr<telemetry::Client> c) : c(std::move(c)) {}
  void Event(std::string_view name) override { c->Event(name); }
  void Error(std::string_view code) override { c->Error(code); }
  void Feature(std::string_view name) override { c->Feature(name); }

 private:
  const std::shared_ptr<telemetry::Client> c;
};

// The sense registry as the host's close stops it.
class hostSenses final : public runtimehost::SenseHost {
 public:
  explicit hostSenses(std::shared_ptr<sense::Registry> r) : r(std::move(r)) {}
  void Stop() override { r->Stop(); }

 private:
  const std::shared_ptr<sense::Registry> r;
};

runtimehost::DiskFreeFunc diskFree() {
  return [](const std::string& path) -> Result<runtimehost::diskSpace> {
    Result<perception::disk::Space> s = perception::disk::Free(path);
    if (!s) return s.error();
    return runtimehost::diskSpace{s->Free, s->Total};
  };
}

std::map<std::string, modelpack::State> packStates(const modelpack::Installer* models) {
  std::map<std::string, modelpack::State> out;
  if (models == nullptr) return out;
  for (const modelpack::Report& r : models->Reports()) out[r.ID] = r.State;
  return out;
}

}  // namespace

// ---- liveRuntime ----

liveRuntime::~liveRuntime() { (void)Stop(); }

Error liveRuntime::Stop() {
  std::call_once(once, [this] {
    if (close) err = close();
  });
  return err;
}

Error liveRuntime::startAttention() {
  Result<std::string> path = appdata::SenseAttention();
  if (!path) return path.error();
  if (!host) return qv::New("attention: the runtime has no conversation host");
  runtimehost::AttentionOptions o;
  o.Path = *path;
  // The policy and the registry are held by the tests themselves: the perception loop may ask
  // them until the host's close, which can come after this record is gone.
  std::shared_ptr<security::Egress> policy = egress;
  o.Redact = [policy](std::string_view text) {
    security::Redacted r =
        policy ? policy->Redact(text) : security::redactText(text, security::SecretList{});
    return std::pair<std::string, bool>(std::move(r.text), r.changed);
  };
  std::shared_ptr<sense::Registry> registry = senses;
  o.SourceActive = [registry](const perception::Origin& origin) {
    return senseSourceActive(registry.get(), origin.Primitive);
  };
  o.AllowContext = [policy](const perception::Observation& ob) {
    return observationAllowed(policy.get(), ob.Source);
  };
  return host->StartPerception(std::move(o));
}

// ---- buildLive ----

liveBuild buildLive(liveDeps& d, const settings::Config& cfg,
                    const settings::CredentialLoad& credentials,
                    const std::vector<std::string>& known) {
  liveBuild out;
  const i18n::Messages m = d.messages.Get();
  auto parts = std::make_shared<liveParts>();
  parts->deps = &d;
  parts->hookOwner = parts.get();
  auto fail = [&](Error err) {
    out.err = cleanUpFailedBuild(*parts, std::move(err), m);
    out.live = nullptr;
    return std::move(out);
  };

  // 1. Local models.
  bool localUsable = !d.rootErr && d.models != nullptr;
  using M = const i18n::Messages&;
  if (!localUsable) {
    out.notices.push_back(d.rootNotice.Empty()
                              ? i18n::Phrase([](M m) { return m.Notice.ModelRootInvalid; })
                              : d.rootNotice);
  } else if (Error err = d.models->Seed()) {
    out.notices.emplace_back([](M m) { return m.Notice.SegmenterUnavailable; });
    localUsable = false;
  }
  // 2. Nothing is ready until the runtime is installed.
  if (d.state) d.state->SetCapabilities(false, false, false);
  // 3. The speech plan.
  const std::string token = d.currentAccountToken();
  speechPlanInputs speechPlan =
      speechPlanFor(cfg, packStates(d.models.get()), localUsable, !token.empty(), credentials);
  const voicePlan& plan = speechPlan.plan;
  out.notices.insert(out.notices.end(), plan.notices.begin(), plan.notices.end());

  // 5.-8. The outbound policy over the protected paths.
  Result<std::vector<std::string>> sensitive =
      settings::NormalizeSensitivePaths(cfg.Workspace, cfg.SensitivePaths);
  if (!sensitive) {
    out.notices = {i18n::Phrase([](M m) { return m.Notice.SensitivePathsInvalid; })};
    return fail(sensitive.error());
  }
  Result<std::vector<std::string>> owned = appdata::AppOwned();
  if (!owned) return fail(owned.error());
  const std::vector<std::string> protectedList =
      protectedPaths(std::move(*sensitive), *owned, d.root);
  std::shared_ptr<security::Egress> egress =
      credentialEgress(known, credentials.Snapshot, protectedList);
  if (!token.empty()) egress->AddSecret(token);

  // 9. The model key store and whether a conversation can run.
  Result<modelAccess> access = modelAccessFor(cfg, credentials, d.accountToken);
  if (!access) {
    out.notices = {i18n::Phrase([](M m) { return m.Settings.ModelConfigInvalid; })};
    return fail(access.error());
  }

  // 10. The speech session, when recognition can work.
  speechParts speech;
  std::shared_ptr<runtimehost::VoiceControl> voice;
  if (plan.recognitionReady) {
    if (d.speechFactory) {
      speechFactoryResult r = d.speechFactory(speechPlan.cfg, plan, credentials.Snapshot, egress);
      speech = std::move(r.speech);
      voice = std::move(r.voice);
      out.notices.insert(out.notices.end(), r.notices.begin(), r.notices.end());
      if (r.err) return fail(r.err);
    } else {
      speechInputs in;
      in.device = d.audioDevice;
      in.meter = d.meter;
      in.root = d.root;
      in.manifest = d.manifest;
      in.verified = d.verified;
      in.messages = d.messages;
      in.usage = d.usage;
      in.words = [w = d.words] { return w->Get(); };
      in.session = d.speechSession();
      in.endpoints = d.endpoints;
      auto [built, err] = buildSpeech(in, speechPlan.cfg, plan, credentials.Snapshot, egress);
      out.notices.insert(out.notices.end(), built.notices.begin(), built.notices.end());
      if (err) return fail(err);
      speech = std::move(built);
    }
    parts->session = speech.session;
  }

  // 11. The conversation host and its speaker.
  std::shared_ptr<runtimehost::Speaker> speaker;
  if (parts->session) {
    parts->speaker =
        runtimehost::NewWorkerSpeaker(runtimehost::SessionWorker(parts->session), d.state);
    parts->speaker->SetReadAloud(!cfg.ReadAloudOff && plan.readAloudReady);
    liveDeps* deps = &d;
    parts->speaker->SetReporter([deps](std::string_view f) { deps->reportFeature(f); });
    speaker = parts->speaker;
  } else {
    speaker = runtimehost::TextSpeaker(d.state);
  }
  parts->host = runtimehost::New(nullptr, d.state, speaker);
  runtimehost::Host& host = *parts->host;

  // 12. Its configuration.
  host.SetDiskFree(diskFree());
  if (d.reminders) host.UseReminders(*d.reminders);
  host.EnableTurnHold();
  if (d.report) host.SetTracker(std::make_shared<hostTracker>(d.report));
  const std::string provider = cfg.Provider;
  host.SetAccountProvider([provider] { return llm::ProviderUsesAccount(provider); });
  if (d.accountExpire) host.SetOnUnauthorized(d.accountExpire);

  // 13. Dictation, when there is speech.
  std::shared_ptr<core::Model> localCleanup;
  if (d.local && d.local->Available()) {
    localCleanup = std::make_shared<localmodel::Model>(*d.local);
  }
  std::shared_ptr<dictation::Inserter> inserter;
  std::shared_ptr<dictationHostLane> adapter;
  std::string polishProblem;
  if (parts->session) {
    if (d.newInserter) {
      inserter = d.newInserter();
    } else {
      dictation::native::Options io;
      io.Shims = dictation::native::NewSystemShims();
      inserter = dictation::native::New(std::move(io));
    }
    dictationInputs di;
    di.cfg = &cfg;
    di.plan = &plan;
    di.session = parts->session;
    di.inserter = inserter;
    di.local = localCleanup;
    di.modelKeys = access->keys;
    di.egress = egress;
    di.usage = d.usage;
    di.messages = d.messages;
    di.words = [w = d.words] { return w->Get(); };
    liveDeps* deps = &d;
    di.appStyleOn = [deps] { return deps->appStyleOn(); };
    di.keys = credentials.Snapshot;
    di.account = d.speechSession();
    di.endpoints = d.endpoints;
    di.root = d.root;
    di.manifest = d.manifest;
    std::weak_ptr<runtimehost::Host> weakHost = parts->host;
    di.phase = [weakHost](uint64_t id, std::string_view phase, std::string_view target,
                          bool cancellable) {
      std::shared_ptr<runtimehost::Host> h = weakHost.lock();
      return h && h->DictationPhase(id, phase, target, cancellable);
    };
    dictationParts dict = wireDictation(di);
    parts->lane = dict.lane;
    parts->repairs = dict.repairs;
    parts->recoveryClose = dict.recoveryClose;
    adapter = dict.adapter;
    polishProblem = dict.polishProblem;
    host.SetDictation(adapter);
    // Answers stay silent while the host says speech must (a dictation, another voice mode).
    parts->speaker->SetSpeechSuppressed([weakHost] {
      std::shared_ptr<runtimehost::Host> h = weakHost.lock();
      return h && h->SpeechSuppressed();
    });
    installRepairHooks(d, parts->repairs, parts->hookOwner);
    // 14. (below) The cue binding.
    if (d.notifications != nullptr) {
      if (auto* cues = dynamic_cast<speech::CueSession*>(parts->session.get())) {
        parts->binding = std::make_shared<speech::CueBinding>(d.notifications->BindSession(cues));
        host.SetNotifications(*parts->binding);
      }
    }
  }
  host.ConfigureLocalization(d.messages);

  // 15. The agent lane: tools, extensions, skills, consent, agent and memory.
  const bool conversationReady = access->ready;
  agentLane lane;
  if (conversationReady) {
    agentLaneInputs ai;
    ai.cfg = &cfg;
    ai.keys = access->keys;
    ai.egress = egress;
    ai.host = parts->host;
    ai.protectedPaths = protectedList;
    ai.usage = d.usage;
    ai.words = [w = d.words] { return w->Get(); };
    liveDeps* deps = &d;
    ai.report = [deps](std::string_view f) { deps->reportFeature(f); };
    ai.log = d.log;
    ai.thread = d.thread;
    std::shared_ptr<core::State> state = d.state;
    ai.threadNotSaved = [deps, state] {
      std::call_once(deps->threadNoticed, [deps, state] {
        if (state) {
          state->AppendTranscript("system", std::string(deps->messages.Get().Voice.ThreadNotSaved));
        }
      });
    };
    ai.windows = d.windows;
    ai.memoryGate = d.memoryGate;
    if (d.voiceNote) ai.voiceNote = d.voiceNote(cfg, voice != nullptr);
    agentLaneBuild built = buildAgentLane(ai);
    lane = std::move(built.lane);
    if (lane.housekeeper) parts->stopHousekeeping = [k = lane.housekeeper] { k->Stop(); };
    if (lane.mem) parts->releaseMemory = [m = lane.mem] { m->Release(); };
    if (lane.extensions) {
      parts->closeExtensions = [r = lane.extensions] { r->Close(); };
    }
    if (lane.workspace) parts->closeWorkspace = [w = lane.workspace] { return w->Close(); };
    if (lane.web) parts->closeWeb = [w = lane.web] { return w->Close(); };
    if (built.err) {
      if (!built.notice.Empty()) out.notices.push_back(built.notice);
      return fail(built.err);
    }
  }

  // 16. The heartbeat cue.
  if (parts->speaker && parts->binding) {
    runtimehost::PulserConfig pc;
    pc.Notifications = parts->binding;
    pc.State = d.state;
    pc.Speaker = parts->speaker;
    Result<std::unique_ptr<runtimehost::Pulser>> pulser = runtimehost::NewPulser(std::move(pc));
    if (pulser) {
      parts->pulser = std::move(*pulser);
    } else {
      d.log("心跳提示音未启用：" + pulser.error().Text());
    }
  }

  // 17. The runtime context and its background work.
  std::tie(parts->ctx, parts->cancel) = WithCancel(Background());
  if (parts->session) {
    parts->pump = startEventPump(parts->ctx, parts->session->Events(), d.handle, d.log);
  }
  if (lane.housekeeper) lane.housekeeper->Start(parts->ctx);
  if (parts->pulser) parts->pulser->Start(parts->ctx);

  // 18. The close function.
  auto live = std::make_unique<liveRuntime>();
  live->parts = parts;
  live->close = [parts] { return closeRuntime(*parts); };

  // 19. The senses.
  // Observations go to the host's inbox and a sense switched off pauses its findings, both
  // through the host's link, so a sense still running after the host closed posts into nothing.
  senseWiring senses;
  senses.log = d.log;
  std::shared_ptr<sense::PerceptionInbox> inbox = runtimehost::NewSenseInbox(*parts->host);
  senses.post = [inbox](const sense::Observation& o) { (void)inbox->PostObservation(o); };
  senses.inactive = [inbox](std::string_view id) { inbox->PauseAttentionSource(id); };
  if (d.vault) senses.secrets = std::make_shared<vaultSecretBackend>(d.vault);
  Result<std::shared_ptr<sense::Registry>> reg = openSenses(senses);
  if (!reg) {
    live->close = nullptr;  // the failure clean-up closes instead
    return fail(reg.error());
  }
  parts->senses = *reg;
  if (parts->senses) parts->host->SetSenses(std::make_shared<hostSenses>(parts->senses));

  // 20. The runtime's record.
  live->host = parts->host;
  live->dictationLane = adapter;
  live->inserter = inserter;
  live->cloudASR = plan.cloudASR;
  live->asrRoute = asrRouteSource(parts->session);
  live->dictationReady = parts->lane != nullptr;
  live->conversationReady = conversationReady;
  live->readAloudReady = parts->session != nullptr && plan.readAloudReady;
  live->polishProblem = polishProblem;
  live->senses = parts->senses;
  live->voice = voice;
  // A cloud voice can be switched while it runs.
  if (speech.router) live->control = std::make_shared<voiceControl>(speech.router, speech.voice);
  live->keys = credentials;
  live->egress = egress;
  live->usage = d.usage;
  live->extensions = lane.extensions;
  live->skills = lane.skills;
  live->mem = lane.mem;

  // 21. Runs the journal shows unfinished are resumed in the background.
  if (lane.agent) {
    std::shared_ptr<agentcore::Runtime> agent = lane.agent;
    parts->restore = startJournalRestore(
        parts->ctx, [agent](const Context& ctx) { return agent->RestoreRuns(ctx); }, d.log);
  }
  out.live = std::move(live);
  return out;
}

}  // namespace qv::cmd
