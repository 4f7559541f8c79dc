/*
 * Replaces files by filling a temporary file beside the target and renaming it over, and reads
 * files whole through a descriptor. A write makes the parent folders first, then opens, writes,
 * syncs, closes and renames in that order; a failure between opening and renaming removes the
 * temporary file. Failures come back as a Result error that names the path concerned.
 */
#include "libs/base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

namespace base {
namespace {

std::string errno_text() { return std::strerror(errno); }

// write may take fewer bytes than it was given, so the part written is dropped and the rest tried
// again. A call interrupted by a signal is repeated with the same bytes.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// One generator per thread, so no lock is needed. Names need not be unique: the O_EXCL open in
// write_file_atomic catches a clash and asks for another.
std::string random_suffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out(10, 'x');
  for (auto& c : out) c = kAlphabet[rng() % (sizeof(kAlphabet) - 1)];
  return out;
}

}  // namespace

Result<void> create_private_directories(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> missing;
  // Walks up to the nearest folder that exists, collecting the missing ones deepest first. With
  // only "a" present, "a/b/c" gives a/b/c, then a/b, and the loop below makes them in reverse,
  // parents first. A relative path ends the walk with an empty parent.
  for (std::filesystem::path at = path; !at.empty(); at = at.parent_path()) {
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode))
        return make_error("Failed to create " + at.string() + ": " + std::strerror(ENOTDIR),
                          ErrorKind::kIo);
      break;
    }
    missing.push_back(at);
    // The root is its own parent; without this the walk would not end if stat failed there too.
    if (at == at.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0) {
      // Another writer may make the same folder at the same time; its mode is then its own.
      if (errno == EEXIST) continue;
      return make_error("Failed to create " + it->string() + ": " + errno_text(), ErrorKind::kIo);
    }
    // mkdir's mode passes through the umask, which may take even the owner's bits away.
    if (::chmod(it->c_str(), 0700) != 0)
      return make_error("Failed to create " + it->string() + ": " + errno_text(), ErrorKind::kIo);
  }
  return {};
}

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view contents) {
  auto parent = path.parent_path();
  // A bare file name has no parent part and goes into the current folder.
  if (!parent.empty()) {
    if (auto made = create_private_directories(parent); !made) return made;
  }
  std::filesystem::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = path;
    tmp += "." + random_suffix() + ".tmp";
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    // Only a name already taken is worth another try; any other error would come back with each
    // new name.
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0)
    return make_error("Failed to create " + tmp.string() + ": " + errno_text(), ErrorKind::kIo);
  // The data must reach the disk before the rename, or a crash could leave the target's name on an
  // incomplete file.
  bool ok = write_all(fd, contents) && ::fsync(fd) == 0;
  std::string err = ok ? std::string() : errno_text();
  // close can report a late write error as well. An earlier error is kept, since it is the cause.
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno_text();
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return make_error("Failed to write " + path.string() + ": " + err, ErrorKind::kIo);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    err = errno_text();
    ::unlink(tmp.c_str());
    return make_error("Failed to rename onto " + path.string() + ": " + err, ErrorKind::kIo);
  }
  // Make the rename itself durable.
  int dfd = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The new contents are already in place here, so a folder that cannot be opened or synced does
  // not fail the write.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Result<std::string> read_file(const std::filesystem::path& path) {
  // By descriptor, not by stream: a read that fails (a /proc file whose process has gone) is an
  // error here, where a stream's buffer throws it at the reader or hides it as an end.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return make_error("No such file: " + path.string(), ErrorKind::kNotFound);
    return make_error("Failed to open " + path.string(), ErrorKind::kIo);
  }
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // Taken before close, which may change errno.
      const std::string reason = std::strerror(errno);
      ::close(fd);
      return make_error("Failed to read " + path.string() + ": " + reason, ErrorKind::kIo);
    }
    if (got == 0) break;
    // Reads until the end rather than by a size asked for beforehand, because /proc files report a
    // size of 0.
    text.append(buf, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

}  // namespace base
