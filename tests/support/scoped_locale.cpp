/*
 * Builds a UTF-8 locale with localedef in a temporary folder, points LOCPATH at it and switches
 * the process over; when localedef is missing or setlocale refuses, unavailable_ says why. The
 * destructor undoes all of it.
 */
#include "tests/support/scoped_locale.h"

#include <clocale>
#include <cstdlib>

#include "libs/base/process.h"
#include "tests/support/temp_home.h"

namespace test_support {

// setlocale with a null locale only asks for the current one. The answer is copied into a string
// because later setlocale calls may overwrite it.
ScopedLocale::ScopedLocale(const std::string& source)
    : saved_locale_(std::setlocale(LC_ALL, nullptr)) {
  if (const char* old = std::getenv("LOCPATH")) saved_locpath_ = old;
  if (!base::find_executable("localedef")) {
    unavailable_ = "no localedef on PATH";
    return;
  }
  const std::string name = source + ".UTF-8";
  dir_ = make_temp_dir("pelvantor-locale-");
  // localedef may exit non-zero over warnings about the sources and still write the locale:
  // whether setlocale takes it decides.
  auto built =
      base::run_process({"localedef", "-i", source, "-f", "UTF-8", (dir_ / name).string()});
  ::setenv("LOCPATH", dir_.c_str(), 1);
  if (!built || std::setlocale(LC_ALL, name.c_str()) == nullptr) {
    unavailable_ =
        "localedef could not build " + name + (built ? ": " + built->err : std::string());
  }
}

ScopedLocale::~ScopedLocale() {
  std::setlocale(LC_ALL, saved_locale_.c_str());
  if (saved_locpath_) {
    ::setenv("LOCPATH", saved_locpath_->c_str(), 1);
  } else {
    ::unsetenv("LOCPATH");
  }
  std::error_code ec;
  // dir_ stays empty when localedef was not found.
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

}  // namespace test_support
