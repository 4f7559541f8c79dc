/*
 * Turns the size and time of a partly received file into a small JSON record and back, and keeps
 * that record on disk below an open folder descriptor. Reading is strict and gives the same empty
 * result whatever went wrong, so a caller simply can't resume. Writing reports its errors and
 * replaces an old record by removing it and creating a new file, not by overwriting.
 */
#include "libs/base/fs/download/resume_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "libs/base/fs/download/beneath.h"
#include "libs/base/fs/transfer_job.h"

namespace base::fs::download {

nlohmann::json resume_record_json(std::uint64_t size, std::uint64_t modified) {
  nlohmann::json record = nlohmann::json::object();
  record["modified"] = modified;
  record["size"] = size;
  return record;
}

// Assembled by hand because nlohmann's default object sorts its keys and would put "modified"
// first.
std::string resume_record_text_size_first(std::uint64_t size, std::uint64_t modified) {
  return "{\"size\":" + std::to_string(size) + ",\"modified\":" + std::to_string(modified) + "}";
}

std::optional<FileDigest> parse_resume_record(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kResumeRecordMaxBytes) return std::nullopt;
  // The parser takes a NUL byte as the end of its input; valid JSON never holds one.
  if (std::find(bytes.begin(), bytes.end(), std::uint8_t{0}) != bytes.end()) return std::nullopt;
  // Keys of the top-level object, to refuse a repeated one (the parser keeps the last silently).
  std::set<std::string> keys;
  bool repeated = false;
  // Depth 1 is the key level of the outermost object, so a "size" inside a nested value doesn't
  // count as a repetition. Returning true keeps every parsed element.
  auto watch = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1) {
      if (!keys.insert(parsed.get<std::string>()).second) repeated = true;
    }
    return true;
  };
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(bytes.begin(), bytes.end(), watch, /*allow_exceptions=*/true,
                                  /*ignore_comments=*/false);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  if (repeated) return std::nullopt;
  const nlohmann::json* size = nullptr;
  const nlohmann::json* modified = nullptr;
  if (value.is_object()) {
    const auto s = value.find("size");
    const auto m = value.find("modified");
    if (s == value.end() || m == value.end()) return std::nullopt;
    size = &*s;
    modified = &*m;
  } else if (value.is_array() && value.size() == 2) {
    size = &value[0];
    modified = &value[1];
  } else {
    return std::nullopt;
  }
  // Refuses negative numbers, fractions and strings. A number above the 64-bit range, such as
  // 18446744073709551616, is parsed as floating point and fails here too, instead of wrapping
  // around.
  if (!size->is_number_unsigned() || !modified->is_number_unsigned()) return std::nullopt;
  return FileDigest{size->get<std::uint64_t>(), modified->get<std::uint64_t>()};
}

std::optional<FileDigest> read_resume_record(int folder, const std::string& relative) {
  // O_NONBLOCK matters for a FIFO at this name: without it the open would wait for a writer. The
  // fstat below then refuses whatever is not a regular file.
  auto fd = open_beneath(folder, relative, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0);
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // One byte more than allowed: a file of 4096 bytes leaves the buffer short of full, while a
  // longer one fills all 4097 and is refused without reading on.
  std::vector<std::uint8_t> bytes(kResumeRecordMaxBytes + 1);
  std::size_t have = 0;
  while (have < bytes.size()) {
    const ssize_t got = ::read(fd->get(), bytes.data() + have, bytes.size() - have);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  if (have > kResumeRecordMaxBytes) return std::nullopt;
  return parse_resume_record(std::span(bytes.data(), have));
}

Result<void> write_resume_record(int folder, const std::string& relative, const std::string& text) {
  // The old record goes first; unlinkat removes a planted link itself, never what it points to.
  {
    // Splits off the last name, since unlinkat works relative to its directory: "sub/g.digest"
    // becomes "sub" and "g.digest".
    std::string parent = ".";
    std::string leaf = relative;
    if (const auto slash = relative.rfind('/'); slash != std::string::npos) {
      parent = relative.substr(0, slash);
      leaf = relative.substr(slash + 1);
    }
    auto dir = parent == "." ? open_beneath(folder, ".", O_PATH | O_DIRECTORY, 0)
                             : open_beneath(folder, parent, O_PATH | O_DIRECTORY, 0);
    if (!dir) return std::unexpected(dir.error());
    // A missing old record is the normal first write. Any other failure stops here, before a new
    // file is created.
    if (::unlinkat(dir->get(), leaf.c_str(), 0) != 0 && errno != ENOENT) {
      return std::unexpected(system_error_text(errno));
    }
  }
  // O_EXCL makes the open fail if something stands at the name again, so the text goes into a file
  // created by this call.
  auto fd = open_beneath(folder, relative, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!fd) return std::unexpected(fd.error());
  return write_fd_all(fd->get(), {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

}  // namespace base::fs::download
