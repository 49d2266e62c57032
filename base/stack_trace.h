#pragma once

// The calling thread's stack, for the log line of a failure that a handler let escape.

#include <string>

namespace ostrel {

// One frame a line, innermost first, as the platform's unwinder names them (module and offset,
// and the symbol where it is exported). Never fails; an empty text when no frame can be read.
std::string CurrentStackTrace();

}  // namespace ostrel
