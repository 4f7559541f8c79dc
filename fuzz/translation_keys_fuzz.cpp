// Translation keys as a page passes them to the lookup, up to the largest request the engine
// takes (see fuzz_translation_keys.max_len): any bytes as the key, with a placeholder in any
// place, under every language, a locale from the input and either application name. The lookup
// never fails and its result stays within a fixed bound of the key's size, however many "{}"
// markers the key holds after a long value.
// The input: one byte choosing the "lang" option (a table's code, "br", "pt", or empty: then
// the locale applies), one byte choosing the application name, the LANG value up to a zero
// byte, the key after it.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "src/ui_interface/translations.h"

namespace ui_interface = libquorvane::ui_interface;

namespace {

class FuzzInputs final : public ui_interface::TranslationInputs {
 public:
  std::string lang_option() override { return lang; }
  std::string app_name() override { return app; }
  std::optional<std::string> environment(const char* name) override {
    if (std::string_view(name) == "LANG") {
      return locale;
    }
    return std::nullopt;
  }

  std::string lang;
  std::string app;
  std::string locale;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static FuzzInputs inputs;
  static ui_interface::Translator translator(inputs);
  if (size < 2) {
    return 0;
  }
  const auto languages = ui_interface::language_list();
  const std::size_t choice = data[0] % (languages.size() + 3);
  if (choice < languages.size()) {
    inputs.lang = std::string(languages[choice].code);
  } else {
    inputs.lang = choice == languages.size() ? "br" : choice == languages.size() + 1 ? "pt" : "";
  }
  inputs.app = data[1] % 2 == 0 ? "Quorvane" : "Pelvantor";
  std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::size_t zero = rest.find('\0');
  inputs.locale = std::string(rest.substr(0, zero));
  std::string key(zero == std::string_view::npos ? std::string_view() : rest.substr(zero + 1));

  const std::size_t key_size = key.size();
  const std::string result = translator.translate(std::move(key));
  // The key or a table's text, one fill of at most the key's size or 1 MiB, then each
  // "Quorvane" (8 bytes) becoming "Pelvantor" (9).
  const std::size_t bound = (2 * key_size + (std::size_t{1} << 20) + 65536) / 8 * 9 + 64;
  if (result.size() > bound) {
    __builtin_trap();
  }
  return 0;
}
