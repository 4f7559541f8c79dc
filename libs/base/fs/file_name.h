#pragma once

// Checks of file names that arrive from the peer before they name local files.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "libs/base/result.h"

namespace base::fs {

// A received name or relative path is acceptable as a local path below a chosen folder: no NUL
// byte, no ".." component (components are separated by "/"; a backslash is an ordinary byte) and
// not absolute.
Result<void> validate_file_name(std::string_view name);

// Every component of `name` that already exists below `base` (the full target included) is not
// a symbolic link, wherever it points. Metadata is read without following links; nothing is
// created. Repeated "/" count as one, a trailing "/" and "." components are skipped; a root or
// ".." component is refused. `base` itself is never examined.
Result<void> check_path_components(std::string_view base, std::string_view name);

// `validate_file_name`, then `check_path_components`; the local path `base` + "/" + `name`, or
// `base` itself for the empty name.
Result<std::string> join_checked_name(std::string_view base, std::string_view name);

// The local target of the entry `name` of a download to the destination the local user chose:
// the destination's last name is a valid plain name and, where it exists, not a link; the target
// passes `join_checked_name` below it; neither the target's staging file (".download") nor its
// resume record (".digest") is an existing link. Creates nothing.
Result<std::string> check_download_destination(std::string_view destination, std::string_view name);

// One entry name of a transfer job's file list. In such a list a name is the file's path relative
// to the job's root, so "/" separates folders ("sub/dir/file.txt"); every component must be a
// plain name: not empty, not "." or "..", without NUL. From a Windows peer a backslash or a
// leading drive prefix ("C:") is refused too, except for a drive entry that is exactly a drive
// letter and its colon. Returns whether the name is acceptable.
bool is_acceptable_listing_name(std::string_view name, bool is_drive_entry, bool peer_is_windows);

// The `entry_type` number of a drive entry in a listing.
inline constexpr int32_t kDriveEntryType = 3;

// Checks every entry of a received file list (records with `entry_type` and `name`), in order.
// The first refused name ends the check with
// "invalid file name in remote directory listing: " followed by that name as received.
template <class Entries>
Result<void> check_remote_listing_names(const Entries& entries, bool peer_is_windows) {
  for (const auto& entry : entries) {
    const bool is_drive = static_cast<int32_t>(entry.entry_type) == kDriveEntryType;
    if (!is_acceptable_listing_name(entry.name, is_drive, peer_is_windows)) {
      return make_error("invalid file name in remote directory listing: " + std::string(entry.name),
                        ErrorKind::kInvalidData);
    }
  }
  return {};
}

// The local file name of a download, taken from the last component of the peer-side path
// (trailing separators removed; "\" is a separator too when the peer runs Windows).
Result<void> check_download_file_name(std::string_view peer_path, bool peer_is_windows);

// The last component that check_download_file_name checks (possibly empty).
std::string_view download_file_name(std::string_view peer_path, bool peer_is_windows);

// The peer runs Windows when its platform text is exactly "Windows".
inline bool is_windows_platform(std::string_view platform) { return platform == "Windows"; }

}  // namespace base::fs
