#pragma once
// The whole life of the program on the main thread: start-up, the application loop and the
// shutdown. `run` returns the first fatal start-up error, or the loop's result as the shutdown
// steps amended it. `runWith` is the same over seams that tests replace: the UI toolkit, the
// sound backend, the cue service, the keychain, the addresses of the cloud speech services, and
// a hook told of every step (which may make it fail) and of every shutdown step.

#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"

namespace qv::desktop {
class App;
}
namespace qv::desktop::ui {
class Platform;
struct QtOptions;
}  // namespace qv::desktop::ui
namespace qv::audio {
class streamBackend;
class OutputCuePlayer;
}  // namespace qv::audio
namespace qv::speech {
class Notifications;
}
namespace qv::dictation {
class Inserter;
}

namespace qv::cmd {

class loginItem;

struct runSeams {
  // The UI toolkit; the Qt platform when empty.
  std::function<Result<std::unique_ptr<desktop::ui::Platform>>(const desktop::ui::QtOptions&)>
      platform;
  // The duplex device's stream backend; PortAudio when empty.
  std::function<std::unique_ptr<audio::streamBackend>()> audioBackend;
  // The cue service over the device's cue player; the real one when empty.
  std::function<Result<std::unique_ptr<speech::Notifications>>(audio::OutputCuePlayer*)> cues;
  // The dictation inserter of every runtime; the desktop's own when empty.
  std::function<std::shared_ptr<dictation::Inserter>()> newInserter;
  // Told the name of each start-up step as it begins; an error it answers is that step's fatal
  // error.
  std::function<Error(std::string_view step)> step;
  // Told the name of each shutdown step as it runs.
  std::function<void(std::string_view step)> shutdown;
  // Where the cloud speech clients of every runtime connect, by vendor id ("openai" →
  // "http://127.0.0.1:8080/v1"); a vendor not named uses its service's own address.
  std::map<std::string, std::string> speechEndpoints;
  // The system's open-at-login switch; the XDG autostart entry when empty.
  std::shared_ptr<loginItem> login;
  // Whether the program runs packaged; when empty, a program in a bundle or a release build.
  std::function<bool()> packaged;
  // Run on the UI thread once the loop runs, after the launch listener: `started` with the
  // desktop façade, then `ready`.
  std::function<void(desktop::App&)> started;
  std::function<void(desktop::ui::Platform&)> ready;
  // Run on the UI thread once the first runtime is installed or its build failed (or, when none
  // is built, from the launch listener after `started`).
  std::function<void(desktop::App&)> firstRuntime;
  // Run on the first-runtime thread, under the configuration lock, before the build.
  std::function<void()> building;
  std::ostream* log = nullptr;  // the error stream; std::cerr when null
};

Error run(int argc, char** argv);
Error runWith(const std::vector<std::string>& args, std::string_view argv0, const runSeams& seams);

}  // namespace qv::cmd
