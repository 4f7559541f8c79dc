// The protobuf text format of a record, read through the dynamic field accessors: only fields
// that hold a value, then the unknown fields under their numbers.

#include <charconv>
#include <cmath>
#include <string>
#include <variant>

#include "libs/base/proto/dynamic.h"

namespace base::proto {
namespace {

#define TD_TRY(expr)           \
  do {                         \
    if (!(expr)) return false; \
  } while (false)

class TextWriter {
 public:
  TextWriter(TextSink& sink, bool multi_line) : sink_(sink), multi_line_(multi_line) {}

  bool message_items(const GenericMessage& msg, int level) {
    const MessageTable& table = msg.table();
    for (const FieldInfo& info : table.fields) {
      if (info.label == FieldLabel::kRepeated) {
        for (FieldValueRef element : ListFieldAccess(table, info).get_list(msg)) {
          TD_TRY(item(info.name, element, level));
        }
      } else {
        OptionalFieldValue value = FieldAccess(table, info).get(msg);
        if (value.has_value()) TD_TRY(item(info.name, value.value(), level));
      }
    }
    const UnknownFields* unknown = msg.extras().unknown_fields();
    if (unknown == nullptr) return true;
    for (const UnknownFields::Field& f : unknown->fields()) {
      char name[12];
      const std::string_view number(name,
                                    std::to_chars(name, name + sizeof name, f.number).ptr - name);
      for (uint32_t v : f.fixed32)
        TD_TRY(scalar_item(
            number, [&] { return number_text(v); }, level));
      for (uint64_t v : f.fixed64)
        TD_TRY(scalar_item(
            number, [&] { return number_text(v); }, level));
      for (uint64_t v : f.varint)
        TD_TRY(scalar_item(
            number, [&] { return number_text(v); }, level));
      for (const std::string& v : f.length_delimited) {
        TD_TRY(scalar_item(
            number, [&] { return quoted(v, false); }, level));
      }
    }
    return true;
  }

 private:
  bool write(std::string_view text) { return sink_.write(text); }

  bool begin_item(std::string_view name, int level) {
    if (multi_line_) {
      for (int i = 0; i < level; ++i) TD_TRY(write("  "));
    } else if (!first_) {
      TD_TRY(write(" "));
    }
    first_ = false;
    return write(name);
  }

  template <class Fn>
  bool scalar_item(std::string_view name, Fn&& value, int level) {
    TD_TRY(begin_item(name, level));
    TD_TRY(write(": "));
    TD_TRY(value());
    return !multi_line_ || write("\n");
  }

  bool item(std::string_view name, const FieldValueRef& value, int level) {
    if (const auto* msg = std::get_if<GenericMessage>(&value.value())) {
      TD_TRY(begin_item(name, level));
      TD_TRY(write(multi_line_ ? " {\n" : " {"));
      first_ = true;
      TD_TRY(message_items(*msg, level + 1));
      if (multi_line_) {
        for (int i = 0; i < level; ++i) TD_TRY(write("  "));
      }
      first_ = false;
      TD_TRY(write("}"));
      return !multi_line_ || write("\n");
    }
    return scalar_item(
        name, [&] { return value_text(value); }, level);
  }

  template <class T>
  bool number_text(T v) {
    char buf[32];
    return write(std::string_view(buf, std::to_chars(buf, buf + sizeof buf, v).ptr - buf));
  }

  bool double_text(double v) {
    if (std::isnan(v)) return write("nan");
    if (std::isinf(v)) return write(v < 0 ? "-inf" : "inf");
    return number_text(v);
  }

  // C-style escapes; bytes outside printable ASCII as three octal digits (a text keeps its UTF-8).
  bool quoted(std::string_view s, bool is_text) {
    TD_TRY(write("\""));
    size_t run = 0;
    for (size_t i = 0; i < s.size(); ++i) {
      const auto b = static_cast<uint8_t>(s[i]);
      std::string_view escape;
      char octal[4];
      switch (b) {
        case '\n':
          escape = "\\n";
          break;
        case '\r':
          escape = "\\r";
          break;
        case '\t':
          escape = "\\t";
          break;
        case '"':
          escape = "\\\"";
          break;
        case '\'':
          escape = "\\'";
          break;
        case '\\':
          escape = "\\\\";
          break;
        default:
          if (b < 0x20 || b == 0x7F || (b >= 0x80 && !is_text)) {
            octal[0] = '\\';
            octal[1] = static_cast<char>('0' + (b >> 6));
            octal[2] = static_cast<char>('0' + ((b >> 3) & 7));
            octal[3] = static_cast<char>('0' + (b & 7));
            escape = std::string_view(octal, 4);
          }
      }
      if (escape.empty()) continue;
      TD_TRY(write(s.substr(run, i - run)));
      TD_TRY(write(escape));
      run = i + 1;
    }
    TD_TRY(write(s.substr(run)));
    return write("\"");
  }

  bool value_text(const FieldValueRef& value) {
    return std::visit(
        [&](const auto& v) -> bool {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, bool>) {
            return write(v ? "true" : "false");
          } else if constexpr (std::is_same_v<V, double>) {
            return double_text(v);
          } else if constexpr (std::is_same_v<V, std::string_view>) {
            return quoted(v, true);
          } else if constexpr (std::is_same_v<V, const Bytes*>) {
            return quoted(v->view(), false);
          } else if constexpr (std::is_same_v<V, EnumValue>) {
            if (v.enumeration != nullptr && v.enumeration->declares(v.number)) {
              return write(v.enumeration->value_name(v.number));
            }
            return number_text(v.number);
          } else if constexpr (std::is_same_v<V, GenericMessage>) {
            return false;  // messages are items of their own
          } else {
            return number_text(v);
          }
        },
        value.value());
  }

  TextSink& sink_;
  bool multi_line_;
  bool first_ = true;
};

}  // namespace

bool GenericMessage::text_display(TextSink& sink, bool multi_line) const {
  TextWriter writer(sink, multi_line);
  return writer.message_items(*this, 0);
}

std::string text_display_string(const void* record, const MessageTable& table, bool multi_line) {
  std::string out;
  StringSink sink(out);
  GenericMessage::ref(record, table).text_display(sink, multi_line);
  return out;
}

}  // namespace base::proto
