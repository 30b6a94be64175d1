#pragma once
// Every way a plughost run is ended from outside ends it cleanly: SIGINT, SIGTERM and SIGHUP (the
// terminal closed), and standard output gone (a reader that quit: EPIPE; a terminal that went away:
// EIO). The handler only notes the signal (an atomic flag, nothing else that is not
// async-signal-safe), and the run notices it between ticks, abandons its step, logs its connections
// out and closes the device; a thread of the run cancels a login that runs inside the device
// meanwhile. A second SIGINT or SIGTERM ends the process at once, by that signal's default action,
// as it would have ended without the handler; a second SIGHUP changes nothing (a closed terminal
// sends one from the kernel and one from the shell).
namespace plughost {

// main() says the process may take the signals; a run in a test process never installs them.
void enableStopSignals();
// Installs the handlers when enabled (plughost run, once its device is made: from then on Ctrl-C
// ends the run cleanly, during a step and while it waits for the next line of standard input),
// and ignores SIGPIPE, so a reader that quits fails a write instead of killing the process.
void armStopSignals();
// The signal that asked the run to end (SIGPIPE or SIGHUP for standard output gone); 0 while none has.
int stopSignal();
// What the handler does: the first signal is noted; a later SIGINT or SIGTERM ends the process.
// Output may go to a pipe whose reader the same Ctrl-C ended (tee): from the first signal on, a
// write there fails instead of killing the process before it has logged out.
void noteStopSignal(int signal);
// A write to standard output failed with error (an errno value): EPIPE (its reader quit) ends the
// run as SIGPIPE would have, EIO (a terminal that went away) as SIGHUP does; true for those two.
// Any other error ends nothing.
bool noteOutputGone(int error);
// Forgets a noted signal (tests that stop an in-process run).
void clearStopSignal();
// "SIGINT", "SIGTERM", "SIGHUP", "SIGPIPE", else "a signal".
const char* stopSignalName(int signal);

} // namespace plughost
