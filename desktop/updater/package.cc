/*
 * Unpacks an update from memory and puts it in place of the installed folder. InstallPackage has
 * UnpackArchive fill a staging folder beside the installation, and exchanges the two only after
 * the whole archive has been unpacked without error. UnpackArchive checks each entry's name, type,
 * link target and size before it writes that entry, and stops at the first failure, leaving what
 * it has written for the caller to remove.
 */
#include "desktop/updater/package.h"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <system_error>

#include "desktop/platform/platform.h"

namespace ostrel::desktop {
namespace {

namespace fs = std::filesystem;

// The shift is done in 64 bits; 4 << 30 does not fit a 32-bit int.
constexpr std::uint64_t kMaxUnpackedSize = std::uint64_t{4} << 30;
constexpr int kMaxEntries = 200000;

using Reader = std::unique_ptr<struct archive, decltype(&archive_read_free)>;
using Writer = std::unique_ptr<struct archive, decltype(&archive_write_free)>;

// Whether `path` (relative, as the archive names it) stays inside the folder.
bool StaysInside(const fs::path& path) {
  if (path.empty() || path.is_absolute() || path.has_root_name()) return false;
  // Callers pass normalized paths, so "a/../b" arrives as "b" and passes, while "a/../../b"
  // arrives as "../b" and is refused.
  for (const fs::path& part : path) {
    if (part == "..") return false;
  }
  return true;
}

Error ArchiveError(struct archive* archive, std::string_view what) {
  // libarchive has no text when no error was recorded, and a null pointer must not reach the
  // formatter.
  const char* text = archive_error_string(archive);
  return Error(fmt::format("{}: {}", what, text != nullptr ? text : "unknown error"));
}

}  // namespace

Result<void> UnpackArchive(ByteView bytes, const fs::path& folder) {
  Reader reader(archive_read_new(), archive_read_free);
  archive_read_support_filter_all(reader.get());
  archive_read_support_format_tar(reader.get());
  archive_read_support_format_zip(reader.get());
  if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return Fail(ArchiveError(reader.get(), "open the archive"));
  }
  Writer writer(archive_write_disk_new(), archive_write_free);
  // The flag that forbids absolute paths is not set, because the destinations below are absolute.
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                   ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                   ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  // Entries are written below the folder's real path: the checks above have made every entry's
  // path relative, and libarchive refuses to write through a link.
  std::error_code error;
  const fs::path root = fs::canonical(folder, error);
  if (error) return Fail("resolve {}: {}", folder.string(), error.message());

  std::uint64_t unpacked = 0;
  for (int count = 0;; ++count) {
    struct archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    // Warnings count as failures too, since anything but ARCHIVE_OK ends the unpacking.
    if (status != ARCHIVE_OK) return Fail(ArchiveError(reader.get(), "read the archive"));
    // The end of the archive is tested first, so exactly 200000 entries pass and one more fails.
    if (count >= kMaxEntries) return Fail("the archive has too many entries");

    const char* name = archive_entry_pathname(entry);
    // An entry without a name becomes an empty path, which StaysInside refuses.
    const fs::path path = fs::path(name != nullptr ? name : "").lexically_normal();
    if (!StaysInside(path))
      return Fail(kErrUnsafeArchive, "refused entry \"{}\"", name ? name : "");
    const mode_t type = archive_entry_filetype(entry);
    if (archive_entry_hardlink(entry) != nullptr ||
        (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)) {
      return Fail(kErrUnsafeArchive, "refused entry \"{}\": not a file, folder or link",
                  path.string());
    }
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      // A link's target is read from the folder that holds the link: "bin/x" to "../lib/y" gives
      // "lib/y" and passes, "bin/x" to "../../y" gives "../y" and is refused.
      const fs::path resolved =
          (path.parent_path() / (target != nullptr ? target : "")).lexically_normal();
      if (target == nullptr || fs::path(target).is_absolute() || !StaysInside(resolved)) {
        return Fail(kErrUnsafeArchive, "refused link \"{}\"", path.string());
      }
    }
    // A negative size counts as zero; cast to unsigned, it would become a huge number.
    unpacked += static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0));
    if (unpacked > kMaxUnpackedSize) return Fail("the archive unpacks to too much");

    const std::string destination = (root / path).string();
    archive_entry_set_pathname(entry, destination.c_str());
    if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) {
      return Fail(ArchiveError(writer.get(), "unpack " + path.string()));
    }
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int read_status = ARCHIVE_OK;
    // Each block comes with its offset, so gaps in a sparse file are kept. ARCHIVE_EOF here marks
    // the end of this entry, not of the archive.
    while ((read_status = archive_read_data_block(reader.get(), &block, &size, &offset)) ==
           ARCHIVE_OK) {
      if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK) {
        return Fail(ArchiveError(writer.get(), "write " + path.string()));
      }
    }
    if (read_status != ARCHIVE_EOF)
      return Fail(ArchiveError(reader.get(), "read " + path.string()));
    if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) {
      return Fail(ArchiveError(writer.get(), "finish " + path.string()));
    }
  }
  // Closing applies the folder times and permissions that libarchive holds back until the contents
  // are written. The explicit call lets a failure there be reported.
  if (archive_write_close(writer.get()) != ARCHIVE_OK) {
    return Fail(ArchiveError(writer.get(), "finish unpacking"));
  }
  return {};
}

Result<void> InstallPackage(ByteView archive, const fs::path& install_root) {
  const fs::path root = install_root.lexically_normal();
  // For the root /opt/app and pid 42 this is /opt/.app.update-42. Sharing the parent folder
  // normally keeps both on one filesystem.
  const fs::path staging = root.parent_path() / ("." + root.filename().string() + ".update-" +
                                                 std::to_string(::getpid()));
  std::error_code error;
  // A folder of this name can remain from a process that had the same pid and ended before its
  // cleanup.
  fs::remove_all(staging, error);
  fs::create_directory(staging, error);
  if (error) return Fail("create {}: {}", staging.string(), error.message());

  // The steps run in a lambda called at once, so that an early return from any of them still
  // reaches the cleanup below. The cleanup's own error does not change the result.
  auto installed = [&]() -> Result<void> {
    TRY_PREFIX(UnpackArchive(archive, staging), "unpack the update");
    // An archive without entries unpacks without error, and would replace the installation with an
    // empty folder.
    if (fs::is_empty(staging, error)) return Fail("the update is empty");
    TRY(platform::ExchangeDirectories(staging, root));
    return {};
  }();
  fs::remove_all(staging, error);  // the old version after the exchange, the partial new before
  return installed;
}

}  // namespace ostrel::desktop
