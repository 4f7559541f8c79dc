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
    case Kind::kUint32:
      w.varint(load<uint32_t>(where));
      break;
    case Kind::kInt64:
    case Kind::kUint64:
      w.varint(load<uint64_t>(where));
      break;
    case Kind::kBool:
      w.varint(*static_cast<const bool*>(where) ? 1 : 0);
      break;
    case Kind::kDouble:
      w.fixed64(load<uint64_t>(where));
      break;
    default:
      break;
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

uint64_t unknown_size(const UnknownFields& u) { return u.encoded_size(); }

void write_unknown(WireWriter& w, const UnknownFields& u) {
  u.for_each_in_written_order([&](const UnknownFields::Value& v, std::string_view bytes) {
    w.varint(v.tag);
    switch (v.wire_type()) {
      case 0:
        w.varint(v.value);
        break;
      case 1:
        w.fixed64(v.value);
        break;
      case 5:
        w.fixed32(static_cast<uint32_t>(v.value));
        break;
      default:
        w.varint(bytes.size());
        w.raw(bytes.data(), bytes.size());
        break;
    }
  });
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
  w.tag(number, wire_type);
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
      for (const Bytes& b : *static_cast<const std::vector<Bytes>*>(list))
        write_value<true>(w, f, &b);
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
inline RunSize size_plain(const MessageTable& table, const char* base) {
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
      n += value_size<true>(table.fields[member - 1], storage);
    }
  }
  const Extras& extras = extras_of(msg, table);
  if (const UnknownFields* u = extras.unknown_fields()) n += unknown_size(*u);
  extras.set_cached_size(static_cast<uint32_t>(n));
  extras.set_written_fields(table.fields.size() <= 64 ? written : ~uint64_t{0});
  extras.set_written_member(member);
  return n;
}

namespace {

// One plain field the size pass found written (so never at its default).
[[gnu::always_inline]] inline void write_plain(WireWriter& w, const FieldInfo& f,
                                               const char* base) {
  const void* where = base + f.offset;
  if (f.label == Label::kRepeated) {
    write_repeated(w, f, where);
  } else if (f.kind == Kind::kMessage) {
    write_value<true>(w, f, static_cast<const SubMessageBase*>(where)->ptr);
  } else {
    write_value<true>(w, f, where);
  }
}

}  // namespace

void write_to(const MessageTable& table, const void* msg, WireWriter& w) {
  const char* base = static_cast<const char*>(msg);
  const Extras& extras = extras_of(msg, table);
  if (table.fields.size() <= 64) {
    // Only the fields the size pass found written, in declaration order.
    for (uint64_t bits = extras.written_fields(); bits; bits &= bits - 1) {
      write_plain(w, table.fields[static_cast<size_t>(__builtin_ctzll(bits))], base);
    }
  } else {
    for (uint8_t index : table.plain_fields) {
      const FieldInfo& f = table.fields[index];
      const void* where = base + f.offset;
      if (f.label == Label::kRepeated) {
        write_repeated(w, f, where);
      } else if (f.kind == Kind::kMessage) {
        if (const void* sub = static_cast<const SubMessageBase*>(where)->ptr) {
          write_value<true>(w, f, sub);
        }
      } else {
        write_value<false>(w, f, where);
      }
    }
  }
  if (uint32_t member = extras.written_member()) {
    write_value<true>(w, table.fields[member - 1], oneof_storage(msg, table));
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
  std::vector<uint8_t> out(static_cast<size_t>(size));
  if (size == 0) return out;
  {
    WireWriter w(out, WireWriter::Overwrite{});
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