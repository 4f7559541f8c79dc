/*
 * Gives access to message records through their MessageTable, with no C++ type at compile time. An
 * accessor first compares the handle's table pointer with its own, then turns the FieldInfo into
 * an address: an offset in the record, the shared oneof storage, or the record behind a
 * sub-message pointer. Helpers that switch on the field kind read or write at that address. Values
 * leave as FieldValueRef, which may point into the record, and enter as FieldValue, whose kind is
 * checked before the record is changed. List views work the same way on the vector of a repeated
 * field. Descriptor data is built on first request per schema file and then shared.
 */
#include "libs/base/proto/dynamic.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <type_traits>

#include "libs/base/proto/engine.h"

namespace base::proto {

namespace {

// --- Checks ---

// A field accessor given a record of another type: the interface's contract is broken.
void check_field_type(const GenericMessage& msg, const MessageTable* table) {
  // Types are compared by table address, so a table with equal contents at another address would
  // count as another type.
  if (msg.type_tag() != table) fatal("absent value used: the record is of another type");
}

void check_message_type(const GenericMessage& msg, const MessageTable* table) {
  if (msg.type_tag() != table) fatal("wrong message type");
}

template <class Value>
[[noreturn]] void fatal_with_value(std::string_view text, const Value& value) {
  // The value is rendered into the text before the stop, so a uint32 of 7 given to a string field
  // ends with "wrong type: U32(7)".
  std::string out(text);
  out += ": ";
  StringSink sink(out);
  value.debug_form(DebugFormatter{sink, {}});
  fatal(out);
}

// The table pointers count only for enums and messages: two enum kinds match when they name the
// same EnumTable, while for the other kinds the type alone decides.
bool kind_matches(const ValueKind& field_kind, const ValueKind& value_kind) {
  if (field_kind.type != value_kind.type) return false;
  if (field_kind.type == ValueKind::kEnum) return field_kind.enumeration == value_kind.enumeration;
  if (field_kind.type == ValueKind::kMessage) return field_kind.message == value_kind.message;
  return true;
}

// Whether the value holds what a value of `kind` holds. The kind a value carries is only its
// label; a message value is of a type by its record's TypeTag.
bool holds_kind(const FieldValue& value, const ValueKind& kind) {
  const FieldValue::Storage& v = value.value();
  switch (kind.type) {
    case ValueKind::kUint32:
      return std::holds_alternative<uint32_t>(v);
    case ValueKind::kUint64:
      return std::holds_alternative<uint64_t>(v);
    case ValueKind::kInt32:
      return std::holds_alternative<int32_t>(v);
    case ValueKind::kInt64:
      return std::holds_alternative<int64_t>(v);
    case ValueKind::kDouble:
      return std::holds_alternative<double>(v);
    case ValueKind::kBool:
      return std::holds_alternative<bool>(v);
    case ValueKind::kString:
      return std::holds_alternative<std::string>(v);
    case ValueKind::kBytes:
      return std::holds_alternative<Bytes>(v);
    case ValueKind::kEnum:
      return std::holds_alternative<EnumValue>(v);
    case ValueKind::kMessage: {
      // get_if gives null when another alternative is held, so the tag is read only from a real
      // message.
      const auto* msg = std::get_if<GenericMessage>(&v);
      return msg != nullptr && msg->type_tag() == kind.message;
    }
  }
  return false;
}

// A value fits a field when both its label and its content are of the field's kind.
bool value_fits(const FieldInfo& field, const FieldValue& value) {
  // The FieldValue constructor takes the label and the content separately, so they can disagree. A
  // value labelled kInt32 that holds a std::string passes kind_matches but not holds_kind; without
  // the second test std::get in assign_at would throw.
  const ValueKind kind = ValueKind::of(field);
  return kind_matches(kind, value.kind()) && holds_kind(value, kind);
}

void check_value_kind(const FieldInfo& field, const FieldValue& value) {
  if (!value_fits(field, value)) fatal_with_value("wrong type", value);
}

// --- Values at an address, by field kind ---

int32_t read_enum(const void* addr) {
  int32_t number;  // held as the generated enum type, whose representation is int32_t
  // memcpy copies the bytes without reading the enum object through an int32_t pointer, which the
  // aliasing rules do not allow.
  std::memcpy(&number, addr, sizeof number);
  return number;
}
void write_enum(void* addr, int32_t number) { std::memcpy(addr, &number, sizeof number); }

// A read-only reference to the value at `addr` (a message kind: the record itself).
FieldValueRef ref_at(const FieldInfo& field, const void* addr) {
  // Numbers, bools and enum numbers are copied into the result, but strings, bytes and messages
  // still point to `addr`, so such a reference must not outlive the storage or a change to it. For
  // a singular message field the caller must follow the holder's pointer first, since `addr` here
  // has to be the record and not the SubMessageBase.
  const ValueKind kind = ValueKind::of(field);
  switch (field.kind) {
    case FieldKind::kDouble:
      return {kind, *static_cast<const double*>(addr)};
    case FieldKind::kInt32:
    case FieldKind::kSint32:
      return {kind, *static_cast<const int32_t*>(addr)};
    case FieldKind::kInt64:
      return {kind, *static_cast<const int64_t*>(addr)};
    case FieldKind::kUint32:
      return {kind, *static_cast<const uint32_t*>(addr)};
    case FieldKind::kUint64:
      return {kind, *static_cast<const uint64_t*>(addr)};
    case FieldKind::kBool:
      return {kind, *static_cast<const bool*>(addr)};
    case FieldKind::kEnum:
      return {kind, EnumValue{field.enumeration, read_enum(addr)}};
    case FieldKind::kString:
      return {kind, std::string_view(*static_cast<const std::string*>(addr))};
    case FieldKind::kBytes:
      return {kind, static_cast<const Bytes*>(addr)};
    case FieldKind::kMessage:
      return {kind, GenericMessage::ref(addr, *field.message)};
  }
  fatal("unknown field kind");
}

// Stores a value of the field's kind (already checked) into a live object at `addr`; for a
// message kind `addr` is a live record, replaced by the value's record.
void assign_at(const FieldInfo& field, void* addr, FieldValue&& value) {
  // std::get throws when the alternative is not the field's, which is why callers run value_fits
  // first. Strings and bytes are moved, so their buffers change hands without a copy.
  auto& v = value.mutable_value();
  switch (field.kind) {
    case FieldKind::kDouble:
      *static_cast<double*>(addr) = std::get<double>(v);
      return;
    case FieldKind::kInt32:
    case FieldKind::kSint32:
      *static_cast<int32_t*>(addr) = std::get<int32_t>(v);
      return;
    case FieldKind::kInt64:
      *static_cast<int64_t*>(addr) = std::get<int64_t>(v);
      return;
    case FieldKind::kUint32:
      *static_cast<uint32_t*>(addr) = std::get<uint32_t>(v);
      return;
    case FieldKind::kUint64:
      *static_cast<uint64_t*>(addr) = std::get<uint64_t>(v);
      return;
    case FieldKind::kBool:
      *static_cast<bool*>(addr) = std::get<bool>(v);
      return;
    case FieldKind::kEnum:
      write_enum(addr, std::get<EnumValue>(v).number);
      return;
    case FieldKind::kString:
      *static_cast<std::string*>(addr) = std::move(std::get<std::string>(v));
      return;
    case FieldKind::kBytes:
      *static_cast<Bytes*>(addr) = std::move(std::get<Bytes>(v));
      return;
    case FieldKind::kMessage: {
      const MessageFactory& factory = field.message->factory;
      GenericMessage& msg = std::get<GenericMessage>(v);
      factory.destruct(addr);
      // Only a record that the value owns may be emptied by a move; its shell is still destroyed
      // together with the value. A borrowed record belongs to someone else and may be read-only,
      // in which case mutable_record() would stop the process, so it is copied.
      if (msg.owns_record()) {
        factory.move_construct(addr, msg.mutable_record());
      } else {
        factory.copy_construct(addr, msg.record());
      }
      return;
    }
  }
}

// Makes the default value of the field's kind, as a value.
FieldValue default_value(const FieldInfo& field) {
  // The results match what is_default_scalar treats as default, so a plain field that is given
  // this value reads as absent afterwards.
  const ValueKind kind = ValueKind::of(field);
  switch (field.kind) {
    case FieldKind::kDouble:
      return {kind, 0.0};
    case FieldKind::kInt32:
    case FieldKind::kSint32:
      return {kind, int32_t{0}};
    case FieldKind::kInt64:
      return {kind, int64_t{0}};
    case FieldKind::kUint32:
      return {kind, uint32_t{0}};
    case FieldKind::kUint64:
      return {kind, uint64_t{0}};
    case FieldKind::kBool:
      return {kind, false};
    case FieldKind::kEnum:
      return {kind, EnumValue{field.enumeration, 0}};
    case FieldKind::kString:
      return {kind, std::string()};
    case FieldKind::kBytes:
      return {kind, Bytes()};
    case FieldKind::kMessage:
      return {kind, GenericMessage::adopt(field.message->factory.create(), *field.message)};
  }
  fatal("unknown field kind");
}

// --- The oneof storage: members live there by placement, the case says which ---

void destroy_oneof_member(void* msg, const MessageTable& table) {
  // The case number doubles as the mark of a live object in the storage: 0 means nothing was
  // constructed there and nothing may be destroyed.
  const uint32_t number = oneof_case(msg, table);
  if (number == 0) return;
  const FieldInfo* member = table.find_field(number);
  void* storage = oneof_storage(msg, table);
  if (member != nullptr) {
    switch (member->kind) {
      case FieldKind::kString:
        std::destroy_at(static_cast<std::string*>(storage));
        break;
      case FieldKind::kBytes:
        std::destroy_at(static_cast<Bytes*>(storage));
        break;
      case FieldKind::kMessage:
        member->message->factory.destruct(storage);
        break;
      // The remaining kinds are numbers, bools and enums, which have no destructor to run.
      default:
        break;
    }
  }
  // Resetting the case keeps a later call from destroying the same object twice. It also happens
  // when the table has no field for the number, and then nothing is destructed.
  std::memset(static_cast<char*>(msg) + table.oneof->case_offset, 0, sizeof(uint32_t));
}

// Switches the oneof to `member` holding its default value.
void* switch_oneof(void* msg, const MessageTable& table, const FieldInfo& member) {
  // This must come first, because it reads the old case to learn which destructor to run. It runs
  // even when `member` is already the active one, so the result always starts from the default
  // value; callers that want to keep the content compare the case beforehand.
  destroy_oneof_member(msg, table);
  void* storage = oneof_storage(msg, table);
  switch (member.kind) {
    case FieldKind::kString:
      new (storage) std::string();
      break;
    case FieldKind::kBytes:
      new (storage) Bytes();
      break;
    case FieldKind::kMessage:
      member.message->factory.construct(storage);
      break;
    case FieldKind::kDouble:
    case FieldKind::kInt64:
    case FieldKind::kUint64:
      // All-zero bytes are the value 0 for both 64-bit integers and 0.0 for the double.
      std::memset(storage, 0, 8);
      break;
    case FieldKind::kBool:
      new (storage) bool(false);
      break;
    default:
      // What is left is int32, sint32, uint32 and enum, each four bytes wide.
      std::memset(storage, 0, 4);
      break;
  }
  // The case is written last, once a live object of the new member is in the storage. Going from
  // string field 3 to message field 5, the case passes from 3 to 0 and then to 5.
  const uint32_t number = member.number;
  std::memcpy(static_cast<char*>(msg) + table.oneof->case_offset, &number, sizeof number);
  return storage;
}

// Decides whether a plain field counts as absent, since plain fields have no presence mark of
// their own. For a message kind `addr` is the SubMessageBase holder and a null pointer means
// absent; a sub-message that exists but is empty is therefore present. A double of -0.0 compares
// equal to 0.0 and counts as default.
bool is_default_scalar(const FieldInfo& field, const void* addr) {
  switch (field.kind) {
    case FieldKind::kDouble:
      return *static_cast<const double*>(addr) == 0.0;
    case FieldKind::kInt32:
    case FieldKind::kSint32:
      return *static_cast<const int32_t*>(addr) == 0;
    case FieldKind::kInt64:
      return *static_cast<const int64_t*>(addr) == 0;
    case FieldKind::kUint32:
      return *static_cast<const uint32_t*>(addr) == 0;
    case FieldKind::kUint64:
      return *static_cast<const uint64_t*>(addr) == 0;
    case FieldKind::kBool:
      return !*static_cast<const bool*>(addr);
    case FieldKind::kEnum:
      return read_enum(addr) == 0;
    case FieldKind::kString:
      return static_cast<const std::string*>(addr)->empty();
    case FieldKind::kBytes:
      return static_cast<const Bytes*>(addr)->empty();
    case FieldKind::kMessage:
      return static_cast<const SubMessageBase*>(addr)->ptr == nullptr;
  }
  return false;
}

// Moves the value's record out into a new heap record of the field's type (or copies a borrowed
// one), for a singular message field to hold.
void* heap_record_of(FieldValue&& value) {
  // The result is owned by the caller and must be destroyed through the same factory. The caller
  // has already checked that the value's record is of the field's type.
  GenericMessage& msg = std::get<GenericMessage>(value.mutable_value());
  const MessageFactory& factory = msg.table().factory;
  if (!msg.owns_record()) return factory.clone(msg.record());
  void* record = factory.create();
  // create() returns a live record while move_construct needs raw storage, so the new record is
  // destructed in place and then built again from the value's content.
  factory.destruct(record);
  factory.move_construct(record, msg.mutable_record());
  return record;
}

}  // namespace

// --- GenericMessage ---

GenericMessage& GenericMessage::operator=(GenericMessage&& other) noexcept {
  // Without this test a self-move would release the record and then keep a null pointer.
  if (this != &other) {
    release();
    // The source is left with no record and no ownership, so its destructor does nothing and the
    // record is destroyed once.
    record_ = std::exchange(other.record_, nullptr);
    table_ = other.table_;
    owned_ = std::exchange(other.owned_, false);
    writable_ = other.writable_;
  }
  return *this;
}

GenericMessage GenericMessage::borrow_mut() {
  // Going through mutable_record() makes this stop on a read-only handle, so write access cannot
  // be gained by borrowing again. The new handle does not own the record and must not outlive it.
  return GenericMessage(mutable_record(), table_, false, true);
}

void* GenericMessage::mutable_record() {
  // ref() casts const away to store a single pointer type, so this flag is what keeps records
  // taken as const from being changed.
  if (!writable_) fatal("mutable access through a read-only message handle");
  return record_;
}

void GenericMessage::release() {
  // Clearing both members below makes a second call harmless, as when release() is called by hand
  // and the destructor runs later. The table pointer stays, so type_tag() still answers
  // afterwards.
  if (owned_ && record_ != nullptr) table_->factory.destroy(record_);
  record_ = nullptr;
  owned_ = false;
}

bool GenericMessage::debug_form(const DebugFormatter& f) const {
  // The namespace is spelled out because the member of the same name would hide the free function.
  return proto::debug_form(record_, *table_, f);
}

bool GenericMessage::merge_from_stream(WireReader& in) {
  return merge_from(*table_, mutable_record(), in);
}

void GenericMessage::write_with_cached_sizes(WireWriter& out) const {
  write_to(*table_, record_, out);
}

// Needs a writable handle although it returns a number: the free function takes the record as
// mutable, so a handle from ref() or borrow() stops the process here.
uint64_t GenericMessage::compute_size() { return proto::compute_size(*table_, mutable_record()); }

// --- Values ---

ValueKind ValueKind::of(const FieldInfo& field) {
  // The table pointers stay null except for enum and message kinds, so the defaulted comparison of
  // two scalar kinds depends on the type alone.
  switch (field.kind) {
    case FieldKind::kDouble:
      return {kDouble};
    case FieldKind::kInt32:
    case FieldKind::kSint32:
      return {kInt32};
    case FieldKind::kInt64:
      return {kInt64};
    case FieldKind::kUint32:
      return {kUint32};
    case FieldKind::kUint64:
      return {kUint64};
    case FieldKind::kBool:
      return {kBool};
    case FieldKind::kEnum:
      return {kEnum, field.enumeration};
    case FieldKind::kString:
      return {kString};
    case FieldKind::kBytes:
      return {kBytes};
    case FieldKind::kMessage:
      return {kMessage, nullptr, field.message};
  }
  fatal("unknown field kind");
}

namespace {

std::string_view kind_label(ValueKind::Type type) {
  // Indexed by the enumerator's value, so the labels must stay in the order of ValueKind::Type:
  // kInt32 is 2 and gives "I32", kDouble is 4 and gives "F64". A new enumerator needs its label at
  // the same position.
  static constexpr std::string_view kLabels[] = {"U32",  "U64",    "I32",   "I64",  "F64",
                                                 "Bool", "String", "Bytes", "Enum", "Message"};
  return kLabels[type];
}

// `Label(value)`: the kind of the value around its debug form, as a value box prints.
template <class Storage>
bool value_debug_form(const ValueKind& kind, const Storage& value, const DebugFormatter& f) {
  // The label comes from the kind, but the text inside the brackets follows the alternative that
  // is actually held. The whole text is built in a local string and reaches the caller's sink in
  // one write, whose result is returned. Typical results are I32(-5) and Bool(true).
  std::string text(kind_label(kind.type));
  text += '(';
  StringSink sink(text);
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        // One template serves both value classes, so the branches cover the owning and the
        // referring form of each content: std::string and std::string_view, Bytes and const
        // Bytes*.
        if constexpr (std::is_same_v<V, GenericMessage>) {
          v.debug_form(DebugFormatter{sink, f.options});
        } else if constexpr (std::is_same_v<V, EnumValue>) {
          // With no enumeration to look up a name in, the bare number is printed, as in Enum(3).
          if (v.enumeration == nullptr) {
            sink.write(fmt::format("{}", v.number));
          } else {
            sink.write(v.enumeration->name);
            sink.write(", ");
            debug_form_enum(v.number, *v.enumeration, DebugFormatter{sink, f.options});
          }
        } else if constexpr (std::is_same_v<V, std::string> ||
                             std::is_same_v<V, std::string_view>) {
          debug_form_string(v, DebugFormatter{sink, f.options});
        } else if constexpr (std::is_same_v<V, Bytes>) {
          debug_form_bytes(v, DebugFormatter{sink, f.options});
        } else if constexpr (std::is_same_v<V, const Bytes*>) {
          debug_form_bytes(*v, DebugFormatter{sink, f.options});
        } else {
          sink.write(fmt::format("{}", v));
        }
      },
      value);
  text += ')';
  return f.sink.write(text);
}

}  // namespace

bool FieldValueRef::debug_form(const DebugFormatter& f) const {
  return value_debug_form(kind_, value_, f);
}

bool FieldValue::debug_form(const DebugFormatter& f) const {
  return value_debug_form(kind_, value_, f);
}

// Strings, bytes and records are duplicated, so the result stays valid after the referenced
// storage changes or goes away. A message is cloned and adopted, which gives the owning handle
// that a FieldValue is meant to hold.
FieldValue FieldValue::from_ref(const FieldValueRef& ref) {
  return std::visit(
      [&](const auto& v) -> FieldValue {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, GenericMessage>) {
          return {ref.kind(),
                  GenericMessage::adopt(v.table().factory.clone(v.record()), v.table())};
        } else if constexpr (std::is_same_v<V, std::string_view>) {
          return {ref.kind(), std::string(v)};
        } else if constexpr (std::is_same_v<V, const Bytes*>) {
          return {ref.kind(), *v};
        } else {
          return {ref.kind(), v};
        }
      },
      ref.value());
}

const FieldValueRef& OptionalFieldValue::value() const {
  if (!value_) fatal("absent value used");
  return *value_;
}

// --- FieldAccess ---

OptionalFieldValue FieldAccess::get(const GenericMessage& msg) const {
  check_field_type(msg, table_);
  const void* record = msg.record();
  const FieldInfo& f = *field_;
  if (f.label == FieldLabel::kOneofMember) {
    // Presence of a oneof member is decided by the case and not by its value: a uint32 member set
    // to 0 is present, while a plain uint32 field holding 0 is reported absent below.
    if (oneof_case(record, *table_) != f.number) return OptionalFieldValue(kind());
    return ref_at(f, oneof_storage(record, *table_));
  }
  const void* addr = static_cast<const char*>(record) + f.offset;
  if (is_default_scalar(f, addr)) return OptionalFieldValue(kind());
  if (f.kind == FieldKind::kMessage) {
    // A plain message field holds a pointer, so the reference is made to the record behind it. The
    // pointer cannot be null here, because is_default_scalar has just reported that as absent.
    return FieldValueRef(
        kind(), GenericMessage::ref(static_cast<const SubMessageBase*>(addr)->ptr, *f.message));
  }
  return ref_at(f, addr);
}

GenericMessage FieldAccess::mutable_or_default(GenericMessage& msg) const {
  check_field_type(msg, table_);
  const FieldInfo& f = *field_;
  if (f.kind != FieldKind::kMessage) fatal("not implemented");
  void* record = msg.mutable_record();
  if (f.label == FieldLabel::kOneofMember) {
    void* storage = oneof_storage(record, *table_);
    // A member that is already active keeps its content. Otherwise the switch destroys the other
    // member and starts this one from its default.
    if (oneof_case(record, *table_) != f.number) storage = switch_oneof(record, *table_, f);
    return GenericMessage::ref_mut(storage, *f.message);
  }
  auto& holder = field_ref<SubMessageBase>(record, f);
  // A missing sub-message is created and attached at once, so the field counts as present from now
  // on even if the caller writes nothing to it.
  if (holder.ptr == nullptr) holder.ptr = f.message->factory.create();
  return GenericMessage::ref_mut(holder.ptr, *f.message);
}

void FieldAccess::set(GenericMessage& msg, FieldValue value) const {
  check_field_type(msg, table_);
  const FieldInfo& f = *field_;
  if (f.label == FieldLabel::kOneofMember && f.kind == FieldKind::kMessage) {
    // The same test as in check_value_kind, with a different text in front of the value.
    if (!value_fits(f, value)) fatal_with_value("message", value);
  } else {
    check_value_kind(f, value);
  }
  void* record = msg.mutable_record();
  if (f.label == FieldLabel::kOneofMember) {
    // switch_oneof leaves a live default object in the storage, which assign_at requires, since it
    // assigns over or destructs what is there.
    assign_at(f, switch_oneof(record, *table_, f), std::move(value));
    return;
  }
  if (f.kind == FieldKind::kMessage) {
    auto& holder = field_ref<SubMessageBase>(record, f);
    // The new record is complete before the old one is destroyed, so a borrowed value may refer to
    // the very record that is being replaced.
    void* replaced = std::exchange(holder.ptr, heap_record_of(std::move(value)));
    if (replaced != nullptr) f.message->factory.destroy(replaced);
    return;
  }
  assign_at(f, static_cast<char*>(record) + f.offset, std::move(value));
}

void FieldAccess::clear(GenericMessage& msg) const {
  check_field_type(msg, table_);
  const FieldInfo& f = *field_;
  void* record = msg.mutable_record();
  if (f.label == FieldLabel::kOneofMember) {
    // Only the active member is reset to its default, with the case unchanged. When another member
    // or none is active, nothing happens.
    if (oneof_case(record, *table_) == f.number) switch_oneof(record, *table_, f);
    return;
  }
  if (f.kind == FieldKind::kMessage) {
    auto& holder = field_ref<SubMessageBase>(record, f);
    // The exchange is evaluated before destroy() is entered, so the holder no longer points to the
    // record while it is being destroyed.
    if (holder.ptr != nullptr) f.message->factory.destroy(std::exchange(holder.ptr, nullptr));
    return;
  }
  assign_at(f, static_cast<char*>(record) + f.offset, default_value(f));
}

// --- Lists ---

namespace {

// Recovers the vector type behind the untyped list pointer. `fn` is instantiated for each vector
// type listed, so it must return the same type for all of them. Enum and message lists have
// element types unknown here; callers route them to repeated_enum and the message factory first,
// or they end in the fatal default.
template <class Fn>
decltype(auto) with_vector(const FieldInfo& field, void* list, Fn&& fn) {
  switch (field.kind) {
    case FieldKind::kDouble:
      return fn(*static_cast<std::vector<double>*>(list));
    case FieldKind::kInt32:
    case FieldKind::kSint32:
      return fn(*static_cast<std::vector<int32_t>*>(list));
    case FieldKind::kInt64:
      return fn(*static_cast<std::vector<int64_t>*>(list));
    case FieldKind::kUint32:
      return fn(*static_cast<std::vector<uint32_t>*>(list));
    case FieldKind::kUint64:
      return fn(*static_cast<std::vector<uint64_t>*>(list));
    case FieldKind::kBool:
      return fn(*static_cast<std::vector<bool>*>(list));
    case FieldKind::kString:
      return fn(*static_cast<std::vector<std::string>*>(list));
    case FieldKind::kBytes:
      return fn(*static_cast<std::vector<Bytes>*>(list));
    default:
      fatal("not a plain list");
  }
}

[[noreturn]] void index_out_of_range(size_t index, size_t size) {
  // For index 3 in a list of three elements the text reads "the len is 3 but the index is 3".
  fatal(fmt::format("index out of bounds: the len is {} but the index is {}", size, index));
}

template <class T>
T take_plain(FieldValue&& value) {
  // Leaves the value's content moved-from. The kind must have been checked before, as std::get
  // throws for another alternative.
  return std::move(std::get<T>(value.mutable_value()));
}

}  // namespace

size_t ListView::size() const {
  const FieldInfo& f = *field_;
  if (f.kind == FieldKind::kEnum) return f.repeated_enum->size(list_);
  if (f.kind == FieldKind::kMessage) return f.message->factory.vector_size(list_);
  return with_vector(f, list_, [](auto& v) { return v.size(); });
}

FieldValueRef ListView::get(size_t index) const {
  const FieldInfo& f = *field_;
  const size_t n = size();
  // The vectors are indexed without a check of their own further down, so this is the bound that
  // protects them.
  if (index >= n) index_out_of_range(index, n);
  if (f.kind == FieldKind::kEnum) {
    return {ValueKind::of(f), EnumValue{f.enumeration, f.repeated_enum->get(list_, index)}};
  }
  if (f.kind == FieldKind::kMessage) {
    return {ValueKind::of(f),
            GenericMessage::ref(f.message->factory.vector_at(list_, index), *f.message)};
  }
  if (f.kind == FieldKind::kBool) {
    // std::vector<bool> packs its elements into bits, so there is no bool object whose address
    // ref_at could take. The element is read out by value instead.
    return {ValueKind::of(f), static_cast<bool>((*static_cast<std::vector<bool>*>(list_))[index])};
  }
  return with_vector(f, list_, [&](auto& v) -> FieldValueRef {
    using V = typename std::decay_t<decltype(v)>::value_type;
    // Bool lists have already returned above, yet the lambda is still instantiated for
    // std::vector<bool>, where taking the address of v[index] would not compile.
    if constexpr (std::is_same_v<V, bool>) {
      return {ValueKind::of(f), static_cast<bool>(v[index])};
    } else {
      return ref_at(f, &v[index]);
    }
  });
}

void ListView::set(size_t index, FieldValue value) const {
  check_value_kind(*field_, value);
  check_writable();
  const FieldInfo& f = *field_;
  const size_t n = size();
  if (index >= n) index_out_of_range(index, n);
  if (f.kind == FieldKind::kEnum) {
    f.repeated_enum->set(list_, index, std::get<EnumValue>(value.value()).number);
  } else if (f.kind == FieldKind::kMessage) {
    // The element is a live record inside the vector, and assign_at replaces it in place.
    assign_at(f, f.message->factory.vector_mut_at(list_, index), std::move(value));
  } else {
    with_vector(f, list_, [&](auto& v) {
      using V = typename std::decay_t<decltype(v)>::value_type;
      v[index] = take_plain<V>(std::move(value));
    });
  }
}

void ListView::push(FieldValue value) const {
  check_value_kind(*field_, value);
  check_writable();
  const FieldInfo& f = *field_;
  if (f.kind == FieldKind::kEnum) {
    f.repeated_enum->append(list_, std::get<EnumValue>(value.value()).number);
  } else if (f.kind == FieldKind::kMessage) {
    // assign_at destructs what it finds at the address before it builds the new record, so this
    // relies on vector_append handing back a live record.
    assign_at(f, f.message->factory.vector_append(list_), std::move(value));
  } else {
    with_vector(f, list_, [&](auto& v) {
      using V = typename std::decay_t<decltype(v)>::value_type;
      v.push_back(take_plain<V>(std::move(value)));
    });
  }
}

void ListView::append_all(const ListView& other) const {
  // Copy first: appending a list to itself must not read what it appends.
  std::vector<FieldValue> copies;
  // Growing the vector may also move its elements, which would leave references into it dangling.
  // The kind and write checks happen in push(), so an empty `other` passes without either.
  copies.reserve(other.size());
  for (FieldValueRef element : other) copies.push_back(FieldValue::from_ref(element));
  for (FieldValue& copy : copies) push(std::move(copy));
}

void ListView::clear() const {
  check_writable();
  const FieldInfo& f = *field_;
  if (f.kind == FieldKind::kEnum) {
    f.repeated_enum->clear(list_);
  } else if (f.kind == FieldKind::kMessage) {
    f.message->factory.vector_clear(list_);
  } else {
    with_vector(f, list_, [](auto& v) { v.clear(); });
  }
}

std::vector<FieldValue> ListView::take_all() const {
  check_writable();
  std::vector<FieldValue> out;
  out.reserve(size());
  const FieldInfo& f = *field_;
  // The list keeps its length during the loop, because moved-out records remain as elements until
  // clear(); calling size() each time therefore gives the same answer.
  for (size_t i = 0; i < size(); ++i) {
    if (f.kind == FieldKind::kMessage) {
      // Move each record out into a record of its own.
      const MessageFactory& factory = f.message->factory;
      // adopt() needs a record from the factory so that it can later be destroyed by it. create()
      // supplies one, and destructing it leaves raw storage for the move.
      void* record = factory.create();
      factory.destruct(record);
      factory.move_construct(record, factory.vector_mut_at(list_, i));
      out.push_back(FieldValue::of(GenericMessage::adopt(record, *f.message)));
    } else {
      // Elements of the other kinds are copied, not moved.
      out.push_back(FieldValue::from_ref(get(i)));
    }
  }
  clear();
  return out;
}

// These numbers pair a C++ element type with the field kinds in check_array_type, and the two
// sides must stay in step. A type without a specialisation here has no definition to call.
template <>
int ListView::array_type_of<int32_t>() {
  return 0;
}
template <>
int ListView::array_type_of<uint32_t>() {
  return 1;
}
template <>
int ListView::array_type_of<int64_t>() {
  return 2;
}
template <>
int ListView::array_type_of<uint64_t>() {
  return 3;
}
template <>
int ListView::array_type_of<double>() {
  return 4;
}

void ListView::check_array_type(int requested) const {
  // -1 equals none of the codes 0 to 4, so bool, enum, string, bytes and message lists are refused
  // for all of them. A sint32 list asked for as int32_t gives 0 on both sides and passes. The
  // check matters because as_array() casts the untyped list pointer straight to std::vector<T>.
  int own = -1;
  switch (field_->kind) {
    case FieldKind::kInt32:
    case FieldKind::kSint32:
      own = 0;
      break;
    case FieldKind::kUint32:
      own = 1;
      break;
    case FieldKind::kInt64:
      own = 2;
      break;
    case FieldKind::kUint64:
      own = 3;
      break;
    case FieldKind::kDouble:
      own = 4;
      break;
    default:
      break;
  }
  if (own != requested) fatal("the list's elements are not of the requested array type");
}

void ListView::check_writable() const {
  // The changing methods are const, as the view itself does not change, so constness of the view
  // gives no protection and this flag has to.
  if (!writable_) fatal("mutable access through a read-only list");
}

ListView ListFieldAccess::get_list(const GenericMessage& msg) const {
  check_field_type(msg, table_);
  // The view keeps one pointer type for both uses, hence the cast; the false flag makes its
  // changing methods stop. The view points into the record and must not outlive it.
  return ListView(
      *field_, const_cast<char*>(static_cast<const char*>(msg.record())) + field_->offset, false);
}

ListView ListFieldAccess::mutable_list(GenericMessage& msg) const {
  check_field_type(msg, table_);
  return ListView(*field_, static_cast<char*>(msg.mutable_record()) + field_->offset, true);
}

// --- MessageTypeOps ---

GenericMessage MessageTypeOps::new_instance() const {
  return GenericMessage::adopt(table_->factory.create(), *table_);
}

GenericMessage MessageTypeOps::default_instance() const {
  // The default instance is shared, so the handle is read-only and does not own it. A caller that
  // wants to change a record starts from new_instance() or copy().
  return GenericMessage::ref(table_->default_instance, *table_);
}

GenericMessage MessageTypeOps::copy(const GenericMessage& msg) const {
  check_message_type(msg, table_);
  // The result owns its record even when `msg` is only a borrowed handle.
  return GenericMessage::adopt(table_->factory.clone(msg.record()), *table_);
}

bool MessageTypeOps::equals(const GenericMessage& a, const GenericMessage& b) const {
  // Both sides are checked because the factory receives bare pointers that carry no type.
  check_message_type(a, table_);
  check_message_type(b, table_);
  return table_->factory.equals(a.record(), b.record());
}

// --- Descriptor data, built once per schema file ---

namespace {

// The map gives a table's position in `data`. Both are filled by the same loop, so entry i
// describes the file's message i.
struct FileIndex {
  std::map<const MessageTable*, uint32_t> messages_by_table;
  std::vector<MessageDescriptorData> data;
};

const FileIndex& file_index(const FileTable& file) {
  static std::mutex mutex;
  static std::map<const FileTable*, std::unique_ptr<FileIndex>> built;
  // The lock covers the whole build, so threads asking at the same time get one index. The
  // returned reference is used after the lock is gone; that works because an index is neither
  // changed nor removed once it is in its slot, and the map does not move its nodes.
  std::lock_guard lock(mutex);
  auto& slot = built[&file];
  if (!slot) {
    auto index = std::make_unique<FileIndex>();
    for (uint32_t i = 0; i < file.messages.size(); ++i) {
      const MessageTable& table = *file.messages[i];
      index->messages_by_table.emplace(&table, i);
      MessageDescriptorData entry{&table, MessageTypeOps(table), {}, {}};
      // One accessor is added per field, so position i in `fields` corresponds to position i in
      // the table's fields, whichever accessor type it is.
      for (const FieldInfo& field : table.fields) {
        if (field.label == FieldLabel::kRepeated) {
          entry.fields.emplace_back(ListFieldAccess(table, field));
        } else {
          entry.fields.emplace_back(FieldAccess(table, field));
        }
      }
      if (table.oneof != nullptr) entry.oneofs.push_back(table.oneof->name);
      index->data.push_back(std::move(entry));
    }
    // The slot is filled only when the index is complete. If building throws, the slot stays null
    // and the next call starts again.
    slot = std::move(index);
  }
  return *slot;
}

}  // namespace

const std::vector<MessageDescriptorData>& message_descriptor_data(const FileTable& file) {
  return file_index(file).data;
}

const MessageDescriptorData& message_descriptor_data(const MessageTable& table) {
  if (table.file == nullptr) fatal("message type without a schema file");
  const FileIndex& index = file_index(*table.file);
  auto it = index.messages_by_table.find(&table);
  // Reached when a table names a file whose message list does not contain that same table object.
  if (it == index.messages_by_table.end()) fatal("message type outside its schema file");
  return index.data[it->second];
}

}  // namespace base::proto
