#include "src/internal_relay/service_config_import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "libs/base/atomic_file.h"
#include "libs/vqz_common/config/config_file.h"
#include "libs/vqz_common/log/log.h"

namespace libquorvane::internal_relay {
namespace {

constexpr const char* kTarget = "libquorvane::internal_relay";

namespace cfg = vqz_common::config;

// Root takes these files over as its own configuration: only what root alone could have put
// there counts. `what` names the entry in the errors.
base::Result<void> check_root_only(int fd, const std::string& what, bool directory) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::make_error(what + ": " + std::strerror(errno));
  if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
    return base::make_error(what + (directory ? " is not a folder" : " is not a regular file"));
  if (st.st_uid != 0) return base::make_error(what + " is not owned by root");
  if (st.st_mode & (S_IWGRP | S_IWOTH))
    return base::make_error(what + " can be changed by other users");
  if (!directory && static_cast<uint64_t>(st.st_size) > cfg::kMaxConfigFileSize)
    return base::make_error(what + " is too large");
  return {};
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The staged file `name` in the folder `dir`; nullopt when there is none. Links are not followed.
base::Result<std::optional<std::string>> read_staged_file(int dir, const std::string& name) {
  Fd file{::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY)};
  if (file.fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    if (errno == ELOOP) return base::make_error(name + " is a symbolic link");
    return base::make_error(name + ": " + std::strerror(errno));
  }
  if (auto checked = check_root_only(file.fd, name, false); !checked)
    return std::unexpected(checked.error());
  std::string content;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(file.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::make_error(name + ": " + std::strerror(errno));
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
    if (content.size() > cfg::kMaxConfigFileSize) return base::make_error(name + " is too large");
  }
  return std::optional<std::string>(std::move(content));
}

}  // namespace

base::Result<void> import_service_config(const std::vector<std::string>& args,
                                         const std::filesystem::path& folder) {
  if (args.empty() || args[0] != "--service") return {};
  auto fail = [](const std::string& text) { return base::make_error(text); };
  // The folder is opened once, without following a link, and every file is read through it.
  Fd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW)};
  if (dir.fd < 0) {
    const int error = errno;
    if (error == ENOENT) return {};
    // A link to a folder fails as "not a directory" here, a link elsewhere as a loop.
    struct stat st {};
    if (::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return fail(folder.string() + " is a symbolic link");
    return fail(folder.string() + ": " + std::strerror(error));
  }
  if (auto checked = check_root_only(dir.fd, folder.string(), true); !checked) return checked;
  std::error_code ec;
  for (std::string_view suffix : {"", "2"}) {
    auto target = cfg::config_path(suffix);
    if (target.filename().empty()) return fail("Der Konfigurationsname fehlt.");
    auto content = read_staged_file(dir.fd, target.filename().string());
    if (!content) return fail(content.error().message());
    if (!*content) continue;
    auto dir_path = target.parent_path();
    if (dir_path.empty()) return fail("Der Konfigurationsordner fehlt.");
    // Root's keys and passwords live there: a folder made here is root's alone, whatever the
    // service's umask.
    if (auto made = base::create_private_directories(dir_path); !made)
      return fail(made.error().message());
    // Written like every configuration file: never half-copied, and under the folder's lock, so
    // that another process's change of the record neither overwrites the import nor removes its
    // temporary file as one left by a killed writer.
    auto stored = cfg::store_config_file(target, **content);
    if (!stored) {
      const auto& error = stored.error();
      return fail(error.text() + (error.detail().empty() ? "" : ": " + error.detail()));
    }
  }
  std::filesystem::remove_all(folder, ec);
  if (ec) return fail(ec.message());
  return {};
}

std::optional<common::EarlyLogRecord> import_service_config_at_start(
    const std::vector<std::string>& args, const std::filesystem::path& folder) {
  auto imported = import_service_config(args, folder);
  if (imported) return std::nullopt;
  return common::EarlyLogRecord{
      vqz_common::log::Level::kError, kTarget,
      "Failed to import the internal service configuration: " + imported.error().message()};
}

}  // namespace libquorvane::internal_relay
