#include "libs/base/proto/debug_form.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

#include "libs/base/text_quote.h"

namespace base::proto {
namespace {

#define DF_TRY(expr)           \
  do {                         \
    if (!(expr)) return false; \
  } while (false)

// Writes four spaces before the first character of every line it passes on. A fresh one stands
// at the start of a line, so its first line is indented too.
class IndentSink final : public TextSink {
 public:
  explicit IndentSink(TextSink& inner) : inner_(inner) {}
  bool write(std::string_view text) override {
    while (!text.empty()) {
      if (at_line_start_) DF_TRY(inner_.write("    "));
      const size_t nl = text.find('\n');
      const size_t len = nl == std::string_view::npos ? text.size() : nl + 1;
      at_line_start_ = nl != std::string_view::npos;
      DF_TRY(inner_.write(text.substr(0, len)));
      text.remove_prefix(len);
    }
    return true;
  }

 private:
  TextSink& inner_;
  bool at_line_start_ = true;
};

// One level of the form: where to write and how.
struct Out {
  TextSink& sink;
  const DebugOptions& options;

  bool write(std::string_view text) const { return sink.write(text); }
  bool multi() const { return options.multi_line; }
};

// --- Numbers ---

bool write_unsigned(const Out& o, uint64_t value) {
  char buf[24];
  char* p = buf;
  int base = 10;
  bool upper = false;
  if (o.options.lower_hex || o.options.upper_hex) {
    base = 16;
    upper = !o.options.lower_hex;
    if (o.multi()) {
      *p++ = '0';
      *p++ = 'x';
    }
  }
  auto result = std::to_chars(p, buf + sizeof buf, value, base);
  if (upper) std::transform(p, result.ptr, p, [](char c) { return c >= 'a' ? c - 32 : c; });
  return o.write(std::string_view(buf, result.ptr - buf));
}

bool hex_requested(const Out& o) { return o.options.lower_hex || o.options.upper_hex; }

// Signed values print with a sign in decimal and as their two's complement at their own width
// in hexadecimal.
bool write_int32(const Out& o, int32_t value) {
  if (hex_requested(o)) return write_unsigned(o, static_cast<uint32_t>(value));
  char buf[16];
  auto result = std::to_chars(buf, buf + sizeof buf, value);
  return o.write(std::string_view(buf, result.ptr - buf));
}

bool write_int64(const Out& o, int64_t value) {
  if (hex_requested(o)) return write_unsigned(o, static_cast<uint64_t>(value));
  char buf[24];
  auto result = std::to_chars(buf, buf + sizeof buf, value);
  return o.write(std::string_view(buf, result.ptr - buf));
}

// Shortest text that reads back as the same value; an exponent from 1e16 on and below 1e-4.
bool write_double(const Out& o, double value) {
  if (std::isnan(value)) return o.write("NaN");
  if (std::isinf(value)) return o.write(value < 0 ? "-inf" : "inf");
  char buf[64];
  const double magnitude = std::fabs(value);
  if (magnitude != 0 && (magnitude >= 1e16 || magnitude < 1e-4)) {
    auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view text(buf, result.ptr - buf);
    const size_t e = text.find('e');
    DF_TRY(o.write(text.substr(0, e)));
    DF_TRY(o.write("e"));
    int exponent = 0;
    std::string_view digits = text.substr(e + 1);
    if (digits.front() == '+') digits.remove_prefix(1);
    std::from_chars(digits.data(), digits.data() + digits.size(), exponent);
    char ebuf[8];
    auto er = std::to_chars(ebuf, ebuf + sizeof ebuf, exponent);
    return o.write(std::string_view(ebuf, er.ptr - ebuf));
  }
  auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  std::string_view text(buf, result.ptr - buf);
  DF_TRY(o.write(text));
  if (text.find('.') == std::string_view::npos) DF_TRY(o.write(".0"));
  return true;
}

// --- Texts ---

// The program's one quoting of texts; the destination's write failures stop it.
bool write_quoted_string(const Out& o, std::string_view s) {
  return base::write_debug_quote(s, base::QuoteStyle::kFull,
                                 [&](std::string_view piece) { return o.write(piece); });
}

bool write_byte_string(const Out& o, const Bytes& bytes) {
  return base::write_debug_quote_bytes(bytes.view(),
                                       [&](std::string_view piece) { return o.write(piece); });
}

// --- Shapes ---

// A record: `Label { a: 1, b: 2 }`, or one entry per indented line.
class RecordShape {
 public:
  RecordShape(const Out& o, std::string_view label) : o_(o), ok_(o.write(label)) {}

  template <class Fn>
  RecordShape& entry(std::string_view name, Fn&& value) {
    if (!ok_) return *this;
    if (o_.multi()) {
      ok_ = (first_ ? o_.write(" {\n") : true);
      if (!ok_) return *this;
      IndentSink pad(o_.sink);
      Out inner{pad, o_.options};
      ok_ = inner.write(name) && inner.write(": ") && value(inner) && inner.write(",\n");
    } else {
      ok_ = o_.write(first_ ? " { " : ", ") && o_.write(name) && o_.write(": ") && value(o_);
    }
    first_ = false;
    return *this;
  }

  bool finish() {
    if (!ok_) return false;
    if (first_) return true;
    return o_.write(o_.multi() ? "}" : " }");
  }

 private:
  const Out& o_;
  bool ok_;
  bool first_ = true;
};

// A wrapper: `Label(value)`.
template <class Fn>
bool write_wrapper(const Out& o, std::string_view label, Fn&& value) {
  DF_TRY(o.write(label));
  if (!o.multi()) return o.write("(") && value(o) && o.write(")");
  DF_TRY(o.write("(\n"));
  {
    IndentSink pad(o.sink);
    Out inner{pad, o.options};
    DF_TRY(value(inner) && inner.write(",\n"));
  }
  return o.write(")");
}

// A list `[a, b]` or a map `{k: v}`: `element(out, i)` writes one element or entry.
template <class Fn>
bool write_sequence(const Out& o, size_t count, char open, char close, Fn&& element) {
  const char open_text[1] = {open};
  const char close_text[1] = {close};
  DF_TRY(o.write(std::string_view(open_text, 1)));
  if (o.multi()) {
    if (count > 0) DF_TRY(o.write("\n"));
    for (size_t i = 0; i < count; ++i) {
      IndentSink pad(o.sink);
      Out inner{pad, o.options};
      DF_TRY(element(inner, i) && inner.write(",\n"));
    }
  } else {
    for (size_t i = 0; i < count; ++i) {
      if (i > 0) DF_TRY(o.write(", "));
      DF_TRY(element(o, i));
    }
  }
  return o.write(std::string_view(close_text, 1));
}

// --- Values ---

bool write_record(const Out& o, const void* msg, const MessageTable& table);

bool write_enum(const Out& o, int32_t number, const EnumTable* enumeration) {
  if (enumeration != nullptr && enumeration->declares(number)) {
    return o.write(enumeration->value_name(number));
  }
  return write_int32(o, number);
}

// One value of a field's kind at `addr` (a plain field's member, a oneof member's storage or a
// list element). A singular message is the record itself here, not its optional holder.
bool write_value(const Out& o, const FieldInfo& field, const void* addr) {
  switch (field.kind) {
    case FieldKind::kDouble:
      return write_double(o, *static_cast<const double*>(addr));
    case FieldKind::kInt32:
    case FieldKind::kSint32:
      return write_int32(o, *static_cast<const int32_t*>(addr));
    case FieldKind::kInt64:
      return write_int64(o, *static_cast<const int64_t*>(addr));
    case FieldKind::kUint32:
      return write_unsigned(o, *static_cast<const uint32_t*>(addr));
    case FieldKind::kUint64:
      return write_unsigned(o, *static_cast<const uint64_t*>(addr));
    case FieldKind::kBool:
      return o.write(*static_cast<const bool*>(addr) ? "true" : "false");
    case FieldKind::kEnum: {
      int32_t number;  // held as the generated enum type, whose representation is int32_t
      std::memcpy(&number, addr, sizeof number);
      return write_enum(o, number, field.enumeration);
    }
    case FieldKind::kString:
      return write_quoted_string(o, *static_cast<const std::string*>(addr));
    case FieldKind::kBytes:
      return write_byte_string(o, *static_cast<const Bytes*>(addr));
    case FieldKind::kMessage:
      return write_record(o, addr, *field.message);
  }
  return false;
}

template <class T>
bool write_vector(const Out& o, const FieldInfo& field, const void* list) {
  const auto& v = *static_cast<const std::vector<T>*>(list);
  return write_sequence(o, v.size(), '[', ']', [&](const Out& inner, size_t i) {
    const T element = v[i];
    return write_value(inner, field, &element);
  });
}

bool write_repeated(const Out& o, const FieldInfo& field, const void* list) {
  switch (field.kind) {
    case FieldKind::kDouble:
      return write_vector<double>(o, field, list);
    case FieldKind::kInt32:
    case FieldKind::kSint32:
      return write_vector<int32_t>(o, field, list);
    case FieldKind::kInt64:
      return write_vector<int64_t>(o, field, list);
    case FieldKind::kUint32:
      return write_vector<uint32_t>(o, field, list);
    case FieldKind::kUint64:
      return write_vector<uint64_t>(o, field, list);
    case FieldKind::kBool:
      return write_vector<bool>(o, field, list);
    case FieldKind::kEnum: {
      const RepeatedEnumAccess& access = *field.repeated_enum;
      return write_sequence(o, access.size(list), '[', ']', [&](const Out& inner, size_t i) {
        return write_enum(inner, access.get(list, i), field.enumeration);
      });
    }
    case FieldKind::kString: {
      const auto& v = *static_cast<const std::vector<std::string>*>(list);
      return write_sequence(o, v.size(), '[', ']', [&](const Out& inner, size_t i) {
        return write_quoted_string(inner, v[i]);
      });
    }
    case FieldKind::kBytes: {
      const auto& v = *static_cast<const std::vector<Bytes>*>(list);
      return write_sequence(o, v.size(), '[', ']', [&](const Out& inner, size_t i) {
        return write_byte_string(inner, v[i]);
      });
    }
    case FieldKind::kMessage: {
      const MessageFactory& factory = field.message->factory;
      return write_sequence(
          o, factory.vector_size(list), '[', ']', [&](const Out& inner, size_t i) {
            return write_record(inner, factory.vector_at(list, i), *field.message);
          });
    }
  }
  return false;
}

bool write_plain_field(const Out& o, const void* msg, const FieldInfo& field) {
  const void* addr = static_cast<const char*>(msg) + field.offset;
  if (field.label == FieldLabel::kRepeated) return write_repeated(o, field, addr);
  if (field.kind != FieldKind::kMessage) return write_value(o, field, addr);
  const auto& holder = *static_cast<const SubMessageBase*>(addr);
  return write_wrapper(o, kDebugNested, [&](const Out& inner) {
    if (holder.ptr == nullptr) return inner.write(kDebugAbsent);
    return write_wrapper(inner, kDebugPresent, [&](const Out& innermost) {
      return write_record(innermost, holder.ptr, *field.message);
    });
  });
}

// "auth_2fa" -> "Auth2fa": every piece between underscores starts upper case.
bool write_variant_name(const Out& o, std::string_view field_name) {
  char buf[64];
  size_t n = 0;
  bool start = true;
  for (char c : field_name) {
    if (c == '_') {
      start = true;
      continue;
    }
    if (n == sizeof buf) {
      DF_TRY(o.write(std::string_view(buf, n)));
      n = 0;
    }
    buf[n++] = start && c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
    start = false;
  }
  return o.write(std::string_view(buf, n));
}

bool write_oneof(const Out& o, const void* msg, const MessageTable& table) {
  const uint32_t number = oneof_case(msg, table);
  const FieldInfo* member = number == 0 ? nullptr : table.find_field(number);
  if (member == nullptr) return o.write(kDebugAbsent);
  return write_wrapper(o, kDebugPresent, [&](const Out& inner) {
    DF_TRY(write_variant_name(inner, member->name));
    // The variant's own wrapper, with the label already written.
    return write_wrapper(inner, "", [&](const Out& innermost) {
      return write_value(innermost, *member, oneof_storage(msg, table));
    });
  });
}

bool write_unknown_values(const Out& o, const UnknownFields::Field& field) {
  RecordShape record(o, kDebugUnknownValues);
  record
      .entry("fixed32",
             [&](const Out& inner) {
               return write_sequence(
                   inner, field.fixed32.size(), '[', ']',
                   [&](const Out& e, size_t i) { return write_unsigned(e, field.fixed32[i]); });
             })
      .entry("fixed64",
             [&](const Out& inner) {
               return write_sequence(
                   inner, field.fixed64.size(), '[', ']',
                   [&](const Out& e, size_t i) { return write_unsigned(e, field.fixed64[i]); });
             })
      .entry("varint",
             [&](const Out& inner) {
               return write_sequence(
                   inner, field.varint.size(), '[', ']',
                   [&](const Out& e, size_t i) { return write_unsigned(e, field.varint[i]); });
             })
      .entry("length_delimited", [&](const Out& inner) {
        return write_sequence(
            inner, field.length_delimited.size(), '[', ']', [&](const Out& e, size_t i) {
              const std::string& value = field.length_delimited[i];
              return write_sequence(e, value.size(), '[', ']', [&](const Out& b, size_t j) {
                return write_unsigned(b, static_cast<uint8_t>(value[j]));
              });
            });
      });
  return record.finish();
}

bool write_extras(const Out& o, const Extras& extras) {
  RecordShape record(o, kDebugExtras);
  record
      .entry("unknown_fields",
             [&](const Out& inner) {
               RecordShape store(inner, kDebugUnknownStore);
               store.entry("fields", [&](const Out& value) {
                 const UnknownFields* unknown = extras.unknown_fields();
                 if (unknown == nullptr) return value.write(kDebugAbsent);
                 return write_wrapper(value, kDebugPresent, [&](const Out& map) {
                   const auto& fields = unknown->fields();
                   return write_sequence(map, fields.size(), '{', '}', [&](const Out& e, size_t i) {
                     return write_unsigned(e, fields[i].number) && e.write(": ") &&
                            write_unknown_values(e, fields[i]);
                   });
                 });
               });
               return store.finish();
             })
      .entry("cached_size", [&](const Out& inner) {
        RecordShape size(inner, kDebugCachedSize);
        size.entry("size",
                   [&](const Out& value) { return write_unsigned(value, extras.cached_size()); });
        return size.finish();
      });
  return record.finish();
}

bool write_record(const Out& o, const void* msg, const MessageTable& table) {
  RecordShape record(o, table.name);
  for (const FieldInfo& field : table.fields) {
    if (field.label == FieldLabel::kOneofMember) continue;
    record.entry(field.name,
                 [&](const Out& inner) { return write_plain_field(inner, msg, field); });
  }
  if (table.oneof != nullptr) {
    record.entry(table.oneof->name,
                 [&](const Out& inner) { return write_oneof(inner, msg, table); });
  }
  record.entry("special_fields",
               [&](const Out& inner) { return write_extras(inner, extras_of(msg, table)); });
  return record.finish();
}

}  // namespace

bool debug_form(const void* msg, const MessageTable& table, const DebugFormatter& f) {
  return write_record(Out{f.sink, f.options}, msg, table);
}

bool debug_form_oneof(const void* msg, const MessageTable& table, const DebugFormatter& f) {
  return write_oneof(Out{f.sink, f.options}, msg, table);
}

bool debug_form_enum(int32_t number, const EnumTable& enumeration, const DebugFormatter& f) {
  return write_enum(Out{f.sink, f.options}, number, &enumeration);
}

bool debug_form_int32(int32_t number, const DebugFormatter& f) {
  return write_int32(Out{f.sink, f.options}, number);
}

bool debug_form_string(std::string_view text, const DebugFormatter& f) {
  return write_quoted_string(Out{f.sink, f.options}, text);
}

bool debug_form_bytes(const Bytes& bytes, const DebugFormatter& f) {
  return write_byte_string(Out{f.sink, f.options}, bytes);
}

bool debug_form_list(const void* first, size_t count, size_t stride, const MessageTable& table,
                     const DebugFormatter& f) {
  const Out o{f.sink, f.options};
  return write_sequence(o, count, '[', ']', [&](const Out& inner, size_t i) {
    return write_record(inner, static_cast<const char*>(first) + i * stride, table);
  });
}

}  // namespace base::proto
