#include "libs/base/proto/registry.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "libs/base/proto/engine.h"
#include "proto/descriptor.pb.h"

namespace base::proto {
namespace {

namespace desc = base::proto::descriptor;

// Descriptor type numbers the field kinds of the tables may stand for.
bool type_matches(int32_t type, const FieldInfo& f) {
  switch (f.kind) {
    case FieldKind::kDouble:
      return type == 1;
    case FieldKind::kInt32:
      return type == 5;
    case FieldKind::kInt64:
      return type == 3;
    case FieldKind::kUint32:
      return type == 13;
    case FieldKind::kUint64:
      return type == 4;
    case FieldKind::kSint32:
      return type == 17;
    case FieldKind::kBool:
      return type == 8;
    case FieldKind::kEnum:
      return type == 14;
    case FieldKind::kString:
      return type == 9;
    case FieldKind::kBytes:
      return type == 12;
    case FieldKind::kMessage:
      return type == 11;
  }
  return false;
}

std::string qualified(std::string_view package, std::string_view name) {
  // Built by appending: g++ 12 at -O3 warns falsely on chained string concatenation.
  std::string out(".");
  if (!package.empty()) out.append(package).append(".");
  out.append(name);
  return out;
}

void check(bool ok, const std::string& what) {
  if (!ok) fatal("schema registry: " + what);
}

template <class Index>
std::optional<uint32_t> lookup(const Index& index, std::string_view name) {
  auto it = std::lower_bound(index.begin(), index.end(), name,
                             [](const auto& entry, std::string_view n) { return entry.first < n; });
  if (it == index.end() || it->first != name) return std::nullopt;
  return it->second;
}

FileDescriptor::Enum read_enum(const desc::EnumDescriptorProto& e, const std::string& name) {
  FileDescriptor::Enum out;
  out.name = name;
  for (const desc::EnumValueDescriptorProto& v : e.value) out.values.push_back({v.name, v.number});
  return out;
}

}  // namespace

void fatal(std::string_view what) {
  std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

// One lazily built item per schema file: the first caller builds it, callers meanwhile wait, and
// later requests read it without a lock.
template <class T>
class PerFile {
 public:
  template <class Build>
  const T& get(const FileTable& table, Build build) {
    for (Slot& s : slots_) {
      if (s.table.load(std::memory_order_acquire) == &table) return *s.built;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    for (Slot& s : slots_) {
      const FileTable* t = s.table.load(std::memory_order_acquire);
      if (t == &table) return *s.built;
      if (t == nullptr) {
        s.built = build(table);
        s.table.store(&table, std::memory_order_release);
        return *s.built;
      }
    }
    fatal("schema registry: too many schema files");
  }

 private:
  struct Slot {
    std::atomic<const FileTable*> table{nullptr};
    const T* built = nullptr;  // written before `table` is published
  };
  std::array<Slot, 16> slots_;
  std::mutex mutex_;
};

const desc::FileDescriptorProto& parsed_descriptor(const FileTable& table) {
  static PerFile<desc::FileDescriptorProto> cells;
  return cells.get(table, [](const FileTable& t) {
    auto parsed = parse_from_bytes<desc::FileDescriptorProto>(t.descriptor);
    if (!parsed) {
      fatal(std::string(t.name) + ": embedded descriptor unreadable: " + parsed.error().message());
    }
    return new desc::FileDescriptorProto(std::move(*parsed));
  });
}

const FileDescriptor* FileDescriptor::build(const FileTable& table) {
  const desc::FileDescriptorProto* parsed = &parsed_descriptor(table);
  auto* file = new FileDescriptor();
  file->table_ = &table;
  file->name_ = parsed->name;
  file->package_ = parsed->package;
  file->syntax_ = parsed->syntax;
  check(file->name_ == table.name && file->package_ == table.package,
        std::string(table.name) + ": descriptor names another file");
  check(parsed->message_type.size() == table.messages.size(),
        std::string(table.name) + ": message count differs from the tables");

  std::vector<FileDescriptor::Enum> nested;
  for (size_t i = 0; i < parsed->message_type.size(); ++i) {
    const desc::DescriptorProto& m = parsed->message_type[i];
    const MessageTable& t = *table.messages[i];
    check(m.name == t.name, "message " + m.name + " has no registration entry in its place");
    check(m.field.size() == t.fields.size(), "message " + m.name + ": field count differs");
    FileDescriptor::Message out;
    out.name = m.name;
    out.table = &t;
    for (size_t j = 0; j < m.field.size(); ++j) {
      const desc::FieldDescriptorProto& f = m.field[j];
      const FieldInfo& info = t.fields[j];
      check(f.name == info.name && f.number == static_cast<int32_t>(info.number),
            "field " + m.name + "." + f.name + " has no accessor in its place");
      bool repeated = f.label == static_cast<int32_t>(DescriptorLabel::kRepeated);
      bool member = f.has_oneof_index();
      check(type_matches(f.type, info) && repeated == (info.label == FieldLabel::kRepeated) &&
                member == (info.label == FieldLabel::kOneofMember),
            "field " + m.name + "." + f.name + ": accessor of another kind");
      if (info.kind == FieldKind::kMessage) {
        check(f.type_name == qualified(table.package, info.message->name),
              "field " + m.name + "." + f.name + ": message type differs");
      } else if (info.kind == FieldKind::kEnum) {
        check(f.type_name == qualified(table.package, info.enumeration->name),
              "field " + m.name + "." + f.name + ": enum type differs");
      }
      FieldDescriptor d;
      d.name = f.name;
      d.number = f.number;
      d.label = static_cast<DescriptorLabel>(f.label);
      d.type = f.type;
      d.type_name = f.type_name;
      if (member) d.oneof_index = f.oneof_index();
      d.json_name = f.json_name;
      d.jstype = f.options.get().jstype;
      d.info = &info;
      out.fields.push_back(std::move(d));
    }
    for (const desc::OneofDescriptorProto& o : m.oneof_decl) out.oneofs.push_back(o.name);
    check(out.oneofs.size() == (t.oneof ? 1u : 0u) && (!t.oneof || out.oneofs[0] == t.oneof->name),
          "message " + m.name + ": oneof differs");
    for (const desc::EnumDescriptorProto& e : m.enum_type) {
      std::string name = m.name + "." + e.name;
      out.enums.push_back(name);
      nested.push_back(read_enum(e, name));
    }
    file->messages_.push_back(std::move(out));
  }
  for (const desc::EnumDescriptorProto& e : parsed->enum_type) {
    file->enums_.push_back(read_enum(e, e.name));
  }
  for (FileDescriptor::Enum& e : nested) file->enums_.push_back(std::move(e));
  check(file->enums_.size() == table.enums.size(),
        std::string(table.name) + ": enum count differs");
  for (size_t i = 0; i < file->enums_.size(); ++i) {
    FileDescriptor::Enum& e = file->enums_[i];
    const EnumTable& t = *table.enums[i];
    check(e.name == t.name && e.values.size() == t.values.size(),
          "enum " + e.name + " has no registration entry in its place");
    for (size_t j = 0; j < e.values.size(); ++j) {
      check(e.values[j].name == t.values[j].name && e.values[j].number == t.values[j].number,
            "enum " + e.name + ": values differ");
    }
    e.table = &t;
  }
  for (uint32_t i = 0; i < file->messages_.size(); ++i) {
    file->message_index_.emplace_back(file->messages_[i].name, i);
  }
  for (uint32_t i = 0; i < file->enums_.size(); ++i) {
    file->enum_index_.emplace_back(file->enums_[i].name, i);
  }
  std::sort(file->message_index_.begin(), file->message_index_.end());
  std::sort(file->enum_index_.begin(), file->enum_index_.end());
  return file;
}

const FileDescriptor& file_descriptor(const FileTable& table) {
  static PerFile<FileDescriptor> cells;
  return cells.get(table, [](const FileTable& t) { return FileDescriptor::build(t); });
}

const descriptor::FileDescriptorProto& file_descriptor_proto(const FileTable& table) {
  return parsed_descriptor(table);
}

MessageDescriptor descriptor_of(const MessageTable& table) {
  const FileDescriptor& file = file_descriptor(*table.file);
  std::optional<MessageDescriptor> d = file.find_message(table.name);
  if (!d) fatal("schema registry: no message named " + std::string(table.name));
  return *d;
}

EnumDescriptor enum_descriptor_of(const EnumTable& table) {
  if (table.file == nullptr)
    fatal("schema registry: enum " + std::string(table.name) + " has no file");
  std::optional<EnumDescriptor> d = file_descriptor(*table.file).find_enum(table.name);
  if (!d) fatal("schema registry: no enum named " + std::string(table.name));
  return *d;
}

std::optional<MessageDescriptor> FileDescriptor::find_message(std::string_view name) const {
  if (auto i = lookup(message_index_, name)) return MessageDescriptor(this, *i);
  return std::nullopt;
}

std::optional<EnumDescriptor> FileDescriptor::find_enum(std::string_view name) const {
  if (auto i = lookup(enum_index_, name)) return EnumDescriptor(this, *i);
  return std::nullopt;
}

const std::string& MessageDescriptor::name() const { return file_->message_data(index_).name; }
std::string MessageDescriptor::full_name() const {
  return file_->package().empty() ? name() : file_->package() + "." + name();
}
std::span<const FieldDescriptor> MessageDescriptor::fields() const {
  return file_->message_data(index_).fields;
}
const FieldDescriptor* MessageDescriptor::find_field(std::string_view name) const {
  for (const FieldDescriptor& f : fields()) {
    if (f.name == name) return &f;
  }
  return nullptr;
}
const FieldDescriptor* MessageDescriptor::find_field(int32_t number) const {
  for (const FieldDescriptor& f : fields()) {
    if (f.number == number) return &f;
  }
  return nullptr;
}
std::span<const std::string> MessageDescriptor::oneofs() const {
  return file_->message_data(index_).oneofs;
}
const MessageTable& MessageDescriptor::table() const { return *file_->message_data(index_).table; }

const std::string& EnumDescriptor::name() const { return file_->enum_data(index_).name; }
std::span<const EnumValueDescriptor> EnumDescriptor::values() const {
  return file_->enum_data(index_).values;
}
std::string_view EnumDescriptor::value_name(int32_t number) const {
  for (const EnumValueDescriptor& v : values()) {
    if (v.number == number) return v.name;
  }
  return {};
}
const EnumTable& EnumDescriptor::table() const { return *file_->enum_data(index_).table; }

}  // namespace base::proto
