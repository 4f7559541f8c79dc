#pragma once

// The schema as the parser reads it: the proto3 subset our .proto files use.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace protogen {

enum class ScalarType {
  kNone,  // a message or enum type, see FieldDef::type_name
  kDouble,
  kFloat,
  kInt32,
  kInt64,
  kUint32,
  kUint64,
  kSint32,
  kSint64,
  kFixed32,
  kFixed64,
  kSfixed32,
  kSfixed64,
  kBool,
  kString,
  kBytes,
};

struct EnumValueDef {
  std::string name;
  int32_t number = 0;
};

struct EnumDef {
  std::string name;   // as declared
  std::string scope;  // enclosing message ("" at file level)
  std::vector<EnumValueDef> values;

  std::string relative_name() const { return scope.empty() ? name : scope + "." + name; }
  std::string cpp_name() const { return scope.empty() ? name : scope + "_" + name; }
};

struct FieldDef {
  std::string name;
  int32_t number = 0;
  bool repeated = false;
  int oneof_index = -1;
  ScalarType scalar = ScalarType::kNone;
  std::string type_name;  // as written, for message and enum fields
  // Resolved:
  bool is_enum = false;
  bool is_message = false;
  std::string resolved;  // package-relative name of the message or enum
  // Options:
  std::optional<std::string> json_name_option;
  std::optional<int32_t> jstype;
  std::optional<bool> packed;
  std::optional<bool> deprecated;
  int line = 0;
};

struct MessageDef {
  std::string name;
  std::vector<FieldDef> fields;  // declaration order (oneof members where they stand)
  std::vector<EnumDef> enums;
  std::vector<std::string> oneofs;
};

struct FileDef {
  std::string name;  // file name as given to the descriptor, e.g. "message.proto"
  std::string package;
  std::string syntax;
  std::vector<MessageDef> messages;
  std::vector<EnumDef> enums;

  const MessageDef* find_message(const std::string& name) const {
    for (const MessageDef& m : messages) {
      if (m.name == name) return &m;
    }
    return nullptr;
  }
  const EnumDef* find_enum(const std::string& relative) const {
    for (const EnumDef& e : enums) {
      if (e.relative_name() == relative) return &e;
    }
    for (const MessageDef& m : messages) {
      for (const EnumDef& e : m.enums) {
        if (e.relative_name() == relative) return &e;
      }
    }
    return nullptr;
  }
};

// Parses a .proto text; throws std::runtime_error with "line N: ..." on anything it does not
// understand, so a schema is never compiled half-right.
FileDef parse_proto(const std::string& text, const std::string& file_name);

// The serialized FileDescriptorProto of the file.
std::vector<uint8_t> encode_descriptor(const FileDef& file);

struct EmitOptions {
  std::string include_prefix;             // how generated files include each other, e.g. "proto/"
  std::optional<size_t> descriptor_size;  // checked at compile time when given
};

struct GeneratedFiles {
  std::string header;
  std::string source;
};

GeneratedFiles emit_cpp(const FileDef& file, const std::string& stem, const EmitOptions& options);

}  // namespace protogen
