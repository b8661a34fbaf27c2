/*
 * Fakes for runtime tests: ScriptedProvider hands out pushed Scripts first in, first out, one per
 * Stream or Chat call, recording every request even when no script is left, and the helper
 * functions build the event sequences a real stream emits (block start, deltas, block end, usage,
 * done). MemoryThread keeps its record as the last checkpoint plus the messages appended since.
 * FakeTool records each operation and answers from an optional function, and UsageLog keeps model
 * usage. Their state sits behind mutexes so a test can read it while other threads run.
 */
#pragma once
// Test helpers: a provider client that answers every call with the next scripted answer, the
// event lists of common answers, an in-memory conversation record and small core tools.

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/agentcore/agent_message.h"
#include "internal/agentcore/thread_store.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/core/tool.h"
#include "internal/core/usage.h"
#include "internal/llm/client.h"

namespace qv::agentcore::fakes {

// One scripted answer: the events of its stream, or a failure to open it with; `hook` runs
// before event i is handed out (a test can steer or cancel mid-answer there).
struct Script {
  // Handed out by Next in order, one per call.
  std::vector<llm::Event> events;
  // When set, Stream returns it instead of a stream; the script is still used up and the request
  // still recorded.
  Error openErr;
  Error endErr;  // handed out after the events instead of the end of the stream
  // Called with the index of the event about to be returned; the context is checked again
  // afterwards, so a hook that cancels keeps that event from being handed out.
  std::function<void(size_t i)> hook;
};

inline llm::Event startEvent(int i, llm::Block b) {
  llm::Event e;
  e.Type = llm::EventType::BlockStart;
  e.Index = i;
  e.Block = std::move(b);
  return e;
}

// The block, when given, is the finished block the end event carries.
inline llm::Event endEvent(int i, std::optional<llm::Block> b = std::nullopt) {
  llm::Event e;
  e.Type = llm::EventType::BlockEnd;
  e.Index = i;
  e.Block = std::move(b);
  return e;
}

inline llm::Event textEvent(int i, std::string text) {
  llm::Event e;
  e.Type = llm::EventType::TextDelta;
  e.Index = i;
  e.Text = std::move(text);
  return e;
}

inline llm::Event usageEvent(int64_t in, int64_t out) {
  llm::Event e;
  e.Type = llm::EventType::Usage;
  e.Usage.InputTokens = in;
  e.Usage.OutputTokens = out;
  return e;
}

// The provider is always "scripted"; the model defaults to "model-a".
inline llm::Event doneEvent(std::string_view reason, std::string model = "model-a") {
  llm::Event e;
  e.Type = llm::EventType::Done;
  e.Done.FinishReason = std::string(reason);
  e.Done.Provider = "scripted";
  e.Done.Model = std::move(model);
  return e;
}

// An answer of text in the given pieces, with usage.
inline Script TextAnswer(std::vector<std::string> pieces,
                         std::string_view reason = llm::FinishEnd) {
  // The start event carries an empty text block, each piece becomes one delta, and the end carries
  // the joined text: {"a", "b"} gives start, "a", "b", end "ab", usage 10 in and 5 out, done. The
  // pieces are moved out of the vector.
  Script s;
  s.events.push_back(startEvent(0, llm::TextBlock("")));
  std::string all;
  for (std::string& p : pieces) {
    all += p;
    s.events.push_back(textEvent(0, std::move(p)));
  }
  s.events.push_back(endEvent(0, llm::TextBlock(all)));
  s.events.push_back(usageEvent(10, 5));
  s.events.push_back(doneEvent(reason));
  return s;
}

// args is the raw JSON text of the call's arguments.
struct Call {
  std::string id, name, args;
};

// An answer that calls tools (after an optional text).
inline Script ToolAnswer(std::vector<Call> calls, std::string text = "") {
  // Block index 0 goes to the text when there is one, then one index per call, so a text and two
  // calls use 0, 1 and 2; each call sends its whole arguments in a single delta, and usage is 20
  // in and 7 out.
  Script s;
  int i = 0;
  if (!text.empty()) {
    s.events.push_back(startEvent(i, llm::TextBlock("")));
    s.events.push_back(textEvent(i, text));
    s.events.push_back(endEvent(i, llm::TextBlock(text)));
    ++i;
  }
  for (const Call& c : calls) {
    s.events.push_back(startEvent(i, llm::ToolUseBlock(c.id, c.name, "")));
    llm::Event d;
    d.Type = llm::EventType::ToolUseDelta;
    d.Index = i;
    d.Arguments = c.args;
    s.events.push_back(d);
    s.events.push_back(endEvent(i, llm::ToolUseBlock(c.id, c.name, c.args)));
    ++i;
  }
  s.events.push_back(usageEvent(20, 7));
  s.events.push_back(doneEvent(llm::FinishToolUse));
  return s;
}

class ScriptedProvider final : public llm::ProviderClient {
 public:
  std::string Name() const override { return "scripted"; }

  void Push(Script s) {
    std::lock_guard<std::mutex> lock(mu_);
    scripts_.push_back(std::move(s));
  }
  std::vector<llm::Request> Requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  size_t Left() const {
    std::lock_guard<std::mutex> lock(mu_);
    return scripts_.size();
  }

  // Goes through Stream, so a Chat call uses up a script and records its request just as a stream
  // does.
  Result<llm::Response> Chat(const Context& ctx, const llm::Request& req) override {
    Result<std::unique_ptr<llm::Stream>> s = Stream(ctx, req);
    if (!s) return s.error();
    return llm::Collect(**s);
  }

  Result<std::unique_ptr<llm::Stream>> Stream(const Context& ctx,
                                              const llm::Request& req) override {
    Script s;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The request is recorded before checking for a script, so Requests also lists calls that
      // failed for want of an answer.
      requests_.push_back(req);
      if (scripts_.empty()) return qv::New("scripted: no answer left");
      s = std::move(scripts_.front());
      scripts_.pop_front();
    }
    if (s.openErr) return s.openErr;
    return std::unique_ptr<llm::Stream>(new stream(ctx, std::move(s)));
  }

 private:
  class stream final : public llm::Stream {
   public:
    stream(Context ctx, Script s) : ctx_(std::move(ctx)), s_(std::move(s)) {}
    Result<llm::Event> Next() override {
      // The context is checked before every event, including after the last one.
      if (Error err = ctx_.Err()) return err;
      if (pos_ < s_.events.size()) {
        if (s_.hook) s_.hook(pos_);
        if (Error err = ctx_.Err()) return err;
        return s_.events[pos_++];
      }
      // Past the events every call returns endErr, if set, or the end-of-stream error.
      if (s_.endErr) return s_.endErr;
      return llm::ErrEndOfStream;
    }
    Error Close() override { return nullptr; }

   private:
    Context ctx_;
    Script s_;
    size_t pos_ = 0;
  };

  mutable std::mutex mu_;
  // Scripts waiting to be handed out, front first.
  std::deque<Script> scripts_;
  std::vector<llm::Request> requests_;
};

// The conversation record in memory.
class MemoryThread final : public ThreadStore {
 public:
  // With failAppend set every append fails and nothing is kept.
  Error Append(const AgentMessage& m) override {
    std::lock_guard<std::mutex> lock(mu);
    if (failAppend) return failAppend;
    appended.push_back(m);
    return nullptr;
  }
  // A checkpoint replaces everything appended before it, so Messages is the last checkpoint
  // followed by the appends since.
  Error Checkpoint(const std::vector<AgentMessage>& history) override {
    std::lock_guard<std::mutex> lock(mu);
    checkpoints.push_back(history);
    appended.clear();
    return nullptr;
  }
  // With failClear set nothing changes; otherwise the clear is counted and both the appends and
  // the checkpoints are dropped.
  Error Clear() override {
    std::lock_guard<std::mutex> lock(mu);
    if (failClear) return failClear;
    ++clears;
    appended.clear();
    checkpoints.clear();
    return nullptr;
  }
  std::vector<AgentMessage> Messages() override {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<AgentMessage> out;
    if (!checkpoints.empty()) out = checkpoints.back();
    out.insert(out.end(), appended.begin(), appended.end());
    return out;
  }
  // Only the messages appended since the last checkpoint or clear.
  std::vector<AgentMessage> Appended() {
    std::lock_guard<std::mutex> lock(mu);
    return appended;
  }

  std::mutex mu;
  std::vector<AgentMessage> appended;
  std::vector<std::vector<AgentMessage>> checkpoints;
  int clears = 0;
  Error failAppend;
  Error failClear;
};

// A core tool that records its calls and answers from a function.
class FakeTool final : public core::Tool {
 public:
  FakeTool(std::string name, std::function<core::ToolResult(const core::Operation&)> fn = nullptr)
      : name_(std::move(name)), fn_(std::move(fn)) {}
  std::string Name() const override { return name_; }
  // The operation is recorded before the answer is computed, so Calls lists an operation whose
  // function is still blocked; without a function the answer is "<name> ran" with status Done.
  core::ToolResult Execute(const Context&, const core::Operation& op) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      calls_.push_back(op);
    }
    if (fn_) return fn_(op);
    core::ToolResult r;
    r.Text = name_ + " ran";
    r.Status = core::TaskStatus::Done;
    return r;
  }
  std::vector<core::Operation> Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  std::string name_;
  std::function<core::ToolResult(const core::Operation&)> fn_;
  std::mutex mu_;
  std::vector<core::Operation> calls_;
};

class UsageLog final : public core::UsageRecorder {
 public:
  void RecordModel(const core::ModelUsage& u) override {
    std::lock_guard<std::mutex> lock(mu);
    models.push_back(u);
  }
  // Speech usage is discarded; only model usage is kept.
  void RecordSpeech(const core::SpeechUsage&) override {}
  std::vector<core::ModelUsage> Models() {
    std::lock_guard<std::mutex> lock(mu);
    return models;
  }
  std::mutex mu;
  std::vector<core::ModelUsage> models;
};

}  // namespace qv::agentcore::fakes
