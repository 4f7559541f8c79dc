/*
 * Maps a field kind to its wire type and number class, and moves values to and from untyped memory
 * by byte copy, so neither alignment nor the pointed-to type matters.
 */
#pragma once

// Helpers the engine's reading and writing halves share. Not for use outside the engine.

#include <cstring>

#include "libs/base/proto/field_table.h"

namespace base::proto::engine_detail {

using Kind = FieldKind;
using Label = FieldLabel;

constexpr WireType wire_type_of(Kind kind) {
  switch (kind) {
    case Kind::kDouble:
      return WireType::kFixed64;
    case Kind::kString:
    case Kind::kBytes:
    case Kind::kMessage:
      return WireType::kLengthDelimited;
    // Integers, enums and bool all travel as varints; no kind maps to kFixed32.
    default:
      return WireType::kVarint;
  }
}

constexpr bool is_number(Kind kind) {
  return kind != Kind::kString && kind != Kind::kBytes && kind != Kind::kMessage;
}

template <class T>
inline void store(void* where, T v) {
  std::memcpy(where, &v, sizeof(T));
}
template <class T>
inline T load(const void* where) {
  T v;
  std::memcpy(&v, where, sizeof(T));
  return v;
}

}  // namespace base::proto::engine_detail
