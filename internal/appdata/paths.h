#pragma once
// Where the program keeps its files: one data folder, ~/.quenlithvoice, with a fixed set of
// named files and folders, plus the skills folder shared with other programs (~/.agents/skills).
// Every component asks for its paths here instead of building them. The home folder is read
// from HOME on every call, so each function fails only when HOME is unusable: unset gives
// ErrNoHome, empty or relative gives ErrHomeNotAbsolute. All functions may run on any thread;
// only EnsureDirs touches the disk.

#include <string>
#include <vector>

#include "internal/appdata/errors.h"
#include "internal/base/result.h"

namespace qv::appdata {

// The data folder: HOME joined with ".quenlithvoice".
Result<std::string> Root();

// The shared skills folder: HOME joined with ".agents/skills"; not inside the data folder.
Result<std::string> Skills();

Result<std::string> Config();             // config.json
Result<std::string> Memory();             // memory
Result<std::string> Senses();             // senses
Result<std::string> Extensions();         // extensions
Result<std::string> Models();             // models
Result<std::string> Tasks();              // tasks
Result<std::string> Dictation();          // dictation
Result<std::string> ConversationAudio();  // conversation
Result<std::string> State();              // state
Result<std::string> Runs();               // state/runs
Result<std::string> Usage();              // state/usage.json
Result<std::string> DictationHistory();   // state/dictation-history.jsonl
Result<std::string> Thread();             // state/thread.jsonl
Result<std::string> ThreadContext();      // state/thread-context.json
Result<std::string> MainWindow();         // state/main-window.json
Result<std::string> SpeechDiagnostics();  // state/speech-diagnostics.json
Result<std::string> SenseAttention();     // state/sense-attention.json
Result<std::string> SkillState();         // state/skills.json
Result<std::string> DeviceID();           // state/device-id.json
Result<std::string> Cache();              // cache
Result<std::string> ModelLists();         // cache/model-lists.json
Result<std::string> Updates();            // updates
Result<std::string> Workspace();          // workspace (the default workspace)

// The twelve entries of the data folder that belong to the program and that the agent's file
// tools must not touch, in a fixed order.
Result<std::vector<std::string>> AppOwned();

// Creates the data folder and the folders start-up needs (state, state/runs, tasks, dictation,
// conversation, updates), each with its missing parents, mode 0700. Existing folders are left
// as they are. Stops at the first folder it cannot create: "appdata: create <folder>: <cause>".
Error EnsureDirs();

}  // namespace qv::appdata
