#pragma once

namespace ostrel::desktop {

// The whole desktop shell: set-up, windows, sidecars, event loop and clean-up. Returns the exit
// status; when a restart was asked for, it does not return but starts the program again.
int Run(int argc, char** argv);

}  // namespace ostrel::desktop
