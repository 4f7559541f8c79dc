#include "libs/vqz_common/config/config_toml.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "libs/base/utf8_text.h"

namespace vqz_common::config {
namespace {

bool bare_key_safe(std::string_view key) {
  if (key.empty()) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

std::string basic_string(std::string_view value) {
  std::string out = "\"";
  for (unsigned char c : value) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20 || c == 0x7F)
          out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
        else
          out.push_back(static_cast<char>(c));
    }
  }
  out += "\"";
  return out;
}

// Keys as they will be written: two keys that differ only in bytes that are not UTF-8 become
// one, and a key given twice would cost the whole file; the first in sorted order is kept.
template <class V>
std::map<std::string, V> lossy_keys(const std::map<std::string, V>& map) {
  std::map<std::string, V> out;
  for (const auto& [k, v] : map) out.emplace(base::utf8_valid(k) ? k : base::utf8_lossy(k), v);
  return out;
}

template <class T, class Fn>
std::optional<T> typed(const toml::table& table, std::string_view key, Fn fn) {
  const toml::node* node = table.get(key);
  if (!node) return std::nullopt;
  return fn(*node);
}

}  // namespace

std::string TomlWriter::quote_key(std::string_view key) {
  // The reader refuses a file that is not UTF-8: such a key is written with replacement
  // characters rather than costing every other value of the file.
  if (!base::utf8_valid(key)) return basic_string(base::utf8_lossy(key));
  return bare_key_safe(key) ? std::string(key) : basic_string(key);
}

std::string TomlWriter::quote_string(std::string_view value) {
  if (!base::utf8_valid(value)) return quote_string(base::utf8_lossy(value));
  bool literal_ok = std::none_of(value.begin(), value.end(), [](unsigned char c) {
    return c == '\'' || c < 0x20 || c == 0x7F;
  });
  if (literal_ok) return "'" + std::string(value) + "'";
  return basic_string(value);
}

void TomlWriter::line(std::string_view key, std::string_view rendered) {
  out_ += quote_key(key);
  out_ += " = ";
  out_ += rendered;
  out_ += "\n";
}

void TomlWriter::string(std::string_view key, std::string_view value) {
  line(key, quote_string(value));
}

void TomlWriter::boolean(std::string_view key, bool value) { line(key, value ? "true" : "false"); }

void TomlWriter::integer(std::string_view key, int64_t value) {
  line(key, fmt::format("{}", value));
}

void TomlWriter::string_array(std::string_view key, const std::vector<std::string>& values) {
  if (values.empty()) return line(key, "[]");
  std::string r = "[\n";
  for (const auto& v : values) r += "    " + quote_string(v) + ",\n";
  r += "]";
  line(key, r);
}

void TomlWriter::integer_array(std::string_view key, const std::vector<int64_t>& values) {
  if (values.empty()) return line(key, "[]");
  std::string r = "[\n";
  for (auto v : values) r += fmt::format("    {},\n", v);
  r += "]";
  line(key, r);
}

void TomlWriter::byte_arrays(std::string_view key,
                             const std::vector<std::vector<uint8_t>>& values) {
  if (values.empty()) return line(key, "[]");
  std::string r = "[\n";
  for (const auto& inner : values) {
    if (inner.empty()) {
      r += "    [],\n";
      continue;
    }
    r += "    [\n";
    for (auto b : inner) r += fmt::format("        {},\n", static_cast<unsigned>(b));
    r += "    ],\n";
  }
  r += "]";
  line(key, r);
}

void TomlWriter::rows(std::string_view key, const std::vector<std::vector<Scalar>>& rows) {
  if (rows.empty()) return line(key, "[]");
  std::string r = "[\n";
  for (const auto& row : rows) {
    if (row.empty()) {
      r += "    [],\n";
      continue;
    }
    r += "    [\n";
    for (const auto& v : row) {
      if (const auto* n = std::get_if<int64_t>(&v))
        r += fmt::format("        {},\n", *n);
      else
        r += "        " + quote_string(std::get<std::string>(v)) + ",\n";
    }
    r += "    ],\n";
  }
  r += "]";
  line(key, r);
}

void TomlWriter::inline_integers(std::string_view key,
                                 const std::vector<std::pair<std::string, int64_t>>& fields) {
  std::string r = "{";
  for (size_t i = 0; i < fields.size(); ++i)
    r += fmt::format("{} {} = {}", i ? "," : "", quote_key(fields[i].first), fields[i].second);
  r += fields.empty() ? "}" : " }";
  line(key, r);
}

void TomlWriter::table(std::string_view name) {
  if (!out_.empty()) out_ += "\n";
  out_ += "[" + quote_key(name) + "]\n";
}

void TomlWriter::string_table(std::string_view name,
                              const std::map<std::string, std::string>& map) {
  table(name);
  for (const auto& [k, v] : lossy_keys(map)) string(k, v);
}

void TomlWriter::bool_table(std::string_view name, const std::map<std::string, bool>& map) {
  table(name);
  for (const auto& [k, v] : lossy_keys(map)) boolean(k, v);
}

std::optional<std::string> toml_string(const toml::table& table, std::string_view key) {
  return typed<std::string>(table, key, [](const toml::node& n) -> std::optional<std::string> {
    if (auto v = n.value_exact<std::string>()) return *v;
    return std::nullopt;
  });
}

std::optional<bool> toml_bool(const toml::table& table, std::string_view key) {
  return typed<bool>(table, key, [](const toml::node& n) { return n.value_exact<bool>(); });
}

std::optional<int64_t> toml_i64(const toml::table& table, std::string_view key) {
  return typed<int64_t>(table, key, [](const toml::node& n) { return n.value_exact<int64_t>(); });
}

std::optional<int32_t> toml_i32(const toml::table& table, std::string_view key) {
  auto v = toml_i64(table, key);
  if (!v || *v < std::numeric_limits<int32_t>::min() || *v > std::numeric_limits<int32_t>::max())
    return std::nullopt;
  return static_cast<int32_t>(*v);
}

std::optional<std::vector<std::string>> toml_string_array(const toml::table& table,
                                                          std::string_view key) {
  const toml::array* arr = table[key].as_array();
  if (!arr) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& el : *arr) {
    auto v = el.value_exact<std::string>();
    if (!v) return std::nullopt;
    out.push_back(*v);
  }
  return out;
}

std::optional<std::map<std::string, std::string>> toml_string_map(const toml::table& table,
                                                                  std::string_view key) {
  const toml::table* t = table[key].as_table();
  if (!t) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : *t) {
    if (auto s = v.value_exact<std::string>()) out.emplace(std::string(k.str()), *s);
  }
  return out;
}

std::optional<std::map<std::string, bool>> toml_bool_map(const toml::table& table,
                                                         std::string_view key) {
  const toml::table* t = table[key].as_table();
  if (!t) return std::nullopt;
  std::map<std::string, bool> out;
  for (const auto& [k, v] : *t) {
    if (auto b = v.value_exact<bool>()) out.emplace(std::string(k.str()), *b);
  }
  return out;
}

}  // namespace vqz_common::config
