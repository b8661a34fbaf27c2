/*
 * Recognises stored dictation recordings again, delivers heard text again, and plays recordings
 * through a player process. wavRetranscriber reads a WAV and may split it at pauses into pieces of
 * bounded length. It recognises each piece through a spanRecognizer and joins the texts. The
 * adapters here fit cloud, file and streaming recognisers to those interfaces, and meteredStream
 * records the seconds written to a stream once, on finish or abort. dictationPlayer runs one
 * player at a time and gives each a waiting thread. One mutex guards the current pid and the
 * reaping, so Stop can signal only that player.
 */
#include "cmd/quenlith-voice/dictation/dictation_recovery.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "internal/asr/doubao/stream.h"
#include "internal/base/gofmt.h"
#include "internal/base/strings.h"
#include "internal/dictation/recorder.h"
#include "internal/dictation/text.h"
#include "internal/runtimehost/speaker/turn_timing.h"
#include "internal/speech/local/local_voice.h"

extern char** environ;

namespace qv::cmd {

Duration cloudPieceLimit(std::string_view provider) {
  // Only these two providers get pieces of at most 55 seconds; zero means the recording is sent
  // whole.
  return provider == "xfyun" || provider == "quenlith" ? Duration(std::chrono::seconds(55))
                                                       : Duration::zero();
}

qv::Result<std::string> wavRetranscriber::Retranscribe(const Context& ctx,
                                                       const std::string& path) {
  // With VOICE_TIMING=1 a line says how long recognising the recording took, so that a
  // dictation's latency splits into recognition and everything after it.
  const bool timed = runtimehost::timingEnabled();
  const auto began = std::chrono::steady_clock::now();
  int64_t audioMs = 0;
  // audioMs stays 0 when the file cannot be read or its rate is not positive.
  qv::Result<std::string> text = retranscribe(ctx, path, &audioMs);
  if (timed) {
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - began);
    // took_ms is measured on the steady clock, while at_ms is wall-clock milliseconds since the
    // epoch.
    runtimehost::stderrLog(
        Sprintf("timing: dictation stage=recognised took_ms=%d audio_ms=%d ok=%t at_ms=%d",
                static_cast<int64_t>(took.count()), audioMs, text.has_value(),
                static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count())));
  }
  return text;
}

qv::Result<std::string> wavRetranscriber::retranscribe(const Context& ctx, const std::string& path,
                                                       int64_t* audioMs) {
  qv::Result<core::PCM> pcm = dictation::ReadWAV(path);
  if (!pcm) return pcm.error();
  // Milliseconds from the sample count: 48000 samples at 16000 Hz give 48000 * 1000 / 16000 =
  // 3000.
  if (pcm->Rate > 0) {
    *audioMs = static_cast<int64_t>(pcm->Samples.size()) * 1000 / pcm->Rate;
  }
  std::vector<core::PCM> pieces;
  // A limit of zero or less sends the whole recording as one piece.
  if (limit <= Duration::zero()) {
    pieces.push_back(std::move(*pcm));
  } else {
    pieces = dictation::SplitAtPauses(*pcm, limit);
  }
  std::string text;
  for (const core::PCM& piece : pieces) {
    qv::Result<std::string> got = rec->Recognize(ctx, piece);
    // One failed piece fails the whole recording, and text already recognised is dropped.
    if (!got) return got.error();
    // Each piece's text is joined onto what came before it, in recording order.
    text = dictation::JoinText(text, *got);
  }
  return text;
}

namespace {

class cloudSpanRecognizer final : public spanRecognizer {
 public:
  explicit cloudSpanRecognizer(std::shared_ptr<core::CloudASR> asr) : asr(std::move(asr)) {}
  qv::Result<std::string> Recognize(const Context& ctx, const core::PCM& pcm) override {
    qv::Result<core::Transcript> t = asr->Recognize(ctx, pcm);
    if (!t) return t.error();
    return std::move(t->Text);
  }

 private:
  const std::shared_ptr<core::CloudASR> asr;
};

class fileSpanRecognizer final : public spanRecognizer {
 public:
  explicit fileSpanRecognizer(std::shared_ptr<speech::FileRecognizer> rec) : rec(std::move(rec)) {}
  qv::Result<std::string> Recognize(const Context& ctx, const core::PCM& pcm) override {
    return rec->Recognize(ctx, pcm);
  }

 private:
  const std::shared_ptr<speech::FileRecognizer> rec;
};

class doubaoSession final : public doubaoStream {
 public:
  explicit doubaoSession(std::unique_ptr<asr::doubao::Stream> s) : s(std::move(s)) {}
  void Abort() override { s->Abort(); }
  // The stream's own written duration is the quantity the meter records.
  Duration Written() override { return s->Duration(); }
  qv::Result<streamAnswer> Finish(const Context& ctx) override {
    qv::Result<asr::doubao::Answer> a = s->Finish(ctx);
    if (!a) return a.error();
    return streamAnswer{a->Text, a->Emotion, a->Score};
  }
  void Write(const core::PCM& pcm) override { s->Write(pcm); }

 private:
  const std::unique_ptr<asr::doubao::Stream> s;
};

}  // namespace

std::shared_ptr<spanRecognizer> cloudSpan(std::shared_ptr<core::CloudASR> asr) {
  return std::make_shared<cloudSpanRecognizer>(std::move(asr));
}

std::shared_ptr<spanRecognizer> fileSpan(std::shared_ptr<speech::FileRecognizer> rec) {
  return std::make_shared<fileSpanRecognizer>(std::move(rec));
}

std::function<std::shared_ptr<doubaoStream>(const Context& ctx)> doubaoSessions(
    std::shared_ptr<asr::doubao::Recognizer> rec) {
  return [rec = std::move(rec)](const Context& ctx) -> std::shared_ptr<doubaoStream> {
    std::unique_ptr<asr::doubao::Stream> s = rec->OpenStream(ctx);
    // A stream that does not open gives null, which dictationStreams::OpenStream passes on as no
    // stream.
    if (!s) return nullptr;
    return std::make_shared<doubaoSession>(std::move(s));
  };
}

// ---- streams ----

void meteredStream::record() {
  // call_once records usage a single time, even when Finish and Abort are both called.
  std::call_once(recorded, [this] {
    const double secs = std::chrono::duration<double>(s->Written()).count();
    // Nothing is recorded without a recorder or when no audio was written.
    if (!usage || secs <= 0) return;
    core::SpeechUsage u;
    u.Kind = core::SpeechUsageASR;
    if (ident) {
      u.Provider = ident->SpeechProvider();
      u.Model = ident->SpeechModel();
    }
    u.Quantity = secs;
    usage->RecordSpeech(u);
  });
}

qv::Result<std::string> meteredStream::Finish(const Context& ctx) {
  qv::Result<streamAnswer> answer = s->Finish(ctx);
  // Usage is recorded before the result is checked, so a failed finish still records the audio
  // sent.
  record();
  if (!answer) return answer.error();
  return answer->Text;
}

void meteredStream::Abort() {
  s->Abort();
  record();
}

std::shared_ptr<dictation::UtteranceStream> dictationStreams::OpenStream(const Context& ctx) {
  // With no opener, or when opening fails, no stream is returned.
  std::shared_ptr<doubaoStream> s = open ? open(ctx) : nullptr;
  if (!s) return nullptr;
  return std::make_shared<meteredStream>(std::move(s), ident, usage);
}

// ---- repairs ----

qv::Result<std::string> hearRecording(const Context& ctx, dictation::Retranscriber* r,
                                      const std::string& folder,
                                      const dictation::history::Record& rec) {
  // Only the final path component is kept, so a stored "x/y.wav" is read as folder/y.wav, and
  // names like ".." are refused.
  const std::string name = std::filesystem::path(rec.Recording).filename().string();
  if (name.empty() || name == "." || name == ".." || r == nullptr || folder.empty()) {
    return Error(desktop::ErrNoAudioToRecognise);
  }
  // A stored name never reaches outside the recordings folder.
  qv::Result<std::string> text = r->Retranscribe(ctx, folder + "/" + name);
  if (!text) return Errorf("dictation: recognise the recording again: %w", text.error());
  std::string trimmed(TrimSpace(*text));
  // A recording that recognises to white space alone is reported as no words heard, not as an
  // empty success.
  if (trimmed.empty()) return Error(desktop::ErrNoWordsHeardAgain);
  return trimmed;
}

qv::Result<RetryResult> deliverHeard(dictation::Inserter& inserter,
                                     const dictation::history::Record& rec) {
  // The stored heard text is delivered again after trimming; nothing is recognised.
  std::string heard(TrimSpace(rec.Heard));
  if (heard.empty()) return Error(desktop::ErrNoHeardText);
  dictation::Delivery d = dictation::Deliver(Background(), inserter, heard, rec.App);
  RetryResult out;
  out.Text = std::move(heard);
  out.Outcome = dictation::OutcomeText(d.Outcome);
  out.Method = dictation::MethodText(d.Method);
  return out;
}

// ---- the player ----

namespace {

bool isExecutable(const std::string& path) {
  struct stat st {};
  // A path counts only when it is a regular file that this process may execute, so a folder with
  // its execute bit set does not.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

dictationPlayer::dictationPlayer(std::string dir, std::string player)
    : dir(std::move(dir)), player(std::move(player)) {}

dictationPlayer::~dictationPlayer() {
  // Every earlier player was killed when the next one started, so after this every waiting thread
  // can reap its player and end.
  Stop();
  std::vector<waiter> left;
  {
    std::lock_guard<std::mutex> lock(mu);
    // The list is moved out under the lock and destroyed outside it, because each thread takes mu
    // before it ends; joining while holding mu would deadlock.
    left.swap(waiters);
  }
  // The threads join as `left` goes; each ends once its (killed) player has been reaped.
}

qv::Result<std::string> dictationPlayer::findPlayer() const { return findSystemPlayer(player); }

qv::Result<std::string> findSystemPlayer(const std::string& player) {
  if (!player.empty()) {
    // An explicit player must exist and be executable, and then PATH is not searched.
    if (isExecutable(player)) return player;
    return New("no system player at " + player);
  }
  const char* path = std::getenv("PATH");
  // Names are tried in order, and each name is searched through every PATH folder before the next
  // name is tried.
  for (const char* name : {"paplay", "pw-play", "aplay"}) {
    // An unset PATH falls back to two standard folders, and empty entries are skipped rather than
    // read as the current folder.
    for (std::string_view folder : Split(path != nullptr ? path : "/usr/bin:/bin", ":")) {
      if (folder.empty()) continue;
      std::string candidate = std::string(folder) + "/" + name;
      if (isExecutable(candidate)) return candidate;
    }
  }
  return New("no system player at paplay, pw-play or aplay on PATH");
}

Error dictationPlayer::Play(std::string file, std::function<void()> done) {
  const std::string name = std::filesystem::path(file).filename().string();
  // As in hearRecording, only the name's final component is looked up inside dir.
  if (name.empty() || name == "." || name == "..") {
    return New("dictation: no recording named " + Sprintf("%q", file));
  }
  const std::string path = dir + "/" + name;
  struct stat st {};
  // The file and the player are checked before Stop, so a missing recording or player leaves the
  // current playback running.
  if (::stat(path.c_str(), &st) != 0) {
    return Errorf("stat %s: %s", path, std::strerror(errno));
  }
  qv::Result<std::string> program = findPlayer();
  if (!program) return program.error();
  // Stop takes mu itself, so it must run before the lock below is taken.
  Stop();

  std::vector<char*> argv = {const_cast<char*>(program->c_str()), const_cast<char*>(path.c_str()),
                             nullptr};
  pid_t pid = -1;
  std::lock_guard<std::mutex> lock(mu);
  // Join the threads of plays that have ended (they no longer take the lock).
  std::erase_if(waiters, [](waiter& w) { return w.exited->load(); });
  const int rc = ::posix_spawn(&pid, program->c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return Errorf("start %s: %s", *program, std::strerror(rc));
  // cmd names the newest player, and a waiting thread of an older one leaves it alone.
  cmd = pid;
  auto exited = std::make_shared<std::atomic<bool>>(false);
  waiters.push_back({std::jthread([this, pid, exited, done = std::move(done)] {
                       // Wait for the end without reaping: until it is reaped below, under the
                       // lock, the pid cannot be reused, so Stop never signals another process.
                       siginfo_t info{};
                       // The wait is retried only on EINTR; any other failure goes straight on to
                       // the reap.
                       while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) <
                                  0 &&
                              errno == EINTR) {
                       }
                       {
                         std::lock_guard<std::mutex> ended(mu);
                         // A newer play is never forgotten here.
                         if (cmd == pid) cmd = -1;
                         int status = 0;
                         ::waitpid(pid, &status, 0);
                       }
                       // done runs on the waiting thread, outside the lock, and runs for a stopped
                       // or replaced player as well.
                       if (done) done();
                       // Set last, so Play erases the entry only once done has returned.
                       exited->store(true);
                     }),
                     exited});
  return nullptr;
}

void dictationPlayer::Stop() {
  std::lock_guard<std::mutex> lock(mu);
  // Signalled under the lock: its waiting thread reaps it only under the lock, so the pid is
  // still the player's.
  if (cmd > 0) ::kill(cmd, SIGKILL);
  // Clearing cmd means a later Stop, and the waiting thread, find no player to signal.
  cmd = -1;
}

}  // namespace qv::cmd
