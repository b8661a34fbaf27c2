#pragma once
// Private to the sandbox: what the program and a script's worker process agree on, and the
// worker's own side.
//
// A worker is the executable `quenlith-voice-sandbox` (built beside the program) serving one
// script. It starts with nothing but its socket on descriptor 3 (and standard error in the
// sanitizer builds, for their reports), drops every capability and confines itself before it
// reads a byte (see DropCapabilities and Confine),
// warms its engine up with a small script of its own, then answers the program's frames
// (wire.h) one at a time until the socket closes. The script runs on the worker's one thread; a
// host function the script calls becomes a HostCall frame, and the worker waits for the
// program's answer before the script goes on. The program asks a
// step to stop with stopSignal(), whose value is the step's number; the program kills the worker
// when that does not end the step at once, so the limit never rests on the engine's polls.

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>

namespace qv::jsruntime::worker {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer builds keep standard error for their reports and have no address-space limit.
inline constexpr bool sanitized = true;
#else
inline constexpr bool sanitized = false;
#endif

inline constexpr int socketFd = 3;
// The worker's stack limit: the compiler and deeply nested scripts need more than the usual.
inline constexpr size_t stackBytes = 256u << 20;
inline constexpr size_t compileStack = 64u << 20;
// The worker's address space (not in the sanitizer builds, whose shadow memory needs terabytes).
inline constexpr size_t addressSpace = 1u << 30;
// Processor time a fresh worker may use before the program gives it more.
inline constexpr long startSeconds = 30;

// The signal that asks a step to stop (a real-time signal, so none is lost).
int stopSignal();

// Drops every capability the process holds: the bounding set (when it may), the ambient,
// inheritable, permitted and effective sets. A worker started by a program that runs as root
// keeps root's user id but none of its privileges, and no exec could give them back. Ends the
// process when a set is left that could not be emptied.
void DropCapabilities();

// Drops everything the worker must not have: descriptors but its socket, new privileges, being
// dumped or traced, and every system call but reading and writing its socket, memory, clocks,
// signals returning and exiting (a seccomp filter that kills the process on anything else). Ends
// the process when any step fails.
void Confine();

// What `Probe` frames ask for: a file opened, a socket made.
enum class Probe { OpenFile = 1, MakeSocket = 2 };
void RunProbe(Probe p);

// Started with this argument, the executable is the zygote: it holds no script and reads nothing
// but the program's requests. For each socket the program sends it over its own socket
// (descriptor 3) it makes a copy of itself with that socket as its descriptor 3, as a child of
// the program, which confines itself and serves as a worker; the zygote answers with the copy's
// pid. A copy is far cheaper than starting the executable again.
inline constexpr char zygoteFlag[] = "--zygote";

// One byte with room for one descriptor: what the program sends the zygote, and what the zygote
// receives.
struct fdMessage {
  char byte = 'w';
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  fdMessage() {
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
  }
  fdMessage(const fdMessage&) = delete;
  fdMessage& operator=(const fdMessage&) = delete;
};

// The worker's main: confines the process and serves the program until its socket closes (or,
// with zygoteFlag, makes workers until its socket closes).
int Main(int argc, char** argv);

}  // namespace qv::jsruntime::worker
