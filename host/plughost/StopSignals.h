#pragma once
// SIGINT and SIGTERM end plughost run cleanly: the handler only notes the signal (an atomic flag,
// nothing else that is not async-signal-safe), and the run notices it between ticks, abandons its
// step, logs its connections out and closes the device. A second signal ends the process at once,
// by that signal's default action, as it would have ended without the handler.
namespace plughost {

// main() says the process may take the signals; a run in a test process never installs them.
void enableStopSignals();
// Installs the handlers when enabled (plughost run, once its device is made: from then on Ctrl-C
// ends the run cleanly, during a step and while it waits for the next line of standard input).
void armStopSignals();
// The signal that asked the run to end; 0 while none has.
int stopSignal();
// What the handler does: the first signal is noted; a later one ends the process. Output may go
// to a pipe whose reader the same Ctrl-C ended (tee): from the first signal on, a write there
// fails instead of killing the process before it has logged out.
void noteStopSignal(int signal);
// Forgets a noted signal (tests that stop an in-process run).
void clearStopSignal();
// "SIGINT", "SIGTERM", else "a signal".
const char* stopSignalName(int signal);

} // namespace plughost
