#pragma once

// The shell's icons, built in. The images lie in desktop/icons/, drawn from its mark.svg.

#include <cstdint>
#include <span>
#include <string_view>

namespace ostrel::desktop {

inline constexpr int kWindowIconSize = 32;

// Every window's default icon: the pixels of icons/32x32.png, decoded when the shell was built,
// kWindowIconSize² pixels of 8-bit RGBA, row by row.
std::span<const std::uint8_t> WindowIconPixels();

// icons/128x128.png as it stands: the icon that the desktop's launcher entries name.
std::string_view LauncherIconPng();

}  // namespace ostrel::desktop
