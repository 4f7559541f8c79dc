#pragma once

// Finds and loads the HTML engine library at run time.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libs/base/result.h"
#include "src/ui/engine/engine_api.h"

namespace libquorvane::ui {

inline constexpr const char* kEngineFileName = "libsciter-gtk.so";
inline constexpr const char* kEngineFallbackPath = "/usr/share/quorvane/libsciter-gtk.so";

// The installed places, in order: /usr and /app, then both under APPDIR. `appdir` is APPDIR's
// value, or nullopt when it is unset or not UTF-8 (the last two then repeat the first two).
std::vector<std::string> engine_candidates(const std::optional<std::string>& appdir);
// APPDIR as engine_candidates takes it.
std::optional<std::string> appdir_from_environment();
// The first candidate whose metadata can be read (of any file type), else the fallback path.
std::string pick_installed_engine(const std::vector<std::string>& candidates);

// A loaded engine; the library stays loaded for the process's life (GTK keeps pointers into it).
class EngineLibrary {
 public:
  const qv_engine_api* api() const { return api_; }
  const std::string& path() const { return path_; }

 private:
  friend base::Result<EngineLibrary> load_engine(const std::filesystem::path& path);
  const qv_engine_api* api_ = nullptr;
  std::string path_;
};

// Loads the engine at `path`, only from a regular file owned by root or this user that no one
// else may write; the file checked is the file loaded.
base::Result<EngineLibrary> load_engine(const std::filesystem::path& path);

// The program's choice: the engine beside the executable when that is a regular file (a refused
// one is logged, "Failed to load the bundled Sciter runtime: ..."), else the installed one.
base::Result<EngineLibrary> load_program_engine(const std::filesystem::path& executable_dir,
                                                const std::vector<std::string>& candidates);

}  // namespace libquorvane::ui
