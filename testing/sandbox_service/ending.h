#pragma once

// Makes a program say on standard error why it ends, whatever ends it: an exception that nothing
// caught, or a signal that ends it (a crash, an abort, a hang-up). A signal it waits for itself
// (see main) is its own to report; SIGKILL can be reported by no one.

#include <string_view>

namespace ostrel::sandbox {

// Call once, first thing in main: `program` prefixes each report ("ostrel-sandbox: ..."). Also
// ignores SIGPIPE, so that a peer that hangs up is an error of that write, not the end.
void ReportEveryEnding(std::string_view program);

// "signal 15 (Terminated)", for a report of a signal the program waited for.
std::string_view SignalName(int signal);

}  // namespace ostrel::sandbox
