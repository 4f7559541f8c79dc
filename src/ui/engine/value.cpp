#include "src/ui/engine/value.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qv_engine {
namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kBase64[n >> 18];
    out += kBase64[(n >> 12) & 63];
    out += kBase64[(n >> 6) & 63];
    out += kBase64[n & 63];
  }
  if (i < in.size()) {
    uint32_t n = uint8_t(in[i]) << 16;
    if (i + 1 < in.size()) n |= uint8_t(in[i + 1]) << 8;
    out += kBase64[n >> 18];
    out += kBase64[(n >> 12) & 63];
    out += i + 1 < in.size() ? kBase64[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> unbase64(std::string_view in) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    const char* p = std::char_traits<char>::find(kBase64, 64, c);
    if (!p) return std::nullopt;
    acc = (acc << 6) | uint32_t(p - kBase64);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xff);
    }
  }
  return out;
}

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xc0 | (cp >> 6));
    out += char(0x80 | (cp & 63));
  } else if (cp < 0x10000) {
    out += char(0xe0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 63));
    out += char(0x80 | (cp & 63));
  } else {
    out += char(0xf0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 63));
    out += char(0x80 | ((cp >> 6) & 63));
    out += char(0x80 | (cp & 63));
  }
}

// Length of the well-formed UTF-8 sequence at text[i], 0 when it is not one.
size_t utf8_sequence(std::string_view text, size_t i) {
  const auto c = uint8_t(text[i]);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
    cp = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    cp = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > text.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto t = uint8_t(text[i + k]);
    if ((t & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (t & 63);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
      (cp >= 0xd800 && cp <= 0xdfff))
    return 0;
  return n;
}

void write(std::string& out, const qv_value& v, bool debug) {
  switch (v.kind) {
    case QV_UNDEFINED:
      out += debug ? "undefined" : "{\"\\u0000u\":0}";
      return;
    case QV_NULL:
      out += "null";
      return;
    case QV_BOOL:
      out += v.b ? "true" : "false";
      return;
    case QV_INT:
      out += std::to_string(v.i);
      return;
    case QV_FLOAT: {
      if (!std::isfinite(v.d)) {
        out += "null";
        return;
      }
      if (v.d == 0 && std::signbit(v.d)) {
        out += "-0.0";  // "-0" would read back as the integer 0
        return;
      }
      char buf[64];
      auto r = std::to_chars(buf, buf + sizeof buf, v.d);
      out.append(buf, r.ptr);
      return;
    }
    case QV_TEXT:
    case QV_ERROR:
      out += json_string(v.s);
      return;
    case QV_BYTES:
      out += "{\"\\u0000b\":\"" + base64(v.s) + "\"}";
      return;
    case QV_ARRAY:
      out += '[';
      for (size_t k = 0; k < v.items.size(); ++k) {
        if (k) out += ',';
        write(out, v.items[k], debug);
      }
      out += ']';
      return;
    case QV_MAP:
      out += '{';
      for (size_t k = 0; k < v.keys.size(); ++k) {
        if (k) out += ',';
        out += json_string(v.keys[k]);
        out += ':';
        write(out, v.values[k], debug);
      }
      out += '}';
      return;
  }
}

struct Parser {
  std::string_view t;
  size_t p = 0;
  size_t values = 0;

  void space() {
    while (p < t.size() && (t[p] == ' ' || t[p] == '\t' || t[p] == '\n' || t[p] == '\r')) ++p;
  }
  bool lit(std::string_view w) {
    if (t.substr(p, w.size()) != w) return false;
    p += w.size();
    return true;
  }
  std::optional<uint32_t> hex4() {
    if (p + 4 > t.size()) return std::nullopt;
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = t[p++];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= uint32_t(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= uint32_t(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v |= uint32_t(c - 'A' + 10);
      else
        return std::nullopt;
    }
    return v;
  }
  std::optional<std::string> string() {
    if (p >= t.size() || t[p] != '"') return std::nullopt;
    ++p;
    std::string out;
    while (p < t.size()) {
      const char c = t[p];
      if (c == '"') {
        ++p;
        return out;
      }
      if (uint8_t(c) < 0x20) return std::nullopt;
      if (c != '\\') {
        const size_t n = utf8_sequence(t, p);
        if (n == 0) {
          out += "\xef\xbf\xbd";
          ++p;
        } else {
          out.append(t.substr(p, n));
          p += n;
        }
        continue;
      }
      if (++p >= t.size()) return std::nullopt;
      const char e = t[p++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          auto u = hex4();
          if (!u) return std::nullopt;
          uint32_t cp = *u;
          if (cp >= 0xd800 && cp <= 0xdbff && t.substr(p, 2) == "\\u") {
            const size_t save = p;
            p += 2;
            auto lo = hex4();
            if (lo && *lo >= 0xdc00 && *lo <= 0xdfff) {
              cp = 0x10000 + ((cp - 0xd800) << 10) + (*lo - 0xdc00);
            } else {
              p = save;
              cp = 0xfffd;
            }
          } else if (cp >= 0xd800 && cp <= 0xdfff) {
            cp = 0xfffd;  // a lone surrogate has no UTF-8 form
          }
          append_utf8(out, cp);
          break;
        }
        default:
          return std::nullopt;
      }
    }
    return std::nullopt;
  }
  std::optional<qv_value> number() {
    const size_t start = p;
    bool integral = true;
    if (p < t.size() && t[p] == '-') ++p;
    while (p < t.size() && ((t[p] >= '0' && t[p] <= '9') || t[p] == '.' || t[p] == 'e' ||
                            t[p] == 'E' || t[p] == '+' || t[p] == '-')) {
      if (t[p] == '.' || t[p] == 'e' || t[p] == 'E') integral = false;
      ++p;
    }
    const std::string_view s = t.substr(start, p - start);
    qv_value v;
    if (integral) {
      int64_t n = 0;
      auto r = std::from_chars(s.data(), s.data() + s.size(), n);
      if (r.ec == std::errc() && r.ptr == s.data() + s.size() && n >= INT32_MIN && n <= INT32_MAX) {
        v.kind = QV_INT;
        v.i = int32_t(n);
        return v;
      }
    }
    double d = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), d);
    if (r.ptr != s.data() + s.size() || s.empty()) return std::nullopt;
    v.kind = QV_FLOAT;
    v.d = d;
    return v;
  }
  std::optional<qv_value> value(int depth) {
    // Each value takes some hundred bytes however short its text: the count, not the text's
    // size, bounds what a body may make the decoder hold.
    if (depth > 64 || ++values > kMaxJsonValues) return std::nullopt;
    space();
    if (p >= t.size()) return std::nullopt;
    qv_value v;
    const char c = t[p];
    if (c == '"') {
      auto s = string();
      if (!s) return std::nullopt;
      v.kind = QV_TEXT;
      v.s = std::move(*s);
      return v;
    }
    if (c == '[') {
      ++p;
      v.kind = QV_ARRAY;
      space();
      if (p < t.size() && t[p] == ']') {
        ++p;
        return v;
      }
      for (;;) {
        auto item = value(depth + 1);
        if (!item) return std::nullopt;
        v.items.push_back(std::move(*item));
        space();
        if (p < t.size() && t[p] == ',') {
          ++p;
          continue;
        }
        if (p < t.size() && t[p] == ']') {
          ++p;
          return v;
        }
        return std::nullopt;
      }
    }
    if (c == '{') {
      ++p;
      v.kind = QV_MAP;
      space();
      if (p < t.size() && t[p] == '}') {
        ++p;
        return v;
      }
      for (;;) {
        space();
        auto key = string();
        if (!key) return std::nullopt;
        space();
        if (p >= t.size() || t[p] != ':') return std::nullopt;
        ++p;
        auto item = value(depth + 1);
        if (!item) return std::nullopt;
        v.keys.push_back(std::move(*key));
        v.values.push_back(std::move(*item));
        space();
        if (p < t.size() && t[p] == ',') {
          ++p;
          continue;
        }
        if (p < t.size() && t[p] == '}') {
          ++p;
          break;
        }
        return std::nullopt;
      }
      // The bridge's tagged forms.
      if (v.keys.size() == 1 && v.keys[0] == std::string_view("\0u", 2)) {
        return qv_value{};
      }
      if (v.keys.size() == 1 && v.keys[0] == std::string_view("\0b", 2) &&
          v.values[0].kind == QV_TEXT) {
        auto bytes = unbase64(v.values[0].s);
        if (!bytes) return std::nullopt;
        qv_value b;
        b.kind = QV_BYTES;
        b.s = std::move(*bytes);
        return b;
      }
      return v;
    }
    if (lit("true")) {
      v.kind = QV_BOOL;
      v.b = true;
      return v;
    }
    if (lit("false")) {
      v.kind = QV_BOOL;
      return v;
    }
    if (lit("null")) {
      v.kind = QV_NULL;
      return v;
    }
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    return std::nullopt;
  }
};

}  // namespace

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const auto c = uint8_t(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
      ++i;
    } else if (c < 0x20) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
      ++i;
    } else {
      const size_t n = utf8_sequence(text, i);
      if (n == 0) {
        out += "\\ufffd";
        ++i;
      } else if (n == 3 && c == 0xe2 && uint8_t(text[i + 1]) == 0x80 &&
                 (uint8_t(text[i + 2]) == 0xa8 || uint8_t(text[i + 2]) == 0xa9)) {
        // Line and paragraph separators end a line in older script parsers.
        out += uint8_t(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
        i += 3;
      } else {
        out.append(text.substr(i, n));
        i += n;
      }
    }
  }
  return out + '"';
}

std::string to_json(const qv_value& v) {
  std::string out;
  write(out, v, false);
  return out;
}

std::string debug_text(const qv_value& v) {
  std::string out;
  write(out, v, true);
  return out;
}

std::optional<qv_value> from_json(std::string_view text) {
  Parser parser{text};
  auto v = parser.value(0);
  if (!v) return std::nullopt;
  parser.space();
  if (parser.p != text.size()) return std::nullopt;
  return v;
}

namespace {

qv_value* make(qv_value_kind kind) {
  auto* v = new qv_value;
  v->kind = kind;
  return v;
}

}  // namespace

void set_value_functions(qv_engine_api& api) {
  api.value_undefined = [] { return make(QV_UNDEFINED); };
  api.value_null = [] { return make(QV_NULL); };
  api.value_bool = [](int b) {
    qv_value* v = make(QV_BOOL);
    v->b = b != 0;
    return v;
  };
  api.value_int = [](int32_t i) {
    qv_value* v = make(QV_INT);
    v->i = i;
    return v;
  };
  api.value_float = [](double d) {
    qv_value* v = make(QV_FLOAT);
    v->d = d;
    return v;
  };
  api.value_text = [](const char* s, size_t n) {
    qv_value* v = make(QV_TEXT);
    if (s) v->s.assign(s, n);
    return v;
  };
  api.value_bytes = [](const uint8_t* d, size_t n) {
    qv_value* v = make(QV_BYTES);
    if (d) v->s.assign(reinterpret_cast<const char*>(d), n);
    return v;
  };
  api.value_array = [] { return make(QV_ARRAY); };
  api.value_map = [] { return make(QV_MAP); };
  api.value_error = [](const char* s, size_t n) {
    qv_value* v = make(QV_ERROR);
    if (s) v->s.assign(s, n);
    return v;
  };
  api.value_copy = [](const qv_value* v) { return v ? new qv_value(*v) : make(QV_UNDEFINED); };
  api.value_release = [](qv_value* v) { delete v; };
  api.value_kind = [](const qv_value* v) { return v ? v->kind : QV_UNDEFINED; };
  api.value_get_bool = [](const qv_value* v, int* out) -> int {
    if (!v || v->kind != QV_BOOL) return -1;
    *out = v->b;
    return 0;
  };
  api.value_get_int = [](const qv_value* v, int32_t* out) -> int {
    if (!v || v->kind != QV_INT) return -1;
    *out = v->i;
    return 0;
  };
  api.value_get_float = [](const qv_value* v, double* out) -> int {
    if (!v || (v->kind != QV_FLOAT && v->kind != QV_INT)) return -1;
    *out = v->kind == QV_INT ? v->i : v->d;
    return 0;
  };
  api.value_get_text = [](const qv_value* v, const char** s, size_t* n) -> int {
    if (!v || (v->kind != QV_TEXT && v->kind != QV_ERROR)) return -1;
    *s = v->s.c_str();
    *n = v->s.size();
    return 0;
  };
  api.value_get_bytes = [](const qv_value* v, const uint8_t** d, size_t* n) -> int {
    if (!v || v->kind != QV_BYTES) return -1;
    *d = reinterpret_cast<const uint8_t*>(v->s.data());
    *n = v->s.size();
    return 0;
  };
  api.value_count = [](const qv_value* v) -> size_t {
    if (!v) return 0;
    return v->kind == QV_ARRAY ? v->items.size() : v->kind == QV_MAP ? v->keys.size() : 0;
  };
  api.value_at = [](const qv_value* v, size_t i) -> const qv_value* {
    if (!v || v->kind != QV_ARRAY || i >= v->items.size()) return nullptr;
    return &v->items[i];
  };
  api.value_set_at = [](qv_value* a, size_t i, const qv_value* item) -> int {
    if (!a || !item || a->kind != QV_ARRAY || i > a->items.size()) return -1;
    if (i == a->items.size())
      a->items.push_back(*item);
    else
      a->items[i] = *item;
    return 0;
  };
  api.value_set_key = [](qv_value* m, const char* key, const qv_value* item) -> int {
    if (!m || !key || !item || m->kind != QV_MAP) return -1;
    for (size_t i = 0; i < m->keys.size(); ++i)
      if (m->keys[i] == key) {
        m->values[i] = *item;
        return 0;
      }
    m->keys.emplace_back(key);
    m->values.push_back(*item);
    return 0;
  };
  api.value_debug_text = [](const qv_value* v) -> char* {
    return strdup(v ? debug_text(*v).c_str() : "undefined");
  };
  api.text_free = [](char* t) { std::free(t); };
}

}  // namespace qv_engine
