#pragma once

// Message tables: how the codec engine, the debug form and the dynamic accessors see a generated
// message record without knowing its C++ type.
//
// The schema compiler (tools/protogen) emits, per .proto file, one FileTable and, per message type
// T, one constexpr MessageTable `T::table()` next to the record struct. Per field (FieldInfo, in
// declaration order) the table gives name, number, kind and label, and where the value lives:
//
//   plain field    at `offset` in the record, held as:
//                    kDouble double, kInt32/kSint32 int32_t, kInt64 int64_t, kUint32 uint32_t,
//                    kUint64 uint64_t, kBool bool, kEnum the generated `enum class E : int32_t`
//                    (any number is held, declared or not), kString std::string, kBytes Bytes,
//                    kMessage SubMessage<M> (absent or owned; reach it as SubMessageBase).
//   repeated field at `offset`, held as std::vector<held type> of the above, except:
//                    kEnum   std::vector<E>, reached through `repeated_enum`;
//                    kMessage std::vector<M>, reached through `message->factory.vector_*`.
//   oneof member   in the oneof storage at `oneof->storage_offset` (the same address for every
//                    member), held inline as its plain type (a message member as M itself, not a
//                    SubMessage). The uint32_t at `oneof->case_offset` holds the field number of
//                    the set member, 0 when none is set.
//
// The record's Extras (unknown fields, cached size) sit at `extras_offset`. `factory` creates,
// copies, compares and destroys records of the type; `default_instance` is the shared constant
// record. The MessageTable's address identifies the type (two records are of one type exactly
// when their tables are the same object).
//
// Tables are constant data; nothing is registered at start-up.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "libs/base/proto/message_support.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace base::proto {

enum class FieldKind : uint8_t {
  kDouble,
  kInt32,
  kInt64,
  kUint32,
  kUint64,
  kSint32,
  kBool,
  kEnum,
  kString,
  kBytes,
  kMessage,
};

enum class FieldLabel : uint8_t {
  kSingular,     // a plain field outside the oneof
  kRepeated,     // a list
  kOneofMember,  // a member of the message's oneof
};

// Wire types of the encoding.
enum class WireType : uint8_t {
  kVarint = 0,
  kFixed64 = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
};

struct EnumValueInfo {
  std::string_view name;
  int32_t number;
};

struct EnumTable {
  std::string_view name;  // package-relative: "ControlKey", "BackNotification.PrivacyModeState"
  std::string_view full_name;             // with the package: "vqz.ControlKey"
  std::span<const EnumValueInfo> values;  // declaration order
  const struct FileTable* file = nullptr;

  // The declared name of a number; empty when the enum declares no such value.
  constexpr std::string_view value_name(int32_t number) const {
    for (const EnumValueInfo& v : values) {
      if (v.number == number) return v.name;
    }
    return {};
  }
  constexpr bool declares(int32_t number) const {
    for (const EnumValueInfo& v : values) {
      if (v.number == number) return true;
    }
    return false;
  }
};

// Access to a std::vector<E> of a generated enum E, by number.
struct RepeatedEnumAccess {
  size_t (*size)(const void* list);
  int32_t (*get)(const void* list, size_t index);
  void (*set)(void* list, size_t index, int32_t number);
  void (*append)(void* list, int32_t number);
  void (*reserve)(void* list, size_t count);
  void (*clear)(void* list);
};

struct MessageTable;

struct FieldInfo {
  std::string_view name;       // as declared: "control_key"
  std::string_view json_name;  // lowerCamelCase: "controlKey"
  uint32_t number;
  FieldKind kind;
  FieldLabel label;
  bool packed;     // repeated numbers and enums: written packed
  uint8_t jstype;  // the field's jstype option (0 when none); descriptive only
  uint32_t offset;
  const MessageTable* message = nullptr;              // kMessage: the field's type
  const EnumTable* enumeration = nullptr;             // kEnum: the field's enum
  const RepeatedEnumAccess* repeated_enum = nullptr;  // kEnum lists
};

struct OneofInfo {
  std::string_view name;  // "union" throughout these schemas
  uint32_t case_offset;
  uint32_t storage_offset;
};

// Type-erased operations of one record type (and of std::vector of it).
struct MessageFactory {
  void* (*create)();                // new default record on the heap
  void (*destroy)(void* msg);       // deletes what create/clone made
  void* (*clone)(const void* msg);  // deep copy on the heap
  void (*construct)(void* where);   // default record in place
  void (*destruct)(void* msg);      // in-place destructor
  void (*copy_construct)(void* where, const void* from);
  void (*move_construct)(void* where, void* from);
  void (*copy_assign)(void* to, const void* from);
  bool (*equals)(const void* a, const void* b);
  size_t (*vector_size)(const void* list);
  const void* (*vector_at)(const void* list, size_t index);
  void* (*vector_mut_at)(void* list, size_t index);
  void* (*vector_append)(void* list);  // appends a default record, returns it
  void (*vector_clear)(void* list);
  size_t (*vector_capacity)(const void* list);
  // Room for at least `count` records, growing geometrically.
  void (*vector_reserve)(void* list, size_t count);
};

// A run of `plain_by_kind` entries [begin, end) that share label and kind; singular enum fields
// run with the int32 ones (kind kInt32), which the size pass treats alike.
struct KindRun {
  FieldKind kind;
  bool repeated;
  uint8_t begin;
  uint8_t end;
};

// How the writer puts one field, so that it needs neither the field's label nor its kind: one
// operation per field, the tag's bytes and the address of the value, all precomputed.
enum class WriteOp : uint8_t {
  kInt32,  // int32 and enum values (sign-extended to ten bytes when negative)
  kSint32,
  kUint32,
  kUint64,  // int64 and uint64
  kBool,
  kDouble,
  kString,
  kBytes,
  kMessage,  // a singular SubMessage
  kInline,   // a oneof member's record, held in the oneof storage itself
  kRepeated,
};

struct FieldCode {
  const struct MessageTable* message;  // kMessage, kInline: the field's type
  uint32_t offset;   // of the value in the record (the oneof storage for a oneof member)
  uint32_t tag;      // the tag's bytes as written, the first one in the low 8 bits
  uint8_t tag_size;  // 1 to 3 (field numbers stay below 4097)
  WriteOp op;
  // kInline whose type is an envelope (a record with a oneof and no field outside it): the offset
  // of that type's oneof case plus one, so that the writer reads the case without its table;
  // 0 otherwise.
  uint32_t envelope_case = 0;
  // An envelope's codes by field number, for the numbers below its size (made by protogen up to
  // 63): the code of the member of that number, or for a number without a member a code whose
  // operation is no kInline. Empty for other types.
  std::span<const FieldCode> member_codes = {};
};

struct MessageTable {
  std::string_view name;              // package-relative: "KeyEvent"
  std::string_view full_name;         // "vqz.KeyEvent"
  std::span<const FieldInfo> fields;  // declaration order
  const OneofInfo* oneof;             // nullptr when the type has none
  // field index + 1 by field number (0: not declared); numbers beyond the end are not declared.
  std::span<const uint8_t> index_by_number;
  uint32_t extras_offset;
  uint32_t size;
  MessageFactory factory;
  const void* default_instance;
  const struct FileTable* file;
  // Indices into `fields` of the fields outside the oneof, in declaration order (the engine's
  // walk skips the members, which only the oneof case selects).
  std::span<const uint8_t> plain_fields = {};
  // The same indices grouped by kind: the size pass may visit fields in any order, and runs of
  // one kind keep its dispatch predictable.
  std::span<const uint8_t> plain_by_kind = {};
  std::span<const KindRun> kind_runs = {};
  std::span<const uint32_t> by_kind_offsets = {};  // offsets of the plain_by_kind fields
  // Tag sizes of the plain_by_kind fields, so that the size pass need not compute them; may be
  // empty (a table not made by protogen), and then they are computed.
  std::span<const uint8_t> by_kind_tag_sizes = {};
  // The writer's view of `fields`, in the same order; may be empty (a table not made by
  // protogen), and then the writer derives it from the FieldInfo.
  std::span<const FieldCode> codes = {};
  // The codes of the plain fields side by side, last first: plain_codes[k] is the code of field
  // plain_fields[size - 1 - k]. May be empty.
  std::span<const FieldCode> plain_codes = {};
  // Which plain fields are off their defaults: bit k for plain_codes[k] (a field the writer
  // leaves out at its default: zero, false, empty, absent). Lets the writer visit only the
  // fields it writes, lowest bit first. Made by protogen for types of up to 64 plain fields,
  // with plain_codes; nullptr otherwise, and then the writer tests every plain field itself.
  uint64_t (*present)(const void* msg) = nullptr;
  // When the type is an envelope (a oneof and no field outside it) and has codes: the offset of
  // its oneof case plus one, as in the codes of members of this type; 0 otherwise.
  uint32_t envelope_case = 0;
  // An envelope's codes by field number, for the numbers below its size (made by protogen up to
  // 63): the code of the member of that number, or for a number without a member a code whose
  // operation is no kInline. Empty for other types.
  std::span<const FieldCode> member_codes = {};

  constexpr const FieldInfo* find_field(uint32_t number) const {
    if (number >= index_by_number.size() || index_by_number[number] == 0) return nullptr;
    return &fields[index_by_number[number] - 1];
  }
  constexpr const FieldInfo* find_field(std::string_view field_name) const {
    for (const FieldInfo& f : fields) {
      if (f.name == field_name) return &f;
    }
    return nullptr;
  }
};

// One .proto file: its messages in schema order, its enums (top-level in schema order, then the
// nested ones in the order of their messages) and its serialized FileDescriptorProto.
struct FileTable {
  std::string_view name;     // "message.proto"
  std::string_view package;  // "vqz"
  std::span<const uint8_t> descriptor;
  std::span<const MessageTable* const> messages;
  std::span<const EnumTable* const> enums;
};

// --- Reaching the values of a record through its table ---

template <class T>
inline T& field_ref(void* msg, const FieldInfo& field) {
  return *reinterpret_cast<T*>(static_cast<char*>(msg) + field.offset);
}
template <class T>
inline const T& field_ref(const void* msg, const FieldInfo& field) {
  return *reinterpret_cast<const T*>(static_cast<const char*>(msg) + field.offset);
}
inline void* oneof_storage(void* msg, const MessageTable& table) {
  return static_cast<char*>(msg) + table.oneof->storage_offset;
}
inline const void* oneof_storage(const void* msg, const MessageTable& table) {
  return static_cast<const char*>(msg) + table.oneof->storage_offset;
}
// Field number of the set oneof member; 0 when none is set or the type has no oneof.
inline uint32_t oneof_case(const void* msg, const MessageTable& table) {
  if (table.oneof == nullptr) return 0;
  return *reinterpret_cast<const uint32_t*>(static_cast<const char*>(msg) +
                                            table.oneof->case_offset);
}
inline Extras& extras_of(void* msg, const MessageTable& table) {
  return *reinterpret_cast<Extras*>(static_cast<char*>(msg) + table.extras_offset);
}
inline const Extras& extras_of(const void* msg, const MessageTable& table) {
  return *reinterpret_cast<const Extras*>(static_cast<const char*>(msg) + table.extras_offset);
}
// Where a field's value lives: its member, or the oneof storage (meaningful for a oneof member
// only while it is the set one).
inline void* value_address(void* msg, const MessageTable& table, const FieldInfo& field) {
  return field.label == FieldLabel::kOneofMember ? oneof_storage(msg, table)
                                                 : static_cast<char*>(msg) + field.offset;
}
inline const void* value_address(const void* msg, const MessageTable& table,
                                 const FieldInfo& field) {
  return field.label == FieldLabel::kOneofMember ? oneof_storage(msg, table)
                                                 : static_cast<const char*>(msg) + field.offset;
}

// --- Instantiated by generated code ---

// For N consecutive 4-byte values at p (the int32, enum and uint32 fields a record declares side
// by side), bit N-1-j set when value j is not zero: the present test of such a run, last first.
template <size_t N>
inline uint64_t nonzero_words_last_first(const void* p) {
  static_assert(N >= 1 && N <= 64);
  const auto* bytes = static_cast<const unsigned char*>(p);
  uint64_t mask = 0;
#if defined(__SSE2__)
  if constexpr (N >= 4) {
    // Four values a step, the last step overlapping the one before when N is no multiple of
    // four (a value seen twice sets its bit twice).
    auto four = [&](size_t j) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 4 * j));
      v = _mm_shuffle_epi32(v, _MM_SHUFFLE(0, 1, 2, 3));  // value j + 3 first
      __m128i zero = _mm_cmpeq_epi32(v, _mm_setzero_si128());
      auto set = static_cast<uint64_t>(~_mm_movemask_ps(_mm_castsi128_ps(zero)) & 0xF);
      mask |= set << (N - 4 - j);
    };
    for (size_t j = 0; j + 4 <= N; j += 4) four(j);
    if constexpr (N % 4 != 0) four(N - 4);
    return mask;
  }
#endif
  for (size_t j = 0; j < N; ++j) {
    uint32_t v;
    std::memcpy(&v, bytes + 4 * j, 4);
    mask |= uint64_t{v != 0} << (N - 1 - j);
  }
  return mask;
}

template <class T>
struct MessageOpsOf {
  static void* create() { return new T(); }
  static void destroy(void* msg) { delete static_cast<T*>(msg); }
  static void* clone(const void* msg) { return new T(*static_cast<const T*>(msg)); }
  static void construct(void* where) { new (where) T(); }
  static void destruct(void* msg) { static_cast<T*>(msg)->~T(); }
  static void copy_construct(void* where, const void* from) {
    new (where) T(*static_cast<const T*>(from));
  }
  static void move_construct(void* where, void* from) {
    new (where) T(std::move(*static_cast<T*>(from)));
  }
  static void copy_assign(void* to, const void* from) {
    *static_cast<T*>(to) = *static_cast<const T*>(from);
  }
  static bool equals(const void* a, const void* b) {
    return *static_cast<const T*>(a) == *static_cast<const T*>(b);
  }
  static size_t vector_size(const void* list) {
    return static_cast<const std::vector<T>*>(list)->size();
  }
  static const void* vector_at(const void* list, size_t index) {
    return &(*static_cast<const std::vector<T>*>(list))[index];
  }
  static void* vector_mut_at(void* list, size_t index) {
    return &(*static_cast<std::vector<T>*>(list))[index];
  }
  static void* vector_append(void* list) {
    return &static_cast<std::vector<T>*>(list)->emplace_back();
  }
  static void vector_clear(void* list) { static_cast<std::vector<T>*>(list)->clear(); }
  static size_t vector_capacity(const void* list) {
    return static_cast<const std::vector<T>*>(list)->capacity();
  }
  static void vector_reserve(void* list, size_t count) {
    auto& l = *static_cast<std::vector<T>*>(list);
    if (count > l.capacity()) l.reserve(std::max(count, 2 * l.capacity()));
  }

  static constexpr MessageFactory factory() {
    return {create,         destroy,      clone,           construct,     destruct,  copy_construct,
            move_construct, copy_assign,  equals,          vector_size,   vector_at, vector_mut_at,
            vector_append,  vector_clear, vector_capacity, vector_reserve};
  }
};

template <class E>
struct RepeatedEnumOf {
  using List = std::vector<E>;
  static size_t size(const void* list) { return static_cast<const List*>(list)->size(); }
  static int32_t get(const void* list, size_t index) {
    return static_cast<int32_t>((*static_cast<const List*>(list))[index]);
  }
  static void set(void* list, size_t index, int32_t number) {
    (*static_cast<List*>(list))[index] = static_cast<E>(number);
  }
  static void append(void* list, int32_t number) {
    static_cast<List*>(list)->push_back(static_cast<E>(number));
  }
  // Room for at least `count` elements, growing geometrically so that many small reservations
  // (one per packed run) stay linear.
  static void reserve(void* list, size_t count) {
    List& l = *static_cast<List*>(list);
    if (count > l.capacity()) l.reserve(std::max(count, 2 * l.capacity()));
  }
  static void clear(void* list) { static_cast<List*>(list)->clear(); }
  static constexpr RepeatedEnumAccess kAccess = {size, get, set, append, reserve, clear};
};

}  // namespace base::proto
