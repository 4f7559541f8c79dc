#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace test_support {

// The C library of this process switched to `<source>.UTF-8` ("de_DE": "," as the decimal
// point; "tr_TR": tolower leaves "I" as it is), as GTK's start switches it to the user's locale,
// for code that must read and write the same texts in every locale. The locale is built by
// localedef from its source into a folder of its own that LOCPATH names meanwhile; the old
// locale and LOCPATH come back on destruction and the folder is removed.
class ScopedLocale {
 public:
  explicit ScopedLocale(const std::string& source);
  ~ScopedLocale();
  ScopedLocale(const ScopedLocale&) = delete;
  ScopedLocale& operator=(const ScopedLocale&) = delete;

  // Empty when the locale is in effect; otherwise why this machine cannot make it (no localedef
  // or no locale sources), for the test to skip with.
  const std::string& unavailable_reason() const { return unavailable_; }

 private:
  std::filesystem::path dir_;
  std::string saved_locale_;
  std::optional<std::string> saved_locpath_;
  std::string unavailable_;
};

}  // namespace test_support
