#pragma once

// The run-time description of a schema: its embedded FileDescriptorProto read back once and
// paired, message by message and field by field, with the generated tables (the registration
// data). Nothing here is on the wire path; encoding and decoding never consult it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/proto/field_table.h"

namespace base::proto {

namespace descriptor {
struct FileDescriptorProto;
}

class FileDescriptor;

// Field types and labels as the descriptor schema numbers them.
enum class DescriptorLabel : int32_t { kOptional = 1, kRequired = 2, kRepeated = 3 };

struct FieldDescriptor {
  std::string name;
  int32_t number = 0;
  DescriptorLabel label = DescriptorLabel::kOptional;
  int32_t type = 0;       // 1 double ... 18 sint64, as in the descriptor schema
  std::string type_name;  // ".vqz.EncodedVideoFrame" for message and enum fields
  std::optional<int32_t> oneof_index;
  std::string json_name;
  int32_t jstype = 0;               // option jstype; 1 is JS_STRING
  const FieldInfo* info = nullptr;  // the generated accessor data of the field
};

struct EnumValueDescriptor {
  std::string name;
  int32_t number = 0;
};

// A handle: the file descriptor (which lives until the process ends) and a position in it.
class MessageDescriptor {
 public:
  MessageDescriptor() = default;
  MessageDescriptor(const FileDescriptor* file, uint32_t index) : file_(file), index_(index) {}

  const FileDescriptor& file() const { return *file_; }
  uint32_t index() const { return index_; }
  const std::string& name() const;  // package-relative
  std::string full_name() const;
  std::span<const FieldDescriptor> fields() const;
  const FieldDescriptor* find_field(std::string_view name) const;
  const FieldDescriptor* find_field(int32_t number) const;
  std::span<const std::string> oneofs() const;
  const MessageTable& table() const;

  bool valid() const { return file_ != nullptr; }
  friend bool operator==(const MessageDescriptor&, const MessageDescriptor&) = default;

 private:
  const FileDescriptor* file_ = nullptr;
  uint32_t index_ = 0;
};

class EnumDescriptor {
 public:
  EnumDescriptor() = default;
  EnumDescriptor(const FileDescriptor* file, uint32_t index) : file_(file), index_(index) {}

  const FileDescriptor& file() const { return *file_; }
  uint32_t index() const { return index_; }
  const std::string& name() const;  // package-relative, "BackNotification.PrivacyModeState"
  std::span<const EnumValueDescriptor> values() const;
  // The value's name; empty when the enum declares no such number.
  std::string_view value_name(int32_t number) const;
  const EnumTable& table() const;

  bool valid() const { return file_ != nullptr; }
  friend bool operator==(const EnumDescriptor&, const EnumDescriptor&) = default;

 private:
  const FileDescriptor* file_ = nullptr;
  uint32_t index_ = 0;
};

class FileDescriptor {
 public:
  struct Message {
    std::string name;
    std::vector<FieldDescriptor> fields;
    std::vector<std::string> oneofs;
    std::vector<std::string> enums;  // package-relative names of its nested enums
    const MessageTable* table = nullptr;
  };
  struct Enum {
    std::string name;
    std::vector<EnumValueDescriptor> values;
    const EnumTable* table = nullptr;
  };

  const std::string& name() const { return name_; }
  const std::string& package() const { return package_; }
  const std::string& syntax() const { return syntax_; }
  size_t message_count() const { return messages_.size(); }
  size_t enum_count() const { return enums_.size(); }
  MessageDescriptor message(uint32_t index) const { return {this, index}; }
  EnumDescriptor enumeration(uint32_t index) const { return {this, index}; }
  std::optional<MessageDescriptor> find_message(std::string_view name) const;
  std::optional<EnumDescriptor> find_enum(std::string_view name) const;
  const FileTable& table() const { return *table_; }

  const Message& message_data(uint32_t index) const { return messages_[index]; }
  const Enum& enum_data(uint32_t index) const { return enums_[index]; }

 private:
  friend const FileDescriptor& file_descriptor(const FileTable& table);
  static const FileDescriptor* build(const FileTable& table);

  const FileTable* table_ = nullptr;
  std::string name_;
  std::string package_;
  std::string syntax_;
  std::vector<Message> messages_;  // schema order
  std::vector<Enum> enums_;        // top-level in schema order, then nested
  std::vector<std::pair<std::string, uint32_t>> message_index_;  // sorted by name
  std::vector<std::pair<std::string, uint32_t>> enum_index_;
};

// The file descriptor of a schema, built on the first request from its embedded bytes and tables;
// every later request returns the same one. A schema whose descriptor and tables disagree is an
// internal fault: the process stops.
const FileDescriptor& file_descriptor(const FileTable& table);

// The schema's embedded FileDescriptorProto, read once; the file descriptor is built from it.
const descriptor::FileDescriptorProto& file_descriptor_proto(const FileTable& table);

// The descriptor of a generated type (stops the process if its file lacks the name).
MessageDescriptor descriptor_of(const MessageTable& table);
EnumDescriptor enum_descriptor_of(const EnumTable& table);

// The generated registration data of a schema: message tables in schema order, then the enums.
struct DescriptorData {
  std::span<const MessageTable* const> messages;
  std::span<const EnumTable* const> enums;
};
inline DescriptorData descriptor_data(const FileTable& table) {
  return {table.messages, table.enums};
}

[[noreturn]] void fatal(std::string_view what);

}  // namespace base::proto
