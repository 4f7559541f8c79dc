// The reading half of the engine: tags, varints, limits, unknown fields and groups, and the
// merge of every field kind into a record through its table.

#include <algorithm>
#include <cstring>
#include <memory>

#include "libs/base/proto/engine.h"
#include "libs/base/proto/engine_detail.h"
#include "libs/base/utf8_text.h"

namespace base::proto {
namespace {

using namespace engine_detail;

// ---------------------------------------------------------------------------------------------
// Reading primitives. Each returns false with the reader's error set.

inline bool read_varint64(WireReader& r, uint64_t& out) {
  // One-byte values (below 128) take this short path. In either path pos_ moves only on success.
  const uint8_t* p = r.pos_;
  if (p < r.stop_ && *p < 0x80) {
    out = *p;
    r.pos_ = p + 1;
    return true;
  }
  // Seven bits a byte, lowest group first: AC 02 gives 0x2C | 2 << 7 = 300.
  uint64_t result = 0;
  for (int i = 0; i < 10; ++i) {
    if (p + i >= r.stop_) return r.fail(DecodeError::kUnexpectedEof);
    uint8_t b = p[i];
    // Nine bytes supply 63 bits, so the tenth may add only bit 63. This test also rejects a tenth
    // byte with its continuation bit set, so the loop never runs out.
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
    // Four bytes supply 28 bits and the fifth the last four. A longer varint fails here instead of
    // being cut to 32 bits, even if its further bytes are only sign extension.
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
  // Negative values are sign-extended to ten bytes, so all 64 bits are read and then
  // range-checked. The five-byte form of 4294967295 is therefore an error, not -1.
  uint64_t raw;
  if (!read_varint64(r, raw)) return false;
  int64_t v = static_cast<int64_t>(raw);
  if (v < INT32_MIN || v > INT32_MAX) {
    // Kept beside the error code, which alone would not tell which value was out of range.
    r.bad_i32_ = v;
    return r.fail(DecodeError::kValueTooLargeForI32);
  }
  out = static_cast<int32_t>(v);
  return true;
}

inline bool read_fixed(WireReader& r, size_t n, uint64_t& out) {
  // Compares the count of bytes left rather than forming pos_ + n, which could point past the
  // buffer.
  if (static_cast<size_t>(r.stop_ - r.pos_) < n) return r.fail(DecodeError::kUnexpectedEof);
  uint64_t v = 0;
  // Assembled lowest byte first, so the result does not depend on the byte order of the host.
  for (size_t i = 0; i < n; ++i) v |= uint64_t{r.pos_[i]} << (8 * i);
  r.pos_ += n;
  out = v;
  return true;
}

// What a length prefix belongs to; it selects only the error of check_length, not whether the
// length is accepted.
enum class LengthOf { kText, kBytes, kUnknown, kSkipped };

// Whether `len` bytes may be taken at the position; the failure text depends on what is read.
inline bool check_length(WireReader& r, uint64_t len, LengthOf what) {
  // Input end and limit are measured apart because a limit may lie beyond the input. UINT64_MAX
  // stands for no limit. The subtraction cannot wrap, since reads stop at stop_, which is never
  // past the limit.
  uint64_t to_end = static_cast<uint64_t>(r.end_ - r.pos_);
  uint64_t to_limit = r.limit_ == UINT64_MAX ? UINT64_MAX : r.limit_ - r.offset();
  if (len <= to_end && len <= to_limit) return true;
  // For text and unknown fields, crossing the limit outranks the size of the length; for bytes
  // only the size counts. With 3 bytes to the limit, 100 to the end and a length of 5 under
  // kLargeValue, text reports kTruncatedMessage and bytes kUnexpectedEof.
  bool beyond_limit = len > to_limit;
  DecodeError big =
      len >= kLargeValue ? DecodeError::kTruncatedMessage : DecodeError::kUnexpectedEof;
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

// Must follow each change of limit_: the read loops compare with stop_ alone, the nearer of the
// limit (an offset from begin_) and the input end.
inline void set_stop(WireReader& r) {
  uint64_t size = static_cast<uint64_t>(r.end_ - r.begin_);
  r.stop_ = r.begin_ + (r.limit_ < size ? r.limit_ : size);
}

// Makes pos + len the current limit; returns the previous one through `old`.
inline bool push_limit(WireReader& r, uint64_t len, uint64_t& old) {
  uint64_t at = r.offset();
  // Tested before the addition, which would otherwise wrap to a small limit.
  if (len > UINT64_MAX - at) return r.fail(DecodeError::kLimitOverflow);
  uint64_t next = at + len;
  // A nested limit may only narrow the enclosing one. A limit past the end of the input is
  // accepted here and caught by pop_limit. On failure neither the limit nor `old` is changed.
  if (next > r.limit_) return r.fail(DecodeError::kLimitIncrease);
  old = r.limit_;
  r.limit_ = next;
  set_stop(r);
  return true;
}

// After reading up to the limit: the input must not have ended before it.
inline bool pop_limit(WireReader& r, uint64_t old) {
  // At offset 10 a length of 5 sets limit 15; with only 12 bytes of input, reading stops at 12 and
  // 12 != 15 fails here.
  if (r.offset() != r.limit_) return r.fail(DecodeError::kUnexpectedEof);
  r.limit_ = old;
  set_stop(r);
  return true;
}

bool read_string(WireReader& r, std::string& out) {
  uint32_t len;
  if (!read_varint32(r, len)) return false;
  if (!check_length(r, len, LengthOf::kText)) return false;
  // Checked before the assignment, so text that is not valid UTF-8 leaves `out` as it was.
  if (!base::utf8_valid(std::string_view(reinterpret_cast<const char*>(r.pos_), len)))
    return r.fail(DecodeError::kInvalidUtf8);
  out.assign(reinterpret_cast<const char*>(r.pos_), len);
  r.pos_ += len;
  return true;
}

bool read_bytes(WireReader& r, Bytes& out) {
  uint32_t len;
  if (!read_varint32(r, len)) return false;
  if (!check_length(r, len, LengthOf::kBytes)) return false;
  // With a source buffer the value is a slice of it; without one it is built from the raw bytes.
  // No UTF-8 check applies to this kind.
  out = r.source_ ? r.source_->slice_ref(r.pos_, len) : Bytes(r.pos_, len);
  r.pos_ += len;
  return true;
}

bool read_message(WireReader& r, const MessageTable& table, void* msg) {
  // Bounds the recursion merge_from, read_field, read_message, merge_from, and so the stack that
  // nested input can use. It is tested before the length is read.
  if (r.depth_ >= r.recursion_limit_) return r.fail(DecodeError::kOverRecursionLimit);
  uint64_t len;
  if (!read_varint64(r, len)) return false;
  uint64_t old;
  if (!push_limit(r, len, old)) return false;
  ++r.depth_;
  // merge_from returns true at stop_, even if the input ended short of the declared length;
  // pop_limit tells the two apart. When the merge fails the inner limit stays in place, so the
  // reader cannot go on after an error.
  bool ok = merge_from(table, msg, r);
  --r.depth_;
  return ok && pop_limit(r, old);
}

// A group of an unknown field: read and thrown away, nested groups one recursion level deeper.
bool skip_group(WireReader& r) {
  while (true) {
    // Running out of bytes is an error here, unlike in merge_from: a group ends only at its end
    // tag and may not cross the enclosing limit.
    if (r.pos_ >= r.stop_) return r.fail(DecodeError::kUnexpectedEof);
    uint32_t tag;
    if (!read_varint32(r, tag)) return false;
    uint32_t wire_type = tag & 7;
    // Leaves just the six declared wire types, so one of the cases below always applies.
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

// Also receives declared fields that arrive with a foreign wire type. Each value is read in full
// before it is added, so a failed read adds nothing to the extras.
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
      extras_of(msg, table)
          .mutable_unknown_fields()
          .add_length_delimited(number,
                                std::string_view(reinterpret_cast<const char*>(r.pos_), len));
      r.pos_ += len;
      return true;
    }
    // Groups are consumed but not stored, so they are missing when the record is written back.
    case WireType::kStartGroup:
      return skip_group(r);
    // An end tag that closes a group is taken by skip_group; one that arrives here has no open
    // group.
    case WireType::kEndGroup:
      return r.fail(DecodeError::kUnexpectedWireType);
  }
  return r.fail(DecodeError::kIncorrectTag);
}

// Reads one number of a varint or fixed kind into its held representation.
inline bool read_number(WireReader& r, Kind kind, void* where) {
  // `where` needs room for the held type of the kind, at most 8 bytes. The default case returns
  // false without setting an error, so callers must pass number kinds only.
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
      // Undoes zigzag: the low bit is the sign, and ~(n & 1) + 1 is all ones for odd n and 0 for
      // even. So 3 gives 1 ^ 0xFFFFFFFF = -2, and 4 gives 2.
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
      // Both kinds hold the same 64 bits, so one store serves signed and unsigned.
      uint64_t n;
      if (!read_varint64(r, n)) return false;
      store(where, n);
      return true;
    }
    case Kind::kBool: {
      // All 64 bits are tested, so 256 is true as well; cutting to a byte first would make it
      // false.
      uint64_t n;
      if (!read_varint64(r, n)) return false;
      *static_cast<bool*>(where) = n != 0;
      return true;
    }
    case Kind::kDouble: {
      uint64_t n;
      if (!read_fixed(r, 8, n)) return false;
      // Stores the bit pattern of the double; a conversion from the integer would change the
      // value.
      store(where, n);
      return true;
    }
    default:
      return false;
  }
}

void destroy_member(const FieldInfo& f, void* storage) {
  // `f` must describe the value that is really in the storage, because its kind picks the
  // destructor. Numbers need none.
  switch (f.kind) {
    case Kind::kString:
      std::destroy_at(static_cast<std::string*>(storage));
      break;
    case Kind::kBytes:
      std::destroy_at(static_cast<Bytes*>(storage));
      break;
    case Kind::kMessage:
      f.message->factory.destruct(storage);
      break;
    default:
      break;
  }
}

void construct_member(const FieldInfo& f, void* storage) {
  switch (f.kind) {
    case Kind::kString:
      new (storage) std::string();
      break;
    case Kind::kBytes:
      new (storage) Bytes();
      break;
    case Kind::kMessage:
      f.message->factory.construct(storage);
      break;
    // Numbers are left unset; the caller copies the decoded value in right after activation.
    default:
      break;
  }
}

// Makes `f` the set oneof member; a message member always starts afresh, so nothing of an earlier
// occurrence survives.
void* activate_member(const MessageTable& table, void* msg, const FieldInfo& f) {
  auto* case_slot = reinterpret_cast<uint32_t*>(static_cast<char*>(msg) + table.oneof->case_offset);
  void* storage = oneof_storage(msg, table);
  // The member is already live, and reading a string, bytes or number overwrites its whole value,
  // so the object and any capacity it has are reused.
  if (*case_slot == f.number && f.kind != Kind::kMessage) return storage;
  // The old member goes first because all members share one address. The case is zero until the
  // new one is constructed, so a constructor that throws leaves a oneof marked empty rather than
  // one whose destroyed value would be destroyed again.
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
  // T must be the held type of `kind`: load copies sizeof(T) bytes, and read_number fills only as
  // many as the kind needs.
  alignas(8) unsigned char value[8];
  if (!read_number(r, kind, value)) return false;
  list.push_back(load<T>(value));
  return true;
}

template <class T>
bool read_packed_into(WireReader& r, Kind kind, std::vector<T>& list) {
  // stop_ is the end of the packed run here. An element that crosses it fails in its own read, so
  // no bytes of the next field are taken.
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
    // Uses stop_, which is also capped by the input end: 24 bytes present give room for 3 doubles
    // at 8 bytes each, whatever length was declared. For varints one byte each is the upper bound.
    return static_cast<size_t>(static_cast<uint64_t>(r.stop_ - r.pos_) / per_element);
  };
  // A list may arrive as many short packed runs: growing it to the exact need of each would copy
  // it once a run.
  auto reserve_more = [](auto& l, size_t extra) {
    // With 100 elements in a full list and 3 more to come, this reserves 200 rather than 103.
    size_t want = l.size() + extra;
    if (want > l.capacity()) l.reserve(std::max(want, 2 * l.capacity()));
  };
  bool ok = true;
  switch (f.kind) {
    case Kind::kEnum: {
      const RepeatedEnumAccess& access = *f.repeated_enum;
      int32_t v;
      if (!packed) {
        // A single element pushed no limit, so there is nothing to restore on the way out.
        if (!read_int32(r, v)) return false;
        access.append(list, v);
        break;
      }
      // A packed list may be empty: its data length 0 holds no value to read.
      access.reserve(list, access.size(list) + room(1));
      while (r.pos_ < r.stop_) {
        if (!read_int32(r, v)) return false;
        access.append(list, v);
      }
      break;
    }
    case Kind::kInt32:
    case Kind::kSint32: {
      auto& l = *static_cast<std::vector<int32_t>*>(list);
      if (packed) {
        reserve_more(l, room(1));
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
      if (packed) reserve_more(l, room(8));
      ok = packed ? read_packed_into(r, f.kind, l) : read_one_into(r, f.kind, l);
      break;
    }
    default:
      return r.fail(DecodeError::kIncorrectTag);
  }
  if (!ok) return false;
  // Catches a run declared longer than the input: length 5 with three one-byte elements present
  // reads all three, then fails here.
  return !packed || pop_limit(r, old);
}

// How many records of the field with `tag` (a length-delimited one) follow in a row from the
// reader's position, the one whose tag was just read first: counted by their framing only, so
// that a list of records grows once to its size instead of being moved at every doubling.
// Stops at the first other tag or record that does not fit before the limit.
size_t records_in_a_row(const WireReader& r, uint32_t tag) {
  // Five bytes hold any 32-bit tag at seven bits each. Tag 162 (field 20, length-delimited)
  // becomes A2 01.
  uint8_t tag_bytes[5];
  size_t tag_size = 0;
  for (uint32_t v = tag;; v >>= 7) {
    if (v < 0x80) {
      tag_bytes[tag_size++] = static_cast<uint8_t>(v);
      break;
    }
    tag_bytes[tag_size++] = static_cast<uint8_t>((v & 0x7F) | 0x80);
  }
  // Walks a copy of the position; the reader itself does not move, and the records are read and
  // checked later.
  const uint8_t* p = r.pos_;
  const uint8_t* stop = r.stop_;
  size_t count = 0;
  while (true) {
    uint64_t len = 0;
    int shift = 0;
    while (true) {
      // The shift bound keeps it at 63 or below; shifting a 64-bit value by 64 or more is
      // undefined.
      if (p >= stop || shift > 63) return count;
      uint8_t b = *p++;
      len |= uint64_t{b & 0x7Fu} << shift;
      if (b < 0x80) break;
      shift += 7;
    }
    // A record that does not fit is not counted, so a cut-off first record gives 0. The result is
    // only a size hint, and read_message reports the error.
    if (len > static_cast<uint64_t>(stop - p)) return count;
    p += len;
    ++count;
    // The bytes left are checked first so that memcmp stays before stop. For tag 0A, the bytes 02
    // x x 0A 01 x 12 count two records: the 12 ends the row.
    if (static_cast<size_t>(stop - p) < tag_size || std::memcmp(p, tag_bytes, tag_size) != 0)
      return count;
    p += tag_size;
  }
}

// kForeignWireType means that nothing after the tag was consumed and the record is unchanged, so
// the caller can still read the value as an unknown field.
enum class FieldRead { kDone, kForeignWireType, kFailed };

FieldRead read_field(WireReader& r, const MessageTable& table, void* msg, const FieldInfo& f,
                     uint32_t wire_type) {
  WireType expected = wire_type_of(f.kind);
  bool packed_form = false;
  if (static_cast<uint32_t>(expected) != wire_type) {
    // Repeated numbers are accepted packed or one by one, whatever the `packed` flag of the field
    // says.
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
        case Kind::kString:
          return done(read_string(r, *static_cast<std::string*>(where)));
        case Kind::kBytes:
          return done(read_bytes(r, *static_cast<Bytes*>(where)));
        case Kind::kMessage: {
          // A second occurrence replaces the first: the record starts afresh.
          auto& slot = *static_cast<SubMessageBase*>(where);
          const MessageFactory& factory = f.message->factory;
          // Destroying and rebuilding in place keeps the heap block, and the slot goes on owning
          // it.
          if (slot.ptr) {
            factory.destruct(slot.ptr);
            factory.construct(slot.ptr);
          } else {
            slot.ptr = factory.create();
          }
          return done(read_message(r, *f.message, slot.ptr));
        }
        default:
          return done(read_number(r, f.kind, where));
      }
    }
    case Label::kOneofMember: {
      if (is_number(f.kind)) {
        // Decode first so a failure leaves the oneof as it was; it is abandoned anyway.
        alignas(8) unsigned char value[8];
        if (!read_number(r, f.kind, value)) return FieldRead::kFailed;
        void* storage = activate_member(table, msg, f);
        // The width must match the held type, because read_number leaves the rest of `value` unset
        // and the oneof storage may be narrower than 8 bytes.
        std::memcpy(storage, value,
                    f.kind == Kind::kBool ? sizeof(bool)
                    : (f.kind == Kind::kInt64 || f.kind == Kind::kUint64 || f.kind == Kind::kDouble)
                        ? 8
                        : 4);
        return FieldRead::kDone;
      }
      // These kinds decode straight into the storage, so the member is made active first, and a
      // failed read leaves it set, possibly partly filled.
      void* storage = activate_member(table, msg, f);
      switch (f.kind) {
        case Kind::kString:
          return done(read_string(r, *static_cast<std::string*>(storage)));
        case Kind::kBytes:
          return done(read_bytes(r, *static_cast<Bytes*>(storage)));
        default:
          return done(read_message(r, *f.message, storage));
      }
    }
    case Label::kRepeated: {
      void* list = base + f.offset;
      switch (f.kind) {
        case Kind::kString: {
          auto& l = *static_cast<std::vector<std::string>*>(list);
          // The element is added before it is read, so a failure leaves it at the end of the list.
          return done(read_string(r, l.emplace_back()));
        }
        case Kind::kBytes: {
          auto& l = *static_cast<std::vector<Bytes>*>(list);
          return done(read_bytes(r, l.emplace_back()));
        }
        case Kind::kMessage: {
          const MessageFactory& factory = f.message->factory;
          size_t size = factory.vector_size(list);
          // Counting only when the list is full keeps the look-ahead cheap: after the reservation,
          // the counted records are appended without another scan.
          if (size == factory.vector_capacity(list)) {
            uint32_t tag = (f.number << 3) | static_cast<uint32_t>(WireType::kLengthDelimited);
            factory.vector_reserve(list, size + records_in_a_row(r, tag));
          }
          // The returned address holds only until the list next grows. Reading the record fills
          // just this element, so the list does not move meanwhile.
          return done(read_message(r, *f.message, factory.vector_append(list)));
        }
        default:
          return done(read_repeated_number(r, f, list, packed_form));
      }
    }
  }
  return FieldRead::kFailed;
}
}  // namespace

// ---------------------------------------------------------------------------------------------

bool merge_from(const MessageTable& table, void* msg, WireReader& r) {
  // Nothing is cleared beforehand: singular fields overwrite, lists append, and fields that do not
  // occur keep their values.
  while (r.pos_ < r.stop_) {
    uint32_t tag;
    const uint8_t* p = r.pos_;
    // Field numbers up to 15 fit a one-byte tag and those up to 2047 two bytes, which are decoded
    // inline. pos_ has not moved when the general read takes over, so it starts at the first tag
    // byte.
    if (*p < 0x80) {
      tag = *p;
      r.pos_ = p + 1;
    } else if (r.stop_ - p >= 2 && p[1] < 0x80) {
      // A2 01 gives 0x22 | 1 << 7 = 162, which is field 20 with wire type 2.
      tag = (p[0] & 0x7Fu) | (uint32_t{p[1]} << 7);
      r.pos_ = p + 2;
    } else if (!read_varint32(r, tag)) {
      return false;
    }
    uint32_t number = tag >> 3;
    uint32_t wire_type = tag & 7;
    // Must come before the wire type is cast to the enum further down, which declares only 0 to 5.
    if (number == 0 || wire_type >= 6) return r.fail(DecodeError::kIncorrectTag);
    if (const FieldInfo* f = table.find_field(number)) {
      FieldRead result = read_field(r, table, msg, *f, wire_type);
      if (result == FieldRead::kDone) continue;
      if (result == FieldRead::kFailed) return false;
    }
    // Reached by undeclared numbers and by declared fields whose wire type does not fit; both are
    // kept under their number, except groups.
    if (!read_unknown(r, table, msg, number, wire_type)) return false;
  }
  return true;
}

// The size of one run of singular fields of kind K: one tight, predictable loop that skips

}  // namespace base::proto
