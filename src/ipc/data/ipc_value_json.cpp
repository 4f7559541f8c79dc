/*
 * Reads JSON through a cursor that moves forward over a text, writes JSON strings and numbers, and
 * lays out nested diagnostic text. The caller drives the reader: seq_next and map_next tell
 * whether another entry follows, calls such as parse_string, skip_value or buffer_value consume
 * it, and finish checks that nothing is left over. The reader's methods share pos_ and one error
 * slot filled by fail(), so a false or negative result has to end the decode; error() then turns
 * the stored position into a line and column. Error messages and the float writer share one number
 * formatter.
 */
#include "src/ipc/data/ipc_value_json.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "libs/base/utf8_text.h"

namespace libquorvane::ipc {

namespace {

// Both helpers take int so that the negative value peek() gives at the end of the text can be
// passed straight in and simply tests false.
bool is_ws(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Digits and decimal exponent of the shortest round-trip form, then laid out with the fixed
// form inside [-5, limit) and the exponent form outside it.
template <class F>
std::string format_float(F value, int limit) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  // The sign is taken from the text, not from a comparison with zero, so negative zero keeps it
  // and comes out as "-0.0".
  bool negative = !sci.empty() && sci[0] == '-';
  if (negative) sci.erase(0, 1);
  auto e = sci.find('e');
  std::string mantissa = sci.substr(0, e);
  int exponent = std::stoi(sci.substr(e + 1));
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int length = static_cast<int>(digits.size());
  // With 1500.0 the scientific text is 1.5e+03, so digits is "15", length is 2 and kk is 4: the
  // point belongs after four digits, two of which must be filled in as zeros.
  int kk = exponent + 1;  // position of the decimal point after the first digit
  std::string out = negative ? "-" : "";
  if (digits == "0") {
    out += "0.0";
  } else if (kk >= length && kk <= limit) {
    // A whole number still gets ".0", so 1500.0 prints as "1500.0" and parse_number reads it back
    // as a float, not an integer.
    out += digits + std::string(kk - length, '0') + ".0";
  } else if (kk > 0 && kk <= limit) {
    out += digits.substr(0, kk) + "." + digits.substr(kk);
  } else if (kk > -5 && kk <= 0) {
    // For 0.00012 the exponent is -4 and kk is -3, which puts three zeros between the point and
    // "12". The smallest kk handled here is -4, as in 0.00001; 0.000001 goes to the exponent form
    // as "1e-6".
    out += "0." + std::string(-kk, '0') + digits;
  } else {
    out += digits.substr(0, 1);
    if (length > 1) out += "." + digits.substr(1);
    // The exponent is written without a plus sign or padding, so 1e16 as a double, where kk is 17
    // and the limit 16, gives "1e16".
    out += "e" + std::to_string(kk - 1);
  }
  return out;
}

}  // namespace

std::string DecodeError::to_string() const {
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::string format_f64(double value) { return format_float(value, 16); }
// The value stays a float all the way to to_chars, so 0.1f prints as "0.1"; widening it to double
// first would print the extra digits of the nearest float. The lower limit also switches to
// exponents earlier: 1e13f gives "1e13", while the same double gives "10000000000000.0".
std::string format_f32(float value) { return format_float(value, 13); }

std::string Number::describe() const {
  switch (kind) {
    case Kind::kU64:
      return fmt::format("integer `{}`", u);
    case Kind::kI64:
      return fmt::format("integer `{}`", i);
    case Kind::kF64:
      return fmt::format("floating point `{}`", format_f64(f));
  }
  return {};
}

// Names the content of an already buffered value for use as the "unexpected" part of a message.
// The wording follows JsonReader::invalid_type, except that a null is called "unit value" here and
// "null" there.
std::string describe_node(const Node& node) {
  switch (node.kind) {
    case Node::Kind::kBool:
      return fmt::format("boolean `{}`", node.b);
    case Node::Kind::kU64:
      return fmt::format("integer `{}`", node.u);
    case Node::Kind::kI64:
      return fmt::format("integer `{}`", node.i);
    case Node::Kind::kF64:
      return fmt::format("floating point `{}`", format_f64(node.f));
    case Node::Kind::kString:
      return "string " + base::debug_quote(node.str);
    case Node::Kind::kUnit:
      return "unit value";
    case Node::Kind::kSeq:
      return "sequence";
    case Node::Kind::kMap:
      return "map";
  }
  return {};
}

std::string invalid_type_text(std::string_view unexpected, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected, expected);
}
std::string invalid_value_text(std::string_view unexpected, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", unexpected, expected);
}
std::string invalid_length_text(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}
std::string elements_in_sequence(std::size_t count) {
  return count == 1 ? std::string("1 element in sequence")
                    : fmt::format("{} elements in sequence", count);
}

// The wording depends on count: "no variants", one quoted name, two joined by "or", and from three
// up "one of `a`, `b`, `c`". names must hold at least count entries and is not read when count is
// 0.
std::string unknown_variant_text(std::string_view name, const std::string_view* names,
                                 std::size_t count) {
  std::string list;
  if (count == 0) {
    list = "no variants";
  } else if (count == 1) {
    list = fmt::format("`{}`", names[0]);
  } else if (count == 2) {
    list = fmt::format("`{}` or `{}`", names[0], names[1]);
  } else {
    list = "one of ";
    for (std::size_t i = 0; i < count; ++i) {
      if (i) list += ", ";
      list += fmt::format("`{}`", names[i]);
    }
  }
  return fmt::format("unknown variant `{}`, expected {}", name, list);
}

bool is_utf8(std::string_view text) { return base::utf8_valid(text); }

// ---- reader ----

int JsonReader::peek_ws() {
  while (pos_ < text_.size() && is_ws(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  // The skipped whitespace stays consumed, so an error raised next is placed after it.
  return peek();
}

// Returns false so that callers can write "return fail(...)". A second call replaces the earlier
// message and position, which is why callers return at once on a failure instead of trying
// something else.
bool JsonReader::fail(std::string_view message) {
  failed_ = true;
  error_.assign(message);
  error_pos_ = pos_;
  return false;
}

DecodeError JsonReader::error() const {
  DecodeError e;
  e.message = error_;
  e.line = 1;
  std::size_t line_start = 0;
  std::size_t end = std::min(error_pos_, text_.size());
  for (std::size_t i = 0; i < end; ++i) {
    if (text_[i] == '\n') {
      ++e.line;
      line_start = i + 1;
    }
  }
  // The column is the number of bytes between the line start and the error position. Where a
  // caller eats the offending byte before fail(), this equals that byte's 1-based column: a
  // control byte right after "a in a string is the third byte and gives column 3. Multi-byte
  // characters count once per byte.
  e.column = end - line_start;
  return e;
}

// Spends one level of nesting. Because the counter is decremented before the test, a budget of N
// allows N - 1 open containers and refuses the next one. Callers run this before eating the
// bracket and pair it with leave() once the container is closed.
bool JsonReader::enter() {
  if (--remaining_depth_ == 0) return fail("recursion limit exceeded");
  return true;
}

// Matches the remainder of a literal whose first letter the caller has already eaten, such as
// "ull" for null. What follows the literal is not looked at; the next structural check deals with
// it.
bool JsonReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    int c = peek();
    if (c < 0) return fail(kEofValue);
    eat();
    if (c != static_cast<unsigned char>(expected)) return fail("expected ident");
  }
  return true;
}

// Reads exactly four hex digits in either case, most significant first: "00e9" builds 0, 0, 0xE,
// 0xE9. A short or bad group fails, with the cursor past the digits already read.
bool JsonReader::decode_hex(std::uint16_t& out) {
  out = 0;
  for (int k = 0; k < 4; ++k) {
    int c = peek();
    if (c < 0) return fail(kEofString);
    eat();
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      return fail("invalid escape");
    }
    out = static_cast<std::uint16_t>(out * 16 + v);
  }
  return true;
}

namespace {
void append_utf8(std::string& out, std::uint32_t cp) { base::utf8_append(out, cp); }
}  // namespace

bool JsonReader::parse_escape(std::string& out) {
  int c = peek();
  if (c < 0) return fail(kEofString);
  eat();
  switch (c) {
    case '"':
      out.push_back('"');
      return true;
    case '\\':
      out.push_back('\\');
      return true;
    case '/':
      out.push_back('/');
      return true;
    case 'b':
      out.push_back('\b');
      return true;
    case 'f':
      out.push_back('\f');
      return true;
    case 'n':
      out.push_back('\n');
      return true;
    case 'r':
      out.push_back('\r');
      return true;
    case 't':
      out.push_back('\t');
      return true;
    case 'u':
      break;
    default:
      return fail("invalid escape");
  }
  std::uint16_t n1;
  if (!decode_hex(n1)) return false;
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) return fail("lone leading surrogate in hex escape");
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    append_utf8(out, n1);
    return true;
  }
  if (peek() < 0) return fail(kEofString);
  if (peek() != '\\') {
    eat();
    return fail("unexpected end of hex escape");
  }
  eat();
  if (peek() < 0) return fail(kEofString);
  if (peek() != 'u') {
    eat();
    return fail("unexpected end of hex escape");
  }
  eat();
  std::uint16_t n2;
  if (!decode_hex(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fail("lone leading surrogate in hex escape");
  std::uint32_t cp = ((static_cast<std::uint32_t>(n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
  append_utf8(out, cp);
  return true;
}

// The cursor must already be on the opening quote, which is skipped without a check. Plain runs
// are copied in one piece and the loop stops only for a quote, a backslash or a control byte. On
// failure out holds whatever was decoded so far.
bool JsonReader::parse_string(std::string& out) {
  out.clear();
  eat();  // the opening quote
  for (;;) {
    std::size_t start = pos_;
    while (pos_ < text_.size()) {
      // Compared as unsigned, because with a signed char the bytes from 0x80 up would be negative
      // and be taken for control characters. They are copied as they stand, without a UTF-8 check.
      unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    out.append(text_.substr(start, pos_ - start));
    int c = peek();
    if (c < 0) return fail(kEofString);
    if (c == '"') {
      eat();
      return true;
    }
    if (c == '\\') {
      eat();
      if (!parse_escape(out)) return false;
      continue;
    }
    eat();
    return fail("control character (\\u0000-\\u001F) found while parsing a string");
  }
}

// Scans the number by the JSON grammar first and picks its kind afterwards. Non-negative integers
// that fit become kU64, integers below zero that fit become kI64, and the rest become kF64, so a
// kI64 result is strictly negative.
bool JsonReader::parse_number(Number& out) {
  std::size_t start = pos_;
  bool negative = false;
  if (peek() == '-') {
    negative = true;
    eat();
  }
  int c = peek();
  if (c < 0) return fail(kEofValue);
  std::uint64_t value = 0;
  bool overflow = false;
  if (c == '0') {
    eat();
    // A zero may only be followed by a point, an exponent or the end of the number, so "0.5"
    // passes and "01" is refused.
    if (is_digit(peek())) return fail("invalid number");
  } else if (c >= '1' && c <= '9') {
    while (is_digit(peek())) {
      unsigned d = static_cast<unsigned>(peek() - '0');
      // Tests before multiplying, as the product could wrap. With value 1844674407370955161, a
      // next digit of 5 still fits and gives the largest 64-bit value, while 6 overflows. The loop
      // goes on eating digits after that, because the whole token is needed for the conversion to
      // double.
      if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
      if (!overflow) value = value * 10 + d;
      eat();
    }
  } else {
    eat();
    return fail("invalid number");
  }
  bool is_float = overflow;
  if (peek() == '.') {
    is_float = true;
    eat();
    if (peek() < 0) return fail(kEofValue);
    if (!is_digit(peek())) {
      eat();
      return fail("invalid number");
    }
    while (is_digit(peek())) eat();
  }
  if (peek() == 'e' || peek() == 'E') {
    is_float = true;
    eat();
    if (peek() == '+' || peek() == '-') eat();
    if (peek() < 0) return fail(kEofValue);
    if (!is_digit(peek())) {
      eat();
      return fail("invalid number");
    }
    while (is_digit(peek())) eat();
  }
  if (is_float) {
    std::string_view digits = text_.substr(start, pos_ - start);
    double d = 0;
    auto res = std::from_chars(digits.data(), digits.data() + digits.size(), d);
    if (res.ec == std::errc::result_out_of_range) {
      // A magnitude too small reads as zero; only one too large is refused.
      auto e = digits.find_first_of("eE");
      bool tiny = e != std::string_view::npos && e + 1 < digits.size() && digits[e + 1] == '-';
      if (!tiny) return fail("number out of range");
      // The sign survives, so "-1e-400" reads as negative zero.
      d = negative ? -0.0 : 0.0;
    }
    if (std::isinf(d)) return fail("number out of range");
    out.kind = Number::Kind::kF64;
    out.f = d;
    return true;
  }
  if (!negative) {
    out.kind = Number::Kind::kU64;
    out.u = value;
    return true;
  }
  // An integer cannot hold negative zero, so "-0" turns into the float -0.0 and is described as a
  // floating point value in messages.
  if (value == 0) {
    out.kind = Number::Kind::kF64;
    out.f = -0.0;
  } else if (value <= (std::uint64_t{1} << 63)) {
    out.kind = Number::Kind::kI64;
    // Negating in unsigned arithmetic avoids signed overflow at the lower bound: 2^63 maps to the
    // smallest int64, which has no positive counterpart.
    out.i = static_cast<std::int64_t>(0 - value);
  } else {
    out.kind = Number::Kind::kF64;
    out.f = -static_cast<double>(value);
  }
  return true;
}

// Reports that the next value has the wrong type and returns false on every path. Scalars are
// consumed first, so the error position lies after them and a malformed one reports its own syntax
// error instead. For an array or object the cursor stays on the bracket.
bool JsonReader::invalid_type(std::string_view expected) {
  int c = peek_ws();
  if (c < 0) return fail(kEofValue);
  std::string unexpected;
  switch (c) {
    case 'n':
      eat();
      if (!parse_ident("ull")) return false;
      unexpected = "null";
      break;
    case 't':
      eat();
      if (!parse_ident("rue")) return false;
      unexpected = "boolean `true`";
      break;
    case 'f':
      eat();
      if (!parse_ident("alse")) return false;
      unexpected = "boolean `false`";
      break;
    case '"': {
      std::string s;
      if (!parse_string(s)) return false;
      unexpected = "string " + base::debug_quote(s);
      break;
    }
    case '[':
      unexpected = "sequence";
      break;
    case '{':
      unexpected = "map";
      break;
    default:
      if (c == '-' || is_digit(c)) {
        Number n;
        if (!parse_number(n)) return false;
        unexpected = n.describe();
        break;
      }
      return fail(kExpectedValue);
  }
  return fail(invalid_type_text(unexpected, expected));
}

// Returns 1 with the cursor on the next element, 0 with it on the closing bracket, which the
// caller must eat, and -1 after a failure. The caller sets first to true before the loop. For
// [1,2] the calls give 1, then 1 after eating the comma, then 0.
int JsonReader::seq_next(bool& first) {
  int c = peek_ws();
  if (c < 0) return fail(kEofList), -1;
  if (c == ']') return 0;
  if (c == ',' && !first) {
    eat();
    c = peek_ws();
  } else if (first) {
    // A comma right after the opening bracket also lands here and is left unread, so "[,1]"
    // returns 1 and fails in the value reader that runs next.
    first = false;
  } else {
    return fail("expected `,` or `]`"), -1;
  }
  if (c == ']') return fail(kTrailingComma), -1;
  if (c < 0) return fail(kEofValue), -1;
  return 1;
}

// Closes an array after the caller has taken the elements it wants. Another element is an error,
// and the look past the comma separates "[1,]", a trailing comma, from "[1,2]", which has more
// than was asked for.
bool JsonReader::seq_end() {
  int c = peek_ws();
  if (c == ']') {
    eat();
    return true;
  }
  if (c == ',') {
    eat();
    if (peek_ws() == ']') return fail(kTrailingComma);
    return fail(kTrailingCharacters);
  }
  if (c < 0) return fail(kEofList);
  return fail(kTrailingCharacters);
}

// Works like seq_next for objects, but 1 also guarantees that the cursor is on a quote, as
// parse_string requires. The caller then reads the key, calls colon() and reads the value.
int JsonReader::map_next(bool& first) {
  int c = peek_ws();
  if (c < 0) return fail(kEofObject), -1;
  if (c == '}') return 0;
  if (c == ',' && !first) {
    eat();
    c = peek_ws();
  } else if (first) {
    first = false;
  } else {
    return fail("expected `,` or `}`"), -1;
  }
  if (c == '"') return 1;
  if (c == '}') return fail(kTrailingComma), -1;
  if (c < 0) return fail(kEofValue), -1;
  return fail("key must be a string"), -1;
}

bool JsonReader::colon() {
  int c = peek_ws();
  if (c == ':') {
    eat();
    return true;
  }
  if (c < 0) return fail(kEofObject);
  return fail("expected `:`");
}

bool JsonReader::read_identifier(std::string& out, std::string_view expected) {
  int c = peek_ws();
  if (c < 0) return fail(kEofValue);
  if (c == '"') return parse_string(out);
  return invalid_type(expected);
}

// The result tells whether reading may go on, and is_null whether a null was there. For another
// value, or at the end of the text, nothing but whitespace is consumed, so the caller reads the
// value next and that read reports a missing one.
bool JsonReader::read_null(bool& is_null) {
  is_null = false;
  int c = peek_ws();
  if (c != 'n') return true;
  eat();
  if (!parse_ident("ull")) return false;
  is_null = true;
  return true;
}

// Consumes one complete value and drops it, with the same syntax checks and depth limit as
// buffer_value. An ignored field can therefore still fail the whole decode.
bool JsonReader::skip_value() {
  Node ignored;
  int c = peek_ws();
  if (c < 0) return fail(kEofValue);
  switch (c) {
    case 'n':
      eat();
      return parse_ident("ull");
    case 't':
      eat();
      return parse_ident("rue");
    case 'f':
      eat();
      return parse_ident("alse");
    case '"':
      return parse_string(ignored.str);
    case '[': {
      if (!enter()) return false;
      eat();
      bool first = true;
      for (;;) {
        int h = seq_next(first);
        if (h < 0) return false;
        if (h == 0) break;
        if (!skip_value()) return false;
      }
      eat();
      leave();
      return true;
    }
    case '{': {
      if (!enter()) return false;
      eat();
      bool first = true;
      for (;;) {
        int h = map_next(first);
        if (h < 0) return false;
        if (h == 0) break;
        if (!parse_string(ignored.str) || !colon() || !skip_value()) return false;
      }
      eat();
      leave();
      return true;
    }
    default:
      if (c == '-' || is_digit(c)) {
        Number n;
        return parse_number(n);
      }
      return fail(kExpectedValue);
  }
}

// Reads one value of unknown shape into a tree that can be examined later. out is reset first, and
// after a failure it may be partly filled, so it is only meaningful when the result is true.
bool JsonReader::buffer_value(Node& out) {
  out = Node{};
  int c = peek_ws();
  if (c < 0) return fail(kEofValue);
  switch (c) {
    case 'n':
      eat();
      out.kind = Node::Kind::kUnit;
      return parse_ident("ull");
    case 't':
      eat();
      out.kind = Node::Kind::kBool;
      out.b = true;
      return parse_ident("rue");
    case 'f':
      eat();
      // b is not assigned here and keeps what Node{} gave it, so that default decides how a JSON
      // false reads.
      out.kind = Node::Kind::kBool;
      return parse_ident("alse");
    case '"':
      out.kind = Node::Kind::kString;
      return parse_string(out.str);
    case '[': {
      if (!enter()) return false;
      eat();
      out.kind = Node::Kind::kSeq;
      bool first = true;
      for (;;) {
        int h = seq_next(first);
        if (h < 0) return false;
        if (h == 0) break;
        out.items.emplace_back();
        // The reference into items stays valid during the recursion, because the nested call
        // appends only to the child's own vectors.
        if (!buffer_value(out.items.back())) return false;
      }
      eat();
      leave();
      return true;
    }
    case '{': {
      if (!enter()) return false;
      eat();
      out.kind = Node::Kind::kMap;
      bool first = true;
      for (;;) {
        int h = map_next(first);
        if (h < 0) return false;
        if (h == 0) break;
        // keys[n] belongs to items[n], so both grow together. Duplicate keys are kept in the order
        // read; merging or refusing them is left to whoever walks the node.
        out.keys.emplace_back();
        if (!parse_string(out.keys.back()) || !colon()) return false;
        out.items.emplace_back();
        if (!buffer_value(out.items.back())) return false;
      }
      eat();
      leave();
      return true;
    }
    default:
      if (c == '-' || is_digit(c)) {
        Number n;
        if (!parse_number(n)) return false;
        switch (n.kind) {
          case Number::Kind::kU64:
            out.kind = Node::Kind::kU64;
            out.u = n.u;
            break;
          case Number::Kind::kI64:
            out.kind = Node::Kind::kI64;
            out.i = n.i;
            break;
          case Number::Kind::kF64:
            out.kind = Node::Kind::kF64;
            out.f = n.f;
            break;
        }
        return true;
      }
      return fail(kExpectedValue);
  }
}

// Call this after the top-level value. The value readers stop at the end of their value, so
// without it "1 2" would be accepted as 1.
bool JsonReader::finish() {
  if (peek_ws() >= 0) return fail(kTrailingCharacters);
  return true;
}

// ---- writer ----

void JsonWriter::string(std::string_view text) {
  // Every reader refuses a frame that is not UTF-8 and drops it unseen, so bytes that are not
  // text (a Latin-1 file name) are written lossily: the frame still reads back.
  if (!base::utf8_valid(text)) {
    const std::string lossy = base::utf8_lossy(text);
    escaped(lossy);
    return;
  }
  escaped(text);
}

// Quotes text and copies the stretches between special bytes in one piece; start marks the first
// byte not yet written. Bytes from 0x80 up pass through unchanged, so the caller must supply valid
// UTF-8, as string() does.
void JsonWriter::escaped(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out_.push_back('"');
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out_.append(text.substr(start, i - start));
    start = i + 1;
    switch (c) {
      case '"':
        out_.append("\\\"");
        break;
      case '\\':
        out_.append("\\\\");
        break;
      case '\b':
        out_.append("\\b");
        break;
      case '\f':
        out_.append("\\f");
        break;
      case '\n':
        out_.append("\\n");
        break;
      case '\r':
        out_.append("\\r");
        break;
      case '\t':
        out_.append("\\t");
        break;
      default:
        out_.append("\\u00");
        out_.push_back(kHex[c >> 4]);
        out_.push_back(kHex[c & 0xF]);
    }
  }
  out_.append(text.substr(start));
  out_.push_back('"');
}

void JsonWriter::u64(std::uint64_t value) {
  char buf[24];
  // to_chars writes no terminator, so res.ptr marks the end. The longest 64-bit value takes 20
  // characters, sign included, and cannot fail for lack of room.
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, res.ptr);
}

void JsonWriter::i64(std::int64_t value) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, res.ptr);
}

void JsonWriter::f32(float value) {
  // JSON has no spelling for NaN or infinity, so they are written as null and do not read back as
  // numbers.
  if (!std::isfinite(value)) {
    null();
    return;
  }
  out_.append(format_f32(value));
}

// ---- diagnostic layout ----

void DebugOut::Composite::begin_item() {
  if (out_.multi_line_) {
    if (!any_) {
      if (spaced_) out_.text(" ");
      out_.text(open_);
    }
    out_.text("\n");
    // Items sit one level deeper than the line that opened the composite: at depth_ 1 they are
    // indented by 8 spaces and finish() puts the closing bracket at 4.
    out_.text(std::string(static_cast<std::size_t>(out_.depth_ + 1) * 4, ' '));
  } else {
    if (!any_) {
      if (spaced_) out_.text(" ");
      out_.text(open_);
      if (spaced_) out_.text(" ");
    } else {
      out_.text(", ");
    }
  }
  any_ = true;
}

void DebugOut::Composite::end_item() {
  // In the multi-line layout the last item gets a comma too; on one line begin_item() writes the
  // separators instead.
  if (out_.multi_line_) out_.text(",");
}

void DebugOut::Composite::finish(std::string_view empty) {
  if (!any_) {
    out_.text(empty);
    return;
  }
  if (out_.multi_line_) {
    out_.text("\n");
    out_.text(std::string(static_cast<std::size_t>(out_.depth_) * 4, ' '));
  } else if (spaced_) {
    out_.text(" ");
  }
  out_.text(close_);
}

}  // namespace libquorvane::ipc
