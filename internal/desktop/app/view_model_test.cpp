/*
 * Tests Project and its helpers against the English message table: which voice line wins for each
 * snapshot, the task counts and flags, how an operation's arguments become rows or stay raw, and
 * how text is escaped. Each test builds a snapshot or raw document with the small builders below,
 * projects it and compares fields with entries of the message table rather than fixed words. One
 * full English label is spelled out once, to pin down how its parts join.
 */
#include "internal/desktop/app/view_model.h"

#include <gtest/gtest.h>

#include "internal/base/gofmt.h"

namespace qv::desktop {
namespace {

using i18n::En;

// An open session in conversation mode with nothing else set; this projects to the "listening" row
// of the voice table as it is.
core::Snapshot openConversation() {
  core::Snapshot s;
  s.SessionOpen = true;
  s.Voice.Mode = core::VoiceMode::VoiceConversation;
  return s;
}

// Generation 3, digest "sha:1" and the phrase are fixed so the tests can check that Project copies
// them into Click and shows the phrase as the hint of a voice confirmation.
core::Confirmation confirmation(std::string kind, uint64_t id = 7) {
  core::Confirmation c;
  c.ID = id;
  c.Generation = 3;
  c.OperationDigest = "sha:1";
  c.Kind = std::move(kind);
  c.Phrase = "yes delete it";
  return c;
}

// The fixed title lets TaskCountsAndFlags check that it reaches vm.Task.
core::Task task(core::TaskStatus st) {
  core::Task t;
  t.ID = "t1";
  t.Title = "Tidy the folder";
  t.Status = st;
  return t;
}

// Each case starts from openConversation and changes a few fields, so every row checks how far one
// field outranks the rest: a closed session hides a confirmation and a task, and speaking hides a
// running task.
TEST(ProjectTest, VoiceLineTable) {
  const i18n::DetailText& d = En().Panel.Detail;
  const i18n::VoiceStripText& vs = En().VoiceStrip;
  struct Case {
    const char* name;
    std::function<void(core::Snapshot&)> set;
    std::string_view mic, status, headline, hint;
  };
  std::vector<Case> cases = {
      {"closed, even with a confirmation and a task",
       [](core::Snapshot& s) {
         // Closed wins over both the confirmation and the running task, and the four lines read as
         // if nothing were going on.
         s.SessionOpen = false;
         s.Pending = confirmation("click");
         s.Task = task(core::TaskStatus::Running);
       },
       d.MicOff, d.StatusClosed, d.HeadlineReady, d.HintClosed},
      {"voice confirmation while muted hides the phrase",
       [](core::Snapshot& s) {
         // While muted, a voice confirmation gets its own headline and hint instead of the phrase.
         s.Muted = true;
         s.Pending = confirmation("voice");
       },
       d.MicMuted, d.StatusPending, d.HeadlinePendingMuted, d.HintPendingMuted},
      {"voice confirmation shows the phrase",
       [](core::Snapshot& s) { s.Pending = confirmation("voice"); }, d.MicOn, d.StatusPending,
       d.HeadlinePendingVoice, "yes delete it"},
      {"click confirmation", [](core::Snapshot& s) { s.Pending = confirmation("click"); }, d.MicOn,
       d.StatusPending, d.HeadlinePendingClick, d.HintPendingClick},
      {"speaking outranks the task",
       [](core::Snapshot& s) {
         s.Speaking = true;
         s.Task = task(core::TaskStatus::Running);
       },
       d.MicSpeaking, d.StatusSpeaking, d.HeadlineSpeaking, d.HintSpeaking},
      {"working", [](core::Snapshot& s) { s.Task = task(core::TaskStatus::Cancelling); }, d.MicOn,
       d.StatusWorking, d.HeadlineWorking, d.HintWorking},
      {"a finished task is not work",
       [](core::Snapshot& s) { s.Task = task(core::TaskStatus::Done); }, d.MicOn, d.StatusListening,
       d.HeadlineListening, d.HintListening},
      {"dictation starting",
       [](core::Snapshot& s) {
         // Dictation rows replace the status with the voice strip's words and leave the hint
         // empty; while dictation is starting, the microphone line reads off.
         s.Voice.Mode = core::VoiceMode::VoiceDictation;
         s.Voice.Busy = true;
       },
       d.MicOff, vs.Dictation, vs.Starting, ""},
      {"dictation listening leaves the microphone line empty",
       [](core::Snapshot& s) {
         // Once listening, MicText is empty; only when muted (the next case) does it read muted.
         s.Voice.Mode = core::VoiceMode::VoiceDictation;
         s.Voice.Busy = true;
         s.Dictation = "listening";
       },
       "", vs.Dictation, vs.Dictating, ""},
      {"dictation listening but muted",
       [](core::Snapshot& s) {
         s.Voice.Mode = core::VoiceMode::VoiceDictation;
         s.Voice.Busy = true;
         s.Dictation = "listening";
         s.Muted = true;
       },
       d.MicMuted, vs.Dictation, vs.Dictating, ""},
      {"dictation polishing",
       [](core::Snapshot& s) {
         s.Voice.Mode = core::VoiceMode::VoiceDictation;
         s.Voice.Busy = true;
         s.Dictation = "polishing";
       },
       d.MicOff, vs.Dictation, vs.Processing, ""},
      {"idle dictation mode",
       [](core::Snapshot& s) { s.Voice.Mode = core::VoiceMode::VoiceDictation; }, d.MicOff,
       d.StatusClosed, d.HeadlineReady, d.HintClosed},
      {"no voice mode", [](core::Snapshot& s) { s.Voice.Mode = core::VoiceMode::VoiceNone; },
       d.MicOff, d.StatusClosed, d.HeadlineReady, d.HintClosed},
      {"muted conversation", [](core::Snapshot& s) { s.Muted = true; }, d.MicMuted, d.StatusMuted,
       d.HeadlineMuted, d.HintMuted},
      {"listening", [](core::Snapshot&) {}, d.MicOn, d.StatusListening, d.HeadlineListening,
       d.HintListening},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::Snapshot s = openConversation();
    c.set(s);
    ViewModel vm = Project(s, En());
    EXPECT_EQ(vm.MicText, c.mic);
    EXPECT_EQ(vm.StatusText, c.status);
    EXPECT_EQ(vm.Headline, c.headline);
    EXPECT_EQ(vm.Hint, c.hint);
  }
}

TEST(ProjectTest, ClosedSessionStillCarriesTheConfirmation) {
  core::Snapshot s;
  s.Pending = confirmation("click", 9);
  s.Task = task(core::TaskStatus::Running);
  s.RunningTasks = 1;
  ViewModel vm = Project(s, En());
  // Without an open session NeedsClick stays false, yet PendingID, Click and Pending are still
  // filled from the confirmation, so a surface can keep showing it.
  EXPECT_FALSE(vm.NeedsClick);
  ASSERT_NE(vm.Pending, nullptr);
  EXPECT_EQ(vm.PendingID, 9u);
  EXPECT_EQ(vm.Click.ID, 9u);
  EXPECT_EQ(vm.Click.Generation, 3u);
  EXPECT_EQ(vm.Click.Digest, "sha:1");
  // The task has no operation, so Pending->Operation is null and the label takes the kind,
  // "click", in place of an operation name.
  EXPECT_EQ(vm.Click.Label, Sprintf(En().Panel.Detail.ClickLabel, "click", 9));
  EXPECT_EQ(vm.Pending->Operation, nullptr);

  // NeedsClick needs both an open session and the kind "click"; the same snapshot with the kind
  // "voice" does not ask for a click.
  s.SessionOpen = true;
  EXPECT_TRUE(Project(s, En()).NeedsClick);
  s.Pending->Kind = "voice";
  EXPECT_FALSE(Project(s, En()).NeedsClick);
}

TEST(ProjectTest, TaskCountsAndFlags) {
  struct Case {
    core::TaskStatus status;
    int running;
    int others;
    bool canCancel;
    std::string_view label;
  };
  const i18n::TaskStatusText& t = En().TaskStatus;
  // TaskOthers is RunningTasks less one only for a Running task here: Running with 1 gives 0,
  // Pending with 2 gives 2, Failed with 1 gives 1. Cancelling is allowed for Running, Pending,
  // Cancelling and Failed but not for Done, Stopped, Unknown or None, and None is labelled as
  // Unknown.
  Case cases[] = {
      {core::TaskStatus::Running, 1, 0, true, t.Running},
      {core::TaskStatus::Pending, 2, 2, true, t.Pending},
      {core::TaskStatus::Cancelling, 0, 0, true, t.Cancelling},
      {core::TaskStatus::Done, 0, 0, false, t.Done},
      {core::TaskStatus::Failed, 1, 1, true, t.Failed},
      {core::TaskStatus::Stopped, 0, 0, false, t.Stopped},
      {core::TaskStatus::Unknown, 0, 0, false, t.Unknown},
      {core::TaskStatus::None, 0, 0, false, t.Unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(core::TaskStatusText(c.status)));
    core::Snapshot s = openConversation();
    s.Task = task(c.status);
    s.RunningTasks = c.running;
    ViewModel vm = Project(s, En());
    EXPECT_EQ(vm.TaskOthers, c.others);
    EXPECT_EQ(vm.CanCancelTask, c.canCancel);
    EXPECT_EQ(vm.TaskStatusLabel, c.label);
    EXPECT_EQ(vm.TaskStatus, core::TaskStatusText(c.status));
    ASSERT_NE(vm.Task, nullptr);
    EXPECT_EQ(vm.Task->Title, "Tidy the folder");
  }
  // Without a task vm.Task is null and cancelling is off, while speaking alone turns on stopping
  // speech.
  core::Snapshot none = openConversation();
  none.Speaking = true;
  ViewModel vm = Project(none, En());
  EXPECT_EQ(vm.Task, nullptr);
  EXPECT_TRUE(vm.CanStopSpeech);
  EXPECT_FALSE(vm.CanCancelTask);
}

TEST(ProjectTest, OperationArgumentsAndConfirmLabel) {
  core::Snapshot s = openConversation();
  core::Task t = task(core::TaskStatus::Pending);
  core::Operation op;
  op.ID = "call_1";
  op.Name = "web_fetch";
  // The path holds a multi-byte sequence that visibleText must escape, and argv is an array, so
  // its value becomes one item per line.
  op.Args = "{\"path\":\"a\xE2\x80\x8B.txt\",\"overwrite\":true,\"argv\":[\"ls\",\"-l\"]}";
  op.Workdir = "/tmp";
  op.Targets = {"a", "b", "c"};
  t.Operation = op;
  s.Task = t;
  // The confirmation takes the current task's operation into Pending->Operation, where the rows
  // and the label are read from.
  s.Pending = confirmation("click", 7);
  ViewModel vm = Project(s, En());
  ASSERT_NE(vm.Pending, nullptr);
  ASSERT_NE(vm.Pending->Operation, nullptr);
  const OperationView& v = *vm.Pending->Operation;
  EXPECT_EQ(v.Label, En().Panel.Detail.OpWebFetch);
  EXPECT_EQ(v.TargetCount, 3);
  EXPECT_EQ(v.Workdir, "/tmp");
  // Args could be built, so there is no raw fallback text.
  EXPECT_TRUE(v.RawArgs.empty());
  std::vector<ArgView> want = {
      {std::string(En().Panel.Detail.ArgPath), "a\\u200b.txt", 1, 11},
      {std::string(En().Panel.Detail.ArgOverwrite), std::string(En().Panel.Detail.ArgYes), 1, 3},
      {std::string(En().Panel.Detail.ArgArgv), "ls\n-l", 2, 5},
  };
  EXPECT_EQ(v.Args, want);
  // The label is the operation's display name and the confirmation ID followed by the target
  // count; with 3 targets the English text reads as in the next check.
  EXPECT_EQ(vm.Click.Label, Sprintf(En().Panel.Detail.ClickLabel, En().Panel.Detail.OpWebFetch, 7) +
                                Sprintf(En().Panel.Detail.MoreTargets, 3));
  EXPECT_EQ(vm.Click.Label, "Confirm · Open a page (ID 7) · 3 targets");

  // A blank label falls back to the kind, then to the fixed text.
  OperationView blank;
  // A label of only spaces counts as blank, and so does the kind "  ", so the label falls through
  // to UnknownKind with ID 4.
  blank.Label = "  ";
  core::Confirmation c = confirmation("  ", 4);
  EXPECT_EQ(clickLabel(En(), c, &blank),
            Sprintf(En().Panel.Detail.ClickLabel, En().Panel.Detail.UnknownKind, 4));
}

// Each raw document goes through both projectArgs and projectOperation, so one case checks the
// rows or, when projectArgs gives nullopt, RawArgs.
TEST(ProjectTest, ArgumentDocuments) {
  const i18n::DetailText& d = En().Panel.Detail;
  struct Case {
    const char* name;
    std::string raw;
    bool ok;
    std::vector<std::pair<std::string, std::string>> rows;  // label, value
    std::string rawArgs;                                    // when not ok
  };
  // A list is re-indented, while text after an object, two objects or a broken document stay as
  // written. Unknown keys show as the key itself, escaped; duplicate keys keep both rows; an empty
  // string or list reads ArgEmpty but a string of spaces is kept; a nested object is written back
  // with a space after the colon; whitespace around the object is accepted.
  std::vector<Case> cases = {
      {"a list, re-indented", "[1,{\"a\":[]}]", false, {}, "[\n  1,\n  {\n    \"a\": []\n  }\n]"},
      {"object then text, kept as it is", "{\"a\":1} x", false, {}, "{\"a\":1} x"},
      {"two objects", "{} {}", false, {}, "{} {}"},
      {"broken", "{\"a\":", false, {}, "{\"a\":"},
      {"unknown key with a tab", "{\"we\\tird\":null}", true, {{"we\\u0009ird", "null"}}, ""},
      {"duplicate keys give two rows",
       "{\"query\":\"x\",\"query\":\"\"}",
       true,
       {{std::string(d.ArgQuery), "x"}, {std::string(d.ArgQuery), std::string(d.ArgEmpty)}},
       ""},
      {"values",
       " {\"num_results\": 5, \"preview\": false, \"source\": {\"k\": 1}, \"url\": [], "
       "\"content\": "
       "\"  \"} ",
       true,
       {{std::string(d.ArgNumResults), "5"},
        {std::string(d.ArgPreview), std::string(d.ArgNo)},
        {std::string(d.ArgSource), "{\"k\": 1}"},
        {std::string(d.ArgURL), std::string(d.ArgEmpty)},
        {std::string(d.ArgContent), "  "}},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::vector<ArgView>> rows = projectArgs(c.raw, En());
    ASSERT_EQ(rows.has_value(), c.ok);
    core::Operation op;
    // An operation name with no entry in the table is its own label, passed through visibleText.
    op.Name = "x\xE2\x80\x8E";
    op.Args = c.raw;
    std::shared_ptr<const OperationView> v = projectOperation(op, En());
    EXPECT_EQ(v->Label, "x\\u200e");
    if (!c.ok) {
      EXPECT_TRUE(v->Args.empty());
      EXPECT_EQ(v->RawArgs, c.rawArgs);
      continue;
    }
    ASSERT_EQ(rows->size(), c.rows.size());
    for (size_t i = 0; i < rows->size(); ++i) {
      EXPECT_EQ((*rows)[i].Label, c.rows[i].first);
      EXPECT_EQ((*rows)[i].Value, c.rows[i].second);
    }
  }
  // An operation without Args gives neither rows nor raw text, and an absent operation gives null.
  core::Operation empty;
  empty.Name = "files_list";
  std::shared_ptr<const OperationView> v = projectOperation(empty, En());
  EXPECT_TRUE(v->Args.empty());
  EXPECT_TRUE(v->RawArgs.empty());
  EXPECT_EQ(projectOperation(std::nullopt, En()), nullptr);
}

TEST(ProjectTest, ArgValueTable) {
  const i18n::DetailText& d = En().Panel.Detail;
  struct Case {
    std::string raw, want;
  };
  // Empty or blank input and an empty string read ArgEmpty; strings are unescaped; arrays are
  // flattened one item per line, with nested items rendered the same way. Booleans become Yes or
  // No; text that does not parse, such as TRUE, "\"bad" or "[1,", stays as written; numbers keep
  // their written form, so -1.5e3 is not reformatted; null stays "null".
  Case cases[] = {
      {"", std::string(d.ArgEmpty)},
      {"  \"\"  ", std::string(d.ArgEmpty)},
      {"\"line\\nnext\"", "line\nnext"},
      {"\"bad", "\"bad"},
      {"[\"a\", [true, []], 3]", "a\nYes\n(empty)\n3"},
      {"[1,", "[1,"},
      {"true", std::string(d.ArgYes)},
      {"false", std::string(d.ArgNo)},
      {"TRUE", "TRUE"},
      {"-1.5e3", "-1.5e3"},
      {"null", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(argValue(En(), c.raw), c.want);
  }
}

TEST(ProjectTest, VisibleTextEscapesWhatCannotBeSeen) {
  struct Case {
    std::string in, want;
  };
  Case cases[] = {
      {"plain\ntext", "plain\ntext"},
      {"tab\there", "tab\\u0009here"},
      {"zero\xE2\x80\x8Bwidth", "zero\\u200bwidth"},
      {"del\x7F", "del\\u007f"},
      {"c1\xC2\x85", "c1\\u0085"},
      {"ls\xE2\x80\xA8ps\xE2\x80\xA9", "ls\\u2028ps\\u2029"},
      {"bidi\xE2\x80\xAE", "bidi\\u202e"},
      {"tag\xF3\xA0\x80\x81", "tag\\ue0001"},
      {"bad\xFF", "bad\xEF\xBF\xBD"},
      {"漢字 é", "漢字 é"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(visibleText(c.in), c.want);
  }
  // A space is visible, while NUL and U+FEFF count as hidden.
  EXPECT_FALSE(hiddenRune(' '));
  EXPECT_TRUE(hiddenRune(0));
  EXPECT_TRUE(hiddenRune(0xFEFF));
}

}  // namespace
}  // namespace qv::desktop
