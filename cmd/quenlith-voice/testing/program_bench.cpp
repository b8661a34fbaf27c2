// The program's figures on the test desktop (Xvfb, openbox, trayer, the sound server and the
// Secret Service, started by scripts/with-services.sh), each run of the real binary in a fresh
// temporary home with the stand-in models and a configuration that loads:
//   BM_StartToTrayIcon    from starting the binary to its tray icon being taken in by the tray
//                         host (the model packs' check and the first runtime run on a thread of
//                         their own while the loop starts);
//   BM_StartToTrayIconWithLargeModels
//                         the same with stand-in models as large as the real ones (recogniser
//                         228 MiB, speech guard 10 MiB, voice 117 MiB);
//   BM_IdleWithTheTrayUp  with nothing happening, in each resting state a user meets in turn:
//                         the voice panel a first start opens ("panel"), the tray icon alone
//                         ("tray"), the tray page ("tray_page"), the main window on its home
//                         page ("main_window") and on the General settings ("settings"). For
//                         each, over a window of QV_IDLE_WINDOW_SECONDS (1 s by default, so the
//                         test command's pass stays short; the figures to quote are taken over
//                         10 s): the share of one core the process's threads use (counter
//                         <state>_cpu_percent, from the scheduler's accounts; each busy thread's
//                         share and wake-ups are written out) and how often its threads wake
//                         (<state>_wakeups_per_s, their context switches); and the resident
//                         memory at the end (rss_MiB). The states are reached the way a user
//                         reaches them, by clicks on the controls the accessibility bus names.
//   BM_ConversationLeavesNothing
//                         a spoken conversation with the program: its conversation hotkey (XTest)
//                         opens it, a question is spoken into its microphone QV_SESSION_TURNS
//                         times (once by default, so the test command's pass stays short; the
//                         figures to quote are taken over 20 turns), a loopback chat service
//                         answers each and the answer is spoken, and the hotkey ends it (the
//                         session stays open with the microphone off, as the program keeps it).
//                         Counters: the process's threads and resident memory before the first
//                         conversation (threads_before, rss_before_MiB) and two seconds after it
//                         ended (threads_after, rss_after_MiB), with the threads that came and
//                         went written out by name (the session's frame reader and detector
//                         threads, "qv-speech-frame" and "qv-speech-vad", stay while the
//                         session stays open, blocked until it is unmuted;
//                         GLib's worker pool, "pool", comes and goes by itself); then the rest
//                         that follows over QV_IDLE_WINDOW_SECONDS (after_cpu_percent,
//                         after_wakeups_per_s).
// Without those services the benchmarks are skipped.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cmd/quenlith-voice/testing/program_roads_testing.h"
#include "cmd/quenlith-voice/testing/run_testing.h"
#include "cmd/quenlith-voice/testing/tray_watch_testing.h"
#include "internal/i18n/messages.h"
#include "internal/speech/engine/test_assets.h"
#include "internal/testing/http_server.h"
#include "internal/testing/services.h"

namespace qv::cmd {
namespace {

bool desktopUp(benchmark::State& state) {
  std::string missing = qv::testing::MissingService(
      {"QV_TEST_DISPLAY", "QV_TEST_WINDOW_MANAGER", "QV_TEST_TRAY", "QV_TEST_SOUND_SERVER"});
  if (missing.empty()) return true;
  state.SkipWithError(("needs " + missing + " (run under scripts/with-services.sh)").c_str());
  return false;
}

// A model root like the stand-ins' whose recogniser, guard and voice models are as large as the
// real ones: the stand-in graphs with extra weights that are read, parsed and hashed like real
// ones. Made once per process.
Result<std::string> largeModelRoot() {
  static Result<std::string> made = []() -> Result<std::string> {
    Result<std::string> small = speech::testing::StandInModels();
    if (!small) return small.error();
    namespace fs = std::filesystem;
    const std::string big = speech::testing::processScratch().path() + "/large";
    struct model {
      std::string pack, file;
      int mib;
    };
    const std::vector<model> models = {{"asr", "model.int8.onnx", 228},
                                       {"guard", "model.int8.onnx", 10},
                                       {"tts", "model.onnx", 117}};
    std::string cmd = "/usr/bin/python3 " + qv::testing::ShellQuote(qv::testing::SourceDir() +
                                                                    "/cmd/quenlith-voice/testdata/"
                                                                    "make_large_stand_ins.py");
    for (const model& m : models) {
      std::error_code ec;
      fs::create_directories(big + "/" + m.pack, ec);
      for (const fs::directory_entry& e : fs::directory_iterator(*small + "/" + m.pack, ec)) {
        if (e.path().filename() == m.file) continue;
        fs::copy_file(e.path(), big + "/" + m.pack + "/" + e.path().filename().string(),
                      fs::copy_options::overwrite_existing, ec);
      }
      if (ec) return qv::New("large stand-ins: " + ec.message());
      cmd += " " + qv::testing::ShellQuote(*small + "/" + m.pack + "/" + m.file) + " " +
             qv::testing::ShellQuote(big + "/" + m.pack + "/" + m.file) + " " +
             std::to_string(m.mib);
    }
    if (Error err = qv::testing::RunChecked(cmd)) return Wrap(err, "large stand-ins");
    Result<speech::Config> cfg = speech::testing::MakeModelRoot(
        big + "/root", {{"vad", speech::testing::SileroFolder(), {"silero_vad.onnx"}},
                        {"asr", big + "/asr"},
                        {"guard", big + "/guard"},
                        {"tts", big + "/tts"}});
    if (!cfg) return cfg.error();
    for (const model& m : models) fs::remove(big + "/" + m.pack + "/" + m.file);
    return cfg->ModelRoot;
  }();
  return made;
}

// The program started in `home`, once its tray icon is up; null (and the benchmark marked) when
// it could not be started or never showed its icon. `modelRoot` replaces the stand-in models.
std::unique_ptr<qv::testing::ChildProcess> startToTray(benchmark::State& state,
                                                       const qv::testing::TempDir& home,
                                                       double* seconds,
                                                       const std::string& modelRoot = "") {
  // The tray host's own notifications say when the icon is taken in: no poll adds its period.
  Result<std::unique_ptr<TrayWatch>> watch = TrayWatch::Open();
  if (!watch) {
    state.SkipWithError(watch.error().Text().c_str());
    return nullptr;
  }
  const int before = (*watch)->Width();
  // Timed from the start of the process: the configuration and the models are made before.
  TrayWatch::Clock::time_point started;
  Result<std::unique_ptr<qv::testing::ChildProcess>> child =
      startProgram(programPath(), home, {}, {}, modelRoot, &started);
  if (!child) {
    state.SkipWithError(child.error().Text().c_str());
    return nullptr;
  }
  std::optional<TrayWatch::Clock::time_point> grew =
      (*watch)->AwaitWider(before, std::chrono::seconds(60));
  if (!grew) {
    state.SkipWithError("the tray host never took the icon in");
    return nullptr;
  }
  auto ms = [&](TrayWatch::Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(t - started).count();
  };
  std::optional<TrayWatch::Clock::time_point> docked = (*watch)->Docked();
  std::fprintf(stderr, "tray: icon reparented into the tray at %.1f ms, panel grew at %.1f ms\n",
               docked ? ms(*docked) : -1.0, ms(*grew));
  if (seconds != nullptr) *seconds = ms(*grew) / 1000.0;
  return std::move(*child);
}

void quit(std::unique_ptr<qv::testing::ChildProcess>& child) {
  if (!child) return;
  ::kill(child->Pid(), SIGTERM);
  (void)child->Stop(std::chrono::seconds(60));
}

// Time on a CPU of each thread of `pid` so far, in nanoseconds, from the scheduler's own
// accounts, and its context switches (each one a wake-up: a thread that blocks and runs again
// switches out once), by thread id; with each thread's name.
struct threadTime {
  std::string name;
  double ns = 0;
  double switches = 0;
};
std::map<std::string, threadTime> threadTimes(pid_t pid) {
  std::map<std::string, threadTime> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    threadTime t;
    std::ifstream stat(dir + "/" + e->d_name + "/schedstat");
    if (!(stat >> t.ns)) continue;
    std::ifstream status(dir + "/" + e->d_name + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("Name:", 0) == 0) {
        t.name = line.substr(line.find_first_not_of(" \t", 5));
      } else if (line.find("ctxt_switches:") != std::string::npos) {
        t.switches += std::stod(line.substr(line.find(':') + 1));
      }
    }
    out[e->d_name] = t;
  }
  ::closedir(d);
  return out;
}

// What the process used over one window: the share of one core and the wake-ups per second of
// all its threads together.
struct restFigures {
  double cpuPercent = 0;
  double wakeups = 0;
};

// Writes the threads that ran between the two readings, busiest first, with their share of one
// core and their wake-ups per second over `wall` seconds (where the idle time goes), each line
// beginning with `state`; answers the sums.
restFigures reportThreads(const std::string& state, const std::map<std::string, threadTime>& before,
                          const std::map<std::string, threadTime>& after, double wall) {
  struct use {
    double percent = 0, wakeups = 0;
    std::string name;
  };
  std::vector<use> used;
  for (const auto& [tid, t] : after) {
    auto it = before.find(tid);
    const bool old = it != before.end();
    const double ns = t.ns - (old ? it->second.ns : 0);
    const double switches = t.switches - (old ? it->second.switches : 0);
    if (ns > 0 || switches > 0) {
      used.push_back({ns / 1e9 / wall * 100.0, switches / wall, t.name + " (" + tid + ")"});
    }
  }
  std::sort(used.begin(), used.end(),
            [](const use& a, const use& b) { return a.percent > b.percent; });
  restFigures sum;
  for (const use& u : used) {
    std::fprintf(stderr, "%-11s thread %-28s %.3f %% of a core, %.1f wake-ups/s\n", state.c_str(),
                 u.name.c_str(), u.percent, u.wakeups);
    sum.cpuPercent += u.percent;
    sum.wakeups += u.wakeups;
  }
  std::fprintf(stderr, "%-11s all threads: %.3f %% of a core, %.1f wake-ups/s\n", state.c_str(),
               sum.cpuPercent, sum.wakeups);
  return sum;
}

// The figures of the process `pid` over `window` from now.
restFigures restingFigures(const std::string& state, pid_t pid,
                           std::chrono::duration<double> window) {
  const std::map<std::string, threadTime> threads0 = threadTimes(pid);
  const auto w0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(window);
  const std::map<std::string, threadTime> threads1 = threadTimes(pid);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
  return reportThreads(state, threads0, threads1, wall);
}

double residentMiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

void BM_StartToTrayIcon(benchmark::State& state) {
  if (!desktopUp(state)) return;
  qv::testing::ServiceLock lock("desktop");
  for (auto _ : state) {
    qv::testing::TempDir home;
    double seconds = 0;
    std::unique_ptr<qv::testing::ChildProcess> child = startToTray(state, home, &seconds);
    quit(child);
    if (state.error_occurred()) return;
    state.SetIterationTime(seconds);
  }
}
BENCHMARK(BM_StartToTrayIcon)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_StartToTrayIconWithLargeModels(benchmark::State& state) {
  if (!desktopUp(state)) return;
  Result<std::string> root = largeModelRoot();
  if (!root) {
    state.SkipWithError(root.error().Text().c_str());
    return;
  }
  qv::testing::ServiceLock lock("desktop");
  for (auto _ : state) {
    qv::testing::TempDir home;
    double seconds = 0;
    std::unique_ptr<qv::testing::ChildProcess> child = startToTray(state, home, &seconds, *root);
    quit(child);
    if (state.error_occurred()) return;
    state.SetIterationTime(seconds);
  }
}
// One start: each reads and hashes some 355 MiB, and the test command runs every benchmark.
BENCHMARK(BM_StartToTrayIconWithLargeModels)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The length of each idle window: QV_IDLE_WINDOW_SECONDS, 1 s by default.
std::chrono::duration<double> idleWindow() {
  const char* text = std::getenv("QV_IDLE_WINDOW_SECONDS");
  return std::chrono::duration<double>(text != nullptr ? std::max(0.5, std::atof(text)) : 1.0);
}

void BM_IdleWithTheTrayUp(benchmark::State& state) {
  if (!desktopUp(state)) return;
  std::string missing = qv::testing::MissingService({"QV_TEST_ACCESSIBILITY"});
  if (missing.empty() && qv::testing::RunCommand("command -v xdotool").status != 0) {
    missing = "xdotool";
  }
  if (!missing.empty()) {
    state.SkipWithError(("needs " + missing + " (run under scripts/with-services.sh)").c_str());
    return;
  }
  qv::testing::ServiceLock lock("desktop");
  qv::testing::TempDir home;
  Result<roads::runningProgram> program = roads::startOnDesktop(home);
  if (!program) {
    state.SkipWithError(program.error().Text().c_str());
    return;
  }
  const pid_t pid = program->child->Pid();
  const i18n::Messages& m = i18n::En();
  auto shows = [pid](std::string_view name) {
    return roads::probe("find " + std::to_string(pid) + " " + roads::ShellQuote(std::string(name)))
        .has_value();
  };
  // Each step leads from the state before to the next and says when it is there; the windows
  // opened on the way finish their first paints before the window starts.
  struct rest {
    std::string name;
    std::function<bool()> reach;
  };
  const std::vector<rest> rests = {
      {"panel", [&] { return eventually([&] { return shows(m.VoiceStrip.CollapsePanel); }); }},
      // A hidden window's controls stay on the accessibility bus: the click is all there is.
      {"tray", [&] { return roads::clickNamed(pid, std::string(m.VoiceStrip.CollapsePanel)); }},
      {"tray_page",
       [&] {
         return roads::clickTrayIcon() && eventually([&] { return shows(m.Tray.Settings); });
       }},
      {"main_window",
       [&] {
         return roads::clickNamed(pid, std::string(m.Tray.Settings)) &&
                eventually([&] { return shows(m.Settings.TabGeneral); });
       }},
      {"settings",
       [&] {
         return roads::clickNamed(pid, std::string(m.Settings.TabGeneral)) &&
                eventually([&] { return shows(m.Settings.LaunchAtLogin); });
       }},
  };
  const std::chrono::duration<double> window = idleWindow();
  for (auto _ : state) {
    // The start cue and the first runtime's loading end first.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    for (const rest& r : rests) {
      if (!r.reach()) {
        roads::picture("idle-" + r.name + ".png");
        state.SkipWithError(("the program could not be brought to " + r.name).c_str());
        break;
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const restFigures f = restingFigures(r.name, pid, window);
      state.counters[r.name + "_cpu_percent"] = f.cpuPercent;
      state.counters[r.name + "_wakeups_per_s"] = f.wakeups;
    }
    state.counters["rss_MiB"] = residentMiB(pid);
  }
  (void)program->quit();
}
BENCHMARK(BM_IdleWithTheTrayUp)->Iterations(1)->Unit(benchmark::kSecond);

// The threads of `pid` by id, with their names.
std::map<std::string, std::string> threadNames(pid_t pid) {
  std::map<std::string, std::string> out;
  for (const auto& [tid, t] : threadTimes(pid)) out[tid] = t.name;
  return out;
}

// How many windows of the process `pid` are shown, by the window system's account.
int shownWindows(pid_t pid) {
  const std::string out =
      qv::testing::RunCommand("xdotool search --onlyvisible --pid " + std::to_string(pid)).output;
  return static_cast<int>(std::count(out.begin(), out.end(), '\n'));
}

// How many times to ask in the conversation: QV_SESSION_TURNS, once by default.
int sessionTurns() {
  const char* text = std::getenv("QV_SESSION_TURNS");
  return text != nullptr ? std::max(1, std::atoi(text)) : 1;
}

void BM_ConversationLeavesNothing(benchmark::State& state) {
  if (std::string missing = roads::missingForRoads(); !missing.empty()) {
    state.SkipWithError(("needs " + missing + " (run under scripts/with-services.sh)").c_str());
    return;
  }
  qv::testing::ServiceLock lock("desktop");
  qv::testing::TempDir home;
  Result<qv::testing::SpokenFiles> question =
      qv::testing::SpeakToWav(home.path(), "hello world", "question", {.padAfter = 0.5});
  if (!question) {
    state.SkipWithError(question.error().Text().c_str());
    return;
  }
  // The chat service answers every completion with a short sentence the stand-in voice can say,
  // streamed when the request asks for a stream (a turn), whole otherwise (the memory's).
  qv::testing::HTTPServer chat;
  chat.Handle("POST", "/v1/chat/completions", [](const qv::testing::HTTPRequest& req) {
    if (req.body.find("\"stream\":true") == std::string::npos) {
      return qv::testing::JSONReply(
          R"({"id":"c1","object":"chat.completion","model":"test-model","choices":[{"index":0,)"
          R"("message":{"role":"assistant","content":"Hello world."},"finish_reason":"stop"}]})");
    }
    return qv::testing::SSEReply({
        R"({"id":"c1","object":"chat.completion.chunk","model":"test-model","choices":[{"index":0,"delta":{"content":"Hello world."},"finish_reason":null}]})",
        R"({"id":"c1","object":"chat.completion.chunk","model":"test-model","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})",
        "[DONE]",
    });
  });
  chat.Reply("GET", "/v1/models", qv::testing::JSONReply(R"({"data":[{"id":"test-model"}]})"));
  const std::string log = home.Join("program.log");
  Result<roads::runningProgram> program = roads::startOnDesktop(
      home, {.adjust = roads::chatModel(chat.URL("/v1")), .env = {}, .log = log});
  if (!program) {
    state.SkipWithError(program.error().Text().c_str());
    return;
  }
  const pid_t pid = program->child->Pid();
  const std::string spoken = home.Join("speaker.wav");
  Result<std::unique_ptr<qv::testing::ChildProcess>> speaker =
      roads::recordMonitor(roads::speakerMonitor, spoken);
  if (!speaker) {
    state.SkipWithError(speaker.error().Text().c_str());
    return;
  }
  auto peaks = [&] { return roads::blockPeaks(roads::wavSamples(spoken)); };
  // The speaker sounds from block `from` on, then falls quiet for half a second.
  auto soundedAndQuiet = [&](size_t from, std::chrono::seconds limit) {
    return eventually(
        [&] {
          std::vector<double> p = peaks();
          return roads::firstLoud(p, from, 0.01).has_value() && roads::quietAtEnd(p, 50);
        },
        limit);
  };
  const int asks = sessionTurns();
  for (auto _ : state) {
    // The start cue ends, the panel a first start opens is closed, and start-up's last work
    // settles.
    if (!eventually([&] { return roads::quietAtEnd(peaks(), 50); }, std::chrono::seconds(60))) {
      state.SkipWithError("the speaker never went quiet after the start");
      break;
    }
    if (!roads::clickNamed(pid, std::string(i18n::En().VoiceStrip.CollapsePanel))) {
      state.SkipWithError("the panel could not be closed");
      break;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const std::map<std::string, std::string> before = threadNames(pid);
    const double rssBefore = residentMiB(pid);
    const int shownBefore = shownWindows(pid);
    // The session opens with its cue.
    size_t from = peaks().size();
    if (roads::pressKeys("alt+v") || !soundedAndQuiet(from, std::chrono::seconds(60))) {
      state.SkipWithError("the session did not open");
      break;
    }
    // Each question is answered aloud. One spoken while the program lost captured audio (a
    // machine too busy for the sound server) goes unheard by design and is asked again.
    for (int turn = 1; turn <= asks && !state.error_occurred(); ++turn) {
      for (int attempt = 1;; ++attempt) {
        from = peaks().size();
        const int lost = roads::audioLosses(log);
        Result<std::unique_ptr<qv::testing::ChildProcess>> player =
            roads::playIntoMicrophone(question->wav);
        if (!player || (*player)->Stop(std::chrono::seconds(30)) != 0) {
          state.SkipWithError("the question could not be played");
          break;
        }
        if (soundedAndQuiet(from, std::chrono::seconds(20))) break;
        if (attempt == 3 || roads::audioLosses(log) == lost) {
          state.SkipWithError(("turn " + std::to_string(turn) + " was not answered aloud (" +
                               std::to_string(roads::audioLosses(log)) +
                               " losses of captured audio in all)")
                                  .c_str());
          break;
        }
      }
    }
    if (state.error_occurred()) break;
    // The session ends: the strip and the orb go, and the program shows what it showed before.
    if (roads::pressKeys("alt+v") ||
        !eventually([&] { return shownWindows(pid) == shownBefore; }, std::chrono::seconds(30))) {
      state.SkipWithError("the session did not end");
      break;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const std::map<std::string, std::string> after = threadNames(pid);
    for (const auto& [tid, name] : after) {
      if (before.count(tid) == 0) {
        std::fprintf(stderr, "new thread %s (%s)\n", name.c_str(), tid.c_str());
      }
    }
    for (const auto& [tid, name] : before) {
      if (after.count(tid) == 0) {
        std::fprintf(stderr, "gone thread %s (%s)\n", name.c_str(), tid.c_str());
      }
    }
    const restFigures rest = restingFigures("after_conversation", pid, idleWindow());
    state.counters["after_cpu_percent"] = rest.cpuPercent;
    state.counters["after_wakeups_per_s"] = rest.wakeups;
    state.counters["turns"] = asks;
    state.counters["threads_before"] = static_cast<double>(before.size());
    state.counters["threads_after"] = static_cast<double>(after.size());
    state.counters["rss_before_MiB"] = rssBefore;
    state.counters["rss_after_MiB"] = residentMiB(pid);
  }
  roads::stopRecorder(*speaker);
  (void)program->quit();
  if (state.error_occurred()) {
    // What the program said, and what the speaker played, for the failure.
    std::error_code ec;
    std::filesystem::copy_file(log, qv::testing::ArtifactPath("conversation-leaves-nothing.log"),
                               std::filesystem::copy_options::overwrite_existing, ec);
    std::filesystem::copy_file(spoken, qv::testing::ArtifactPath("conversation-leaves-nothing.wav"),
                               std::filesystem::copy_options::overwrite_existing, ec);
  }
}
BENCHMARK(BM_ConversationLeavesNothing)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace qv::cmd
