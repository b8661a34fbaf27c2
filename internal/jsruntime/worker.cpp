// The worker's side: its main loop, the proxies of host functions, and the stop signal.

#include "internal/jsruntime/worker.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "internal/jsruntime/script.h"
#include "internal/jsruntime/wire.h"

namespace qv::jsruntime::worker {
namespace {

// The guard of the script's runtime, for the stop signal's handler.
std::atomic<engine::Guard*> stopTarget{nullptr};

void onStop(int, siginfo_t* info, void*) {
  engine::Guard* g = stopTarget.load(std::memory_order_relaxed);
  if (g != nullptr && info != nullptr) {
    g->RequestStop(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(info->si_value.sival_ptr)));
  }
}

// Whatever goes wrong with the socket ends the worker: the program reads that as its end.
[[noreturn]] void quit(int code) { _exit(code); }

void readFull(char* p, size_t n) {
  while (n > 0) {
    ssize_t got = read(socketFd, p, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) quit(0);
    p += got;
    n -= static_cast<size_t>(got);
  }
}

void send(const wire::Frame& f) {
  const std::string bytes = wire::Encode(f);
  const char* p = bytes.data();
  size_t n = bytes.size();
  while (n > 0) {
    ssize_t put = write(socketFd, p, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) quit(0);
    p += put;
    n -= static_cast<size_t>(put);
  }
}

wire::Frame receive(const wire::FunctionFromHandle& functions) {
  char header[wire::headerBytes];
  readFull(header, sizeof header);
  const uint32_t n = wire::PayloadLength(header);
  if (n > wire::maxProgramFrame) quit(2);
  std::string payload(n, '\0');
  readFull(payload.data(), n);
  // The program's values are its own; only the size of the frame bounds them.
  Result<wire::Frame> f =
      wire::Decode(payload, {wire::maxProgramFrame, wire::maxProgramFrame, 100000}, functions);
  if (!f) quit(2);
  return std::move(*f);
}

uint64_t currentStep = 0;

// A host function of the program as the script sees it: a HostCall frame, then the answer.
Value proxy(uint64_t handle);

wire::Frame answer(const wire::FunctionFromHandle& functions) {
  wire::Frame f = receive(functions);
  if (f.step != currentStep) quit(2);
  return f;
}

Value proxy(uint64_t handle) {
  return Value::Func([handle](const List& args) -> Result<Value> {
    send({wire::Kind::HostCall,
          currentStep,
          {Value::Number(static_cast<double>(handle)), Value::Array(args)}});
    wire::Frame a = answer(proxy);
    switch (a.kind) {
      case wire::Kind::Reply:
        if (a.body.size() == 1) return a.body[0];
        break;
      case wire::Kind::Throw:
        if (a.body.size() == 2 && a.body[0].IsString()) {
          if (a.body[1].AsBool()) return TypeError(a.body[0].AsString());
          return New(a.body[0].AsString());
        }
        break;
      case wire::Kind::Panic:
        // Ends the step the way a host function that threw does in the program.
        throw std::runtime_error("the host function broke");
      default:
        break;
    }
    quit(2);
  });
}

void sendResult(uint64_t step, const engine::StepResult& r) {
  using End = engine::StepResult::End;
  switch (r.end) {
    case End::Done:
      send({wire::Kind::Done, step, {r.value}});
      return;
    case End::Thrown:
      send({wire::Kind::Failed,
            step,
            {Value::String("thrown"), Value::String(r.text), Value::String(r.frame)}});
      return;
    case End::Interrupted:
      send({wire::Kind::Failed,
            step,
            {Value::String("interrupted"), Value::String(""), Value::String(r.frame)}});
      return;
    case End::Panicked:
      send({wire::Kind::Failed,
            step,
            {Value::String("panicked"), Value::String(r.text), Value::String("")}});
      return;
    case End::NotAFunction:
      send({wire::Kind::Failed,
            step,
            {Value::String("notfunction"), Value::String(""), Value::String("")}});
      return;
  }
}

std::string text(const List& body, size_t i) {
  return i < body.size() && body[i].IsString() ? body[i].AsString() : std::string();
}

size_t size(const List& body, size_t i) {
  return i < body.size() && body[i].kind() == Value::Kind::Number
             ? static_cast<size_t>(body[i].AsNumber())
             : 0;
}

void serve() {
  std::unique_ptr<engine::Script> script;
  for (;;) {
    wire::Frame f = receive(proxy);
    const List& b = f.body;
    if (script == nullptr && f.kind != wire::Kind::Load && f.kind != wire::Kind::Probe) quit(2);
    switch (f.kind) {
      case wire::Kind::Load: {
        if (script != nullptr) quit(2);
        engine::ScriptOptions o;
        o.Name = text(b, 0);
        o.Prefix = text(b, 1);
        o.Memory = size(b, 2);
        o.Stack = size(b, 3);
        o.CompileStack = compileStack;
        Result<std::unique_ptr<engine::Script>> s = engine::Script::New(o, text(b, 4));
        if (!s) {
          send({wire::Kind::Failed,
                f.step,
                {Value::String("error"), Value::String(s.error().Text()), Value::String("")}});
          break;
        }
        script = std::move(*s);
        stopTarget.store(&script->guard());
        send({wire::Kind::Done, f.step, {Value()}});
        break;
      }
      case wire::Kind::Set: {
        Error err = b.size() == 2 ? script->Set(text(b, 0), b[1]) : New("a set without a value");
        if (err) {
          send({wire::Kind::Failed,
                f.step,
                {Value::String("error"), Value::String(err.Text()), Value::String("")}});
        } else {
          send({wire::Kind::Done, f.step, {Value()}});
        }
        break;
      }
      case wire::Kind::Run:
        currentStep = f.step;
        sendResult(f.step, script->RunTopLevel(f.step));
        currentStep = 0;
        break;
      case wire::Kind::Call:
        currentStep = f.step;
        sendResult(f.step, script->Call(f.step, text(b, 0), b.size() > 1 ? b[1].AsList() : List{}));
        currentStep = 0;
        break;
      case wire::Kind::Has:
        send({wire::Kind::Done, f.step, {Value::Bool(script->HasFunction(text(b, 0)))}});
        break;
      case wire::Kind::Probe:
        RunProbe(static_cast<Probe>(size(b, 0)));
        send({wire::Kind::Done, f.step, {Value()}});
        break;
      default:
        quit(2);
    }
  }
}

// Runs a small script through every kind of step and drops it. A fresh process pays for the
// first touch of every page it uses (the engine's code, its heap), which on some machines costs
// far more than the work itself; a worker kept ready pays it before it is given its script.
void warmUp() {
  engine::ScriptOptions o;
  o.Name = "warm-up.js";
  o.Prefix = "jsruntime";
  o.Memory = 4u << 20;
  o.Stack = 256u << 10;
  o.CompileStack = compileStack;
  Result<std::unique_ptr<engine::Script>> s =
      engine::Script::New(o, "const t = {a: [1, 'b']}; function f(x) { return {x, t}; }");
  if (!s) return;
  (void)(*s)->Set("g", Value::Object({{"k", Value::String("v")}}));
  (void)(*s)->RunTopLevel(1);
  (void)(*s)->Call(2, "f", {Value::Number(1)});
  (void)(*s)->HasFunction("f");
}

int serveOne() {
  struct sigaction sa {};
  sa.sa_sigaction = onStop;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  if (sigaction(stopSignal(), &sa, nullptr) != 0) return 120;
  sigset_t all;
  sigemptyset(&all);
  if (sigprocmask(SIG_SETMASK, &all, nullptr) != 0) return 120;
  Confine();
  warmUp();
  serve();
  return 0;
}

// The socket sent with one message on the zygote's socket; -1 when the message carries none, and
// the zygote ends when its socket closes.
int receiveSocket() {
  fdMessage m;
  ssize_t n;
  while ((n = recvmsg(socketFd, &m.msg, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
  }
  if (n <= 0) _exit(0);
  cmsghdr* c = CMSG_FIRSTHDR(&m.msg);
  if (c == nullptr || c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS ||
      c->cmsg_len != CMSG_LEN(sizeof(int))) {
    return -1;
  }
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
  return fd;
}

int zygote() {
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return 120;
  const pid_t program = getppid();
  for (;;) {
    const int fd = receiveSocket();
    if (fd < 0) continue;
    // A copy of this process whose parent is the program, so the program reaps it and knows it
    // by its pid as it does a worker it started itself. No thread but this one exists here.
    const long pid = syscall(SYS_clone, CLONE_PARENT | SIGCHLD, 0L, 0L, 0L, 0L);
    if (pid == 0) {
      // The worker: it dies with the program's thread that started the zygote, and its socket
      // takes the place of the zygote's.
      if (prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0 || getppid() != program ||
          dup3(fd, socketFd, 0) != socketFd) {
        _exit(127);
      }
      _exit(serveOne());
    }
    close(fd);
    const int32_t answer = pid > 0 ? static_cast<int32_t>(pid) : -1;
    if (send(socketFd, &answer, sizeof answer, MSG_NOSIGNAL) != sizeof answer) _exit(0);
  }
}

}  // namespace

int Main(int argc, char** argv) {
  // Before anything else, the zygote's first request included: whatever the program may do as
  // root, neither the zygote nor a worker can.
  DropCapabilities();
  if (argc > 1 && std::string_view(argv[1]) == zygoteFlag) return zygote();
  return serveOne();
}

}  // namespace qv::jsruntime::worker
