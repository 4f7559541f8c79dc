// Serializes the schema as a FileDescriptorProto, the standard self-description of a .proto file,
// so the program can describe its own messages at run time without a schema compiler.

#include <stdexcept>

#include "tools/protogen/schema.h"

namespace protogen {
namespace {

// Field numbers of the descriptor schema.
namespace file_field {
// These numbers are the wire contract of descriptor.proto, so a changed value still encodes
// without error but is misread by a descriptor parser.
constexpr int kName = 1, kPackage = 2, kMessageType = 4, kEnumType = 5, kSyntax = 12;
}
namespace message_field {
constexpr int kName = 1, kField = 2, kEnumType = 4, kOneofDecl = 8;
}
namespace field_field {
constexpr int kName = 1, kNumber = 3, kLabel = 4, kType = 5, kTypeName = 6, kOptions = 8,
              kOneofIndex = 9, kJsonName = 10;
}
namespace options_field {
constexpr int kPacked = 2, kDeprecated = 3, kJstype = 6;
}
constexpr int kLabelOptional = 1, kLabelRepeated = 3;

// Returns the FieldDescriptorProto.Type number. The enum and message flags are tested before the
// scalar, so f.scalar is only consulted when both are false; a field that is still kNone then
// throws instead of yielding a bad type.
int descriptor_type(const FieldDef& f) {
  if (f.is_enum) return 14;
  if (f.is_message) return 11;
  switch (f.scalar) {
    case ScalarType::kDouble:
      return 1;
    case ScalarType::kFloat:
      return 2;
    case ScalarType::kInt64:
      return 3;
    case ScalarType::kUint64:
      return 4;
    case ScalarType::kInt32:
      return 5;
    case ScalarType::kFixed64:
      return 6;
    case ScalarType::kFixed32:
      return 7;
    case ScalarType::kBool:
      return 8;
    case ScalarType::kString:
      return 9;
    case ScalarType::kBytes:
      return 12;
    case ScalarType::kUint32:
      return 13;
    case ScalarType::kSfixed32:
      return 15;
    case ScalarType::kSfixed64:
      return 16;
    case ScalarType::kSint32:
      return 17;
    case ScalarType::kSint64:
      return 18;
    case ScalarType::kNone:
      break;
  }
  throw std::logic_error("unresolved field type");
}

// Append-only wire-format buffer. A nested message is built in its own Out first, because its byte
// length has to be written ahead of its content.
class Out {
 public:
  // Writes seven bits per byte, lowest group first, with the high bit set on all but the last
  // byte: 300 becomes 0xAC 0x02. Zero skips the loop and still produces one byte.
  void varint(uint64_t v) {
    while (v >= 0x80) {
      bytes.push_back(static_cast<uint8_t>(v) | 0x80);
      v >>= 7;
    }
    bytes.push_back(static_cast<uint8_t>(v));
  }
  void tag(int number, int wire_type) { varint((static_cast<uint64_t>(number) << 3) | wire_type); }
  // Zero is written too, not dropped as a default, which lets encode_field record an option
  // explicitly set to false.
  void int_field(int number, int64_t v) {
    tag(number, 0);
    varint(static_cast<uint64_t>(v));  // negative int32 values take ten bytes, as on the wire
  }
  void string_field(int number, const std::string& s) {
    tag(number, 2);
    varint(s.size());
    bytes.insert(bytes.end(), s.begin(), s.end());
  }
  void message_field(int number, const Out& inner) {
    tag(number, 2);
    varint(inner.bytes.size());
    bytes.insert(bytes.end(), inner.bytes.begin(), inner.bytes.end());
  }
  std::vector<uint8_t> bytes;
};

// Drops each underscore and uppercases an ASCII lowercase letter that follows: foo_bar gives
// fooBar, _foo gives Foo, and foo__bar also gives fooBar. A digit after an underscore stays as it
// is but uses up the pending uppercase, so a_1b gives a1b.
std::string json_name(const std::string& name) {
  std::string out;
  bool upper = false;
  for (char c : name) {
    if (c == '_') {
      upper = true;
    } else if (upper) {
      out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
      upper = false;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Out encode_enum(const EnumDef& e) {
  Out out;
  out.string_field(1, e.name);
  for (const EnumValueDef& v : e.values) {
    Out value;
    value.string_field(1, v.name);
    value.int_field(2, v.number);
    out.message_field(2, value);
  }
  return out;
}

Out encode_field(const std::string& package, const FieldDef& f) {
  Out out;
  out.string_field(field_field::kName, f.name);
  out.int_field(field_field::kNumber, f.number);
  out.int_field(field_field::kLabel, f.repeated ? kLabelRepeated : kLabelOptional);
  out.int_field(field_field::kType, descriptor_type(f));
  // The leading dot marks the name as fully qualified. The package is prepended here, so
  // f.resolved must not include it: package a.b with resolved M.E gives .a.b.M.E.
  if (f.is_enum || f.is_message) {
    // Built by appending: g++ 12 at -O3 warns falsely on chained string concatenation.
    std::string type_name(".");
    if (!package.empty()) type_name.append(package).append(".");
    type_name.append(f.resolved);
    out.string_field(field_field::kTypeName, type_name);
  }
  // Zero is a valid index, so a negative value stands for no oneof.
  if (f.oneof_index >= 0) out.int_field(field_field::kOneofIndex, f.oneof_index);
  out.string_field(field_field::kJsonName, f.json_name_option.value_or(json_name(f.name)));
  // These tests check whether an option is present, not its value: packed set to false still
  // writes an options message holding 0, while a field with none of the three gets no options at
  // all.
  if (f.jstype || f.packed || f.deprecated) {
    Out options;
    if (f.packed) options.int_field(options_field::kPacked, *f.packed ? 1 : 0);
    if (f.deprecated) options.int_field(options_field::kDeprecated, *f.deprecated ? 1 : 0);
    if (f.jstype) options.int_field(options_field::kJstype, *f.jstype);
    out.message_field(field_field::kOptions, options);
  }
  return out;
}

}  // namespace

std::string json_name_of(const std::string& name) { return json_name(name); }

std::vector<uint8_t> encode_descriptor(const FileDef& file) {
  Out out;
  out.string_field(file_field::kName, file.name);
  if (!file.package.empty()) out.string_field(file_field::kPackage, file.package);
  for (const MessageDef& m : file.messages) {
    Out msg;
    msg.string_field(message_field::kName, m.name);
    for (const FieldDef& f : m.fields)
      msg.message_field(message_field::kField, encode_field(file.package, f));
    for (const EnumDef& e : m.enums) msg.message_field(message_field::kEnumType, encode_enum(e));
    // Keep the order of m.oneofs: a field's oneof_index refers to a declaration by its position in
    // this list.
    for (const std::string& o : m.oneofs) {
      Out oneof;
      oneof.string_field(1, o);
      msg.message_field(message_field::kOneofDecl, oneof);
    }
    out.message_field(file_field::kMessageType, msg);
  }
  for (const EnumDef& e : file.enums) out.message_field(file_field::kEnumType, encode_enum(e));
  out.string_field(file_field::kSyntax, file.syntax);
  return out.bytes;
}

}  // namespace protogen
