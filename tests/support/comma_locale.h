#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace test_support {

// The C library of this process switched to German (de_DE.UTF-8, "," as the decimal point), as
// GTK's start switches it to the user's locale, for code that reads or writes number texts.
// The locale is built by localedef into a folder of its own that LOCPATH names meanwhile; the
// old locale and LOCPATH come back on destruction and the folder is removed.
class CommaDecimalLocale {
 public:
  CommaDecimalLocale();
  ~CommaDecimalLocale();
  CommaDecimalLocale(const CommaDecimalLocale&) = delete;
  CommaDecimalLocale& operator=(const CommaDecimalLocale&) = delete;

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
