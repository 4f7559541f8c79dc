#include "tests/support/comma_locale.h"

#include <clocale>
#include <cstdlib>
#include <cstring>

#include "libs/base/process.h"
#include "tests/support/temp_home.h"

namespace test_support {
namespace {

constexpr const char* kName = "de_DE.UTF-8";

}  // namespace

CommaDecimalLocale::CommaDecimalLocale() : saved_locale_(std::setlocale(LC_ALL, nullptr)) {
  if (const char* old = std::getenv("LOCPATH")) saved_locpath_ = old;
  if (!base::find_executable("localedef")) {
    unavailable_ = "no localedef on PATH";
    return;
  }
  dir_ = make_temp_dir("pelvantor-locale-");
  // localedef may exit non-zero over warnings about the sources and still write the locale:
  // whether setlocale takes it decides.
  auto built =
      base::run_process({"localedef", "-i", "de_DE", "-f", "UTF-8", (dir_ / kName).string()});
  ::setenv("LOCPATH", dir_.c_str(), 1);
  if (!built || std::setlocale(LC_ALL, kName) == nullptr) {
    unavailable_ = "localedef could not build " + std::string(kName) +
                   (built ? ": " + built->err : std::string());
    return;
  }
  if (std::strcmp(std::localeconv()->decimal_point, ",") != 0) {
    unavailable_ = std::string(kName) + " does not write \",\" as its decimal point";
  }
}

CommaDecimalLocale::~CommaDecimalLocale() {
  std::setlocale(LC_ALL, saved_locale_.c_str());
  if (saved_locpath_) {
    ::setenv("LOCPATH", saved_locpath_->c_str(), 1);
  } else {
    ::unsetenv("LOCPATH");
  }
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

}  // namespace test_support
