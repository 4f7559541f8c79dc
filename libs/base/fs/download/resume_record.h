#pragma once

// The resume record beside a partly received file (target + ".digest"): which remote file the
// staging data belongs to, as the sender's size and modification time (whole seconds since 1970).

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>

#include "libs/base/result.h"

namespace base::fs::download {

struct FileDigest {
  std::uint64_t size = 0;
  std::uint64_t modified = 0;
  bool operator==(const FileDigest&) const = default;
};

// The largest record read; a longer file is not a record.
inline constexpr std::size_t kResumeRecordMaxBytes = 4096;

// {"modified":M,"size":N} as a JSON object (written compact, "modified" first).
nlohmann::json resume_record_json(std::uint64_t size, std::uint64_t modified);
// The text the download path writes: {"size":N,"modified":M}.
std::string resume_record_text_size_first(std::uint64_t size, std::uint64_t modified);

// Parses a whole record: an object with "size" and "modified" (any order, other keys ignored,
// neither repeated) holding unsigned numbers, or an array of exactly two unsigned numbers, size
// first; only whitespace after the value. Anything else: nothing (the file is not resumable).
std::optional<FileDigest> parse_resume_record(std::span<const std::uint8_t> bytes);

// Reads the record `relative` below `folder` (no links, a regular file, at most 4 KiB).
std::optional<FileDigest> read_resume_record(int folder, const std::string& relative);

// Creates the record `relative` below `folder` new (O_EXCL, 0600) after removing an old one, and
// writes `text` whole.
Result<void> write_resume_record(int folder, const std::string& relative, const std::string& text);

// A record is current for a digest with the same size and modification time.
inline bool resume_record_is_current(const FileDigest& record, std::uint64_t file_size,
                                     std::uint64_t last_modified) {
  return record.size == file_size && record.modified == last_modified;
}

}  // namespace base::fs::download
