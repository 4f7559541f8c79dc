#pragma once

// Typed codecs of IPC values, driven by declarations: every record lists its fields once (name,
// member, flags) and every tagged enum lists its variants once; the JSON writer, the reader over
// the frame's text, the reader over held content and the diagnostic text form below are all
// derived from those lists, so the four can never disagree about order or names.
// Included by .cpp files only; headers declare their values with ipc_value_types.h.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "src/ipc/data/ipc_value_json.h"
#include "src/ipc/data/ipc_value_types.h"

namespace libquorvane::ipc {

// What a secret prints as: neither the value nor its length.
inline constexpr std::string_view kSecretMask = "<redacted>";

// ---- declarations of records ----

// Own records carry kName, kPositional and fields(); others get a specialisation.
template <class T>
struct RecordDesc {};
template <class T>
requires requires {
  T::fields();
  T::kPositional;
}
struct RecordDesc<T> {
  static constexpr std::string_view kName = T::kName;
  static constexpr bool kPositional = T::kPositional;
  static constexpr auto fields() { return T::fields(); }
};

template <class T>
concept IsRecord = requires {
  RecordDesc<T>::fields();
};
template <class T>
concept IsAdjEnum = requires {
  typename T::Variant;
  T::kEnumName;
};

namespace detail {

template <class T>
struct IsOptionalT : std::false_type {};
template <class V>
struct IsOptionalT<std::optional<V>> : std::true_type {};

template <class Tuple, class F, std::size_t... I>
bool all_fields_impl(const Tuple& t, F& f, std::index_sequence<I...>) {
  return (f(std::get<I>(t), std::integral_constant<std::size_t, I>{}) && ...);
}
// Calls f(field, index) for each field in order while it returns true.
template <class Tuple, class F>
bool all_fields(const Tuple& t, F&& f) {
  return all_fields_impl(t, f, std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

template <class Tuple>
constexpr std::size_t count_read_fields(const Tuple& t) {
  std::size_t n = 0;
  all_fields(t, [&](const auto& f, auto) {
    if (!(f.flags & kSkipped)) ++n;
    return true;
  });
  return n;
}

inline bool read_lenient_string(JsonReader& r, std::string& out) {
  if (r.peek_ws() == '"' && r.parse_string(out)) return true;
  if (r.peek() != '"') r.invalid_type("a string");
  r.clear_error();
  out.clear();
  return true;
}

template <class T>
bool read_field(JsonReader& r, T& value, unsigned flags) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (flags & kLenient) return read_lenient_string(r, value);
  }
  return Codec<T>::read(r, value);
}

template <class T>
bool read_field_node(JsonReader& r, const Node& n, T& value, unsigned flags) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (flags & kLenient) {
      value = n.kind == Node::Kind::kString ? n.str : std::string();
      return true;
    }
  }
  return Codec<T>::read_node(r, n, value);
}

template <class T>
bool is_empty_value(const T& v) {
  if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;
  }
}

template <class Fields, class Seen>
bool check_missing(JsonReader& r, const Fields& fields, const Seen& seen) {
  return all_fields(fields, [&](const auto& f, auto i) {
    if (seen[i] || (f.flags & (kSkipped | kDefaulted))) return true;
    // An optional field that is not given stays absent.
    if constexpr (IsOptionalT<typename std::decay_t<decltype(f)>::Type>::value) return true;
    return r.fail(fmt::format("missing field `{}`", f.name));
  });
}

template <class Fields>
int match_field(const Fields& fields, std::string_view key) {
  int matched = -1;
  all_fields(fields, [&](const auto& f, auto i) {
    if (!(f.flags & kSkipped) && f.name == key) {
      matched = static_cast<int>(i());
      return false;
    }
    return true;
  });
  return matched;
}

// The members of the object the reader has entered (past its "{"), up to its closing brace (not
// consumed): for each, member(key) is called with the reader after the key and reads on from
// there (the colon and the value are its own). False at the first member or key that fails.
template <class F>
bool read_members(JsonReader& r, F&& member) {
  bool first = true;
  std::string key;
  for (;;) {
    int h = r.map_next(first);
    if (h < 0) return false;
    if (h == 0) return true;
    if (!r.parse_string(key) || !member(key)) return false;
  }
}

// Object form of a record; the reader stands on "{".
template <class S, class Fields>
bool read_object_fields(JsonReader& r, S& s, const Fields& fields) {
  if (!r.enter()) return false;
  r.eat();
  std::array<bool, std::tuple_size_v<Fields>> seen{};
  bool ok = read_members(r, [&](const std::string& key) {
    int m = match_field(fields, key);
    if (m < 0) return r.colon() && r.skip_value();
    if (seen[m]) return r.fail(fmt::format("duplicate field `{}`", key));
    if (!r.colon()) return false;
    bool read = all_fields(fields, [&](const auto& f, auto i) {
      if (static_cast<int>(i()) != m) return true;
      return read_field(r, s.*(f.ptr), f.flags);
    });
    if (!read) return false;
    seen[m] = true;
    return true;
  });
  if (!ok || !check_missing(r, fields, seen)) return false;
  r.eat();
  r.leave();
  return true;
}

// Positional form; the reader stands on "[".
template <class S, class Fields>
bool read_positional_fields(JsonReader& r, S& s, const Fields& fields,
                            std::string_view long_expect) {
  if (!r.enter()) return false;
  r.eat();
  bool first = true;
  bool ended = false;
  std::size_t count = 0;
  bool ok = all_fields(fields, [&](const auto& f, auto) {
    if (f.flags & kSkipped) return true;
    if (!ended) {
      int h = r.seq_next(first);
      if (h < 0) return false;
      if (h > 0) {
        if (!read_field(r, s.*(f.ptr), f.flags)) return false;
        ++count;
        return true;
      }
      ended = true;
    }
    if (f.flags & kDefaulted) return true;
    return r.fail(invalid_length_text(count, long_expect));
  });
  if (!ok || !r.seq_end()) return false;
  r.leave();
  return true;
}

template <class S, class Fields>
bool node_object_fields(JsonReader& r, const Node& n, S& s, const Fields& fields) {
  std::array<bool, std::tuple_size_v<Fields>> seen{};
  for (std::size_t k = 0; k < n.keys.size(); ++k) {
    int m = match_field(fields, n.keys[k]);
    if (m < 0) continue;
    if (seen[m]) return r.fail(fmt::format("duplicate field `{}`", n.keys[k]));
    bool ok = all_fields(fields, [&](const auto& f, auto i) {
      if (static_cast<int>(i()) != m) return true;
      return read_field_node(r, n.items[k], s.*(f.ptr), f.flags);
    });
    if (!ok) return false;
    seen[m] = true;
  }
  return check_missing(r, fields, seen);
}

template <class S, class Fields>
bool node_positional_fields(JsonReader& r, const Node& n, S& s, const Fields& fields,
                            std::string_view long_expect) {
  std::size_t index = 0;
  bool ok = all_fields(fields, [&](const auto& f, auto) {
    if (f.flags & kSkipped) return true;
    if (index < n.items.size()) {
      if (!read_field_node(r, n.items[index], s.*(f.ptr), f.flags)) return false;
      ++index;
      return true;
    }
    if (f.flags & kDefaulted) return true;
    return r.fail(invalid_length_text(index, long_expect));
  });
  if (!ok) return false;
  std::size_t wanted = count_read_fields(fields);
  if (n.items.size() > wanted) {
    return r.fail(invalid_length_text(n.items.size(), elements_in_sequence(wanted)));
  }
  return true;
}

template <class S, class Fields>
void write_object_fields(JsonWriter& w, const S& s, const Fields& fields) {
  w.ch('{');
  bool first = true;
  all_fields(fields, [&](const auto& f, auto) {
    const auto& v = s.*(f.ptr);
    if (f.flags & kSkipped) return true;
    if ((f.flags & kOmitEmpty) && is_empty_value(v)) return true;
    if (!first) w.ch(',');
    first = false;
    w.string(f.name);
    w.ch(':');
    Codec<std::decay_t<decltype(v)>>::write(w, v);
    return true;
  });
  w.ch('}');
}

template <class S, class Fields>
void write_array_fields(JsonWriter& w, const S& s, const Fields& fields) {
  w.ch('[');
  bool first = true;
  all_fields(fields, [&](const auto& f, auto) {
    if (!first) w.ch(',');
    first = false;
    const auto& v = s.*(f.ptr);
    Codec<std::decay_t<decltype(v)>>::write(w, v);
    return true;
  });
  w.ch(']');
}

void debug_string_map_masked(DebugOut& o, const std::unordered_map<std::string, std::string>& m);

template <class T>
void debug_secret(DebugOut& o, const T& v) {
  if constexpr (requires {
                  v.has_value();
                  *v;
                }) {
    if (!v.has_value()) {
      o.text("None");
      return;
    }
    o.text("Some(");
    o.text(kSecretMask);
    o.text(")");
  } else {
    o.text(kSecretMask);
  }
}

template <class T>
void debug_field(DebugOut& o, const T& v, unsigned flags) {
  if (flags & kSecret) {
    debug_secret(o, v);
    return;
  }
  if constexpr (std::is_same_v<T, std::unordered_map<std::string, std::string>>) {
    if (flags & kMaskProxyPassword) {
      debug_string_map_masked(o, v);
      return;
    }
  }
  Codec<T>::debug(o, v);
}

template <class S, class Fields>
void debug_struct_fields(DebugOut& o, std::string_view name, const S& s, const Fields& fields) {
  o.text(name);
  DebugOut::Composite c(o, "{", "}", true);
  all_fields(fields, [&](const auto& f, auto) {
    c.item([&] {
      o.text(f.name);
      o.text(": ");
      debug_field(o, s.*(f.ptr), f.flags);
    });
    return true;
  });
  c.finish("");
}

template <class S, class Fields>
void debug_tuple_fields(DebugOut& o, std::string_view name, const S& s, const Fields& fields) {
  o.text(name);
  DebugOut::Composite c(o, "(", ")", false);
  all_fields(fields, [&](const auto& f, auto) {
    c.item([&] { debug_field(o, s.*(f.ptr), f.flags); });
    return true;
  });
  c.finish("");
}

template <class T>
bool fail_node(JsonReader& r, const Node& n, std::string_view expected) {
  return r.fail(invalid_type_text(describe_node(n), expected));
}

template <class T>
struct IntInfo;
template <>
struct IntInfo<std::int32_t> {
  static constexpr std::string_view kName = "i32";
};
template <>
struct IntInfo<std::uint32_t> {
  static constexpr std::string_view kName = "u32";
};
template <>
struct IntInfo<std::int64_t> {
  static constexpr std::string_view kName = "i64";
};
template <>
struct IntInfo<std::uint64_t> {
  static constexpr std::string_view kName = "u64";
};
template <>
struct IntInfo<std::uint16_t> {
  static constexpr std::string_view kName = "u16";
};
template <>
struct IntInfo<std::uint8_t> {
  static constexpr std::string_view kName = "u8";
};
template <>
struct IntInfo<Usize> {
  static constexpr std::string_view kName = "usize";
};

template <class T>
concept IsInt = requires {
  IntInfo<T>::kName;
};

template <class T>
struct IsTupleLikeT : std::false_type {};
template <class A, class B>
struct IsTupleLikeT<std::pair<A, B>> : std::true_type {};
template <class... A>
struct IsTupleLikeT<std::tuple<A...>> : std::true_type {};

template <class T>
struct IsMapT : std::false_type {};
template <class V>
struct IsMapT<std::map<std::string, V>> : std::true_type {};
template <class V>
struct IsMapT<std::unordered_map<std::string, V>> : std::true_type {};

template <class T>
struct IsVectorT : std::false_type {};
template <class V>
struct IsVectorT<std::vector<V>> : std::true_type {};

}  // namespace detail

// ---- scalars ----

template <>
struct Codec<bool> {
  static constexpr std::string_view kExpect = "a boolean";
  static void write(JsonWriter& w, bool v) { w.boolean(v); }
  static bool read(JsonReader& r, bool& out) {
    int c = r.peek_ws();
    if (c == 't') {
      r.eat();
      out = true;
      return r.parse_ident("rue");
    }
    if (c == 'f') {
      r.eat();
      out = false;
      return r.parse_ident("alse");
    }
    return r.invalid_type(kExpect);
  }
  static bool read_node(JsonReader& r, const Node& n, bool& out) {
    if (n.kind != Node::Kind::kBool) return detail::fail_node<bool>(r, n, kExpect);
    out = n.b;
    return true;
  }
  static void debug(DebugOut& o, bool v) { o.text(v ? "true" : "false"); }
};

template <detail::IsInt T>
struct Codec<T> {
  static constexpr std::string_view kExpect = detail::IntInfo<T>::kName;
  static bool from_u64(JsonReader& r, std::uint64_t v, T& out) {
    if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return r.fail(invalid_value_text(fmt::format("integer `{}`", v), kExpect));
    }
    out = static_cast<T>(v);
    return true;
  }
  static bool from_i64(JsonReader& r, std::int64_t v, T& out) {
    if (v >= 0) return from_u64(r, static_cast<std::uint64_t>(v), out);
    if constexpr (std::is_unsigned_v<T>) {
      return r.fail(invalid_value_text(fmt::format("integer `{}`", v), kExpect));
    } else {
      if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
        return r.fail(invalid_value_text(fmt::format("integer `{}`", v), kExpect));
      }
      out = static_cast<T>(v);
      return true;
    }
  }
  static bool read(JsonReader& r, T& out) {
    int c = r.peek_ws();
    if (c == '-' || (c >= '0' && c <= '9')) {
      Number n;
      if (!r.parse_number(n)) return false;
      switch (n.kind) {
        case Number::Kind::kU64:
          return from_u64(r, n.u, out);
        case Number::Kind::kI64:
          return from_i64(r, n.i, out);
        case Number::Kind::kF64:
          return r.fail(invalid_type_text(n.describe(), kExpect));
      }
    }
    return r.invalid_type(kExpect);
  }
  static bool read_node(JsonReader& r, const Node& n, T& out) {
    if (n.kind == Node::Kind::kU64) return from_u64(r, n.u, out);
    if (n.kind == Node::Kind::kI64) return from_i64(r, n.i, out);
    return detail::fail_node<T>(r, n, kExpect);
  }
  static void write(JsonWriter& w, T v) {
    if constexpr (std::is_signed_v<T>) {
      w.i64(v);
    } else {
      w.u64(v);
    }
  }
  static void debug(DebugOut& o, T v) { o.text(fmt::format("{}", v)); }
};

template <>
struct Codec<float> {
  static constexpr std::string_view kExpect = "f32";
  static bool read(JsonReader& r, float& out) {
    int c = r.peek_ws();
    if (c == '-' || (c >= '0' && c <= '9')) {
      Number n;
      if (!r.parse_number(n)) return false;
      out = n.kind == Number::Kind::kU64   ? static_cast<float>(n.u)
            : n.kind == Number::Kind::kI64 ? static_cast<float>(n.i)
                                           : static_cast<float>(n.f);
      return true;
    }
    return r.invalid_type(kExpect);
  }
  static bool read_node(JsonReader& r, const Node& n, float& out) {
    switch (n.kind) {
      case Node::Kind::kU64:
        out = static_cast<float>(n.u);
        return true;
      case Node::Kind::kI64:
        out = static_cast<float>(n.i);
        return true;
      case Node::Kind::kF64:
        out = static_cast<float>(n.f);
        return true;
      default:
        return detail::fail_node<float>(r, n, kExpect);
    }
  }
  static void write(JsonWriter& w, float v) { w.f32(v); }
  static void debug(DebugOut& o, float v) { o.text(format_f32(v)); }
};

template <>
struct Codec<std::string> {
  static constexpr std::string_view kExpect = "a string";
  static bool read(JsonReader& r, std::string& out) {
    if (r.peek_ws() == '"') return r.parse_string(out);
    return r.invalid_type(kExpect);
  }
  static bool read_node(JsonReader& r, const Node& n, std::string& out) {
    if (n.kind != Node::Kind::kString) return detail::fail_node<std::string>(r, n, kExpect);
    out = n.str;
    return true;
  }
  static void write(JsonWriter& w, const std::string& v) { w.string(v); }
  static void debug(DebugOut& o, const std::string& v) {
    o.text(base::debug_quote(v, base::QuoteStyle::kControls));
  }
};

// One Unicode scalar value, carried as a one-character string.
template <>
struct Codec<char32_t> {
  static constexpr std::string_view kExpect = "a character";
  static bool from_string(JsonReader& r, const std::string& s, char32_t& out);
  static bool read(JsonReader& r, char32_t& out);
  static bool read_node(JsonReader& r, const Node& n, char32_t& out);
  static void write(JsonWriter& w, char32_t v);
  static void debug(DebugOut& o, char32_t v);
};

template <>
struct Codec<ByteBuffer> {
  static constexpr std::string_view kExpect = "byte array";
  static bool read(JsonReader& r, ByteBuffer& out);
  static bool read_node(JsonReader& r, const Node& n, ByteBuffer& out);
  static void write(JsonWriter& w, const ByteBuffer& v);
  static void debug(DebugOut& o, const ByteBuffer& v);
};

template <>
struct Codec<BytesResult> {
  static bool read(JsonReader& r, BytesResult& out);
  static bool read_node(JsonReader& r, const Node& n, BytesResult& out);
  static void write(JsonWriter& w, const BytesResult& v);
  static void debug(DebugOut& o, const BytesResult& v);
};

// ---- containers ----

template <class T>
requires detail::IsOptionalT<T>::value struct Codec<T> {
  using V = typename T::value_type;
  static bool read(JsonReader& r, T& out) {
    bool is_null = false;
    if (!r.read_null(is_null)) return false;
    if (is_null) {
      out.reset();
      return true;
    }
    V v{};
    if (!Codec<V>::read(r, v)) return false;
    out = std::move(v);
    return true;
  }
  static bool read_node(JsonReader& r, const Node& n, T& out) {
    if (n.kind == Node::Kind::kUnit) {
      out.reset();
      return true;
    }
    V v{};
    if (!Codec<V>::read_node(r, n, v)) return false;
    out = std::move(v);
    return true;
  }
  static void write(JsonWriter& w, const T& v) {
    if (v) {
      Codec<V>::write(w, *v);
    } else {
      w.null();
    }
  }
  static void debug(DebugOut& o, const T& v) {
    if (!v) {
      o.text("None");
      return;
    }
    o.text("Some");
    DebugOut::Composite c(o, "(", ")", false);
    c.item([&] { Codec<V>::debug(o, *v); });
    c.finish("");
  }
};

template <class T>
requires detail::IsVectorT<T>::value struct Codec<T> {
  using V = typename T::value_type;
  static constexpr std::string_view kExpect = "a sequence";
  static bool read(JsonReader& r, T& out) {
    if (r.peek_ws() != '[') return r.invalid_type(kExpect);
    if (!r.enter()) return false;
    r.eat();
    out.clear();
    bool first = true;
    for (;;) {
      int h = r.seq_next(first);
      if (h < 0) return false;
      if (h == 0) break;
      V v{};
      if (!Codec<V>::read(r, v)) return false;
      out.push_back(std::move(v));
    }
    r.eat();
    r.leave();
    return true;
  }
  static bool read_node(JsonReader& r, const Node& n, T& out) {
    if (n.kind != Node::Kind::kSeq) return detail::fail_node<T>(r, n, kExpect);
    out.clear();
    // Reserve is bounded: the held length comes from the peer.
    out.reserve(std::min<std::size_t>(n.items.size(), 4096));
    for (const Node& item : n.items) {
      V v{};
      if (!Codec<V>::read_node(r, item, v)) return false;
      out.push_back(std::move(v));
    }
    return true;
  }
  static void write(JsonWriter& w, const T& v) {
    w.ch('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) w.ch(',');
      Codec<V>::write(w, v[i]);
    }
    w.ch(']');
  }
  static void debug(DebugOut& o, const T& v) {
    DebugOut::Composite c(o, "[", "]", false);
    for (const auto& e : v) c.item([&] { Codec<V>::debug(o, e); });
    c.finish("[]");
  }
};

template <class T>
requires detail::IsTupleLikeT<T>::value struct Codec<T> {
  static constexpr std::size_t N = std::tuple_size_v<T>;
  static std::string expect() { return fmt::format("a tuple of size {}", N); }

  template <std::size_t... I>
  static bool read_elements(JsonReader& r, T& out, std::index_sequence<I...>) {
    bool first = true;
    auto one = [&](auto& elem, std::size_t i) {
      int h = r.seq_next(first);
      if (h < 0) return false;
      if (h == 0) return r.fail(invalid_length_text(i, expect()));
      return Codec<std::decay_t<decltype(elem)>>::read(r, elem);
    };
    return (one(std::get<I>(out), I) && ...);
  }
  static bool read(JsonReader& r, T& out) {
    if (r.peek_ws() != '[') return r.invalid_type(expect());
    if (!r.enter()) return false;
    r.eat();
    if (!read_elements(r, out, std::make_index_sequence<N>{}) || !r.seq_end()) return false;
    r.leave();
    return true;
  }
  template <std::size_t... I>
  static bool node_elements(JsonReader& r, const Node& n, T& out, std::index_sequence<I...>) {
    auto one = [&](auto& elem, std::size_t i) {
      if (i >= n.items.size()) return r.fail(invalid_length_text(i, expect()));
      return Codec<std::decay_t<decltype(elem)>>::read_node(r, n.items[i], elem);
    };
    return (one(std::get<I>(out), I) && ...);
  }
  static bool read_node(JsonReader& r, const Node& n, T& out) {
    if (n.kind != Node::Kind::kSeq) return detail::fail_node<T>(r, n, expect());
    if (!node_elements(r, n, out, std::make_index_sequence<N>{})) return false;
    if (n.items.size() > N) {
      return r.fail(invalid_length_text(n.items.size(), elements_in_sequence(N)));
    }
    return true;
  }
  static void write(JsonWriter& w, const T& v) {
    w.ch('[');
    std::apply(
        [&](const auto&... e) {
          bool first = true;
          ((first ? void(first = false) : w.ch(','), Codec<std::decay_t<decltype(e)>>::write(w, e)),
           ...);
        },
        v);
    w.ch(']');
  }
  static void debug(DebugOut& o, const T& v) {
    DebugOut::Composite c(o, "(", ")", false);
    std::apply(
        [&](const auto&... e) {
          (c.item([&] { Codec<std::decay_t<decltype(e)>>::debug(o, e); }), ...);
        },
        v);
    c.finish("()");
  }
};

namespace detail {
template <class T>
struct IsOrderedMap : std::false_type {};
template <class V>
struct IsOrderedMap<std::map<std::string, V>> : std::true_type {};
}  // namespace detail

template <class T>
requires detail::IsMapT<T>::value struct Codec<T> {
  using V = typename T::mapped_type;
  static constexpr std::string_view kExpect = "a map";
  static bool read(JsonReader& r, T& out) {
    if (r.peek_ws() != '{') return r.invalid_type(kExpect);
    if (!r.enter()) return false;
    r.eat();
    out.clear();
    bool ok = detail::read_members(r, [&](const std::string& key) {
      if (!r.colon()) return false;
      V v{};
      if (!Codec<V>::read(r, v)) return false;
      out.insert_or_assign(key, std::move(v));
      return true;
    });
    if (!ok) return false;
    r.eat();
    r.leave();
    return true;
  }
  static bool read_node(JsonReader& r, const Node& n, T& out) {
    if (n.kind != Node::Kind::kMap) return detail::fail_node<T>(r, n, kExpect);
    out.clear();
    for (std::size_t k = 0; k < n.keys.size(); ++k) {
      V v{};
      if (!Codec<V>::read_node(r, n.items[k], v)) return false;
      out.insert_or_assign(n.keys[k], std::move(v));
    }
    return true;
  }
  static void write(JsonWriter& w, const T& v) {
    w.ch('{');
    bool first = true;
    auto entry = [&](const std::string& key, const V& value) {
      if (!first) w.ch(',');
      first = false;
      w.string(key);
      w.ch(':');
      Codec<V>::write(w, value);
    };
    if constexpr (detail::IsOrderedMap<T>::value) {
      for (const auto& [key, value] : v) entry(key, value);
    } else {
      // Keys in sorted order, so that equal maps give identical bytes whatever their hashing.
      std::vector<const typename T::value_type*> sorted;
      sorted.reserve(v.size());
      for (const auto& item : v) sorted.push_back(&item);
      std::sort(sorted.begin(), sorted.end(),
                [](const auto* a, const auto* b) { return a->first < b->first; });
      for (const auto* item : sorted) entry(item->first, item->second);
    }
    w.ch('}');
  }
  static void debug(DebugOut& o, const T& v) {
    DebugOut::Composite c(o, "{", "}", false);
    for (const auto& [key, value] : v) {
      c.item([&] {
        o.text(base::debug_quote(key, base::QuoteStyle::kControls));
        o.text(": ");
        Codec<V>::debug(o, value);
      });
    }
    c.finish("{}");
  }
};

// ---- records ----

template <IsRecord T>
struct Codec<T> {
  using D = RecordDesc<T>;
  static std::string expect() { return fmt::format("struct {}", D::kName); }
  static std::string long_expect() {
    std::size_t n = detail::count_read_fields(D::fields());
    return fmt::format("struct {} with {} element{}", D::kName, n, n == 1 ? "" : "s");
  }
  static bool read(JsonReader& r, T& out) {
    int c = r.peek_ws();
    if (c == '{') return detail::read_object_fields(r, out, D::fields());
    if (c == '[' && D::kPositional) {
      return detail::read_positional_fields(r, out, D::fields(), long_expect());
    }
    return r.invalid_type(expect());
  }
  static bool read_node(JsonReader& r, const Node& n, T& out) {
    if (n.kind == Node::Kind::kMap) return detail::node_object_fields(r, n, out, D::fields());
    if (n.kind == Node::Kind::kSeq && D::kPositional) {
      return detail::node_positional_fields(r, n, out, D::fields(), long_expect());
    }
    return detail::fail_node<T>(r, n, expect());
  }
  static void write(JsonWriter& w, const T& v) { detail::write_object_fields(w, v, D::fields()); }
  static void debug(DebugOut& o, const T& v) {
    detail::debug_struct_fields(o, D::kName, v, D::fields());
  }
};

}  // namespace libquorvane::ipc
