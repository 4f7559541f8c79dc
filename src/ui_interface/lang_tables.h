#pragma once

// The built-in translation tables, generated at build time from the files of ui/lang (one per
// language code, entries in file order).

#include <span>
#include <string_view>

namespace libquorvane::ui_interface::lang_data {

struct Entry {
  std::string_view key;
  std::string_view text;  // empty: not translated in this language
};

struct Table {
  std::string_view code;
  std::span<const Entry> entries;
};

// Every table, in code order.
std::span<const Table> tables();

}  // namespace libquorvane::ui_interface::lang_data
