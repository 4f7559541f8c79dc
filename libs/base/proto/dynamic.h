#pragma once

// The dynamic message interface: any message record reached without knowing its C++ type, through
// its MessageTable. It serves generic code (reflection-style field access, the protobuf text
// display, copying and comparing records of a type chosen at run time). Application code works on
// the typed records instead.
//
// Misuse of the interface (a record of another type, a value of the wrong kind, mutable access to
// a field that holds no message, an index out of range) is a programming error that no received
// data can cause: it stops the process with a fatal error.

#include <fmt/format.h>

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "libs/base/proto/debug_form.h"
#include "libs/base/proto/field_table.h"
#include "libs/base/proto/registry.h"
#include "libs/base/proto/wire.h"

namespace base::proto {

// Identifies a message type; two records are of one type exactly when their tags are equal.
using TypeTag = const MessageTable*;

// A handle to a record: owning (released with the handle) or only referring to a record that
// lives elsewhere (a nested record, a shared default instance). A handle made from a const record
// is read-only.
class GenericMessage {
 public:
  static GenericMessage ref(const void* record, const MessageTable& table) {
    return GenericMessage(const_cast<void*>(record), &table, false, false);
  }
  static GenericMessage ref_mut(void* record, const MessageTable& table) {
    return GenericMessage(record, &table, false, true);
  }
  // Takes ownership of a record made by the table's factory.
  static GenericMessage adopt(void* record, const MessageTable& table) {
    return GenericMessage(record, &table, true, true);
  }
  template <TabledMessage T>
  static GenericMessage of(const T& msg) {
    return ref(&msg, T::table());
  }
  template <TabledMessage T>
  static GenericMessage of_mut(T& msg) {
    return ref_mut(&msg, T::table());
  }

  GenericMessage(GenericMessage&& other) noexcept
      : record_(std::exchange(other.record_, nullptr)),
        table_(other.table_),
        owned_(std::exchange(other.owned_, false)),
        writable_(other.writable_) {}
  GenericMessage& operator=(GenericMessage&& other) noexcept;
  GenericMessage(const GenericMessage&) = delete;
  GenericMessage& operator=(const GenericMessage&) = delete;
  ~GenericMessage() { release(); }

  // A further non-owning handle to the same record.
  GenericMessage borrow() const { return GenericMessage(record_, table_, false, false); }
  GenericMessage borrow_mut();

  TypeTag type_tag() const { return table_; }
  const MessageTable& table() const { return *table_; }
  bool owns_record() const { return owned_; }
  bool writable() const { return writable_; }
  const void* record() const { return record_; }
  void* mutable_record();
  // The record as its C++ type; nullptr for another type.
  template <TabledMessage T>
  const T* as() const {
    return table_ == &T::table() ? static_cast<const T*>(record_) : nullptr;
  }

  bool debug_form(const DebugFormatter& f) const;
  // The protobuf text format; `multi_line` puts each item on a line of its own.
  bool text_display(TextSink& sink, bool multi_line = false) const;
  MessageDescriptor descriptor() const { return descriptor_of(*table_); }
  bool merge_from_stream(WireReader& in);
  void write_with_cached_sizes(WireWriter& out) const;
  uint64_t compute_size();
  bool is_initialized() const { return true; }  // no required fields in proto3
  const Extras& extras() const { return extras_of(record_, *table_); }
  Extras& mutable_extras() { return extras_of(mutable_record(), *table_); }

  // Destroys an owned record now; a non-owning handle only forgets its record.
  void release();

 private:
  GenericMessage(void* record, const MessageTable* table, bool owned, bool writable)
      : record_(record), table_(table), owned_(owned), writable_(writable) {}

  void* record_;
  const MessageTable* table_;
  bool owned_;
  bool writable_;
};

// The kind of a field's values. int32 and sint32 fields are both kInt32.
struct ValueKind {
  enum Type : uint8_t {
    kUint32,
    kUint64,
    kInt32,
    kInt64,
    kDouble,
    kBool,
    kString,
    kBytes,
    kEnum,
    kMessage,
  };
  Type type;
  const EnumTable* enumeration = nullptr;  // kEnum
  const MessageTable* message = nullptr;   // kMessage

  static ValueKind of(const FieldInfo& field);
  bool operator==(const ValueKind&) const = default;
};

struct EnumValue {
  const EnumTable* enumeration;
  int32_t number;
  bool operator==(const EnumValue&) const = default;
};

// One value, read-only: texts and byte buffers and messages refer to storage held elsewhere.
class FieldValueRef {
 public:
  using Storage = std::variant<uint32_t, uint64_t, int32_t, int64_t, double, bool, std::string_view,
                               const Bytes*, EnumValue, GenericMessage>;
  // The value is built in place, never moved in from a temporary variant.
  template <class V>
  requires std::constructible_from<Storage, V&&> FieldValueRef(ValueKind kind, V&& value)
      : kind_(kind), value_(std::forward<V>(value)) {}

  const ValueKind& kind() const { return kind_; }
  const Storage& value() const { return value_; }
  template <class T>
  const T& get() const {
    return std::get<T>(value_);
  }
  bool debug_form(const DebugFormatter& f) const;

 private:
  ValueKind kind_;
  Storage value_;
};

// One value that owns its content (a message value owns its record).
class FieldValue {
 public:
  using Storage = std::variant<uint32_t, uint64_t, int32_t, int64_t, double, bool, std::string,
                               Bytes, EnumValue, GenericMessage>;
  FieldValue(ValueKind kind, Storage value) : kind_(kind), value_(std::move(value)) {}
  static FieldValue of(uint32_t v) { return {{ValueKind::kUint32}, v}; }
  static FieldValue of(uint64_t v) { return {{ValueKind::kUint64}, v}; }
  static FieldValue of(int32_t v) { return {{ValueKind::kInt32}, v}; }
  static FieldValue of(int64_t v) { return {{ValueKind::kInt64}, v}; }
  static FieldValue of(double v) { return {{ValueKind::kDouble}, v}; }
  static FieldValue of(bool v) { return {{ValueKind::kBool}, v}; }
  static FieldValue of(std::string v) { return {{ValueKind::kString}, std::move(v)}; }
  static FieldValue of(const char* v) { return of(std::string(v)); }
  static FieldValue of(Bytes v) { return {{ValueKind::kBytes}, std::move(v)}; }
  static FieldValue of_enum(const EnumTable& e, int32_t number) {
    return {{ValueKind::kEnum, &e}, EnumValue{&e, number}};
  }
  // The message value must own its record (new_instance, copy, adopt).
  static FieldValue of(GenericMessage msg) {
    const MessageTable* t = &msg.table();
    return {{ValueKind::kMessage, nullptr, t}, std::move(msg)};
  }
  // A copy of a read-only value.
  static FieldValue from_ref(const FieldValueRef& ref);

  const ValueKind& kind() const { return kind_; }
  const Storage& value() const { return value_; }
  Storage& mutable_value() { return value_; }
  template <class T>
  const T& get() const {
    return std::get<T>(value_);
  }
  bool debug_form(const DebugFormatter& f) const;

 private:
  ValueKind kind_;
  Storage value_;
};

// A field's value, or its absence together with the field's kind.
class OptionalFieldValue {
 public:
  OptionalFieldValue(ValueKind kind) : kind_(kind) {}  // NOLINT: absent
  OptionalFieldValue(FieldValueRef value) : kind_(value.kind()), value_(std::move(value)) {}

  bool has_value() const { return value_.has_value(); }
  const FieldValueRef& value() const;  // fatal when absent
  const ValueKind& kind() const { return kind_; }

 private:
  ValueKind kind_;
  std::optional<FieldValueRef> value_;
};

// Access to one singular field (a plain field or a oneof member) of records of one type.
class FieldAccess {
 public:
  FieldAccess(const MessageTable& table, const FieldInfo& field) : table_(&table), field_(&field) {}

  std::string_view name() const { return field_->name; }
  const FieldInfo& field() const { return *field_; }
  ValueKind kind() const { return ValueKind::of(*field_); }

  OptionalFieldValue get(const GenericMessage& msg) const;
  GenericMessage mutable_or_default(GenericMessage& msg) const;
  void set(GenericMessage& msg, FieldValue value) const;
  void clear(GenericMessage& msg) const;

 private:
  const MessageTable* table_;
  const FieldInfo* field_;
};

// The elements of one repeated field of one record.
class ListView {
 public:
  size_t size() const;
  bool empty() const { return size() == 0; }
  FieldValueRef get(size_t index) const;
  void set(size_t index, FieldValue value) const;
  void push(FieldValue value) const;
  // Appends copies of every element of another list of the same element kind.
  void append_all(const ListView& other) const;
  void clear() const;
  // Takes every element out, leaving the list empty.
  std::vector<FieldValue> take_all() const;
  ValueKind element_kind() const { return ValueKind::of(*field_); }
  // The elements as their native array; fatal unless T is the element kind's own type.
  template <class T>
  std::span<const T> as_array() const {
    check_array_type(array_type_of<T>());
    const auto& v = *static_cast<const std::vector<T>*>(list_);
    return {v.data(), v.size()};
  }

  class Iterator {
   public:
    Iterator(const ListView* view, size_t index) : view_(view), index_(index) {}
    FieldValueRef operator*() const { return view_->get(index_); }
    Iterator& operator++() {
      ++index_;
      return *this;
    }
    bool operator==(const Iterator& other) const { return index_ == other.index_; }

   private:
    const ListView* view_;
    size_t index_;
  };
  Iterator begin() const { return {this, 0}; }
  Iterator end() const { return {this, size()}; }

 private:
  friend class ListFieldAccess;
  ListView(const FieldInfo& field, void* list, bool writable)
      : field_(&field), list_(list), writable_(writable) {}
  template <class T>
  static int array_type_of();
  void check_array_type(int requested) const;
  void check_writable() const;

  const FieldInfo* field_;
  void* list_;
  bool writable_;
};

// Access to one repeated field of records of one type.
class ListFieldAccess {
 public:
  ListFieldAccess(const MessageTable& table, const FieldInfo& field)
      : table_(&table), field_(&field) {}

  std::string_view name() const { return field_->name; }
  const FieldInfo& field() const { return *field_; }
  ListView get_list(const GenericMessage& msg) const;
  ListView mutable_list(GenericMessage& msg) const;

 private:
  const MessageTable* table_;
  const FieldInfo* field_;
};

// Creates, hands out, copies and compares records of one type.
class MessageTypeOps {
 public:
  explicit MessageTypeOps(const MessageTable& table) : table_(&table) {}

  GenericMessage new_instance() const;
  GenericMessage default_instance() const;
  GenericMessage copy(const GenericMessage& msg) const;
  bool equals(const GenericMessage& a, const GenericMessage& b) const;

 private:
  const MessageTable* table_;
};

// What generic code needs of one message type: its operations and one accessor per field, in
// declaration order, each with the field's name.
struct MessageDescriptorData {
  const MessageTable* table;
  MessageTypeOps ops;
  std::vector<std::variant<FieldAccess, ListFieldAccess>> fields;
  std::vector<std::string_view> oneofs;  // none, or "union"
};

// Built once per schema file on first use; every type of the file in schema order.
const std::vector<MessageDescriptorData>& message_descriptor_data(const FileTable& file);
// The entry of one type.
const MessageDescriptorData& message_descriptor_data(const MessageTable& table);

// The text display of a typed record for fmt: fmt::format("Display {} changed", text_of(info)),
// "{:#}" for the multi-line form.
struct TextDisplay {
  const void* record;
  const MessageTable& table;
};
template <TabledMessage T>
TextDisplay text_of(const T& msg) {
  return {&msg, T::table()};
}
std::string text_display_string(const void* record, const MessageTable& table,
                                bool multi_line = false);
template <TabledMessage T>
std::string text_display_string(const T& msg, bool multi_line = false) {
  return text_display_string(&msg, T::table(), multi_line);
}

}  // namespace base::proto

template <>
struct fmt::formatter<base::proto::GenericMessage> : base::proto::debug_form_detail::FormatSpec {
  auto format(const base::proto::GenericMessage& msg, fmt::format_context& ctx) const {
    return base::proto::debug_form_detail::format_into(ctx, [&](base::proto::TextSink& sink) {
      msg.debug_form(base::proto::DebugFormatter{sink, options});
    });
  }
};

template <>
struct fmt::formatter<base::proto::TextDisplay> : base::proto::debug_form_detail::FormatSpec {
  auto format(const base::proto::TextDisplay& text, fmt::format_context& ctx) const {
    return base::proto::debug_form_detail::format_into(ctx, [&](base::proto::TextSink& sink) {
      base::proto::GenericMessage::ref(text.record, text.table)
          .text_display(sink, options.multi_line);
    });
  }
};
