#include "src/ui/engine_loader.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "libs/vqz_common/log/log.h"

namespace libquorvane::ui {
namespace {

bool valid_utf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size() || (n == 2 && c < 0xc2)) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
    i += n;
  }
  return true;
}

}  // namespace

std::vector<std::string> engine_candidates(const std::optional<std::string>& appdir) {
  const std::string prefix = appdir.value_or("");
  const std::string tail = std::string("/share/quorvane/") + kEngineFileName;
  return {"/usr" + tail, "/app" + tail, prefix + "/usr" + tail, prefix + "/app" + tail};
}

std::optional<std::string> appdir_from_environment() {
  const char* value = std::getenv("APPDIR");
  if (!value) return std::nullopt;
  std::string text = value;
  if (!valid_utf8(text)) return std::nullopt;
  return text;
}

std::string pick_installed_engine(const std::vector<std::string>& candidates) {
  for (const auto& path : candidates) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return path;
  }
  return kEngineFallbackPath;
}

base::Result<EngineLibrary> load_engine(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::make_error(path.string() + ": " + std::strerror(errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return base::make_error(path.string() + ": " + std::strerror(err));
  }
  std::string refusal;
  if (!S_ISREG(st.st_mode))
    refusal = "not a regular file";
  else if (st.st_uid != 0 && st.st_uid != ::geteuid())
    refusal = "owned by another user (uid " + std::to_string(st.st_uid) + ")";
  else if (st.st_mode & (S_IWGRP | S_IWOTH))
    refusal = "writable by other users";
  if (!refusal.empty()) {
    ::close(fd);
    return base::make_error(path.string() + ": " + refusal);
  }
  // Loading through the descriptor loads the file just checked, not whatever the path names by
  // then.
  const std::string by_fd = "/proc/self/fd/" + std::to_string(fd);
  void* handle = ::dlopen(by_fd.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    ::close(fd);
    const char* why = ::dlerror();
    return base::make_error(path.string() + ": " + (why ? why : "cannot be loaded"));
  }
  auto entry = reinterpret_cast<qv_engine_get_api_fn>(::dlsym(handle, QV_ENGINE_ENTRY));
  const qv_engine_api* api = entry ? entry(QV_ENGINE_API_VERSION) : nullptr;
  if (!api || api->version != QV_ENGINE_API_VERSION || api->size < sizeof(qv_engine_api)) {
    ::dlclose(handle);
    ::close(fd);
    return base::make_error(path.string() + ": " +
                            (entry ? "engine of another interface version" : "no engine entry"));
  }
  // The loader knows a library by the name it was opened under: the descriptor stays open with
  // the library, so no later file opened under the same number is taken for this one.
  EngineLibrary library;
  library.api_ = api;
  library.path_ = path.string();
  return library;
}

base::Result<EngineLibrary> load_program_engine(const std::filesystem::path& executable_dir,
                                                const std::vector<std::string>& candidates) {
  const std::filesystem::path bundled = executable_dir / kEngineFileName;
  std::error_code ec;
  if (std::filesystem::is_regular_file(bundled, ec)) {
    auto library = load_engine(bundled);
    if (library) return library;
    LOG_ERROR("libquorvane::internal_relay", "Failed to load the bundled Sciter runtime: {}",
              library.error().message());
  }
  const std::string installed = pick_installed_engine(candidates);
  auto library = load_engine(installed);
  if (!library) LOG_DEBUG("libquorvane::ui", "HTML engine: {}", library.error().message());
  return library;
}

}  // namespace libquorvane::ui
