#pragma once

// The JSON layer under the IPC value codec: a strict streaming reader whose refusals carry fixed
// texts and a position, the held tree for content that arrives before its tag, and a compact
// writer. The typed codecs (ipc_value_codec.h) drive these; nothing here knows a message type.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/text_quote.h"

namespace libquorvane::ipc {

inline constexpr int kNestingBudget = 128;

inline constexpr std::string_view kEofValue = "EOF while parsing a value";
inline constexpr std::string_view kEofList = "EOF while parsing a list";
inline constexpr std::string_view kEofObject = "EOF while parsing an object";
inline constexpr std::string_view kEofString = "EOF while parsing a string";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kTrailingComma = "trailing comma";

struct DecodeError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;
  // "<message> at line <l> column <c>"
  std::string to_string() const;
  bool operator==(const DecodeError&) const = default;
};

// A JSON value held before its type is known. JSON text yields only these kinds.
struct Node {
  enum class Kind : std::uint8_t { kBool, kU64, kI64, kF64, kString, kUnit, kSeq, kMap };
  Kind kind = Kind::kUnit;
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string str;
  std::vector<std::string> keys;  // map keys, parallel to items
  std::vector<Node> items;        // sequence elements or map values, in arrival order
};

// "integer `5`", "string \"a\"", "unit value", "sequence", ...
std::string describe_node(const Node& node);

// Shortest forms that read back to the same value, with ".0" on whole numbers.
std::string format_f64(double value);
std::string format_f32(float value);

std::string invalid_type_text(std::string_view unexpected, std::string_view expected);
std::string invalid_value_text(std::string_view unexpected, std::string_view expected);
std::string invalid_length_text(std::size_t length, std::string_view expected);
// "2 elements in sequence", "1 element in sequence"
std::string elements_in_sequence(std::size_t count);
std::string unknown_variant_text(std::string_view name, const std::string_view* names,
                                 std::size_t count);

struct Number {
  enum class Kind : std::uint8_t { kU64, kI64, kF64 };
  Kind kind = Kind::kU64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string describe() const;
};

// Reads one frame's text. Every operation returns false after recording its refusal; the first
// refusal ends the decoding, so callers return at once.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  // Skips white space; the next byte, or -1 at the end of the text.
  int peek_ws();
  int peek() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1; }
  void eat() { ++pos_; }
  bool at_end() const { return pos_ >= text_.size(); }

  bool fail(std::string_view message);
  bool failed() const { return failed_; }
  void clear_error() { failed_ = false; }
  DecodeError error() const;

  // One nesting level for an array or object about to be opened.
  bool enter();
  void leave() { ++remaining_depth_; }

  bool parse_ident(std::string_view rest);
  // The reader stands on the opening quote.
  bool parse_string(std::string& out);
  // The reader stands on '-' or a digit.
  bool parse_number(Number& out);
  // Refuses the value at the reader as of the wrong kind: scalars are consumed to be described,
  // arrays and objects are not; a byte that starts no value gives "expected value".
  bool invalid_type(std::string_view expected);

  // Array element protocol: 1 when an element follows, 0 at the closing bracket (not consumed).
  int seq_next(bool& first);
  // After the last wanted element: the closing bracket, or the refusal of what stands there.
  bool seq_end();
  // Object key protocol: 1 when a key follows (the reader on its quote), 0 at the closing brace.
  int map_next(bool& first);
  bool colon();
  // A string at the reader (after white space), else the invalid-type refusal against `expected`.
  bool read_identifier(std::string& out, std::string_view expected);
  // True in `is_null` after consuming "null"; false (nothing consumed) for any other value.
  bool read_null(bool& is_null);

  bool skip_value();
  bool buffer_value(Node& out);
  // After the value: only white space.
  bool finish();

 private:
  bool parse_escape(std::string& out);
  bool decode_hex(std::uint16_t& out);

  std::string_view text_;
  std::size_t pos_ = 0;
  int remaining_depth_ = kNestingBudget;
  bool failed_ = false;
  std::string error_;
  std::size_t error_pos_ = 0;
};

// Compact JSON output; the buffer only grows.
class JsonWriter {
 public:
  JsonWriter() { out_.reserve(128); }
  void raw(std::string_view text) { out_.append(text); }
  void ch(char c) { out_.push_back(c); }
  // A JSON string; text that is not UTF-8 is written lossily (each broken piece as U+FFFD).
  void string(std::string_view text);
  void boolean(bool value) { out_.append(value ? "true" : "false"); }
  void null() { out_.append("null"); }
  void u64(std::uint64_t value);
  void i64(std::int64_t value);
  void f32(float value);
  std::string take() && { return std::move(out_); }
  const std::string& text() const { return out_; }

 private:
  void escaped(std::string_view utf8_text);

  std::string out_;
};

// The single-line or multi-line diagnostic layout.
class DebugOut {
 public:
  explicit DebugOut(bool multi_line) : multi_line_(multi_line) {}
  void text(std::string_view s) { out_.append(s); }
  bool multi_line() const { return multi_line_; }
  int depth() const { return depth_; }
  std::string take() && { return std::move(out_); }

  // A composite: `open` goes before the first item, items are separated by ", " (single line) or
  // put one per line with a trailing ","; `close` ends it (`spaced` puts a blank before a brace).
  class Composite {
   public:
    Composite(DebugOut& out, std::string_view open, std::string_view close, bool spaced)
        : out_(out), open_(open), close_(close), spaced_(spaced) {}
    template <class F>
    void item(F&& write) {
      begin_item();
      ++out_.depth_;
      write();
      --out_.depth_;
      end_item();
    }
    // An empty composite prints `empty` (a struct without fields prints its name only).
    void finish(std::string_view empty);

   private:
    void begin_item();
    void end_item();
    DebugOut& out_;
    std::string_view open_;
    std::string_view close_;
    bool spaced_;
    bool any_ = false;
  };

 private:
  bool multi_line_;
  int depth_ = 0;
  std::string out_;
};

// True when `text` is well-formed UTF-8.
bool is_utf8(std::string_view text);

}  // namespace libquorvane::ipc
