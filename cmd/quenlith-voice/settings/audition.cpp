/*
 * Produces a voice audition. A synthesiser callback collects PCM pieces, wavBytes encodes them as
 * 16-bit mono WAV, and previewer::run writes that to a fresh temporary file and hands its path to
 * a play callback. playWithSystemPlayer runs an external player on that file and waits for it.
 * newAudition wires these together on each call: it builds the voice, closes it afterwards and
 * joins both errors. At every stage failures become notice text from the message catalog, except
 * cancellation, which comes back as the context's own error.
 */
#include "cmd/quenlith-voice/settings/audition.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "cmd/quenlith-voice/dictation/dictation_recovery.h"
#include "internal/base/atomic_file.h"
#include "internal/base/gofmt.h"
#include "internal/base/random.h"
#include "internal/base/strings.h"
#include "internal/core/cloud.h"
#include "internal/speech/contract/session.h"

extern char** environ;

namespace qv::cmd {

std::string previewTextFor(std::string_view lang) {
  if (lang == "en") return "Hello, I am your voice assistant. The weather is nice today.";
  return "你好，我是你的语音助手，今天天气不错。";
}

namespace {

// Little-endian 16-bit write, low byte first, as both the WAV header and the samples need.
void put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}

// Little-endian 32-bit write; for example 48000 (0xBB80) appends 0x80, 0xBB, 0x00, 0x00.
void put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

}  // namespace

Result<std::string> wavBytes(const core::PCM& pcm) {
  if (pcm.Rate <= 0 || pcm.Samples.empty()) return qv::New("wav: no audio to write");
  // Two bytes per sample; for example 6 samples give 12 data bytes.
  const uint32_t dataBytes = static_cast<uint32_t>(2 * pcm.Samples.size());
  std::string out;
  // 44 is the fixed header written below: 12 bytes of RIFF header, 24 of fmt chunk and 8 of data
  // chunk header.
  out.reserve(44 + dataBytes);
  out += "RIFF";
  // The RIFF size counts everything after its own 8 bytes: 36 header bytes plus the data, so 48
  // for 12 data bytes.
  put32(out, 36 + dataBytes);
  out += "WAVEfmt ";
  put32(out, 16);
  // Format 1 (integer PCM), then 1 channel.
  put16(out, 1);
  put16(out, 1);
  put32(out, static_cast<uint32_t>(pcm.Rate));
  // The byte rate is the sample rate times two bytes per frame, so 24000 Hz gives 48000; the next
  // fields are a block align of 2 and 16 bits per sample.
  put32(out, static_cast<uint32_t>(pcm.Rate) * 2);
  put16(out, 2);
  put16(out, 16);
  out += "data";
  put32(out, dataBytes);
  for (float x : pcm.Samples) {
    int16_t v = 0;  // a NaN (a broken voice block) is silence, not an undefined conversion
    // Out-of-range samples clamp symmetrically to ±32767, so -32768 is never written.
    if (x >= 1) {
      v = 32767;
    } else if (x <= -1) {
      v = -32767;
    } else if (!std::isnan(x)) {
      // The cast truncates toward zero: 0.5 gives 16383 and -0.25 gives -8191.
      v = static_cast<int16_t>(x * 32767);
    }
    put16(out, static_cast<uint16_t>(v));
  }
  return out;
}

Result<std::string> writeWAV(const core::PCM& pcm, const i18n::NoticeText& notice) {
  Result<std::string> b = wavBytes(pcm);
  // The wav error text is replaced by the localised no-audio notice; as written, wavBytes fails
  // only for a missing rate or missing samples.
  if (!b) return qv::New(std::string(notice.AuditionNoAudio));
  return b;
}

Error explainErr(const Error& err, const i18n::Messages& m) {
  // ExplainFirst returns an empty string when it has nothing to say, and then the network notice
  // is used.
  std::string why = core::ExplainFirst(err, m);
  if (why.empty()) why = m.Notice.AuditionNetworkFailed;
  return qv::New(std::move(why));
}

Error playWithSystemPlayer(const Context& ctx, const std::string& path,
                           const i18n::NoticeText& notice, const std::string& player) {
  Result<std::string> program = findSystemPlayer(player);
  // Without a usable player no process is started and nothing is written to the pipe.
  if (!program) return qv::New(std::string(notice.AuditionPlayerMissing));
  int pipeFds[2];
  // The pipe collects the player's error output. Close-on-exec keeps both ends out of other
  // children, and the dup2 below gives this child its own copy as fd 2.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    return qv::New(std::string(notice.AuditionPlayFailed) + std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  std::vector<char*> argv = {const_cast<char*>(program->c_str()), const_cast<char*>(path.c_str()),
                             nullptr};
  pid_t pid = -1;
  // The file path is the player's only argument, and the child gets the current environment.
  const int rc = ::posix_spawn(&pid, program->c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (rc != 0) {
    ::close(pipeFds[0]);
    return qv::New(std::string(notice.AuditionPlayFailed) + std::strerror(rc));
  }
  // The player is killed when the context ends, but never after it was reaped: its pid could
  // belong to another process by then.
  auto mu = std::make_shared<std::mutex>();
  auto reaped = std::make_shared<bool>(false);
  Context::Registration stop = ctx.OnDone([mu, reaped, pid] {
    std::lock_guard<std::mutex> lock(*mu);
    // The kill happens only before reaping, and the same mutex guards the reap.
    if (!*reaped) ::kill(pid, SIGKILL);
  });
  std::string errText;
  char buf[4096];
  // Reads error output until every holder of the write end has closed it, normally when the player
  // exits or is killed.
  for (;;) {
    ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
    if (n > 0) {
      // Capture stops growing once 64 KiB is reached; one more read can still add up to 4096
      // bytes, and any further output is read and dropped.
      if (errText.size() < 65536) errText.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(pipeFds[0]);
  siginfo_t info{};
  // Waits for exit without reaping (WNOWAIT) and without the lock, so a cancellation can still
  // take the mutex and kill the player while it runs.
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  int status = 0;
  {
    std::lock_guard<std::mutex> lock(*mu);
    // The reap and the flag change happen together under the lock, so the stop callback sees
    // either a live pid or reaped set to true.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    *reaped = true;
  }
  // Unregisters the callback; from here on, cancelling the context no longer touches the pid.
  stop.Release();
  // A clean exit counts as success even if the context ended in the meantime.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return nullptr;
  // Otherwise a cancelled context is reported as cancellation, not as a player failure.
  if (Error err = ctx.Err()) return err;
  std::string reason(TrimSpace(errText));
  if (reason.empty()) {
    // Without error output the reason is the exit code or, for a killed player, the signal number,
    // for example "exit status 3" or "signal: 9".
    reason = WIFEXITED(status) ? Sprintf("exit status %d", WEXITSTATUS(status))
                               : Sprintf("signal: %d", WTERMSIG(status));
  }
  return qv::New(std::string(notice.AuditionPlayFailed) + reason);
}

Error previewer::run(const Context& ctx, const std::string& voiceID) const {
  const i18n::NoticeText& notice = messages.Notice;
  Result<core::PCM> pcm = synthesize(ctx, voiceID);
  if (!pcm) return pcm.error();
  Result<std::string> bytes = writeWAV(*pcm, notice);
  if (!bytes) return bytes.error();
  std::string dir = tempDir;
  // TMPDIR counts only when it is an absolute path; otherwise /tmp is used.
  if (dir.empty()) {
    const char* t = std::getenv("TMPDIR");
    dir = t != nullptr && t[0] == '/' ? t : "/tmp";
  }
  const std::string failed(notice.AuditionWriteFailed);
  // The random part keeps auditions that run at the same time in separate files.
  const std::string path = dir + "/voice-preview-" + RandomHex(8) + ".wav";
  // O_EXCL and O_NOFOLLOW make the open fail instead of reusing or following anything already at
  // the path; mode 0600 limits the file to its owner.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return qv::New(failed + PathErr("open", path, errno).Text());
  // Its destructor runs on every return after a successful open, including after playback, so the
  // file is unlinked each time; it refers to path, which is declared earlier and outlives it.
  struct remover {
    const std::string& path;
    ~remover() { ::unlink(path.c_str()); }
  } remove{path};
  if (Error err = WriteAll(fd, *bytes, path)) {
    ::close(fd);
    return qv::New(failed + err.Text());
  }
  if (::close(fd) != 0) return qv::New(failed + PathErr("close", path, errno).Text());
  // The file stays in place while play runs and is removed when run returns.
  return play(ctx, path);
}

previewFunc newAudition(std::string player, std::string tempDir) {
  return
      [player, tempDir](const Context& ctx, const voiceBuilder& build, const std::string& voiceID,
                        const std::string& lang, const i18n::Messages& m) -> Error {
        const i18n::NoticeText& notice = m.Notice;
        Result<std::shared_ptr<speech::Synthesizer>> synth = build(voiceID);
        // A builder failure returns before any previewer exists, so there is no voice to close.
        if (!synth) return explainErr(synth.error(), m);
        previewer p;
        p.messages = m;
        p.tempDir = tempDir;
        std::shared_ptr<speech::Synthesizer> voice = *synth;
        // The voice id given to synthesize is ignored, because the voice was already built for it.
        p.synthesize = [voice, lang, m](const Context& c, const std::string&) -> Result<core::PCM> {
          core::PCM pcm;
          Error err = voice->Generate(c, previewTextFor(lang), [&pcm](const core::PCM& piece) {
            // Each piece sets the rate, so the last piece's rate wins; samples are concatenated in
            // emit order.
            pcm.Rate = piece.Rate;
            pcm.Samples.insert(pcm.Samples.end(), piece.Samples.begin(), piece.Samples.end());
            return Error();
          });
          if (Error done = c.Err()) return done;  // a cancelled audition says so
          if (err) return explainErr(err, m);
          return pcm;
        };
        p.play = [player, notice](const Context& c, const std::string& path) {
          return playWithSystemPlayer(c, path, notice, player);
        };
        Error err = p.run(ctx, voiceID);
        // The voice is closed whatever run returned, and the two errors are joined.
        return Join({err, voice->Close()});
      };
}

}  // namespace qv::cmd
