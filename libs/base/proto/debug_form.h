#pragma once

// The debug form of protocol messages: a readable rendering of a whole record (every field, the
// oneof, unknown fields and the cached size) for log records and error texts, compact on one line
// or multi-line with nested values indented by four spaces. It is driven by the message tables,
// so every generated type prints by the same rules.
//
//   LOG_INFO(target, "Option update: {}", option);         // compact
//   fmt::format("{:#}", msg);                               // multi-line
//   fmt::format("{:x}", msg);                               // integers in hexadecimal
//   LOG_INFO(target, "job set_files: {}", debug_list(files));

#include <fmt/format.h>

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "libs/base/proto/field_table.h"

namespace base::proto {

// Where the form goes. A write that returns false ends the form at once.
class TextSink {
 public:
  virtual bool write(std::string_view text) = 0;

 protected:
  ~TextSink() = default;
};

// Appends to a string; never fails.
class StringSink final : public TextSink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  bool write(std::string_view text) override {
    out_.append(text);
    return true;
  }

 private:
  std::string& out_;
};

struct DebugOptions {
  bool multi_line = false;
  bool lower_hex = false;  // integers in lowercase hexadecimal (wins over upper_hex)
  bool upper_hex = false;
};

// A destination together with the requests of the caller.
struct DebugFormatter {
  TextSink& sink;
  DebugOptions options;
};

// The seven fixed words of the form.
inline constexpr std::string_view kDebugAbsent = "None";
inline constexpr std::string_view kDebugPresent = "Some";
inline constexpr std::string_view kDebugNested = "MessageField";
inline constexpr std::string_view kDebugExtras = "SpecialFields";
inline constexpr std::string_view kDebugUnknownStore = "UnknownFields";
inline constexpr std::string_view kDebugUnknownValues = "UnknownValues";
inline constexpr std::string_view kDebugCachedSize = "CachedSize";

// Each returns false when the destination failed; nothing is written after the failing write.
bool debug_form(const void* msg, const MessageTable& table, const DebugFormatter& f);
// The value of the message's oneof alone (the type must have one).
bool debug_form_oneof(const void* msg, const MessageTable& table, const DebugFormatter& f);
// An enumeration value: its declared name, or the number.
bool debug_form_enum(int32_t number, const EnumTable& enumeration, const DebugFormatter& f);
// A signed 32-bit number, as an enumeration number without a name prints.
bool debug_form_int32(int32_t number, const DebugFormatter& f);
// A text as a quoted string, and a byte buffer as a byte string, as they print inside a record.
bool debug_form_string(std::string_view text, const DebugFormatter& f);
bool debug_form_bytes(const Bytes& bytes, const DebugFormatter& f);
// A list of `count` records of one type, `stride` bytes apart (as in a std::vector).
bool debug_form_list(const void* first, size_t count, size_t stride, const MessageTable& table,
                     const DebugFormatter& f);

template <class T>
concept TabledMessage = requires {
  { T::table() } -> std::convertible_to<const MessageTable&>;
};

template <TabledMessage T>
bool debug_form(const T& msg, const DebugFormatter& f) {
  return debug_form(&msg, T::table(), f);
}

template <TabledMessage T>
bool debug_form(std::span<const T> records, const DebugFormatter& f) {
  return debug_form_list(records.data(), records.size(), sizeof(T), T::table(), f);
}

template <TabledMessage T>
std::string debug_string(const T& msg, DebugOptions options = {}) {
  std::string out;
  StringSink sink(out);
  debug_form(msg, DebugFormatter{sink, options});
  return out;
}

// A list of records for fmt: fmt::format("{}", debug_list(files)).
template <TabledMessage T>
struct DebugList {
  std::span<const T> records;
};
template <TabledMessage T>
DebugList<T> debug_list(const std::vector<T>& records) {
  return {records};
}

// At most the first `limit` bytes of a record's form for fmt, then "..." where the form went on:
// for records a peer sent, whose whole form (unknown fields as byte lists) can be many times the
// size of the frame that carried them. LOG_INFO(target, "{}", debug_prefix(msg)).
inline constexpr std::size_t kPeerRecordLogBytes = 4096;
template <TabledMessage T>
struct DebugPrefix {
  const T& msg;
  std::size_t limit;
};
template <TabledMessage T>
DebugPrefix<T> debug_prefix(const T& msg, std::size_t limit = kPeerRecordLogBytes) {
  return {msg, limit};
}

// An enumeration value for fmt: fmt::format("{}", debug_enum(number, table)).
struct DebugEnum {
  int32_t number;
  const EnumTable& enumeration;
};
inline DebugEnum debug_enum(int32_t number, const EnumTable& enumeration) {
  return {number, enumeration};
}

// A generated enumeration (it has `enum_name`, found by argument-dependent lookup): its value's
// name, or the bare number for a number the enumeration does not declare.
template <class E>
concept GeneratedEnum = std::is_enum_v<E> && requires(E e) {
  { enum_name(e) } -> std::convertible_to<std::string_view>;
};

template <GeneratedEnum E>
bool debug_form(E value, const DebugFormatter& f) {
  const std::string_view name = enum_name(value);
  if (!name.empty()) return f.sink.write(name);
  return debug_form_int32(static_cast<int32_t>(value), f);
}

namespace debug_form_detail {

// Format flags: "#" multi-line, "x" lowercase and "X" uppercase hexadecimal, in any combination.
struct FormatSpec {
  DebugOptions options;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    for (; it != ctx.end() && *it != '}'; ++it) {
      if (*it == '#') {
        options.multi_line = true;
      } else if (*it == 'x') {
        options.lower_hex = true;
      } else if (*it == 'X') {
        options.upper_hex = true;
      } else {
        throw fmt::format_error("invalid format for a message");
      }
    }
    return it;
  }
};

template <class Out>
class OutputSink final : public TextSink {
 public:
  explicit OutputSink(Out out) : out_(out) {}
  bool write(std::string_view text) override {
    out_ = std::copy(text.begin(), text.end(), out_);
    return true;
  }
  Out out() const { return out_; }

 private:
  Out out_;
};

// Passes on the first `limit` bytes (cut only between whole UTF-8 characters), then ends the
// form with "...".
template <class Out>
class PrefixSink final : public TextSink {
 public:
  PrefixSink(Out out, std::size_t limit) : out_(out), left_(limit) {}
  bool write(std::string_view text) override {
    if (text.size() <= left_) {
      out_ = std::copy(text.begin(), text.end(), out_);
      left_ -= text.size();
      return true;
    }
    std::size_t keep = left_;
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
    out_ = std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(keep), out_);
    constexpr std::string_view kCut = "...";
    out_ = std::copy(kCut.begin(), kCut.end(), out_);
    left_ = 0;
    return false;
  }
  Out out() const { return out_; }

 private:
  Out out_;
  std::size_t left_;
};

template <class Fn>
auto format_into(fmt::format_context& ctx, Fn&& fn) {
  OutputSink sink(ctx.out());
  fn(sink);
  return sink.out();
}

}  // namespace debug_form_detail

}  // namespace base::proto

template <base::proto::TabledMessage T>
struct fmt::formatter<T> : base::proto::debug_form_detail::FormatSpec {
  auto format(const T& msg, fmt::format_context& ctx) const {
    return base::proto::debug_form_detail::format_into(ctx, [&](base::proto::TextSink& sink) {
      base::proto::debug_form(msg, base::proto::DebugFormatter{sink, options});
    });
  }
};

template <base::proto::TabledMessage T>
struct fmt::formatter<base::proto::DebugList<T>> : base::proto::debug_form_detail::FormatSpec {
  auto format(const base::proto::DebugList<T>& list, fmt::format_context& ctx) const {
    return base::proto::debug_form_detail::format_into(ctx, [&](base::proto::TextSink& sink) {
      base::proto::debug_form(list.records, base::proto::DebugFormatter{sink, options});
    });
  }
};

template <base::proto::TabledMessage T>
struct fmt::formatter<base::proto::DebugPrefix<T>> : base::proto::debug_form_detail::FormatSpec {
  auto format(const base::proto::DebugPrefix<T>& prefix, fmt::format_context& ctx) const {
    base::proto::debug_form_detail::PrefixSink sink(ctx.out(), prefix.limit);
    base::proto::debug_form(prefix.msg, base::proto::DebugFormatter{sink, options});
    return sink.out();
  }
};

// Generated enumerations print in their enumeration form: fmt::format("{}", permission).
template <base::proto::GeneratedEnum E>
struct fmt::formatter<E> : base::proto::debug_form_detail::FormatSpec {
  auto format(E value, fmt::format_context& ctx) const {
    return base::proto::debug_form_detail::format_into(ctx, [&](base::proto::TextSink& sink) {
      base::proto::debug_form(value, base::proto::DebugFormatter{sink, options});
    });
  }
};

template <>
struct fmt::formatter<base::proto::DebugEnum> : base::proto::debug_form_detail::FormatSpec {
  auto format(const base::proto::DebugEnum& value, fmt::format_context& ctx) const {
    return base::proto::debug_form_detail::format_into(ctx, [&](base::proto::TextSink& sink) {
      base::proto::debug_form_enum(value.number, value.enumeration,
                                   base::proto::DebugFormatter{sink, options});
    });
  }
};
