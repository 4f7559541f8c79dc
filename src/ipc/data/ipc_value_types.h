#pragma once

// What a header needs to declare IPC values: the byte types, the field flags and descriptors,
// the macros that declare records and enum variants once, and the entry points for one value.
// The codec itself (ipc_value_codec.h, ipc_value_tagged.h) is included by .cpp files only, so
// that includers of the message headers see declarations and no codec bodies.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "src/ipc/data/ipc_value_json.h"

namespace libquorvane::ipc {

using ByteVector = std::vector<std::uint8_t>;
// Read from an array of bytes or from a string's bytes; printed as a byte string.
struct ByteBuffer {
  ByteVector bytes;
  bool operator==(const ByteBuffer&) const = default;
};
using BytesResult = std::expected<ByteVector, std::string>;
// A machine-word count ("usize" in refusals); a type of its own so its refusals name it.
using Usize = unsigned long long;
static_assert(sizeof(Usize) == 8 && !std::is_same_v<Usize, std::uint64_t>);

enum class VKind : std::uint8_t { kUnit, kNewtype, kTuple, kStruct };

enum FieldFlag : unsigned {
  kRequired = 0,
  kDefaulted = 1,           // a missing key (or trailing element) gives the empty value
  kSkipped = 2,             // never written, never read (left empty), still printed
  kOmitEmpty = 4,           // written only when not empty
  kSecret = 8,              // printed as the mask
  kLenient = 16,            // a string read whose refusal leaves the field empty
  kMaskProxyPassword = 32,  // an option map whose "proxy-password" entry is a secret
};

template <class S, class T>
struct Field {
  using Type = T;
  std::string_view name;
  T S::*ptr;
  unsigned flags;
};
template <class S, class T>
constexpr Field<S, T> field(std::string_view name, T S::*ptr, unsigned flags = kRequired) {
  return {name, ptr, flags};
}

// Specialised per type by the codec; a type with a hand-written codec declares its
// specialisation beside itself and defines it in a .cpp file.
template <class T>
struct Codec;

// ---- entry points for one value ----
// Defined with the codec (ipc_value_tagged.h); data.cpp instantiates them for `Data` and the
// types inside it, so a file that only includes the message headers can call them for those.

template <class T>
std::string encode_json(const T& value);
template <class T>
std::expected<T, DecodeError> decode_json(std::string_view text);
template <class T>
std::string text_form(const T& value, bool multi_line = false);

// ---- declaration macros ----
// PV_UNIT(Name), PV_NEWTYPE(Name, Type), PV_TUPLE(Name, FIELDS), PV_STRUCT(Name, FIELDS) declare
// one variant; FIELDS(X) expands X(Type, name, flags) per field.

#define PV_FIELD_DECL(type, name, flags) type name{};
#define PV_FIELD_DESC(type, name, flags) ::libquorvane::ipc::field(#name, &Self::name, flags),

#define PV_UNIT(Name)                                                                    \
  struct Name {                                                                          \
    static constexpr std::string_view kName = #Name;                                     \
    static constexpr ::libquorvane::ipc::VKind kKind = ::libquorvane::ipc::VKind::kUnit; \
    bool operator==(const Name&) const = default;                                        \
  };
#define PV_NEWTYPE(Name, Type)                                                              \
  struct Name {                                                                             \
    Type value{};                                                                           \
    static constexpr std::string_view kName = #Name;                                        \
    static constexpr ::libquorvane::ipc::VKind kKind = ::libquorvane::ipc::VKind::kNewtype; \
    bool operator==(const Name&) const = default;                                           \
  };
#define PV_FIELDS_VARIANT(Name, FIELDS, KIND)                                           \
  struct Name {                                                                         \
    using Self = Name;                                                                  \
    FIELDS(PV_FIELD_DECL)                                                               \
    static constexpr std::string_view kName = #Name;                                    \
    static constexpr ::libquorvane::ipc::VKind kKind = ::libquorvane::ipc::VKind::KIND; \
    static constexpr auto fields() { return std::tuple{FIELDS(PV_FIELD_DESC)}; }        \
    bool operator==(const Name&) const = default;                                       \
  };
#define PV_TUPLE(Name, FIELDS) PV_FIELDS_VARIANT(Name, FIELDS, kTuple)
#define PV_STRUCT(Name, FIELDS) PV_FIELDS_VARIANT(Name, FIELDS, kStruct)
// A plain record (not a variant), readable as an object and, when positional, as an array.
#define PV_RECORD(Name, FIELDS, POSITIONAL)                                      \
  struct Name {                                                                  \
    using Self = Name;                                                           \
    FIELDS(PV_FIELD_DECL)                                                        \
    static constexpr std::string_view kName = #Name;                             \
    static constexpr bool kPositional = POSITIONAL;                              \
    static constexpr auto fields() { return std::tuple{FIELDS(PV_FIELD_DESC)}; } \
    bool operator==(const Name&) const = default;                                \
  };
// A struct variant of an internally tagged enum: wire name and variant name differ.
#define PV_WIRE_STRUCT(Name, Wire, FIELDS)                                       \
  struct Name {                                                                  \
    using Self = Name;                                                           \
    FIELDS(PV_FIELD_DECL)                                                        \
    static constexpr std::string_view kName = Wire;                              \
    static constexpr std::string_view kVariantName = #Name;                      \
    static constexpr auto fields() { return std::tuple{FIELDS(PV_FIELD_DESC)}; } \
    bool operator==(const Name&) const = default;                                \
  };

// An enum's variant list is one X-macro, LIST(X), with X(KIND, Name, ...) per variant:
// PV_DECLARE_VARIANT declares the alternatives, PV_VARIANT_NAME(ns) lists them for the variant.
#define PV_DECLARE_VARIANT(KIND, ...) PV_##KIND(__VA_ARGS__)
#define PV_VARIANT_OF(LIST) ::libquorvane::ipc::detail::VariantOf<void LIST(PV_VARIANT_NAME)>::type
namespace detail {
template <class First, class... A>
struct VariantOf {
  using type = std::variant<A...>;
};
}  // namespace detail

}  // namespace libquorvane::ipc
