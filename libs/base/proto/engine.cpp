// The writing half of the engine: size computation (which leaves the cached sizes and the
// written-field masks behind) and the writer that relies on them.

#include "libs/base/proto/engine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libs/base/proto/engine_detail.h"

namespace base::proto {
namespace {

using namespace engine_detail;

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
    case Kind::kUint32:
      return varint_size(load<uint32_t>(where));
    case Kind::kInt64:
    case Kind::kUint64:
      return varint_size(load<uint64_t>(where));
    case Kind::kBool:
      return 1;
    case Kind::kDouble:
      return 8;
    default:
      return 0;
  }
}

// Calls fn with the typed list of a repeated number field other than an enum.
template <class F>
decltype(auto) with_numbers(Kind kind, const void* list, F&& fn) {
  switch (kind) {
    case Kind::kUint32:
      return fn(*static_cast<const std::vector<uint32_t>*>(list));
    case Kind::kInt64:
      return fn(*static_cast<const std::vector<int64_t>*>(list));
    case Kind::kUint64:
      return fn(*static_cast<const std::vector<uint64_t>*>(list));
    case Kind::kDouble:
      return fn(*static_cast<const std::vector<double>*>(list));
    default:
      return fn(*static_cast<const std::vector<int32_t>*>(list));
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

uint64_t unknown_size(const UnknownFields& u) { return u.encoded_size(); }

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

}  // namespace

// The size of one run of singular fields of kind K, and the bits of those that are written.
struct RunSize {
  uint64_t size;
  uint64_t written;
};

template <Kind K, bool kTagSizes>
[[gnu::always_inline]] inline RunSize size_run(const MessageTable& table, const char* base,
                                               const KindRun& run) {
  // Locals, so that nothing the loop stores can alias the table it reads; the offsets lie side
  // by side, so skipping a field at its default costs two loads and a test.
  const FieldInfo* fields = table.fields.data();
  const uint8_t* order = table.plain_by_kind.data();
  const uint32_t* offsets = table.by_kind_offsets.data();
  const uint8_t* tag_sizes = table.by_kind_tag_sizes.data();
  uint64_t n = 0;
  uint64_t written = 0;
  for (uint32_t p = run.begin, end = run.end; p < end; ++p) {
    const char* where = base + offsets[p];
    auto tag = [&]() -> uint64_t {
      if constexpr (kTagSizes) return tag_sizes[p];
      return tag_size(fields[order[p]].number);
    };
    uint64_t size;
    if constexpr (K == Kind::kInt32 || K == Kind::kEnum) {
      int32_t v = load<int32_t>(where);
      if (v == 0) continue;
      size = tag() + varint_size(static_cast<uint64_t>(static_cast<int64_t>(v)));
    } else if constexpr (K == Kind::kUint32) {
      uint32_t v = load<uint32_t>(where);
      if (v == 0) continue;
      size = tag() + varint_size(v);
    } else if constexpr (K == Kind::kSint32) {
      int32_t v = load<int32_t>(where);
      if (v == 0) continue;
      size = tag() + varint_size((static_cast<uint32_t>(v) << 1) ^ static_cast<uint32_t>(v >> 31));
    } else if constexpr (K == Kind::kInt64 || K == Kind::kUint64) {
      uint64_t v = load<uint64_t>(where);
      if (v == 0) continue;
      size = tag() + varint_size(v);
    } else if constexpr (K == Kind::kBool) {
      if (!*reinterpret_cast<const bool*>(where)) continue;
      size = tag() + 1;
    } else if constexpr (K == Kind::kDouble) {
      if (!(load<double>(where) != 0.0)) continue;
      size = tag() + 8;
    } else if constexpr (K == Kind::kMessage) {
      const void* sub = reinterpret_cast<const SubMessageBase*>(where)->ptr;
      if (!sub) continue;
      uint64_t inner = compute_size(*fields[order[p]].message, sub);
      size = tag() + varint_size(inner) + inner;
    } else if constexpr (K == Kind::kString) {
      size_t len = reinterpret_cast<const std::string*>(where)->size();
      if (len == 0) continue;
      size = tag() + varint_size(len) + len;
    } else {
      static_assert(K == Kind::kBytes);
      size_t len = reinterpret_cast<const Bytes*>(where)->size();
      if (len == 0) continue;
      size = tag() + varint_size(len) + len;
    }
    n += size;
    written |= uint64_t{1} << (order[p] & 63);
  }
  return {n, written};
}

template <bool kTagSizes>
[[gnu::always_inline]] inline RunSize size_plain(const MessageTable& table, const char* base) {
  RunSize total = {0, 0};
  for (const KindRun& run : table.kind_runs) {
    RunSize r = {0, 0};
    if (run.repeated) {
      for (uint8_t p = run.begin; p < run.end; ++p) {
        uint8_t index = table.plain_by_kind[p];
        const FieldInfo& f = table.fields[index];
        if (uint64_t size = repeated_size(f, base + f.offset)) {
          r.size += size;
          r.written |= uint64_t{1} << (index & 63);
        }
      }
    } else {
      switch (run.kind) {
        case Kind::kInt32:
          r = size_run<Kind::kInt32, kTagSizes>(table, base, run);
          break;
        case Kind::kEnum:
          r = size_run<Kind::kEnum, kTagSizes>(table, base, run);
          break;
        case Kind::kUint32:
          r = size_run<Kind::kUint32, kTagSizes>(table, base, run);
          break;
        case Kind::kSint32:
          r = size_run<Kind::kSint32, kTagSizes>(table, base, run);
          break;
        case Kind::kInt64:
          r = size_run<Kind::kInt64, kTagSizes>(table, base, run);
          break;
        case Kind::kUint64:
          r = size_run<Kind::kUint64, kTagSizes>(table, base, run);
          break;
        case Kind::kBool:
          r = size_run<Kind::kBool, kTagSizes>(table, base, run);
          break;
        case Kind::kDouble:
          r = size_run<Kind::kDouble, kTagSizes>(table, base, run);
          break;
        case Kind::kString:
          r = size_run<Kind::kString, kTagSizes>(table, base, run);
          break;
        case Kind::kBytes:
          r = size_run<Kind::kBytes, kTagSizes>(table, base, run);
          break;
        case Kind::kMessage:
          r = size_run<Kind::kMessage, kTagSizes>(table, base, run);
          break;
      }
    }
    total.size += r.size;
    total.written |= r.written;
  }
  return total;
}

uint64_t compute_size(const MessageTable& table, const void* msg) {
  const char* base = static_cast<const char*>(msg);
  // bits of `written`: the fields that contribute (kept for the write pass)
  RunSize plain = {0, 0};
  if (!table.kind_runs.empty()) {
    plain = table.by_kind_tag_sizes.empty() ? size_plain<false>(table, base)
                                            : size_plain<true>(table, base);
  }
  uint64_t n = plain.size;
  uint64_t written = plain.written;
  uint32_t member = 0;  // index + 1 of the set oneof member
  if (const OneofInfo* oneof = table.oneof) {
    const char* storage = base + oneof->storage_offset;
    uint32_t c = load<uint32_t>(base + oneof->case_offset);
    if (c != 0 && c < table.index_by_number.size()) {
      member = table.index_by_number[c];
      if (!table.codes.empty() && table.codes[member - 1].op == WriteOp::kInline) [[likely]] {
        // A record member, the usual case: no look-up of the field's kind.
        const FieldCode& code = table.codes[member - 1];
        uint64_t inner = compute_size(*code.message, storage);
        n += code.tag_size + varint_size(inner) + inner;
      } else {
        n += value_size<true>(table.fields[member - 1], storage);
      }
    }
  }
  const Extras& extras = extras_of(msg, table);
  if (const UnknownFields* u = extras.unknown_fields()) n += unknown_size(*u);
  extras.set_cached_size(static_cast<uint32_t>(n));
  extras.set_written_fields(table.fields.size() <= 64 ? written : ~uint64_t{0});
  extras.set_written_member(member);
  return n;
}

// ---------------------------------------------------------------------------------------------
// Writing. The size pass measured every byte, so the writer goes into memory of exactly that size
// through a plain pointer, with no room checks, and each field is one operation of its FieldCode.

namespace {

[[gnu::always_inline]] inline uint8_t* put_varint(uint8_t* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<uint8_t>(v) | 0x80;
    v >>= 7;
  }
  *p++ = static_cast<uint8_t>(v);
  return p;
}

[[gnu::always_inline]] inline uint8_t* put_tag(uint8_t* p, const FieldCode& c) {
  p[0] = static_cast<uint8_t>(c.tag);
  if (c.tag_size == 1) [[likely]]
    return p + 1;
  p[1] = static_cast<uint8_t>(c.tag >> 8);
  if (c.tag_size == 3) p[2] = static_cast<uint8_t>(c.tag >> 16);
  return p + c.tag_size;
}

inline uint8_t* put_fixed(uint8_t* p, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
  return p + bytes;
}

[[gnu::always_inline]] inline uint8_t* put_raw(uint8_t* p, const void* data, size_t n) {
  if (n) std::memcpy(p, data, n);
  return p + n;
}

// The code of field `index` for a table without codes, derived from its FieldInfo.
FieldCode derive_code(const MessageTable& table, size_t index) {
  const FieldInfo& f = table.fields[index];
  FieldCode c{};
  c.message = f.message;
  c.offset = f.label == Label::kOneofMember ? table.oneof->storage_offset : f.offset;
  uint32_t wire_type = static_cast<uint32_t>(wire_type_of(f.kind));
  if (f.label == Label::kRepeated) {
    c.op = WriteOp::kRepeated;
    if (f.packed) wire_type = 2;
  } else {
    switch (f.kind) {
      case Kind::kInt32:
      case Kind::kEnum:
        c.op = WriteOp::kInt32;
        break;
      case Kind::kSint32:
        c.op = WriteOp::kSint32;
        break;
      case Kind::kUint32:
        c.op = WriteOp::kUint32;
        break;
      case Kind::kInt64:
      case Kind::kUint64:
        c.op = WriteOp::kUint64;
        break;
      case Kind::kBool:
        c.op = WriteOp::kBool;
        break;
      case Kind::kDouble:
        c.op = WriteOp::kDouble;
        break;
      case Kind::kString:
        c.op = WriteOp::kString;
        break;
      case Kind::kBytes:
        c.op = WriteOp::kBytes;
        break;
      case Kind::kMessage:
        c.op = f.label == Label::kOneofMember ? WriteOp::kInline : WriteOp::kMessage;
        break;
    }
  }
  uint8_t bytes[4] = {};
  uint8_t* end = put_varint(bytes, (uint64_t{f.number} << 3) | wire_type);
  c.tag_size = static_cast<uint8_t>(end - bytes);
  for (int i = 0; i < c.tag_size; ++i) c.tag |= uint32_t{bytes[i]} << (8 * i);
  return c;
}

inline uint8_t* put_number(uint8_t* p, Kind kind, const void* where) {
  switch (kind) {
    case Kind::kInt32:
    case Kind::kEnum:
      return put_varint(p, static_cast<uint64_t>(static_cast<int64_t>(load<int32_t>(where))));
    case Kind::kSint32: {
      int32_t v = load<int32_t>(where);
      return put_varint(p, (static_cast<uint32_t>(v) << 1) ^ static_cast<uint32_t>(v >> 31));
    }
    case Kind::kUint32:
      return put_varint(p, load<uint32_t>(where));
    case Kind::kInt64:
    case Kind::kUint64:
      return put_varint(p, load<uint64_t>(where));
    case Kind::kBool:
      *p = *static_cast<const bool*>(where) ? 1 : 0;
      return p + 1;
    case Kind::kDouble:
      return put_fixed(p, load<uint64_t>(where), 8);
    default:
      return p;
  }
}

uint8_t* write_exact(const MessageTable& table, const void* msg, uint8_t* p);

[[gnu::always_inline]] inline uint8_t* put_message(uint8_t* p, const FieldCode& c,
                                                   const void* sub) {
  p = put_tag(p, c);
  p = put_varint(p, extras_of(sub, *c.message).cached_size());
  return write_exact(*c.message, sub, p);
}

// Packed data, or (for a list declared [packed = false]) one tag per element.
uint8_t* put_repeated_numbers(uint8_t* p, const FieldInfo& f, const FieldCode& c,
                              const void* list) {
  bool tagged = !f.packed;
  if (!tagged) {
    p = put_tag(p, c);
    p = put_varint(p, repeated_number_data_size(f, list));
  }
  if (f.kind == Kind::kEnum) {
    const RepeatedEnumAccess& a = *f.repeated_enum;
    for (size_t i = 0, e = a.size(list); i < e; ++i) {
      if (tagged) p = put_tag(p, c);
      p = put_varint(p, static_cast<uint64_t>(static_cast<int64_t>(a.get(list, i))));
    }
    return p;
  }
  return with_numbers(f.kind, list, [&](const auto& l) {
    for (const auto& v : l) {
      if (tagged) p = put_tag(p, c);
      p = put_number(p, f.kind, &v);
    }
    return p;
  });
}

uint8_t* put_repeated(uint8_t* p, const FieldInfo& f, const FieldCode& c, const void* list) {
  switch (f.kind) {
    case Kind::kString:
      for (const std::string& s : *static_cast<const std::vector<std::string>*>(list)) {
        p = put_tag(p, c);
        p = put_varint(p, s.size());
        p = put_raw(p, s.data(), s.size());
      }
      return p;
    case Kind::kBytes:
      for (const Bytes& b : *static_cast<const std::vector<Bytes>*>(list)) {
        p = put_tag(p, c);
        p = put_varint(p, b.size());
        p = put_raw(p, b.data(), b.size());
      }
      return p;
    case Kind::kMessage: {
      const MessageFactory& factory = f.message->factory;
      for (size_t i = 0, e = factory.vector_size(list); i < e; ++i) {
        p = put_message(p, c, factory.vector_at(list, i));
      }
      return p;
    }
    default:
      if (repeated_number_count(f, list) == 0) return p;
      return put_repeated_numbers(p, f, c, list);
  }
}

uint8_t* put_unknown(uint8_t* p, const UnknownFields& u) {
  u.for_each_in_written_order([&](const UnknownFields::Value& v, std::string_view bytes) {
    p = put_varint(p, v.tag);
    switch (v.wire_type()) {
      case 0:
        p = put_varint(p, v.value);
        break;
      case 1:
        p = put_fixed(p, v.value, 8);
        break;
      case 5:
        p = put_fixed(p, v.value, 4);
        break;
      default:
        p = put_varint(p, bytes.size());
        p = put_raw(p, bytes.data(), bytes.size());
        break;
    }
  });
  return p;
}

// One field: kSkipDefaults for a plain field the size pass did not mark (a type of more than 64
// fields), which is left out at its default; otherwise the field is written as it is (a plain
// field the size pass found written, or the set oneof member, which is written at its default).
template <bool kSkipDefaults>
[[gnu::always_inline]] inline uint8_t* put_field(uint8_t* p, const MessageTable& table,
                                                 size_t index, const char* base) {
  FieldCode derived;
  const FieldCode* code = table.codes.data() + index;
  if (table.codes.empty()) [[unlikely]] {
    derived = derive_code(table, index);
    code = &derived;
  }
  const FieldCode& c = *code;
  const char* where = base + c.offset;
  switch (c.op) {
    case WriteOp::kInt32: {
      int32_t v = load<int32_t>(where);
      if (kSkipDefaults && v == 0) return p;
      p = put_tag(p, c);
      return put_varint(p, static_cast<uint64_t>(static_cast<int64_t>(v)));
    }
    case WriteOp::kSint32: {
      int32_t v = load<int32_t>(where);
      if (kSkipDefaults && v == 0) return p;
      p = put_tag(p, c);
      return put_varint(p, (static_cast<uint32_t>(v) << 1) ^ static_cast<uint32_t>(v >> 31));
    }
    case WriteOp::kUint32: {
      uint32_t v = load<uint32_t>(where);
      if (kSkipDefaults && v == 0) return p;
      p = put_tag(p, c);
      return put_varint(p, v);
    }
    case WriteOp::kUint64: {
      uint64_t v = load<uint64_t>(where);
      if (kSkipDefaults && v == 0) return p;
      p = put_tag(p, c);
      return put_varint(p, v);
    }
    case WriteOp::kBool: {
      bool v = *reinterpret_cast<const bool*>(where);
      if (kSkipDefaults && !v) return p;
      p = put_tag(p, c);
      *p = v ? 1 : 0;
      return p + 1;
    }
    case WriteOp::kDouble: {
      if (kSkipDefaults && !(load<double>(where) != 0.0)) return p;
      p = put_tag(p, c);
      return put_fixed(p, load<uint64_t>(where), 8);
    }
    case WriteOp::kString: {
      const auto& s = *reinterpret_cast<const std::string*>(where);
      if (kSkipDefaults && s.empty()) return p;
      p = put_tag(p, c);
      p = put_varint(p, s.size());
      return put_raw(p, s.data(), s.size());
    }
    case WriteOp::kBytes: {
      const auto& b = *reinterpret_cast<const Bytes*>(where);
      if (kSkipDefaults && b.empty()) return p;
      p = put_tag(p, c);
      p = put_varint(p, b.size());
      return put_raw(p, b.data(), b.size());
    }
    case WriteOp::kMessage: {
      const void* sub = reinterpret_cast<const SubMessageBase*>(where)->ptr;
      if (kSkipDefaults && sub == nullptr) return p;
      return put_message(p, c, sub);
    }
    case WriteOp::kInline:
      return put_message(p, c, where);
    case WriteOp::kRepeated:
      return put_repeated(p, table.fields[index], c, where);
  }
  return p;
}

uint8_t* write_exact(const MessageTable& table, const void* msg, uint8_t* p) {
  const char* base = static_cast<const char*>(msg);
  const Extras& extras = extras_of(msg, table);
  if (table.fields.size() <= 64) {
    // Only the fields the size pass found written, in declaration order.
    for (uint64_t bits = extras.written_fields(); bits; bits &= bits - 1) {
      p = put_field<false>(p, table, static_cast<size_t>(__builtin_ctzll(bits)), base);
    }
  } else {
    for (uint8_t index : table.plain_fields) p = put_field<true>(p, table, index, base);
  }
  if (uint32_t member = extras.written_member()) p = put_field<false>(p, table, member - 1, base);
  if (const UnknownFields* u = extras.unknown_fields()) [[unlikely]]
    p = put_unknown(p, *u);
  return p;
}

[[noreturn]] void size_mismatch(size_t written, uint64_t size) {
  std::fprintf(stderr, "message encoding took %zu bytes, its size said %llu\n", written,
               static_cast<unsigned long long>(size));
  std::abort();
}

}  // namespace

void write_to(const MessageTable& table, const void* msg, WireWriter& w) {
  // The writer trusts the sizes to the byte, so they are taken afresh rather than from whatever
  // the record held last (a record changed since would otherwise write past the room).
  uint64_t size = compute_size(table, msg);
  uint8_t* start = w.claim(static_cast<size_t>(size));
  uint8_t* end = write_exact(table, msg, start);
  if (end != start + size) size_mismatch(static_cast<size_t>(end - start), size);
}

std::vector<uint8_t> write_to_bytes(const MessageTable& table, const void* msg) {
  uint64_t size = compute_size(table, msg);
  if (size > static_cast<uint64_t>(INT64_MAX)) {
    std::fprintf(stderr, "message of %llu bytes cannot be encoded\n",
                 static_cast<unsigned long long>(size));
    std::abort();
  }
  std::vector<uint8_t> out(static_cast<size_t>(size));
  if (size == 0) return out;
  uint8_t* end = write_exact(table, msg, out.data());
  if (end != out.data() + out.size()) size_mismatch(static_cast<size_t>(end - out.data()), size);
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