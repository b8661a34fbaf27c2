// Leak reports that belong to the accessibility library, not to our code.

// libatspi asks an application that offers a connection of its own (GTK's do) through a pending
// call. When no answer comes in time it cancels the call and drops its own reference, but not
// the one it handed to the call's completion, which a cancelled call never reaches: every request
// that timed out keeps its pending call, the call's time-out (libdbus makes time-outs for pending
// calls alone) and what hangs off them, 152 bytes in all. Requests time out when an application
// is stopped or the machine is busy, so the desktop tests meet it; both named allocations are
// libdbus's, whose stacks the fast unwinder ends inside it.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:_dbus_pending_call_new_unlocked\n"
         "leak:_dbus_timeout_new\n";
}
