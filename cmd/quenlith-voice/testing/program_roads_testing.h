#pragma once
// Helpers of the tests and benchmarks that drive the whole program along its roads on the test
// desktop (scripts/with-services.sh): the services they need, the program started with the
// microphone sink "mic16" as its microphone, synthetic key presses (XTest, through xdotool),
// sound played into the microphone, the text of another application's field read through the
// accessibility bus, strip screenshots, and the loudness of recordings. Header-only, shared by
// the test and benchmark binaries. One thread owns each object.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/quenlith-voice/testing/run_testing.h"
#include "cmd/quenlith-voice/testing/tray_watch_testing.h"
#include "internal/base/result.h"
#include "internal/dictation/history/store.h"
#include "internal/testing/child_process.h"
#include "internal/testing/command.h"
#include "internal/testing/services.h"
#include "internal/testing/spoken_audio.h"
#include "internal/testing/temp_dir.h"

namespace qv::cmd::roads {

using qv::testing::ShellQuote;

// The sink whose monitor the program hears as its microphone, and the speaker sink.
inline constexpr const char* micSink = "mic16";
inline constexpr const char* speakerMonitor = "null16.monitor";

// Empty when every service of a road runs (and the tools it drives are there); otherwise what
// is missing.
inline std::string missingForRoads() {
  std::string missing = qv::testing::MissingService(
      {"QV_TEST_DISPLAY", "QV_TEST_WINDOW_MANAGER", "QV_TEST_TRAY", "QV_TEST_SOUND_SERVER",
       "QV_TEST_SECRET_SERVICE", "QV_TEST_ACCESSIBILITY"});
  if (!missing.empty()) return missing;
  if (!qv::testing::SpeechToolsAvailable()) return "espeak-ng and sox";
  if (qv::testing::RunCommand("command -v xdotool paplay parec").status != 0) {
    return "xdotool, paplay and parec";
  }
  return "";
}

}  // namespace qv::cmd::roads

// Skips the running test (or fails it where every service is required) unless every service of
// a road runs and the tools it drives are there. For the top of a test body:
//   QV_NEED_ROADS();
#define QV_NEED_ROADS()                                                                    \
  if (std::string qvMissing_ = ::qv::cmd::roads::missingForRoads(); !qvMissing_.empty()) { \
    if (::qv::testing::ServicesRequired()) FAIL() << qvMissing_ << " is required";         \
    GTEST_SKIP() << "needs " << qvMissing_ << " (run under scripts/with-services.sh)";     \
  }                                                                                        \
  static_assert(true)

namespace qv::cmd::roads {

// The program started with the microphone sink's monitor as its microphone and its tray icon up.
struct runningProgram {
  std::unique_ptr<qv::testing::ChildProcess> child;
  std::chrono::steady_clock::time_point started;
  std::chrono::steady_clock::time_point shown;  // when the tray host took its icon in

  // Asks it to quit the way the system does; its wait status (it is killed after `limit`).
  int quit(std::chrono::seconds limit = std::chrono::seconds(60)) {
    if (!child) return -1;
    ::kill(child->Pid(), SIGTERM);
    return child->Stop(limit);
  }
};

// How the program is started beyond its test configuration.
struct startOptions {
  std::function<void(settings::Config&)> adjust;  // changes to the configuration written first
  std::vector<std::string> env;                   // more variables ("NAME=value")
  std::string log;  // its error stream is appended to this file (by default one in its home)
  // Whether the tray host's panel grows when it takes the icon in, which is then waited for (the
  // X desktop's does; one a compositor lays out does not); `shown` is the start time otherwise.
  bool awaitTray = true;
};

// The configuration change that makes `endpoint`, a loopback peer playing an OpenAI-style chat
// service, the model of the program ("test-model").
inline std::function<void(settings::Config&)> chatModel(std::string endpoint) {
  return [endpoint](settings::Config& c) {
    c.Provider = "magpie";
    c.Endpoint = endpoint;
    c.Model = "test-model";
  };
}

inline Result<runningProgram> startOnDesktop(const qv::testing::TempDir& home,
                                             const startOptions& opts) {
  std::unique_ptr<TrayWatch> tray;
  if (opts.awaitTray) {
    Result<std::unique_ptr<TrayWatch>> opened = TrayWatch::Open();
    if (!opened) return Wrap(opened.error(), "roads");
    tray = std::move(*opened);
  }
  const int before = tray ? tray->Width() : 0;
  runningProgram p;
  p.started = std::chrono::steady_clock::now();
  // A starter that replaces itself with the program, so the process id is the program's.
  const std::string log = opts.log.empty() ? home.Join("program-errors.log") : opts.log;
  const std::string program = home.Join("start-program.sh");
  std::ofstream(program) << "#!/bin/sh\nexec " << ShellQuote(programPath()) << " \"$@\" 2>>"
                         << ShellQuote(log) << "\n";
  if (::chmod(program.c_str(), 0700) != 0) return New("roads: the starter cannot be made");
  // Its own windows go on the accessibility bus (as with a screen reader running), so that the
  // tests can find its buttons by name.
  std::vector<std::string> env = {std::string("PULSE_SOURCE=") + micSink + ".monitor",
                                  "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1", "VOICE_TIMING=1"};
  env.insert(env.end(), opts.env.begin(), opts.env.end());
  Result<std::unique_ptr<qv::testing::ChildProcess>> child =
      startProgram(program, home, env, opts.adjust);
  if (!child) return child.error();
  p.child = std::move(*child);
  if (tray && !tray->AwaitWider(before, std::chrono::seconds(90))) {
    return New("roads: the tray host never took the program's icon in");
  }
  p.shown = tray ? std::chrono::steady_clock::now() : p.started;
  // The first runtime loads after the icon is up; the roads start once it is in place (its
  // timing line says so).
  auto loaded = [&log] {
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.find("timing: startup first runtime ") != std::string::npos;
  };
  if (!eventually(loaded, std::chrono::seconds(120))) {
    return New("roads: the program's first runtime never loaded; its log is " + log);
  }
  return p;
}

inline Result<runningProgram> startOnDesktop(const qv::testing::TempDir& home) {
  return startOnDesktop(home, startOptions{});
}

// Presses a key combination ("ctrl+alt+d") through the XTest extension.
inline Error pressKeys(const std::string& combo) {
  return qv::testing::RunChecked("xdotool key --clearmodifiers " + ShellQuote(combo));
}

// Plays a WAV file into the microphone sink; the player runs on while the caller goes on.
inline Result<std::unique_ptr<qv::testing::ChildProcess>> playIntoMicrophone(
    const std::string& wav) {
  return qv::testing::ChildProcess::Start(
      {"/usr/bin/paplay", std::string("--device=") + micSink, "--latency-msec=10", wav});
}

// Records a sink's monitor into a WAV file until stopped.
inline Result<std::unique_ptr<qv::testing::ChildProcess>> recordMonitor(const std::string& source,
                                                                        const std::string& wav) {
  return qv::testing::ChildProcess::Start({"/usr/bin/parec", "--device=" + source,
                                           "--latency-msec=10", "--rate=16000", "--channels=1",
                                           "--format=s16le", "--file-format=wav", wav});
}

// Stops a recorder so that it finishes its file.
inline void stopRecorder(std::unique_ptr<qv::testing::ChildProcess>& recorder) {
  if (!recorder) return;
  ::kill(recorder->Pid(), SIGINT);
  (void)recorder->Stop(std::chrono::seconds(5));
  recorder.reset();
}

// A picture of the screen (cut to `crop`, an ImageMagick geometry, when given), saved as an
// artifact.
inline void picture(const std::string& name, const std::string& crop = "") {
  (void)qv::testing::RunCommand("import -window root " +
                                (crop.empty() ? std::string() : "-crop " + crop + " ") +
                                ShellQuote(qv::testing::ArtifactPath(name)));
}

// A picture of the strip's part of the screen (it sits at the bottom, in the middle).
inline void stripPicture(const std::string& name) { picture(name, "720x160+280+640"); }

// Runs the accessibility probe (testdata/atspi_probe.py) with `args`; its output, or nothing
// when it found nothing.
inline std::optional<std::string> probe(const std::string& args) {
  qv::testing::CommandResult r = qv::testing::RunCommand(
      "/usr/bin/python3 " +
      ShellQuote(qv::testing::SourceDir() + "/cmd/quenlith-voice/testdata/atspi_probe.py") + " " +
      args + " 2>/dev/null");
  if (!r.Exited() || r.ExitCode() != 0) return std::nullopt;
  return r.output;
}

// The text of the first text field of the application with process id `pid`, read through the
// accessibility bus; nothing when it cannot be read.
inline std::optional<std::string> fieldText(int pid) {
  return probe("text " + std::to_string(pid));
}

// Clicks the middle of the first showing element named `name` (of `role`, when given) of the
// application with process id `pid`, found through the accessibility bus; false when there is
// none.
inline bool clickNamed(int pid, const std::string& name, const std::string& role = "") {
  std::string args = "find " + std::to_string(pid) + " " + ShellQuote(name);
  if (!role.empty()) args += " " + ShellQuote(role);
  std::optional<std::string> frame = probe(args);
  int x = 0, y = 0, w = 0, h = 0;
  if (!frame || std::sscanf(frame->c_str(), "%d %d %d %d", &x, &y, &w, &h) != 4 || w <= 0 ||
      h <= 0) {
    return false;
  }
  return !qv::testing::RunChecked("xdotool mousemove " + std::to_string(x + w / 2) + " " +
                                  std::to_string(y + h / 2) + " click 1");
}

// Clicks the middle of the tray host's panel, where the program's icon is the only one.
inline bool clickTrayIcon() {
  std::string tree =
      qv::testing::RunCommand("xwininfo -root -tree", {qv::testing::Capture::kOutputAndErrors})
          .output;
  std::smatch m;
  static const std::regex panel(
      R"re("panel": \("panel" "trayer"\)\s+(\d+)x(\d+)[+-]-?\d+[+-]-?\d+\s+\+(-?\d+)\+(-?\d+))re");
  if (!std::regex_search(tree, m, panel)) return false;
  const int x = std::stoi(m[3].str()) + std::stoi(m[1].str()) / 2;
  const int y = std::stoi(m[4].str()) + std::stoi(m[2].str()) / 2;
  return !qv::testing::RunChecked("xdotool mousemove " + std::to_string(x) + " " +
                                  std::to_string(y) + " click 1");
}

// The ids of the viewable windows of the process `pid`: the toolkit names the process of each of
// its windows, pop-up menus included, in _NET_WM_PID.
inline std::set<std::string> shownWindows(int pid) {
  std::istringstream ids(
      qv::testing::RunCommand("xdotool search --onlyvisible --pid " + std::to_string(pid)).output);
  std::set<std::string> out;
  for (std::string id; std::getline(ids, id);) {
    if (!id.empty() && id.find_first_not_of("0123456789") == std::string::npos) out.insert(id);
  }
  return out;
}

// Quits the program from its tray menu: the icon opens the tray page, whose "More" menu has
// "Quit" (the last item). Its wait status, or an error saying which step found nothing.
inline Result<int> quitFromTrayMenu(runningProgram& p,
                                    std::chrono::seconds limit = std::chrono::seconds(60)) {
  const int pid = p.child->Pid();
  if (!clickTrayIcon()) return New("roads: the tray icon cannot be clicked");
  if (!eventually([&] { return probe("find " + std::to_string(pid) + " More").has_value(); },
                  std::chrono::seconds(20))) {
    return New("roads: the tray page with its More button did not open");
  }
  picture("program-tray-page.png", "480x400+800+0");
  const std::set<std::string> before = shownWindows(pid);
  if (!clickNamed(pid, "More")) return New("roads: More cannot be clicked");
  // The menu is a pop-up of the window system that the accessibility bus does not list: it is
  // the program's window that shows after the click. It takes the keyboard as it shows, and Up
  // from no choice picks its last item, Quit.
  std::string menu;
  const bool opened = eventually(
      [&] {
        for (const std::string& id : shownWindows(pid)) {
          if (before.count(id) == 0) menu = id;
        }
        return !menu.empty();
      },
      std::chrono::seconds(30));
  if (!opened) return New("roads: the More menu did not open");
  if (pressKeys("Up")) return New("roads: the menu cannot be moved in");
  picture("program-tray-menu.png", "480x400+800+0");
  if (pressKeys("Return")) return New("roads: Quit cannot be chosen");
  return p.child->Stop(limit);
}

// The samples of a WAV file (16-bit mono after its 44-byte header) as fractions of full scale.
inline std::vector<float> wavSamples(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> out;
  for (size_t i = 44; i + 1 < bytes.size(); i += 2) {
    int16_t v = static_cast<int16_t>(static_cast<uint8_t>(bytes[i]) |
                                     (static_cast<uint8_t>(bytes[i + 1]) << 8));
    out.push_back(static_cast<float>(v) / 32768.0f);
  }
  return out;
}

// The last record of the program's dictation history (in `home`) whose text holds `text`;
// nothing when there is none, an error when the history cannot be opened.
inline Result<std::optional<dictation::history::Record>> dictationRecord(
    const qv::testing::TempDir& home, std::string_view text) {
  const std::string data = home.Join(".quenlithvoice");
  Result<std::unique_ptr<dictation::history::Store>> store =
      dictation::history::Open(data + "/state/dictation-history.jsonl", data + "/dictation");
  if (!store) return store.error();
  std::optional<dictation::history::Record> record;
  for (const dictation::history::Record& r : (*store)->Records()) {
    if (r.Text.find(text) != std::string::npos) record = r;
  }
  return record;
}

// How many times the program has lost captured audio so far, or had its capture fail (a stream
// starved for seconds ends the session), by its log (VOICE_TIMING lines).
// Words spoken across such a loss are dropped by design; on a machine too loaded to keep up
// with the stream a test is skipped with the figure rather than failed.
inline int audioLosses(const std::string& log) {
  std::ifstream in(log);
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    const bool lost = line.find("stage=audio_lost") != std::string::npos ||
                      line.find("stage=capture_failed") != std::string::npos;
    n += lost ? 1 : 0;
  }
  return n;
}

// The loudness of each 10 ms block (160 samples at 16 kHz) of a recording, as its peak.
inline std::vector<double> blockPeaks(const std::vector<float>& samples) {
  std::vector<double> out;
  for (size_t at = 0; at + 160 <= samples.size(); at += 160) {
    double top = 0;
    for (size_t i = at; i < at + 160; ++i) top = std::max(top, std::fabs(double(samples[i])));
    out.push_back(top);
  }
  return out;
}

// The first block from `from` on whose peak reaches `level`; nothing when there is none yet.
inline std::optional<size_t> firstLoud(const std::vector<double>& peaks, size_t from,
                                       double level) {
  for (size_t at = from; at < peaks.size(); ++at) {
    if (peaks[at] >= level) return at;
  }
  return std::nullopt;
}

// Whether the last `blocks` blocks are all quiet (below 0.01 of full scale).
inline bool quietAtEnd(const std::vector<double>& peaks, size_t blocks) {
  if (peaks.size() < blocks) return false;
  return std::all_of(peaks.end() - static_cast<std::ptrdiff_t>(blocks), peaks.end(),
                     [](double p) { return p < 0.01; });
}

inline double peakOf(const std::vector<float>& samples) {
  double top = 0;
  for (float s : samples) top = std::max(top, static_cast<double>(std::fabs(s)));
  return top;
}

}  // namespace qv::cmd::roads
