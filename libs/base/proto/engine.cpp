#include "libs/base/proto/engine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "libs/base/proto/utf8.h"

namespace base::proto {
namespace {

using Kind = FieldKind;
using Label = FieldLabel;

// ---------------------------------------------------------------------------------------------
// Reading primitives. Each returns false with the reader's error set.

inline bool read_varint64(WireReader& r, uint64_t& out) {
  const uint8_t* p = r.pos_;
  if (p < r.stop_ && *p < 0x80) {
    out = *p;
    r.pos_ = p + 1;
    return true;
  }
  uint64_t result = 0;
  for (int i = 0; i < 10; ++i) {
    if (p + i >= r.stop_) return r.fail(DecodeError::kUnexpectedEof);
    uint8_t b = p[i];
    if (i == 9 && b > 0x01) return r.fail(DecodeError::kIncorrectVarint);
    result |= uint64_t{b & 0x7Fu} << (7 * i);
    if (b < 0x80) {
      r.pos_ = p + i + 1;
      out = result;
      return true;
    }
  }
  return r.fail(DecodeError::kIncorrectVarint);
}

inline bool read_varint32(WireReader& r, uint32_t& out) {
  const uint8_t* p = r.pos_;
  if (p < r.stop_ && *p < 0x80) {
    out = *p;
    r.pos_ = p + 1;
    return true;
  }
  uint32_t result = 0;
  for (int i = 0; i < 5; ++i) {
    if (p + i >= r.stop_) return r.fail(DecodeError::kUnexpectedEof);
    uint8_t b = p[i];
    if (i == 4 && b > 0x0F) return r.fail(DecodeError::kIncorrectVarint);
    result |= uint32_t{b & 0x7Fu} << (7 * i);
    if (b < 0x80) {
      r.pos_ = p + i + 1;
      out = result;
      return true;
    }
  }
  return r.fail(DecodeError::kIncorrectVarint);
}

inline bool read_int32(WireReader& r, int32_t& out) {
  uint64_t raw;
  if (!read_varint64(r, raw)) return false;
  int64_t v = static_cast<int64_t>(raw);
  if (v < INT32_MIN || v > INT32_MAX) {
    r.bad_i32_ = v;
    return r.fail(DecodeError::kValueTooLargeForI32);
  }
  out = static_cast<int32_t>(v);
  return true;
}

inline bool read_fixed(WireReader& r, size_t n, uint64_t& out) {
  if (static_cast<size_t>(r.stop_ - r.pos_) < n) return r.fail(DecodeError::kUnexpectedEof);
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= uint64_t{r.pos_[i]} << (8 * i);
  r.pos_ += n;
  out = v;
  return true;
}

enum class LengthOf { kText, kBytes, kUnknown, kSkipped };

// Whether `len` bytes may be taken at the position; the failure text depends on what is read.
inline bool check_length(WireReader& r, uint64_t len, LengthOf what) {
  uint64_t to_end = static_cast<uint64_t>(r.end_ - r.pos_);
  uint64_t to_limit = r.limit_ == UINT64_MAX ? UINT64_MAX : r.limit_ - r.offset();
  if (len <= to_end && len <= to_limit) return true;
  bool beyond_limit = len > to_limit;
  DecodeError big = len >= kLargeValue ? DecodeError::kTruncatedMessage : DecodeError::kUnexpectedEof;
  switch (what) {
    case LengthOf::kText:
    case LengthOf::kUnknown:
      return r.fail(beyond_limit ? DecodeError::kTruncatedMessage : big);
    case LengthOf::kBytes:
      return r.fail(big);
    case LengthOf::kSkipped:
      return r.fail(beyond_limit ? DecodeError::kTruncatedMessage : DecodeError::kUnexpectedEof);
  }
  return false;
}

inline void set_stop(WireReader& r) {
  uint64_t size = static_cast<uint64_t>(r.end_ - r.begin_);
  r.stop_ = r.begin_ + (r.limit_ < size ? r.limit_ : size);
}

// Makes pos + len the current limit; returns the previous one through `old`.
inline bool push_limit(WireReader& r, uint64_t len, uint64_t& old) {
  uint64_t at = r.offset();
  if (len > UINT64_MAX - at) return r.fail(DecodeError::kLimitOverflow);
  uint64_t next = at + len;
  if (next > r.limit_) return r.fail(DecodeError::kLimitIncrease);
  old = r.limit_;
  r.limit_ = next;
  set_stop(r);
  return true;
}

// After reading up to the limit: the input must not have ended before it.
inline bool pop_limit(WireReader& r, uint64_t old) {
  if (r.offset() != r.limit_) return r.fail(DecodeError::kUnexpectedEof);
  r.limit_ = old;
  set_stop(r);
  return true;
}

bool read_string(WireReader& r, std::string& out) {
  uint32_t len;
  if (!read_varint32(r, len)) return false;
  if (!check_length(r, len, LengthOf::kText)) return false;
  if (!utf8_valid(r.pos_, len)) return r.fail(DecodeError::kInvalidUtf8);
  out.assign(reinterpret_cast<const char*>(r.pos_), len);
  r.pos_ += len;
  return true;
}

bool read_bytes(WireReader& r, Bytes& out) {
  uint32_t len;
  if (!read_varint32(r, len)) return false;
  if (!check_length(r, len, LengthOf::kBytes)) return false;
  out = r.source_ ? r.source_->slice_ref(r.pos_, len) : Bytes(r.pos_, len);
  r.pos_ += len;
  return true;
}

bool read_message(WireReader& r, const MessageTable& table, void* msg) {
  if (r.depth_ >= r.recursion_limit_) return r.fail(DecodeError::kOverRecursionLimit);
  uint64_t len;
  if (!read_varint64(r, len)) return false;
  uint64_t old;
  if (!push_limit(r, len, old)) return false;
  ++r.depth_;
  bool ok = merge_from(table, msg, r);
  --r.depth_;
  return ok && pop_limit(r, old);
}

// A group of an unknown field: read and thrown away, nested groups one recursion level deeper.
bool skip_group(WireReader& r) {
  while (true) {
    if (r.pos_ >= r.stop_) return r.fail(DecodeError::kUnexpectedEof);
    uint32_t tag;
    if (!read_varint32(r, tag)) return false;
    uint32_t wire_type = tag & 7;
    if ((tag >> 3) == 0 || wire_type >= 6) return r.fail(DecodeError::kIncorrectTag);
    uint64_t ignored;
    switch (static_cast<WireType>(wire_type)) {
      case WireType::kVarint:
        if (!read_varint64(r, ignored)) return false;
        break;
      case WireType::kFixed64:
        if (!read_fixed(r, 8, ignored)) return false;
        break;
      case WireType::kFixed32:
        if (!read_fixed(r, 4, ignored)) return false;
        break;
      case WireType::kLengthDelimited: {
        uint32_t len;
        if (!read_varint32(r, len)) return false;
        if (!check_length(r, len, LengthOf::kSkipped)) return false;
        r.pos_ += len;
        break;
      }
      case WireType::kStartGroup: {
        if (r.depth_ >= r.recursion_limit_) return r.fail(DecodeError::kOverRecursionLimit);
        ++r.depth_;
        bool ok = skip_group(r);
        --r.depth_;
        if (!ok) return false;
        break;
      }
      case WireType::kEndGroup:
        return true;
    }
  }
}

bool read_unknown(WireReader& r, const MessageTable& table, void* msg, uint32_t number,
                  uint32_t wire_type) {
  uint64_t v;
  switch (static_cast<WireType>(wire_type)) {
    case WireType::kVarint:
      if (!read_varint64(r, v)) return false;
      extras_of(msg, table).mutable_unknown_fields().add_varint(number, v);
      return true;
    case WireType::kFixed64:
      if (!read_fixed(r, 8, v)) return false;
      extras_of(msg, table).mutable_unknown_fields().add_fixed64(number, v);
      return true;
    case WireType::kFixed32:
      if (!read_fixed(r, 4, v)) return false;
      extras_of(msg, table).mutable_unknown_fields().add_fixed32(number, static_cast<uint32_t>(v));
      return true;
    case WireType::kLengthDelimited: {
      uint32_t len;
      if (!read_varint32(r, len)) return false;
      if (!check_length(r, len, LengthOf::kUnknown)) return false;
      extras_of(msg, table).mutable_unknown_fields().add_length_delimited(
          number, std::string(reinterpret_cast<const char*>(r.pos_), len));
      r.pos_ += len;
      return true;
    }
    case WireType::kStartGroup:
      return skip_group(r);
    case WireType::kEndGroup:
      return r.fail(DecodeError::kUnexpectedWireType);
  }
  return r.fail(DecodeError::kIncorrectTag);
}

// ---------------------------------------------------------------------------------------------
// Values by kind.

constexpr WireType wire_type_of(Kind kind) {
  switch (kind) {
    case Kind::kDouble: return WireType::kFixed64;
    case Kind::kString:
    case Kind::kBytes:
    case Kind::kMessage: return WireType::kLengthDelimited;
    default: return WireType::kVarint;
  }
}

constexpr bool is_number(Kind kind) {
  return kind != Kind::kString && kind != Kind::kBytes && kind != Kind::kMessage;
}

template <class T>
inline void store(void* where, T v) {
  std::memcpy(where, &v, sizeof(T));
}
template <class T>
inline T load(const void* where) {
  T v;
  std::memcpy(&v, where, sizeof(T));
  return v;
}

// Reads one number of a varint or fixed kind into its held representation.
inline bool read_number(WireReader& r, Kind kind, void* where) {
  switch (kind) {
    case Kind::kInt32:
    case Kind::kEnum: {
      int32_t v;
      if (!read_int32(r, v)) return false;
      store(where, v);
      return true;
    }
    case Kind::kSint32: {
      uint32_t n;
      if (!read_varint32(r, n)) return false;
      store(where, static_cast<int32_t>((n >> 1) ^ (~(n & 1) + 1)));
      return true;
    }
    case Kind::kUint32: {
      uint32_t n;
      if (!read_varint32(r, n)) return false;
      store(where, n);
      return true;
    }
    case Kind::kInt64:
    case Kind::kUint64: {
      uint64_t n;
      if (!read_varint64(r, n)) return false;
      store(where, n);
      return true;
    }
    case Kind::kBool: {
      uint64_t n;
      if (!read_varint64(r, n)) return false;
      *static_cast<bool*>(where) = n != 0;
      return true;
    }
    case Kind::kDouble: {
      uint64_t n;
      if (!read_fixed(r, 8, n)) return false;
      store(where, n);
      return true;
    }
    default:
      return false;
  }
}

void destroy_member(const FieldInfo& f, void* storage) {
  switch (f.kind) {
    case Kind::kString: std::destroy_at(static_cast<std::string*>(storage)); break;
    case Kind::kBytes: std::destroy_at(static_cast<Bytes*>(storage)); break;
    case Kind::kMessage: f.message->factory.destruct(storage); break;
    default: break;
  }
}

void construct_member(const FieldInfo& f, void* storage) {
  switch (f.kind) {
    case Kind::kString: new (storage) std::string(); break;
    case Kind::kBytes: new (storage) Bytes(); break;
    case Kind::kMessage: f.message->factory.construct(storage); break;
    default: break;
  }
}

// Makes `f` the set oneof member; a message member always starts afresh, so nothing of an earlier
// occurrence survives.
void* activate_member(const MessageTable& table, void* msg, const FieldInfo& f) {
  auto* case_slot = reinterpret_cast<uint32_t*>(static_cast<char*>(msg) + table.oneof->case_offset);
  void* storage = oneof_storage(msg, table);
  if (*case_slot == f.number && f.kind != Kind::kMessage) return storage;
  if (*case_slot != 0) {
    if (const FieldInfo* current = table.find_field(*case_slot)) destroy_member(*current, storage);
    *case_slot = 0;
  }
  construct_member(f, storage);
  *case_slot = f.number;
  return storage;
}

// One number into a list; decoded through a buffer wide enough for every kind.
template <class T>
bool read_one_into(WireReader& r, Kind kind, std::vector<T>& list) {
  alignas(8) unsigned char value[8];
  if (!read_number(r, kind, value)) return false;
  list.push_back(load<T>(value));
  return true;
}

template <class T>
bool read_packed_into(WireReader& r, Kind kind, std::vector<T>& list) {
  while (r.pos_ < r.stop_) {
    if (!read_one_into(r, kind, list)) return false;
  }
  return true;
}

// Repeated numbers, packed or one at a time.
bool read_repeated_number(WireReader& r, const FieldInfo& f, void* list, bool packed) {
  uint64_t old = 0;
  if (packed) {
    uint64_t len;
    if (!read_varint64(r, len)) return false;
    if (!push_limit(r, len, old)) return false;
  }
  // Never reserve more elements than the bytes present could hold: a declared length is not
  // trusted for an allocation.
  auto room = [&](uint64_t per_element) {
    return static_cast<size_t>(static_cast<uint64_t>(r.stop_ - r.pos_) / per_element);
  };
  bool ok = true;
  switch (f.kind) {
    case Kind::kEnum: {
      const RepeatedEnumAccess& access = *f.repeated_enum;
      if (packed) access.reserve(list, access.size(list) + room(1));
      do {
        int32_t v;
        if (!read_int32(r, v)) return false;
        access.append(list, v);
      } while (packed && r.pos_ < r.stop_);
      break;
    }
    case Kind::kInt32:
    case Kind::kSint32: {
      auto& l = *static_cast<std::vector<int32_t>*>(list);
      if (packed) {
        l.reserve(l.size() + room(1));
        ok = read_packed_into(r, f.kind, l);
      } else {
        ok = read_one_into(r, f.kind, l);
      }
      break;
    }
    case Kind::kUint32: {
      auto& l = *static_cast<std::vector<uint32_t>*>(list);
      ok = packed ? read_packed_into(r, f.kind, l) : read_one_into(r, f.kind, l);
      break;
    }
    case Kind::kInt64: {
      auto& l = *static_cast<std::vector<int64_t>*>(list);
      ok = packed ? read_packed_into(r, f.kind, l) : read_one_into(r, f.kind, l);
      break;
    }
    case Kind::kUint64: {
      auto& l = *static_cast<std::vector<uint64_t>*>(list);
      ok = packed ? read_packed_into(r, f.kind, l) : read_one_into(r, f.kind, l);
      break;
    }
    case Kind::kDouble: {
      auto& l = *static_cast<std::vector<double>*>(list);
      if (packed) l.reserve(l.size() + room(8));
      ok = packed ? read_packed_into(r, f.kind, l) : read_one_into(r, f.kind, l);
      break;
    }
    default:
      return r.fail(DecodeError::kIncorrectTag);
  }
  if (!ok) return false;
  return !packed || pop_limit(r, old);
}

enum class FieldRead { kDone, kForeignWireType, kFailed };

FieldRead read_field(WireReader& r, const MessageTable& table, void* msg, const FieldInfo& f,
                     uint32_t wire_type) {
  WireType expected = wire_type_of(f.kind);
  bool packed_form = false;
  if (static_cast<uint32_t>(expected) != wire_type) {
    if (f.label == Label::kRepeated && is_number(f.kind) &&
        wire_type == static_cast<uint32_t>(WireType::kLengthDelimited)) {
      packed_form = true;
    } else {
      return FieldRead::kForeignWireType;
    }
  }
  auto done = [](bool ok) { return ok ? FieldRead::kDone : FieldRead::kFailed; };
  char* base = static_cast<char*>(msg);
  switch (f.label) {
    case Label::kSingular: {
      void* where = base + f.offset;
      switch (f.kind) {
        case Kind::kString: return done(read_string(r, *static_cast<std::string*>(where)));
        case Kind::kBytes: return done(read_bytes(r, *static_cast<Bytes*>(where)));
        case Kind::kMessage: {
          // A second occurrence replaces the first: the record starts afresh.
          auto& slot = *static_cast<SubMessageBase*>(where);
          const MessageFactory& factory = f.message->factory;
          if (slot.ptr) {
            factory.destruct(slot.ptr);
            factory.construct(slot.ptr);
          } else {
            slot.ptr = factory.create();
          }
          return done(read_message(r, *f.message, slot.ptr));
        }
        default: return done(read_number(r, f.kind, where));
      }
    }
    case Label::kOneofMember: {
      if (is_number(f.kind)) {
        // Decode first so a failure leaves the oneof as it was; it is abandoned anyway.
        alignas(8) unsigned char value[8];
        if (!read_number(r, f.kind, value)) return FieldRead::kFailed;
        void* storage = activate_member(table, msg, f);
        std::memcpy(storage, value, f.kind == Kind::kBool ? sizeof(bool)
                                    : (f.kind == Kind::kInt64 || f.kind == Kind::kUint64 ||
                                       f.kind == Kind::kDouble)
                                        ? 8
                                        : 4);
        return FieldRead::kDone;
      }
      void* storage = activate_member(table, msg, f);
      switch (f.kind) {
        case Kind::kString: return done(read_string(r, *static_cast<std::string*>(storage)));
        case Kind::kBytes: return done(read_bytes(r, *static_cast<Bytes*>(storage)));
        default: return done(read_message(r, *f.message, storage));
      }
    }
    case Label::kRepeated: {
      void* list = base + f.offset;
      switch (f.kind) {
        case Kind::kString: {
          auto& l = *static_cast<std::vector<std::string>*>(list);
          return done(read_string(r, l.emplace_back()));
        }
        case Kind::kBytes: {
          auto& l = *static_cast<std::vector<Bytes>*>(list);
          return done(read_bytes(r, l.emplace_back()));
        }
        case Kind::kMessage:
          return done(read_message(r, *f.message, f.message->factory.vector_append(list)));
        default: return done(read_repeated_number(r, f, list, packed_form));
      }
    }
  }
  return FieldRead::kFailed;
}

// ---------------------------------------------------------------------------------------------
// Sizes and writing.

inline uint32_t number_size(Kind kind, const void* where) {
  switch (kind) {
    case Kind::kInt32:
    case Kind::kEnum:
      return varint_size(static_cast<uint64_t>(static_cast<int64_t>(load<int32_t>(where))));
    case Kind::kSint32: {
      int32_t v = load<int32_t>(where);
      return varint_size((static_cast<uint32_t>(v) << 1) ^ static_cast<uint32_t>(v >> 31));
    }
    case Kind::kUint32: return varint_size(load<uint32_t>(where));
    case Kind::kInt64:
    case Kind::kUint64: return varint_size(load<uint64_t>(where));
    case Kind::kBool: return 1;
    case Kind::kDouble: return 8;
    default: return 0;
  }
}

inline void write_number(WireWriter& w, Kind kind, const void* where) {
  switch (kind) {
    case Kind::kInt32:
    case Kind::kEnum:
      w.varint(static_cast<uint64_t>(static_cast<int64_t>(load<int32_t>(where))));
      break;
    case Kind::kSint32: {
      int32_t v = load<int32_t>(where);
      w.varint((static_cast<uint32_t>(v) << 1) ^ static_cast<uint32_t>(v >> 31));
      break;
    }
    case Kind::kUint32: w.varint(load<uint32_t>(where)); break;
    case Kind::kInt64:
    case Kind::kUint64: w.varint(load<uint64_t>(where)); break;
    case Kind::kBool: w.varint(*static_cast<const bool*>(where) ? 1 : 0); break;
    case Kind::kDouble: w.fixed64(load<uint64_t>(where)); break;
    default: break;
  }
}


// Calls fn with the typed list of a repeated number field other than an enum.
template <class F>
decltype(auto) with_numbers(Kind kind, const void* list, F&& fn) {
  switch (kind) {
    case Kind::kUint32: return fn(*static_cast<const std::vector<uint32_t>*>(list));
    case Kind::kInt64: return fn(*static_cast<const std::vector<int64_t>*>(list));
    case Kind::kUint64: return fn(*static_cast<const std::vector<uint64_t>*>(list));
    case Kind::kDouble: return fn(*static_cast<const std::vector<double>*>(list));
    default: return fn(*static_cast<const std::vector<int32_t>*>(list));
  }
}

uint64_t repeated_number_data_size(const FieldInfo& f, const void* list) {
  if (f.kind == Kind::kEnum) {
    const RepeatedEnumAccess& a = *f.repeated_enum;
    uint64_t n = 0;
    for (size_t i = 0, e = a.size(list); i < e; ++i) {
      n += varint_size(static_cast<uint64_t>(static_cast<int64_t>(a.get(list, i))));
    }
    return n;
  }
  return with_numbers(f.kind, list, [&](const auto& l) {
    uint64_t n = 0;
    for (const auto& v : l) n += number_size(f.kind, &v);
    return n;
  });
}

size_t repeated_number_count(const FieldInfo& f, const void* list) {
  if (f.kind == Kind::kEnum) return f.repeated_enum->size(list);
  return with_numbers(f.kind, list, [](const auto& l) { return l.size(); });
}

// Packed data, or (for a list declared [packed = false]) one tag per element.
void write_repeated_numbers(WireWriter& w, const FieldInfo& f, const void* list, bool tagged) {
  uint32_t wt = static_cast<uint32_t>(wire_type_of(f.kind));
  if (f.kind == Kind::kEnum) {
    const RepeatedEnumAccess& a = *f.repeated_enum;
    for (size_t i = 0, e = a.size(list); i < e; ++i) {
      if (tagged) w.tag(f.number, wt);
      w.varint(static_cast<uint64_t>(static_cast<int64_t>(a.get(list, i))));
    }
    return;
  }
  with_numbers(f.kind, list, [&](const auto& l) {
    for (const auto& v : l) {
      if (tagged) w.tag(f.number, wt);
      write_number(w, f.kind, &v);
    }
  });
}

uint64_t unknown_size(const UnknownFields& u) {
  uint64_t n = 0;
  for (const UnknownFields::Field& f : u.fields()) {
    uint64_t tag = tag_size(f.number);
    n += f.fixed32.size() * (tag + 4);
    n += f.fixed64.size() * (tag + 8);
    for (uint64_t v : f.varint) n += tag + varint_size(v);
    for (const std::string& s : f.length_delimited) n += tag + varint_size(s.size()) + s.size();
  }
  return n;
}

void write_unknown(WireWriter& w, const UnknownFields& u) {
  for (const UnknownFields::Field& f : u.fields()) {
    for (uint32_t v : f.fixed32) {
      w.tag(f.number, 5);
      w.fixed32(v);
    }
    for (uint64_t v : f.fixed64) {
      w.tag(f.number, 1);
      w.fixed64(v);
    }
    for (uint64_t v : f.varint) {
      w.tag(f.number, 0);
      w.varint(v);
    }
    for (const std::string& s : f.length_delimited) {
      w.tag(f.number, 2);
      w.varint(s.size());
      w.raw(s.data(), s.size());
    }
  }
}

// Size of one value, tag included; kAlways for a oneof member, which counts at its default.
template <bool kAlways>
[[gnu::always_inline]] inline uint64_t value_size(const FieldInfo& f, const void* where) {
  switch (f.kind) {
    case Kind::kInt32:
    case Kind::kEnum: {
      int32_t v = load<int32_t>(where);
      if (!kAlways && v == 0) return 0;
      return tag_size(f.number) + varint_size(static_cast<uint64_t>(static_cast<int64_t>(v)));
    }
    case Kind::kSint32: {
      int32_t v = load<int32_t>(where);
      if (!kAlways && v == 0) return 0;
      return tag_size(f.number) +
             varint_size((static_cast<uint32_t>(v) << 1) ^ static_cast<uint32_t>(v >> 31));
    }
    case Kind::kUint32: {
      uint32_t v = load<uint32_t>(where);
      if (!kAlways && v == 0) return 0;
      return tag_size(f.number) + varint_size(v);
    }
    case Kind::kInt64:
    case Kind::kUint64: {
      uint64_t v = load<uint64_t>(where);
      if (!kAlways && v == 0) return 0;
      return tag_size(f.number) + varint_size(v);
    }
    case Kind::kBool:
      if (!kAlways && !*static_cast<const bool*>(where)) return 0;
      return tag_size(f.number) + 1;
    case Kind::kDouble:
      if (!kAlways && !(load<double>(where) != 0.0)) return 0;
      return tag_size(f.number) + 8;
    case Kind::kString: {
      size_t n = static_cast<const std::string*>(where)->size();
      if (!kAlways && n == 0) return 0;
      return tag_size(f.number) + varint_size(n) + n;
    }
    case Kind::kBytes: {
      size_t n = static_cast<const Bytes*>(where)->size();
      if (!kAlways && n == 0) return 0;
      return tag_size(f.number) + varint_size(n) + n;
    }
    case Kind::kMessage: {
      uint64_t n = compute_size(*f.message, where);
      return tag_size(f.number) + varint_size(n) + n;
    }
  }
  return 0;
}

[[gnu::always_inline]] inline void write_tag(WireWriter& w, uint32_t number, uint32_t wire_type) {
  w.varint((uint64_t{number} << 3) | wire_type);
}

template <bool kAlways>
[[gnu::always_inline]] inline void write_value(WireWriter& w, const FieldInfo& f,
                                               const void* where) {
  switch (f.kind) {
    case Kind::kInt32:
    case Kind::kEnum: {
      int32_t v = load<int32_t>(where);
      if (!kAlways && v == 0) return;
      write_tag(w, f.number, 0);
      w.varint(static_cast<uint64_t>(static_cast<int64_t>(v)));
      return;
    }
    case Kind::kSint32: {
      int32_t v = load<int32_t>(where);
      if (!kAlways && v == 0) return;
      write_tag(w, f.number, 0);
      w.varint((static_cast<uint32_t>(v) << 1) ^ static_cast<uint32_t>(v >> 31));
      return;
    }
    case Kind::kUint32: {
      uint32_t v = load<uint32_t>(where);
      if (!kAlways && v == 0) return;
      write_tag(w, f.number, 0);
      w.varint(v);
      return;
    }
    case Kind::kInt64:
    case Kind::kUint64: {
      uint64_t v = load<uint64_t>(where);
      if (!kAlways && v == 0) return;
      write_tag(w, f.number, 0);
      w.varint(v);
      return;
    }
    case Kind::kBool: {
      bool v = *static_cast<const bool*>(where);
      if (!kAlways && !v) return;
      write_tag(w, f.number, 0);
      w.varint(v ? 1 : 0);
      return;
    }
    case Kind::kDouble: {
      if (!kAlways && !(load<double>(where) != 0.0)) return;
      write_tag(w, f.number, 1);
      w.fixed64(load<uint64_t>(where));
      return;
    }
    case Kind::kString: {
      const auto& s = *static_cast<const std::string*>(where);
      if (!kAlways && s.empty()) return;
      write_tag(w, f.number, 2);
      w.varint(s.size());
      w.raw(s.data(), s.size());
      return;
    }
    case Kind::kBytes: {
      const auto& b = *static_cast<const Bytes*>(where);
      if (!kAlways && b.empty()) return;
      write_tag(w, f.number, 2);
      w.varint(b.size());
      w.raw(b.data(), b.size());
      return;
    }
    case Kind::kMessage:
      write_tag(w, f.number, 2);
      w.varint(extras_of(where, *f.message).cached_size());
      write_to(*f.message, where, w);
      return;
  }
}

uint64_t repeated_size(const FieldInfo& f, const void* list) {
  uint64_t tag = tag_size(f.number);
  switch (f.kind) {
    case Kind::kString: {
      uint64_t n = 0;
      for (const std::string& s : *static_cast<const std::vector<std::string>*>(list)) {
        n += tag + varint_size(s.size()) + s.size();
      }
      return n;
    }
    case Kind::kBytes: {
      uint64_t n = 0;
      for (const Bytes& b : *static_cast<const std::vector<Bytes>*>(list)) {
        n += tag + varint_size(b.size()) + b.size();
      }
      return n;
    }
    case Kind::kMessage: {
      const MessageFactory& factory = f.message->factory;
      uint64_t n = 0;
      for (size_t i = 0, e = factory.vector_size(list); i < e; ++i) {
        uint64_t s = compute_size(*f.message, factory.vector_at(list, i));
        n += tag + varint_size(s) + s;
      }
      return n;
    }
    default: {
      size_t count = repeated_number_count(f, list);
      if (count == 0) return 0;
      uint64_t data = repeated_number_data_size(f, list);
      if (f.packed) return tag + varint_size(data) + data;
      return count * tag + data;
    }
  }
}

void write_repeated(WireWriter& w, const FieldInfo& f, const void* list) {
  switch (f.kind) {
    case Kind::kString:
      for (const std::string& s : *static_cast<const std::vector<std::string>*>(list)) {
        write_value<true>(w, f, &s);
      }
      return;
    case Kind::kBytes:
      for (const Bytes& b : *static_cast<const std::vector<Bytes>*>(list)) write_value<true>(w, f, &b);
      return;
    case Kind::kMessage: {
      const MessageFactory& factory = f.message->factory;
      for (size_t i = 0, e = factory.vector_size(list); i < e; ++i) {
        write_value<true>(w, f, factory.vector_at(list, i));
      }
      return;
    }
    default: {
      if (repeated_number_count(f, list) == 0) return;
      if (!f.packed) {
        write_repeated_numbers(w, f, list, true);
        return;
      }
      w.tag(f.number, 2);
      w.varint(repeated_number_data_size(f, list));
      write_repeated_numbers(w, f, list, false);
      return;
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------

bool merge_from(const MessageTable& table, void* msg, WireReader& r) {
  while (r.pos_ < r.stop_) {
    uint32_t tag;
    const uint8_t* p = r.pos_;
    if (*p < 0x80) {
      tag = *p;
      r.pos_ = p + 1;
    } else if (r.stop_ - p >= 2 && p[1] < 0x80) {
      tag = (p[0] & 0x7Fu) | (uint32_t{p[1]} << 7);
      r.pos_ = p + 2;
    } else if (!read_varint32(r, tag)) {
      return false;
    }
    uint32_t number = tag >> 3;
    uint32_t wire_type = tag & 7;
    if (number == 0 || wire_type >= 6) return r.fail(DecodeError::kIncorrectTag);
    if (const FieldInfo* f = table.find_field(number)) {
      FieldRead result = read_field(r, table, msg, *f, wire_type);
      if (result == FieldRead::kDone) continue;
      if (result == FieldRead::kFailed) return false;
    }
    if (!read_unknown(r, table, msg, number, wire_type)) return false;
  }
  return true;
}

// The size of one run of singular fields of kind K: one tight, predictable loop that skips
// fields at their default.
template <Kind K>
[[gnu::always_inline]] inline uint64_t size_run(const MessageTable& table, const char* base,
                                                const KindRun& run, uint64_t& written) {
  uint64_t n = 0;
  for (uint8_t p = run.begin; p < run.end; ++p) {
    uint8_t index = table.plain_by_kind[p];
    const FieldInfo& f = table.fields[index];
    const void* where = base + f.offset;
    uint64_t size;
    if constexpr (K == Kind::kMessage) {
      const void* sub = static_cast<const SubMessageBase*>(where)->ptr;
      if (!sub) continue;
      uint64_t inner = compute_size(*f.message, sub);
      size = tag_size(f.number) + varint_size(inner) + inner;
    } else if constexpr (K == Kind::kInt32 || K == Kind::kEnum || K == Kind::kUint32 ||
                         K == Kind::kSint32) {
      if (load<uint32_t>(where) == 0) continue;
      size = value_size<true>(f, where);
    } else if constexpr (K == Kind::kInt64 || K == Kind::kUint64) {
      if (load<uint64_t>(where) == 0) continue;
      size = value_size<true>(f, where);
    } else if constexpr (K == Kind::kBool) {
      if (!*static_cast<const bool*>(where)) continue;
      size = tag_size(f.number) + 1;
    } else if constexpr (K == Kind::kString) {
      size_t len = static_cast<const std::string*>(where)->size();
      if (len == 0) continue;
      size = tag_size(f.number) + varint_size(len) + len;
    } else if constexpr (K == Kind::kBytes) {
      size_t len = static_cast<const Bytes*>(where)->size();
      if (len == 0) continue;
      size = tag_size(f.number) + varint_size(len) + len;
    } else {
      size = value_size<false>(f, where);
      if (size == 0) continue;
    }
    n += size;
    written |= uint64_t{1} << (index & 63);
  }
  return n;
}

uint64_t compute_size(const MessageTable& table, const void* msg) {
  uint64_t n = 0;
  uint64_t written = 0;  // bit i: fields[i] contributes (kept for the write pass)
  const char* base = static_cast<const char*>(msg);
  for (const KindRun& run : table.kind_runs) {
    if (run.repeated) {
      for (uint8_t p = run.begin; p < run.end; ++p) {
        uint8_t index = table.plain_by_kind[p];
        const FieldInfo& f = table.fields[index];
        if (uint64_t size = repeated_size(f, base + f.offset)) {
          n += size;
          written |= uint64_t{1} << (index & 63);
        }
      }
      continue;
    }
    switch (run.kind) {
      case Kind::kInt32: n += size_run<Kind::kInt32>(table, base, run, written); break;
      case Kind::kEnum: n += size_run<Kind::kEnum>(table, base, run, written); break;
      case Kind::kUint32: n += size_run<Kind::kUint32>(table, base, run, written); break;
      case Kind::kSint32: n += size_run<Kind::kSint32>(table, base, run, written); break;
      case Kind::kInt64: n += size_run<Kind::kInt64>(table, base, run, written); break;
      case Kind::kUint64: n += size_run<Kind::kUint64>(table, base, run, written); break;
      case Kind::kBool: n += size_run<Kind::kBool>(table, base, run, written); break;
      case Kind::kDouble: n += size_run<Kind::kDouble>(table, base, run, written); break;
      case Kind::kString: n += size_run<Kind::kString>(table, base, run, written); break;
      case Kind::kBytes: n += size_run<Kind::kBytes>(table, base, run, written); break;
      case Kind::kMessage: n += size_run<Kind::kMessage>(table, base, run, written); break;
    }
  }
  if (uint32_t c = oneof_case(msg, table)) {
    n += value_size<true>(*table.find_field(c), oneof_storage(msg, table));
  }
  const Extras& extras = extras_of(msg, table);
  if (const UnknownFields* u = extras.unknown_fields()) n += unknown_size(*u);
  extras.set_cached_size(static_cast<uint32_t>(n));
  extras.set_written_fields(table.fields.size() <= 64 ? written : ~uint64_t{0});
  return n;
}

void write_to(const MessageTable& table, const void* msg, WireWriter& w) {
  const char* base = static_cast<const char*>(msg);
  const Extras& extras = extras_of(msg, table);
  auto write_field = [&](const FieldInfo& f) {
    const void* where = base + f.offset;
    if (f.label == Label::kRepeated) {
      write_repeated(w, f, where);
    } else if (f.kind == Kind::kMessage) {
      const void* sub = static_cast<const SubMessageBase*>(where)->ptr;
      if (sub) write_value<true>(w, f, sub);
    } else {
      write_value<false>(w, f, where);
    }
  };
  if (table.fields.size() <= 64) {
    // Only the fields the size pass found to contribute, in declaration order.
    for (uint64_t bits = extras.written_fields(); bits; bits &= bits - 1) {
      write_field(table.fields[static_cast<size_t>(__builtin_ctzll(bits))]);
    }
  } else {
    for (uint8_t index : table.plain_fields) write_field(table.fields[index]);
  }
  if (uint32_t c = oneof_case(msg, table)) {
    write_value<true>(w, *table.find_field(c), oneof_storage(msg, table));
  }
  if (const UnknownFields* u = extras.unknown_fields()) write_unknown(w, *u);
}

std::vector<uint8_t> write_to_bytes(const MessageTable& table, const void* msg) {
  uint64_t size = compute_size(table, msg);
  if (size > static_cast<uint64_t>(INT64_MAX)) {
    std::fprintf(stderr, "message of %llu bytes cannot be encoded\n",
                 static_cast<unsigned long long>(size));
    std::abort();
  }
  std::vector<uint8_t> out;
  if (size == 0) return out;
  {
    WireWriter w(out);
    w.reserve_exact(static_cast<size_t>(size));
    write_to(table, msg, w);
    if (w.written() != size) {
      std::fprintf(stderr, "message encoding took %zu bytes, its size said %llu\n", w.written(),
                   static_cast<unsigned long long>(size));
      std::abort();
    }
  }
  return out;
}

const std::string& empty_string() {
  static const std::string* empty = new std::string();
  return *empty;
}

const Bytes& empty_bytes() {
  static const Bytes* empty = new Bytes();
  return *empty;
}

}  // namespace base::proto
