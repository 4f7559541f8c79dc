#include "src/ipc/data/ipc_value_codec.h"

#include <array>

#include "libs/base/utf8_text.h"
#include "src/ipc/data/data_nested.h"

namespace libquorvane::ipc {

namespace {

std::string utf8_of(char32_t cp) {
  std::string out;
  base::utf8_append(out, cp);
  return out;
}

bool read_byte_elements(JsonReader& r, ByteVector& out) {
  if (!r.enter()) return false;
  r.eat();
  bool first = true;
  for (;;) {
    int h = r.seq_next(first);
    if (h < 0) return false;
    if (h == 0) break;
    std::uint8_t b = 0;
    if (!Codec<std::uint8_t>::read(r, b)) return false;
    out.push_back(b);
  }
  r.eat();
  r.leave();
  return true;
}

constexpr std::array<std::string_view, 2> kResultNames = {"Ok", "Err"};

// Names matched for external tagging and results; -1 after recording the refusal.
int match_external(JsonReader& r, std::string_view name, const std::string_view* names,
                   std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (names[i] == name) return static_cast<int>(i);
  }
  r.fail(unknown_variant_text(name, names, count));
  return -1;
}

// After the payload of a one-key object: the closing brace at once.
bool close_single_key(JsonReader& r) {
  r.leave();
  int c = r.peek_ws();
  if (c == '}') {
    r.eat();
    return true;
  }
  return r.fail(c < 0 ? kEofObject : kExpectedValue);
}

constexpr std::string_view kUnitForNewtype = "invalid type: unit variant, expected newtype variant";

// External tagging shared by Key and MouseButton: `is_newtype(i)` tells payload variants,
// `read_payload(i)` / `node_payload(i, node)` read them.
template <class IsNewtype, class ReadPayload>
bool read_external(JsonReader& r, const std::string_view* names, std::size_t count, int& index,
                   IsNewtype is_newtype, ReadPayload read_payload) {
  int c = r.peek_ws();
  std::string name;
  if (c == '"') {
    if (!r.parse_string(name)) return false;
    index = match_external(r, name, names, count);
    if (index < 0) return false;
    if (is_newtype(index)) return r.fail(kUnitForNewtype);
    return true;
  }
  if (c < 0) return r.fail(kEofValue);
  if (c != '{') return r.fail(kExpectedValue);
  if (!r.enter()) return false;
  r.eat();
  if (!r.read_identifier(name, "variant identifier")) return false;
  index = match_external(r, name, names, count);
  if (index < 0 || !r.colon()) return false;
  if (is_newtype(index)) {
    if (!read_payload(index)) return false;
  } else {
    bool is_null = false;
    if (!r.read_null(is_null)) return false;
    if (!is_null) return r.invalid_type("unit");
  }
  return close_single_key(r);
}

template <class IsNewtype, class NodePayload>
bool node_external(JsonReader& r, const Node& n, const std::string_view* names, std::size_t count,
                   int& index, IsNewtype is_newtype, NodePayload node_payload) {
  if (n.kind == Node::Kind::kString) {
    index = match_external(r, n.str, names, count);
    if (index < 0) return false;
    if (is_newtype(index)) return r.fail(kUnitForNewtype);
    return true;
  }
  if (n.kind != Node::Kind::kMap) {
    return r.fail(invalid_type_text(describe_node(n), "string or map"));
  }
  if (n.keys.size() != 1) return r.fail(invalid_value_text("map", "map with a single key"));
  index = match_external(r, n.keys[0], names, count);
  if (index < 0) return false;
  if (is_newtype(index)) return node_payload(index, n.items[0]);
  const Node& v = n.items[0];
  if (v.kind == Node::Kind::kUnit || (v.kind == Node::Kind::kMap && v.keys.empty())) return true;
  return r.fail(invalid_type_text(describe_node(v), "unit"));
}

std::string char_debug(char32_t cp) {
  switch (cp) {
    case '\'':
      return "'\\''";
    case '\\':
      return "'\\\\'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case 0:
      return "'\\0'";
    default:
      if (cp < 0x20 || cp == 0x7f) return fmt::format("'\\u{{{:x}}}'", static_cast<unsigned>(cp));
      return "'" + utf8_of(cp) + "'";
  }
}

#define PV_KEY_NAME_TEXT(name) #name,
constexpr std::string_view kKeyNames[] = {PV_KEY_NAMES(PV_KEY_NAME_TEXT)};
#undef PV_KEY_NAME_TEXT
constexpr std::size_t kKeyCount = std::size(kKeyNames);
static_assert(kKeyCount == 82);
constexpr int kLayout = 80;
constexpr int kRaw = 81;

constexpr std::string_view kButtonNames[] = {"Left",       "Middle",     "Right",
                                             "Back",       "Forward",    "ScrollUp",
                                             "ScrollDown", "ScrollLeft", "ScrollRight"};

}  // namespace

namespace detail {

void debug_string_map_masked(DebugOut& o, const std::unordered_map<std::string, std::string>& m) {
  DebugOut::Composite c(o, "{", "}", false);
  for (const auto& [key, value] : m) {
    c.item([&] {
      o.text(base::debug_quote(key, base::QuoteStyle::kControls));
      o.text(": ");
      o.text(key == "proxy-password" ? std::string(kSecretMask)
                                     : base::debug_quote(value, base::QuoteStyle::kControls));
    });
  }
  c.finish("{}");
}

}  // namespace detail

// ---- character ----

bool Codec<char32_t>::from_string(JsonReader& r, const std::string& s, char32_t& out) {
  const auto cps = base::utf8_code_points(s);
  if (cps.size() != 1) return r.fail(invalid_value_text("string " + base::debug_quote(s), kExpect));
  out = cps[0];
  return true;
}
bool Codec<char32_t>::read(JsonReader& r, char32_t& out) {
  if (r.peek_ws() != '"') return r.invalid_type(kExpect);
  std::string s;
  return r.parse_string(s) && from_string(r, s, out);
}
bool Codec<char32_t>::read_node(JsonReader& r, const Node& n, char32_t& out) {
  if (n.kind != Node::Kind::kString) return r.fail(invalid_type_text(describe_node(n), kExpect));
  return from_string(r, n.str, out);
}
void Codec<char32_t>::write(JsonWriter& w, char32_t v) { w.string(utf8_of(v)); }
void Codec<char32_t>::debug(DebugOut& o, char32_t v) { o.text(char_debug(v)); }

// ---- byte buffer ----

bool Codec<ByteBuffer>::read(JsonReader& r, ByteBuffer& out) {
  out.bytes.clear();
  int c = r.peek_ws();
  if (c == '"') {
    std::string s;
    if (!r.parse_string(s)) return false;
    out.bytes.assign(s.begin(), s.end());
    return true;
  }
  if (c == '[') return read_byte_elements(r, out.bytes);
  return r.invalid_type(kExpect);
}
bool Codec<ByteBuffer>::read_node(JsonReader& r, const Node& n, ByteBuffer& out) {
  out.bytes.clear();
  if (n.kind == Node::Kind::kString) {
    out.bytes.assign(n.str.begin(), n.str.end());
    return true;
  }
  if (n.kind == Node::Kind::kSeq) {
    out.bytes.reserve(std::min<std::size_t>(n.items.size(), 4096));
    for (const Node& item : n.items) {
      std::uint8_t b = 0;
      if (!Codec<std::uint8_t>::read_node(r, item, b)) return false;
      out.bytes.push_back(b);
    }
    return true;
  }
  return r.fail(invalid_type_text(describe_node(n), kExpect));
}
void Codec<ByteBuffer>::write(JsonWriter& w, const ByteBuffer& v) {
  Codec<ByteVector>::write(w, v.bytes);
}
void Codec<ByteBuffer>::debug(DebugOut& o, const ByteBuffer& v) {
  o.text(base::debug_quote_bytes(
      std::string_view(reinterpret_cast<const char*>(v.bytes.data()), v.bytes.size())));
}

// ---- result of a byte list or an error text ----

bool Codec<BytesResult>::read(JsonReader& r, BytesResult& out) {
  auto payload = [&](int index) {
    if (index == 0) {
      ByteVector b;
      if (!Codec<ByteVector>::read(r, b)) return false;
      out = std::move(b);
      return true;
    }
    std::string s;
    if (!Codec<std::string>::read(r, s)) return false;
    out = std::unexpected(std::move(s));
    return true;
  };
  int c = r.peek_ws();
  std::string name;
  if (c == '"') {
    if (!r.parse_string(name)) return false;
    if (match_external(r, name, kResultNames.data(), 2) < 0) return false;
    return r.fail(kUnitForNewtype);
  }
  if (c < 0) return r.fail(kEofValue);
  if (c != '{') return r.fail(kExpectedValue);
  if (!r.enter()) return false;
  r.eat();
  if (!r.read_identifier(name, "`Ok` or `Err`")) return false;
  int index = match_external(r, name, kResultNames.data(), 2);
  if (index < 0 || !r.colon() || !payload(index)) return false;
  return close_single_key(r);
}
bool Codec<BytesResult>::read_node(JsonReader& r, const Node& n, BytesResult& out) {
  int index = -1;
  return node_external(
      r, n, kResultNames.data(), 2, index, [](int) { return true; },
      [&](int i, const Node& v) {
        if (i == 0) {
          ByteVector b;
          if (!Codec<ByteVector>::read_node(r, v, b)) return false;
          out = std::move(b);
          return true;
        }
        std::string s;
        if (!Codec<std::string>::read_node(r, v, s)) return false;
        out = std::unexpected(std::move(s));
        return true;
      });
}
void Codec<BytesResult>::write(JsonWriter& w, const BytesResult& v) {
  if (v) {
    w.raw("{\"Ok\":");
    Codec<ByteVector>::write(w, *v);
  } else {
    w.raw("{\"Err\":");
    w.string(v.error());
  }
  w.ch('}');
}
void Codec<BytesResult>::debug(DebugOut& o, const BytesResult& v) {
  o.text(v ? "Ok" : "Err");
  DebugOut::Composite c(o, "(", ")", false);
  c.item([&] {
    if (v) {
      Codec<ByteVector>::debug(o, *v);
    } else {
      Codec<std::string>::debug(o, v.error());
    }
  });
  c.finish("");
}

// ---- input library values ----

bool Codec<MouseButton>::read(JsonReader& r, MouseButton& out) {
  int index = -1;
  if (!read_external(
          r, kButtonNames, std::size(kButtonNames), index, [](int) { return false; },
          [](int) { return false; })) {
    return false;
  }
  out = static_cast<MouseButton>(index);
  return true;
}
bool Codec<MouseButton>::read_node(JsonReader& r, const Node& n, MouseButton& out) {
  int index = -1;
  if (!node_external(
          r, n, kButtonNames, std::size(kButtonNames), index, [](int) { return false; },
          [](int, const Node&) { return false; })) {
    return false;
  }
  out = static_cast<MouseButton>(index);
  return true;
}
void Codec<MouseButton>::write(JsonWriter& w, MouseButton v) {
  w.string(kButtonNames[static_cast<std::size_t>(v)]);
}
void Codec<MouseButton>::debug(DebugOut& o, MouseButton v) {
  o.text(kButtonNames[static_cast<std::size_t>(v)]);
}

bool Codec<Key>::read(JsonReader& r, Key& out) {
  int index = -1;
  out = Key{};
  auto is_newtype = [](int i) { return i == kLayout || i == kRaw; };
  auto payload = [&](int i) {
    if (i == kLayout) return Codec<char32_t>::read(r, out.layout);
    return Codec<std::uint16_t>::read(r, out.raw);
  };
  if (!read_external(r, kKeyNames, kKeyCount, index, is_newtype, payload)) return false;
  out.name = static_cast<Key::Name>(index);
  return true;
}
bool Codec<Key>::read_node(JsonReader& r, const Node& n, Key& out) {
  int index = -1;
  out = Key{};
  auto is_newtype = [](int i) { return i == kLayout || i == kRaw; };
  auto payload = [&](int i, const Node& v) {
    if (i == kLayout) return Codec<char32_t>::read_node(r, v, out.layout);
    return Codec<std::uint16_t>::read_node(r, v, out.raw);
  };
  if (!node_external(r, n, kKeyNames, kKeyCount, index, is_newtype, payload)) return false;
  out.name = static_cast<Key::Name>(index);
  return true;
}
void Codec<Key>::write(JsonWriter& w, const Key& v) {
  auto index = static_cast<std::size_t>(v.name);
  if (index == kLayout) {
    w.raw("{\"Layout\":");
    Codec<char32_t>::write(w, v.layout);
    w.ch('}');
  } else if (index == kRaw) {
    w.raw("{\"Raw\":");
    w.u64(v.raw);
    w.ch('}');
  } else {
    w.string(kKeyNames[index]);
  }
}
void Codec<Key>::debug(DebugOut& o, const Key& v) {
  auto index = static_cast<std::size_t>(v.name);
  o.text(kKeyNames[index]);
  if (index != kLayout && index != kRaw) return;
  DebugOut::Composite c(o, "(", ")", false);
  c.item([&] {
    if (index == kLayout) {
      Codec<char32_t>::debug(o, v.layout);
    } else {
      o.text(fmt::format("{}", v.raw));
    }
  });
  c.finish("");
}

namespace portable {
void debug_payload(DebugOut& o, const AuthToken&) { o.text(kSecretMask); }
}  // namespace portable

}  // namespace libquorvane::ipc
