#pragma once
// A test fixture: a host over a fake agent and a recording speaker, with the English catalog,
// a fake clock and the probe; and a tool call by name.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/i18n/messages.h"
#include "internal/runtimehost/host.h"
#include "internal/runtimehost/host_testing.h"
#include "internal/testing/fake_clock.h"

namespace qv::runtimehost {

class hostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state = std::shared_ptr<core::State>(core::NewState());
    speaker = std::make_shared<fakeSpeaker>(state);
    runtime = std::make_shared<fakeRuntime>();
    host = New(runtime, state, speaker, clock);
    host->ConfigureLocalization(i18n::NewCurrent("en"));
    tracker = std::make_shared<fakeTracker>();
    host->SetTracker(tracker);
    probe = std::make_unique<hostProbe>(*host);
  }
  void TearDown() override {
    runtime->release();
    host.reset();
  }

  // Opens a conversation session; its generation is `gen`.
  void openSession() {
    probe->setVoice(core::VoiceMode::VoiceConversation, clock.Now() - seconds(30));
    EXPECT_FALSE(host->OpenSession());
    gen = state->Snapshot().Generation;
  }
  // A complete recognition of `text` in the session, ended a second ago.
  core::Recognition said(std::string text) {
    core::Recognition r;
    r.Generation = gen;
    r.Text = std::move(text);
    r.StartedAt = clock.Now() - seconds(2);
    r.EndedAt = clock.Now() - seconds(1);
    r.Complete = true;
    return r;
  }
  // Calls the tool of `name` among `tools` with `args`.
  core::ToolResult call(const std::vector<std::shared_ptr<core::Tool>>& tools,
                        std::string_view name, std::string args) {
    for (const std::shared_ptr<core::Tool>& t : tools) {
      if (t->Name() != name) continue;
      core::Operation op;
      op.ID = "c1";
      op.Name = t->Name();
      op.Args = std::move(args);
      return t->Execute(Background(), op);
    }
    ADD_FAILURE() << "no tool " << name;
    return {};
  }

  testing::FakeClock clock;
  std::shared_ptr<core::State> state;
  std::shared_ptr<fakeSpeaker> speaker;
  std::shared_ptr<fakeRuntime> runtime;
  std::unique_ptr<Host> host;
  std::shared_ptr<fakeTracker> tracker;
  std::unique_ptr<hostProbe> probe;
  uint64_t gen = 0;
};

}  // namespace qv::runtimehost
