/*
 * Looks through the built-in files for the launcher icon by path; with no match the view is empty.
 */
#include "desktop/shell/window_icon.h"

#include "base/embedded_file.h"

namespace ostrel::desktop {

std::span<const EmbeddedFile> IconFiles();  // icons/128x128.png, built in

std::string_view LauncherIconPng() {
  for (const EmbeddedFile& file : IconFiles()) {
    if (file.path == "128x128.png") return file.content;
  }
  return {};
}

}  // namespace ostrel::desktop
