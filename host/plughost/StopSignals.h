#pragma once
// Every way a plughost run is ended from outside ends it cleanly: SIGINT, SIGTERM and SIGHUP (the
// terminal closed), and the run's own streams gone: standard output (a reader that quit or a parent
// that died: EPIPE; a terminal that went away: EIO) and a terminal it reads that hung up (seen even
// where SIGHUP is ignored, as under nohup). The handler only notes the signal (an atomic flag,
// nothing else that is not async-signal-safe); a thread of the run looks at the streams, so an end
// through them is seen while a step runs inside the device too. The run notices the end between
// ticks, abandons its step, logs its connections out and closes the device; the same thread cancels
// a login that runs inside the device meanwhile. A second SIGINT or SIGTERM ends the process at
// once, by that signal's default action, as it would have ended without the handler; a second
// SIGHUP changes nothing (a closed terminal sends one from the kernel and one from the shell).
#include <string>

namespace plughost {

// main() says the process may take the signals; a run in a test process never installs them.
void enableStopSignals();
// Installs the handlers when enabled (plughost run, once its device is made: from then on Ctrl-C
// ends the run cleanly, during a step and while it waits for the next line of standard input),
// and ignores SIGPIPE, so a reader that quits fails a write instead of killing the process.
void armStopSignals();
// The signal that asked the run to end (SIGPIPE or SIGHUP for standard output gone); 0 while none has.
int stopSignal();
// What the handler does: the first signal is noted (it names the end even over a stream that went
// just before it); a later SIGINT or SIGTERM ends the process.
// Output may go to a pipe whose reader the same Ctrl-C ended (tee): from the first signal on, a
// write there fails instead of killing the process before it has logged out.
void noteStopSignal(int signal);
// A write to standard output failed with error (an errno value): EPIPE (its reader quit) ends the
// run as SIGPIPE would have, EIO (a terminal that went away) as SIGHUP does; true for those two.
// Any other error ends nothing.
bool noteOutputGone(int error);
// Whether standard output is gone (a failed write or a look at it said so): nothing more is written
// there.
bool outputGone();

// The run's own streams, looked at without reading or writing them: its standard output (-1: the
// run writes elsewhere, as a test does) and what it was when the run began (a terminal that hangs up
// no longer says it is one), and its input when that is a terminal (-1 otherwise: the end of a pipe
// or a file is the end of the input, not an end from outside).
struct RunStreams {
    int output = -1;
    bool outputTerminal = false;
    int terminalInput = -1;
};
// Notes an end that came through them: standard output whose reader went (EPIPE) or whose terminal
// hung up (EIO), or a terminal input that hung up (as SIGHUP). Cheap: one poll of each, no wait.
void lookAtStreams(const RunStreams& streams);

// Forgets a noted signal and a gone output (tests that stop an in-process run).
void clearStopSignal();
// Why the run ends, for its line: "ended by SIGINT", or what went ("standard output gone (its
// reader quit)", "its terminal hung up").
std::string stopReason();

} // namespace plughost
