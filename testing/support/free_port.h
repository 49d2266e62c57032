#pragma once

#include <cstdint>

namespace ostrel::test {

// A TCP port on which nothing listens, for a program that must be told its port. It is reserved
// against other tests until this process ends. Where possible, listen on port 0 instead.
std::uint16_t FreePort();

}  // namespace ostrel::test
