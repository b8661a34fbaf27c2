/*
 * Builds a live runtime and connects it to the desktop façade and to its dictation outcome chain.
 * assembleRuntime calls buildLive and returns early when no runtime came out. It then sets the
 * façade's polish status and copy-original action, and installs the outcome report when a
 * dictation lane exists. The voice control is attached last. wireHistoryActions binds the façade's
 * retry, deliver and retranscribe actions to whatever hooks the deps hold when each action runs.
 */
#include "cmd/quenlith-voice/runtime/runtime_assembly.h"

#include <iostream>
#include <utility>

#include "cmd/quenlith-voice/dictation/dictation_outcome.h"
#include "cmd/quenlith-voice/dictation/dictation_repairs.h"
#include "internal/desktop/app/app.h"
#include "internal/runtimehost/host.h"

namespace qv::cmd {

liveRuntime* attachVoice(
    liveRuntime* live,
    const std::function<std::shared_ptr<runtimehost::VoiceControl>(const liveRuntime&)>& make) {
  // A null runtime or no maker changes nothing, and a maker that returns null leaves any earlier
  // voice control in place.
  if (live == nullptr || !make) return live;
  std::shared_ptr<runtimehost::VoiceControl> v = make(*live);
  if (v) {
    live->voice = v;
    live->host->SetVoice(v);
  }
  return live;
}

liveBuild assembleRuntime(liveDeps& d, const assembleHooks& h,
                          const settings::CredentialLoad& credentials,
                          const std::vector<std::string>& known, const settings::Config& cfg) {
  liveBuild b = buildLive(d, cfg, credentials, known);
  if (!b.live) return b;
  liveRuntime* live = b.live.get();
  desktop::App* app = h.app;
  if (app != nullptr) {
    app->SetDictationPolishStatus(live->polishProblem);
    // The action holds the inserter by shared pointer, keeping it alive while the façade holds the
    // action. Without an inserter the action is set to null, replacing any earlier one.
    if (std::shared_ptr<dictation::Inserter> inserter = live->inserter) {
      app->SetCopyDictationOriginal([inserter](const dictation::history::Record& rec) {
        return copyDictationOriginal(Background(), *inserter, rec);
      });
    } else {
      app->SetCopyDictationOriginal(nullptr);
    }
  }
  if (live->dictationLane) {
    dictationReportParts parts;
    std::shared_ptr<dictation::history::Store> history = h.history;
    std::function<std::string()> keep = h.keep;
    // History and the retention function are copied into the closure; keep is read at each
    // outcome, and an absent keep passes an empty string.
    parts.record = [history, keep](const dictation::Result& r) {
      return recordDictation(history.get(), r, keep ? keep() : std::string());
    };
    if (h.delivered) {
      // The caller's check receives the runtime through a captured raw pointer, which relies on
      // the runtime outliving the lane's outcome calls.
      parts.delivered = [delivered = h.delivered, live](uint64_t id) {
        return delivered(*live, id);
      };
    } else {
      // Without a caller's check the host is held weakly, so the lane does not keep it alive; a
      // host already gone answers not delivered.
      std::weak_ptr<runtimehost::Host> host = live->host;
      parts.delivered = [host](uint64_t id) {
        std::shared_ptr<runtimehost::Host> h = host.lock();
        return h && h->DictationDelivered(id);
      };
    }
    std::shared_ptr<core::State> state = d.state;
    // The voice id comes from a fresh state snapshot at each call, or 0 without state.
    parts.voiceID = [state] { return state ? state->Snapshot().Voice.ID : 0; };
    if (h.owner) parts.owner = [owner = h.owner, live] { return owner(*live); };
    if (app != nullptr) {
      parts.show = [app](uint64_t id, const std::string& line, bool trouble,
                         const dictation::history::Record& rec) {
        app->SetDictationLineFor(id, line, trouble, rec);
      };
    }
    const i18n::Current messages = d.messages;
    const bool cloudASR = live->cloudASR;
    // The notice text is built with the messages fetched at each outcome, paired with the trouble
    // flag from dictationTrouble.
    parts.note = [messages, cloudASR](const dictation::Result& r) {
      return std::pair<std::string, bool>(dictationNotice(r, messages.Get(), cloudASR),
                                          dictationTrouble(r));
    };
    liveDeps* deps = &d;
    // deps is captured by raw pointer, so liveDeps must outlive the lane.
    parts.feature = [deps](std::string_view f) { deps->reportFeature(f); };
    live->dictationLane->SetOutcome(dictationOutcomeReport(std::move(parts)));
  }
  attachVoice(live, h.voiceSwitcher);
  return b;
}

void wireHistoryActions(desktop::App& app, liveDeps& d) {
  liveDeps* deps = &d;
  // Each action fetches the hook current at call time rather than at wiring, so wiring once serves
  // every later runtime. With no hook installed, the action answers ErrCannotRetry.
  auto refused = [] { return Error(desktop::ErrCannotRetry); };
  app.SetRetryDictation(
      [deps, refused](const dictation::history::Record& rec) -> Result<desktop::RetryResult> {
        retryHook fn = deps->currentRetry();
        if (!fn) return refused();
        return fn(rec);
      });
  app.SetDeliverDictation(
      [deps, refused](const dictation::history::Record& rec) -> Result<desktop::RetryResult> {
        retryHook fn = deps->currentDeliver();
        if (!fn) return refused();
        return fn(rec);
      });
  app.SetRetranscribeDictation(
      [deps, refused](const dictation::history::Record& rec) -> Result<std::string> {
        retranscribeHook fn = deps->currentRetranscribe();
        if (!fn) return refused();
        return fn(rec);
      });
}

}  // namespace qv::cmd
