// The writing half of the engine: size computation (which leaves the cached sizes behind) and the
// writer, which needs no sizes: it writes backwards, in one pass.

#include "libs/base/proto/engine.h"

#include <algorithm>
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

// The size of one run of singular fields of kind K.

template <Kind K, bool kTagSizes>
[[gnu::always_inline]] inline uint64_t size_run(const MessageTable& table, const char* base,
                                                const KindRun& run) {
  // Locals, so that nothing the loop stores can alias the table it reads; the offsets lie side
  // by side, so skipping a field at its default costs two loads and a test.
  const FieldInfo* fields = table.fields.data();
  const uint8_t* order = table.plain_by_kind.data();
  const uint32_t* offsets = table.by_kind_offsets.data();
  const uint8_t* tag_sizes = table.by_kind_tag_sizes.data();
  uint64_t n = 0;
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
  }
  return n;
}

template <bool kTagSizes>
[[gnu::always_inline]] inline uint64_t size_plain(const MessageTable& table, const char* base) {
  uint64_t total = 0;
  for (const KindRun& run : table.kind_runs) {
    uint64_t r = 0;
    if (run.repeated) {
      for (uint8_t p = run.begin; p < run.end; ++p) {
        uint8_t index = table.plain_by_kind[p];
        const FieldInfo& f = table.fields[index];
        r += repeated_size(f, base + f.offset);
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
    total += r;
  }
  return total;
}

uint64_t compute_size(const MessageTable& table, const void* msg) {
  const char* base = static_cast<const char*>(msg);
  uint64_t n = 0;
  if (!table.kind_runs.empty()) {
    n = table.by_kind_tag_sizes.empty() ? size_plain<false>(table, base)
                                        : size_plain<true>(table, base);
  }
  if (const OneofInfo* oneof = table.oneof) {
    const char* storage = base + oneof->storage_offset;
    uint32_t c = load<uint32_t>(base + oneof->case_offset);
    uint32_t member = c != 0 && c < table.index_by_number.size() ? table.index_by_number[c] : 0;
    if (member != 0) {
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
  return n;
}

// ---------------------------------------------------------------------------------------------
// Writing: byte helpers over a plain pointer, each field one operation of its FieldCode.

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

// n bytes from data at p without a call for the short values most fields hold: two overlapping
// copies of a fixed size cover any length from that size to twice it.
[[gnu::always_inline]] inline void copy_value(uint8_t* p, const void* data, size_t n) {
  const auto* s = static_cast<const uint8_t*>(data);
  if (n > 64) {
    std::memcpy(p, s, n);
  } else if (n > 32) {
    std::memcpy(p, s, 32);
    std::memcpy(p + n - 32, s + n - 32, 32);
  } else if (n >= 16) {
    std::memcpy(p, s, 16);
    std::memcpy(p + n - 16, s + n - 16, 16);
  } else if (n >= 8) {
    std::memcpy(p, s, 8);
    std::memcpy(p + n - 8, s + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(p, s, 4);
    std::memcpy(p + n - 4, s + n - 4, 4);
  } else if (n > 0) {
    p[0] = s[0];
    p[n / 2] = s[n / 2];
    p[n - 1] = s[n - 1];
  }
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

// The fields go in from the end of a scratch buffer, last first, so that a record's length is
// known when its prefix is put in front of it, and one pass writes the whole encoding without
// sizing it first.

// The scratch, filled from its end downwards. Long byte and text values are not copied into it:
// each is a piece that the final copy puts in place, so that a large value is copied once.
// Positions are distances from the end of the encoding (`mark`), which the scratch's growth and
// the pieces leave valid.
struct Piece {
  size_t at;  // scratch bytes behind the piece
  const void* data;
  size_t size;
};

// The thread's kept scratch, taken when an encoding outgrows the one on the stack, and its
// pieces, taken by the first long value.
std::vector<uint8_t>& kept_scratch() {
  thread_local std::vector<uint8_t> store;
  return store;
}
std::vector<Piece>& kept_pieces() {
  thread_local std::vector<Piece> pieces;
  return pieces;
}

struct Back {
  uint8_t* begin;
  uint8_t* end;
  std::vector<Piece>* pieces = nullptr;  // none until a long value
  size_t piece_bytes = 0;
  bool kept = false;  // the scratch is the thread's kept one

  size_t mark(const uint8_t* p) const { return static_cast<size_t>(end - p) + piece_bytes; }

  // Room for n more bytes below p.
  [[gnu::always_inline]] uint8_t* need(uint8_t* p, size_t n) {
    if (static_cast<size_t>(p - begin) < n) [[unlikely]]
      return grow(p, n);
    return p;
  }
  [[gnu::noinline]] uint8_t* grow(uint8_t* p, size_t n) {
    std::vector<uint8_t>& store = kept_scratch();
    size_t used = static_cast<size_t>(end - p);
    size_t want = std::max(static_cast<size_t>(end - begin) * 2, used + n + 256);
    if (!kept && store.size() >= want) {
      std::memcpy(store.data() + store.size() - used, p, used);
    } else {
      std::vector<uint8_t> bigger(want);
      std::memcpy(bigger.data() + want - used, p, used);
      store.swap(bigger);
    }
    kept = true;
    begin = store.data();
    end = begin + store.size();
    return end - used;
  }

  // A value's bytes in front of p: copied when short, a piece otherwise.
  [[gnu::always_inline]] uint8_t* value(uint8_t* p, const void* data, size_t n) {
    if (n < kLongValue) [[likely]] {
      p = need(p, n + 16);
      p -= n;
      copy_value(p, data, n);
      return p;
    }
    return piece(p, data, n);
  }
  [[gnu::noinline]] uint8_t* piece(uint8_t* p, const void* data, size_t n) {
    if (pieces == nullptr) {
      pieces = &kept_pieces();
      pieces->clear();  // also after an encoding that a failed allocation ended
    }
    pieces->push_back({static_cast<size_t>(end - p), data, n});
    piece_bytes += n;
    return need(p, 16);
  }
  size_t piece_count() const { return pieces == nullptr ? 0 : pieces->size(); }

  // The encoding that starts at p into `out`, in one allocation.
  void assemble(const uint8_t* p, std::vector<uint8_t>& out) const {
    if (piece_count() == 0) [[likely]] {
      out.assign(p, static_cast<const uint8_t*>(end));
      return;
    }
    out.clear();
    out.reserve(mark(p));
    for (size_t i = pieces->size(); i-- > 0;) {
      const Piece& piece = (*pieces)[i];
      const uint8_t* at = end - piece.at;
      out.insert(out.end(), p, at);
      const auto* data = static_cast<const uint8_t*>(piece.data);
      out.insert(out.end(), data, data + piece.size);
      p = at;
    }
    out.insert(out.end(), p, static_cast<const uint8_t*>(end));
  }

  // The same into memory of exactly its size at `out`.
  void assemble(const uint8_t* p, uint8_t* out) const {
    for (size_t i = piece_count(); i-- > 0;) {
      const Piece& piece = (*pieces)[i];
      const uint8_t* at = end - piece.at;
      out = put_raw(out, p, static_cast<size_t>(at - p));
      out = put_raw(out, piece.data, piece.size);
      p = at;
    }
    copy_value(out, p, static_cast<size_t>(end - p));
  }

  // The same appended to a writer.
  void append(const uint8_t* p, WireWriter& w) const {
    for (size_t i = piece_count(); i-- > 0;) {
      const Piece& piece = (*pieces)[i];
      const uint8_t* at = end - piece.at;
      w.raw(p, static_cast<size_t>(at - p));
      w.raw(piece.data, piece.size);
      p = at;
    }
    w.raw(p, static_cast<size_t>(end - p));
  }

  static constexpr size_t kLongValue = 1024;
};

// Bytes below p; `need` must have made room.
[[gnu::always_inline]] inline uint8_t* back_varint(uint8_t* p, uint64_t v) {
  if (v < 0x80) [[likely]] {
    *--p = static_cast<uint8_t>(v);
    return p;
  }
  p -= varint_size(v);
  put_varint(p, v);
  return p;
}
[[gnu::always_inline]] inline uint8_t* back_tag(uint8_t* p, const FieldCode& c) {
  p -= c.tag_size;
  put_tag(p, c);
  return p;
}
inline uint8_t* back_number(uint8_t* p, Kind kind, const void* where) {
  p -= number_size(kind, where);
  put_number(p, kind, where);
  return p;
}

// Room for a tag and a ten-byte varint.
constexpr size_t kHead = 16;

uint8_t* write_back(const MessageTable& table, const void* msg, uint8_t* p, Back& b);

[[gnu::always_inline]] inline uint8_t* back_message(uint8_t* p, const FieldCode& c, const void* sub,
                                                    Back& b) {
  size_t mark = b.mark(p);
  p = write_back(*c.message, sub, p, b);
  uint64_t length = b.mark(p) - mark;
  p = b.need(p, kHead);
  p = back_varint(p, length);
  return back_tag(p, c);
}

uint8_t* back_repeated(uint8_t* p, const FieldInfo& f, const FieldCode& c, const void* list,
                       Back& b) {
  switch (f.kind) {
    case Kind::kString: {
      const auto& l = *static_cast<const std::vector<std::string>*>(list);
      for (size_t i = l.size(); i-- > 0;) {
        p = b.value(p, l[i].data(), l[i].size());
        p = back_varint(p, l[i].size());
        p = back_tag(p, c);
      }
      return p;
    }
    case Kind::kBytes: {
      const auto& l = *static_cast<const std::vector<Bytes>*>(list);
      for (size_t i = l.size(); i-- > 0;) {
        p = b.value(p, l[i].data(), l[i].size());
        p = back_varint(p, l[i].size());
        p = back_tag(p, c);
      }
      return p;
    }
    case Kind::kMessage: {
      const MessageFactory& factory = f.message->factory;
      for (size_t i = factory.vector_size(list); i-- > 0;) {
        p = back_message(p, c, factory.vector_at(list, i), b);
      }
      return p;
    }
    default:
      break;
  }
  size_t count = repeated_number_count(f, list);
  if (count == 0) return p;
  size_t mark = b.mark(p);
  bool tagged = !f.packed;
  if (f.kind == Kind::kEnum) {
    const RepeatedEnumAccess& a = *f.repeated_enum;
    for (size_t i = count; i-- > 0;) {
      p = b.need(p, kHead);
      p = back_varint(p, static_cast<uint64_t>(static_cast<int64_t>(a.get(list, i))));
      if (tagged) p = back_tag(p, c);
    }
  } else {
    p = with_numbers(f.kind, list, [&](const auto& l) {
      for (size_t i = l.size(); i-- > 0;) {
        p = b.need(p, kHead);
        p = back_number(p, f.kind, &l[i]);
        if (tagged) p = back_tag(p, c);
      }
      return p;
    });
  }
  if (tagged) return p;
  p = b.need(p, kHead);
  p = back_varint(p, b.mark(p) - mark);
  return back_tag(p, c);
}

// One value of operation Op, put in front of what is written; kSkipDefaults leaves it out at its
// default (a plain field nothing has tested yet), otherwise it is written (a plain field known to
// be off its default, or the set oneof member). `field` is the index into table.fields, read only
// by lists.
template <WriteOp Op, bool kSkipDefaults, bool kRoomMade = false>
[[gnu::always_inline]] inline uint8_t* back_op(uint8_t* p, const FieldCode& c, const char* base,
                                               Back& b, const MessageTable& table, size_t field) {
  const char* where = base + c.offset;
  auto room = [&](uint8_t* q) { return kRoomMade ? q : b.need(q, kHead); };
  auto tag = [&](uint8_t* q) { return back_tag(q, c); };
  if constexpr (Op == WriteOp::kInt32) {
    int32_t v = load<int32_t>(where);
    if (kSkipDefaults && v == 0) return p;
    p = room(p);
    p = back_varint(p, static_cast<uint64_t>(static_cast<int64_t>(v)));
    return tag(p);
  } else if constexpr (Op == WriteOp::kSint32) {
    int32_t v = load<int32_t>(where);
    if (kSkipDefaults && v == 0) return p;
    p = room(p);
    p = back_varint(p, (static_cast<uint32_t>(v) << 1) ^ static_cast<uint32_t>(v >> 31));
    return tag(p);
  } else if constexpr (Op == WriteOp::kUint32) {
    uint32_t v = load<uint32_t>(where);
    if (kSkipDefaults && v == 0) return p;
    p = room(p);
    p = back_varint(p, v);
    return tag(p);
  } else if constexpr (Op == WriteOp::kUint64) {
    uint64_t v = load<uint64_t>(where);
    if (kSkipDefaults && v == 0) return p;
    p = room(p);
    p = back_varint(p, v);
    return tag(p);
  } else if constexpr (Op == WriteOp::kBool) {
    bool v = *reinterpret_cast<const bool*>(where);
    if (kSkipDefaults && !v) return p;
    p = room(p);
    *--p = v ? 1 : 0;
    return tag(p);
  } else if constexpr (Op == WriteOp::kDouble) {
    if (kSkipDefaults && !(load<double>(where) != 0.0)) return p;
    p = room(p);
    p -= 8;
    put_fixed(p, load<uint64_t>(where), 8);
    return tag(p);
  } else if constexpr (Op == WriteOp::kString) {
    const auto& s = *reinterpret_cast<const std::string*>(where);
    if (kSkipDefaults && s.empty()) return p;
    p = b.value(p, s.data(), s.size());
    p = back_varint(p, s.size());
    return tag(p);
  } else if constexpr (Op == WriteOp::kBytes) {
    const auto& v = *reinterpret_cast<const Bytes*>(where);
    if (kSkipDefaults && v.empty()) return p;
    p = b.value(p, v.data(), v.size());
    p = back_varint(p, v.size());
    return tag(p);
  } else if constexpr (Op == WriteOp::kMessage) {
    const void* sub = reinterpret_cast<const SubMessageBase*>(where)->ptr;
    if (kSkipDefaults && sub == nullptr) return p;
    return back_message(p, c, sub, b);
  } else if constexpr (Op == WriteOp::kInline) {
    return back_message(p, c, where, b);
  } else {
    static_assert(Op == WriteOp::kRepeated);
    return back_repeated(p, table.fields[field], c, where, b);
  }
}

// One field by its code's operation.
template <bool kSkipDefaults>
inline uint8_t* back_field(uint8_t* p, const MessageTable& table, const FieldCode& c, size_t field,
                           const char* base, Back& b) {
  switch (c.op) {
#define PELVANTOR_BACK_OP(op) \
  case WriteOp::op:           \
    return back_op<WriteOp::op, kSkipDefaults>(p, c, base, b, table, field);
    PELVANTOR_BACK_OP(kInt32)
    PELVANTOR_BACK_OP(kSint32)
    PELVANTOR_BACK_OP(kUint32)
    PELVANTOR_BACK_OP(kUint64)
    PELVANTOR_BACK_OP(kBool)
    PELVANTOR_BACK_OP(kDouble)
    PELVANTOR_BACK_OP(kString)
    PELVANTOR_BACK_OP(kBytes)
    PELVANTOR_BACK_OP(kMessage)
    PELVANTOR_BACK_OP(kInline)
    PELVANTOR_BACK_OP(kRepeated)
#undef PELVANTOR_BACK_OP
  }
  return p;
}

// The plain fields off their defaults, as the table's test reports them, last first: a field at
// its default costs nothing here. Room for the numbers among them is made for all at once: bits
// below `span` are all that can be set, and after a value that may have used that room it is
// made again for those still to come.
[[gnu::always_inline]] inline uint8_t* back_present(uint8_t* p, const MessageTable& table,
                                                    const char* base, Back& b) {
  uint64_t bits = table.present(base);
  if (bits == 0) return p;
  // Locals, so that the bytes stored cannot be taken to change the table.
  const FieldCode* codes = table.plain_codes.data();
  const size_t last = table.plain_fields.size() - 1;
  const size_t span = 64 - static_cast<size_t>(__builtin_clzll(bits));
  p = b.need(p, kHead * span);
  do {
    unsigned k = static_cast<unsigned>(__builtin_ctzll(bits));
    bits &= bits - 1;
    const FieldCode& c = codes[k];
    switch (c.op) {
#define PELVANTOR_BACK_NUMBER(op)                                   \
  case WriteOp::op:                                                 \
    p = back_op<WriteOp::op, false, true>(p, c, base, b, table, 0); \
    continue;
      PELVANTOR_BACK_NUMBER(kInt32)
      PELVANTOR_BACK_NUMBER(kSint32)
      PELVANTOR_BACK_NUMBER(kUint32)
      PELVANTOR_BACK_NUMBER(kUint64)
      PELVANTOR_BACK_NUMBER(kBool)
      PELVANTOR_BACK_NUMBER(kDouble)
#undef PELVANTOR_BACK_NUMBER
      case WriteOp::kString:
        p = back_op<WriteOp::kString, false>(p, c, base, b, table, 0);
        break;
      case WriteOp::kBytes:
        p = back_op<WriteOp::kBytes, false>(p, c, base, b, table, 0);
        break;
      case WriteOp::kMessage:
        p = back_op<WriteOp::kMessage, false>(p, c, base, b, table, 0);
        break;
      case WriteOp::kRepeated:
        p = back_repeated(p, table.fields[table.plain_fields[last - k]], c, base + c.offset, b);
        break;
      default:  // kInline: only oneof members, which are no plain fields
        __builtin_unreachable();
    }
    p = b.need(p, kHead * (span - k));
  } while (bits != 0);
  return p;
}

// The plain fields of a table without that test, each tested here (and its code derived from its
// FieldInfo when the table has none).
[[gnu::noinline]] uint8_t* back_plain(uint8_t* p, const MessageTable& table, const char* base,
                                      Back& b) {
  const uint8_t* plain = table.plain_fields.data();
  for (size_t i = table.plain_fields.size(); i-- > 0;) {
    FieldCode c = table.codes.empty() ? derive_code(table, plain[i]) : table.codes[plain[i]];
    p = back_field<true>(p, table, c, plain[i], base, b);
  }
  return p;
}

// One record, whole: its unknown fields, its oneof member, its plain fields.
[[gnu::always_inline]] inline uint8_t* write_record(const MessageTable& table, const void* msg,
                                                    uint8_t* p, Back& b) {
  const char* base = static_cast<const char*>(msg);
  const Extras& extras = extras_of(msg, table);
  size_t mark = b.mark(p);
  // Written order is plain fields, the oneof member, the unknown fields: here the other way round.
  if (const UnknownFields* u = extras.unknown_fields()) [[unlikely]] {
    size_t n = static_cast<size_t>(u->encoded_size());
    p = b.need(p, n);
    p -= n;
    if (put_unknown(p, *u) != p + n) [[unlikely]] {
      std::fprintf(stderr, "unknown fields took other than their %zu bytes\n", n);
      std::abort();
    }
  }
  if (const OneofInfo* oneof = table.oneof) {
    uint32_t c = load<uint32_t>(base + oneof->case_offset);
    if (c != 0 && c < table.index_by_number.size() && table.index_by_number[c] != 0) {
      size_t member = table.index_by_number[c] - 1u;
      if (!table.codes.empty()) [[likely]] {
        const FieldCode& code = table.codes[member];
        if (code.op == WriteOp::kInline) [[likely]] {
          // A record member, the usual case: no dispatch on the operation.
          p = back_op<WriteOp::kInline, false>(p, code, base, b, table, member);
        } else {
          p = back_field<false>(p, table, code, member, base, b);
        }
      } else {
        p = back_field<false>(p, table, derive_code(table, member), member, base, b);
      }
    }
  }
  if (table.present != nullptr) [[likely]] {
    p = back_present(p, table, base, b);
  } else if (!table.plain_fields.empty()) {
    p = back_plain(p, table, base, b);
  }
  extras.set_cached_size(static_cast<uint32_t>(b.mark(p) - mark));
  return p;
}

// Envelopes: records whose whole content is a record member of their oneof (the session message
// and the notices that carry one record, such as Misc). Up to kEnvelopes of them are walked down
// in a loop, the innermost record written, and their member prefixes put in front on the way
// back up; all of them end where the innermost record does.
constexpr size_t kEnvelopes = 4;

uint8_t* write_back(const MessageTable& table, const void* msg, uint8_t* p, Back& b) {
  const MessageTable* t = &table;
  const char* base = static_cast<const char*>(msg);
  const FieldCode* members[kEnvelopes];
  const Extras* envelopes[kEnvelopes];
  size_t depth = 0;
  if (t->envelope_case != 0) {
    // Each level's case offset comes with the table or the member that leads there, so that
    // reading the case waits for no other look-up.
    uint32_t case_offset = t->envelope_case - 1;
    for (;;) {
      const Extras& extras = extras_of(base, *t);
      uint32_t c = load<uint32_t>(base + case_offset);
      if (extras.unknown_fields() != nullptr || depth == kEnvelopes) break;
      const FieldCode* member;
      if (c < t->member_codes.size()) [[likely]] {
        member = &t->member_codes[c];  // no member at c (0 among them): no kInline code
      } else if (c < t->index_by_number.size() && t->index_by_number[c] != 0 && !t->codes.empty()) {
        member = &t->codes[t->index_by_number[c] - 1u];
      } else {
        break;
      }
      const FieldCode& code = *member;
      if (code.op != WriteOp::kInline) break;
      members[depth] = &code;
      envelopes[depth] = &extras;
      ++depth;
      t = code.message;
      base += code.offset;
      if (code.envelope_case == 0) break;
      case_offset = code.envelope_case - 1;
    }
  }
  size_t mark = b.mark(p);
  p = write_record(*t, base, p, b);
  while (depth-- > 0) {
    uint64_t length = b.mark(p) - mark;
    p = b.need(p, kHead);
    p = back_varint(p, length);
    p = back_tag(p, *members[depth]);
    envelopes[depth]->set_cached_size(static_cast<uint32_t>(b.mark(p) - mark));
  }
  return p;
}

// The scratch starts on the stack; an encoding that outgrows it moves to the thread's kept one,
// which stays between encodings up to kKeptScratch.
constexpr size_t kStackScratch = 4096;
constexpr size_t kKeptScratch = 64 * 1024;

template <class F>
void with_back(F&& fn) {
  uint8_t local[kStackScratch];  // not cleared: written before it is read
  Back b{local, local + kStackScratch};
  fn(b);
  if (b.pieces != nullptr && b.pieces->capacity() > 1024) [[unlikely]]
    *b.pieces = std::vector<Piece>();
  if (b.kept && kept_scratch().size() > kKeptScratch) [[unlikely]]
    kept_scratch() = std::vector<uint8_t>();
}

}  // namespace

void write_to(const MessageTable& table, const void* msg, WireWriter& w) {
  with_back([&](Back& b) { b.append(write_back(table, msg, b.end, b), w); });
}

void write_to_bytes(const MessageTable& table, const void* msg, std::vector<uint8_t>& out) {
  with_back([&](Back& b) { b.assemble(write_back(table, msg, b.end, b), out); });
}

void write_to_bytes(const MessageTable& table, const void* msg, EncodedBytes& out) {
  with_back([&](Back& b) {
    const uint8_t* p = write_back(table, msg, b.end, b);
    b.assemble(p, out.overwrite(b.mark(p)));
  });
}

std::vector<uint8_t> write_to_bytes(const MessageTable& table, const void* msg) {
  std::vector<uint8_t> out;
  write_to_bytes(table, msg, out);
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