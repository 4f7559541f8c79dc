#include "src/ui_interface/translations.h"

#include <glib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "libs/base/text_split.h"
#include "libs/vqz_common/config/app_name.h"
#include "libs/vqz_common/config/config_local.h"
#include "src/ui_interface/lang_tables.h"

namespace libquorvane::ui_interface {
namespace {

constexpr std::array<Language, 53> k_languages{{
    {"en", "English"},
    {"it", "Italiano"},
    {"fr", "Français"},
    {"de", "Deutsch"},
    {"nl", "Nederlands"},
    {"nb", "Norsk bokmål"},
    {"zh-cn", "简体中文"},
    {"zh-tw", "繁體中文"},
    {"pt-pt", "Português (Portugal)"},
    {"pt-br", "Português (Brasil)"},
    {"es", "Español"},
    {"et", "Eesti keel"},
    {"eu", "Euskara"},
    {"hu", "Magyar"},
    {"bg", "Български"},
    {"be", "Беларуская"},
    {"ru", "Русский"},
    {"sk", "Slovenčina"},
    {"id", "Indonesia"},
    {"cs", "Čeština"},
    {"da", "Dansk"},
    {"eo", "Esperanto"},
    {"tr", "Türkçe"},
    {"vi", "Tiếng Việt"},
    {"pl", "Polski"},
    {"ja", "日本語"},
    {"ko", "한국어"},
    {"kz", "Қазақ"},
    {"uk", "Українська"},
    {"ur", "اردو"},
    {"fa", "فارسی"},
    {"ca", "Català"},
    {"gl", "Galego"},
    {"el", "Ελληνικά"},
    {"sv", "Svenska"},
    {"sq", "Shqip"},
    {"sr", "Srpski"},
    {"th", "ภาษาไทย"},
    {"sl", "Slovenščina"},
    {"ro", "Română"},
    {"lt", "Lietuvių"},
    {"lv", "Latviešu"},
    {"ar", "العربية"},
    {"he", "עברית"},
    {"hr", "Hrvatski"},
    {"sc", "Sardu"},
    {"ta", "தமிழ்"},
    {"ge", "ქართული"},
    {"fi", "Suomi"},
    {"ml", "മലയാളം"},
    {"hi", "हिंदी"},
    {"gu", "ગુજરાતી"},
    {"az", "Azərbaycan dili"},
}};

constexpr std::string_view k_family_name = "Quorvane";
constexpr std::string_view k_product_name = "Pelvantor";

// A caller's key may be as long as a page can pass, and the key itself is the text when no table
// holds it: a key of many "{}" after one long brace pair would otherwise be filled into a result
// of key size times value size. The markers beyond this growth stay as they are.
constexpr std::size_t k_fill_allowance = std::size_t{1} << 20;

bool valid_utf8(std::string_view text) {
  return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr) != 0;
}

// Full Unicode lower-casing; a text that is not UTF-8 stays as it is (it names no table).
std::string lower_case(std::string_view text) {
  if (text.empty() || !valid_utf8(text)) {
    return std::string(text);
  }
  gchar* lowered = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
  std::string result(lowered);
  g_free(lowered);
  return result;
}

std::string system_locale(TranslationInputs& inputs) {
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    auto value = inputs.environment(name);
    if (!value || !valid_utf8(*value)) {
      continue;
    }
    std::string locale = value->substr(0, value->find('.'));
    std::replace(locale.begin(), locale.end(), '_', '-');
    return lower_case(locale);
  }
  return {};
}

std::string code_of_locale(std::string_view locale) {
  if (locale.starts_with("zh")) {
    return locale.find("tw") != std::string_view::npos ? "zh-tw" : "zh-cn";
  }
  if (locale.starts_with("pt")) {
    if (locale == "pt") {
      return "pt-br";
    }
    if (locale.size() <= 4) {
      return "pt-pt";
    }
    return locale.starts_with("pt-br") || locale.starts_with("pt_br") ? "pt-br" : "pt-pt";
  }
  locale = locale.substr(0, locale.find('-'));
  return std::string(locale.substr(0, locale.find('_')));
}

struct Placeholder {
  std::string lookup_key;
  std::optional<std::string> value;
};

// The first "{", the shortest run without a line break, the next "}": that pair becomes "{}" and
// its inside the value. Later pairs stay. Every "{" before a line break that comes first meets
// that same break, so the search goes on after it: each character is looked at once.
Placeholder split_placeholder(std::string key) {
  for (std::size_t open = key.find('{'); open != std::string::npos;
       open = key.find('{', open + 1)) {
    const std::size_t end = key.find_first_of("}\n", open + 1);
    if (end == std::string::npos) {
      break;
    }
    if (key[end] == '\n') {
      open = end;
      continue;
    }
    std::string value = key.substr(open + 1, end - open - 1);
    key.replace(open + 1, end - open - 1, "");
    return {std::move(key), std::move(value)};
  }
  return {std::move(key), std::nullopt};
}

std::string fill_markers(std::string_view text, std::string_view value) {
  const std::size_t allowance = std::max(value.size(), k_fill_allowance);
  std::string result;
  result.reserve(text.size());
  std::size_t grown = 0;
  std::size_t from = 0;
  for (std::size_t at = text.find("{}"); at != std::string_view::npos; at = text.find("{}", from)) {
    if (value.size() > 2 && grown + (value.size() - 2) > allowance) {
      break;
    }
    grown += value.size() > 2 ? value.size() - 2 : 0;
    result.append(text.substr(from, at - from));
    result.append(value);
    from = at + 2;
  }
  result.append(text.substr(from));
  return result;
}

using base::replace_all;

std::optional<std::size_t> table_index(std::string_view code) {
  const auto tables = lang_data::tables();
  for (std::size_t i = 0; i < tables.size(); ++i) {
    if (tables[i].code == code) {
      return i;
    }
  }
  return std::nullopt;
}

}  // namespace

std::span<const Language> language_list() { return k_languages; }

std::string ProcessTranslationInputs::lang_option() {
  return vqz_common::config::get_local_option("lang");
}

std::string ProcessTranslationInputs::app_name() { return vqz_common::config::app_name(); }

std::optional<std::string> ProcessTranslationInputs::environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::string(value);
}

std::string chosen_language(TranslationInputs& inputs) {
  std::string option = lower_case(inputs.lang_option());
  if (!option.empty()) {
    return option;
  }
  return code_of_locale(system_locale(inputs));
}

std::string_view selected_table_code(std::string_view code) {
  if (code == "br" || code == "pt") {
    return "pt-br";
  }
  if (table_index(code)) {
    return code;
  }
  return "en";
}

struct Translator::Tables {
  struct Slot {
    std::once_flag built;
    std::unordered_map<std::string_view, std::string_view> texts;
  };

  Tables() : slots(std::make_unique<Slot[]>(lang_data::tables().size())) {}

  const std::unordered_map<std::string_view, std::string_view>& table(std::size_t index) {
    Slot& slot = slots[index];
    std::call_once(slot.built, [&] {
      const auto entries = lang_data::tables()[index].entries;
      slot.texts.reserve(entries.size());
      for (const auto& entry : entries) {
        slot.texts.insert_or_assign(entry.key, entry.text);
      }
    });
    return slot.texts;
  }

  std::unique_ptr<Slot[]> slots;
  std::optional<std::size_t> english = table_index("en");
};

Translator::Translator(TranslationInputs& inputs)
    : inputs_(inputs), tables_(std::make_unique<Tables>()) {}

Translator::~Translator() = default;

std::string Translator::translate(std::string key) const {
  const std::string code = chosen_language(inputs_);
  auto [lookup_key, value] = split_placeholder(std::move(key));

  const auto selected = table_index(selected_table_code(code));
  std::optional<std::string_view> found;
  auto look_in = [&](std::optional<std::size_t> index) {
    if (found || !index) {
      return;
    }
    const auto& texts = tables_->table(*index);
    if (auto it = texts.find(lookup_key); it != texts.end() && !it->second.empty()) {
      found = it->second;
    }
  };
  look_in(selected);
  if (code != "en") {
    look_in(tables_->english);
  }

  std::string text = found ? std::string(*found) : lookup_key;
  if (value) {
    text = fill_markers(text, *value);
  }
  if (inputs_.app_name() == k_family_name || text.find(k_family_name) == std::string::npos) {
    return text;
  }
  if (lookup_key.starts_with("upgrade_quorvane_server_pro") || lookup_key == "powered_by_me") {
    return text;
  }
  return replace_all(text, k_family_name, k_product_name);
}

}  // namespace libquorvane::ui_interface
