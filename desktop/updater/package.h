#pragma once

// Unpacking and putting in place a downloaded update.

#include <filesystem>

#include "base/bytes.h"
#include "base/error.h"

namespace ostrel::desktop {

inline constexpr ErrorKind kErrUnsafeArchive{"the archive reaches outside its folder"};

// Unpacks a tar (optionally compressed) or zip archive into `folder`, which must exist. Refuses,
// with kErrUnsafeArchive and before writing that entry, any entry whose path is absolute or goes
// up with "..", a link that points outside the folder, hard links and device files.
Result<void> UnpackArchive(ByteView archive, const std::filesystem::path& folder);

// Replaces the folder `install_root` by the archive's contents in one step. Until that step
// nothing in `install_root` changes, so any failure leaves the old version as it was.
Result<void> InstallPackage(ByteView archive, const std::filesystem::path& install_root);

}  // namespace ostrel::desktop
