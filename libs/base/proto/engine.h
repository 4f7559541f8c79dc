#pragma once

// The one codec of every generated message type, driven by the type's MessageTable: size, write
// and merge by the rules of the session wire format (a sub-message or oneof member met twice
// replaces the first, the oneof member is written after the plain fields and also at its default,
// unknown fields are kept and written back grouped by wire type, 32-bit varint limits, exact error
// texts).

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "libs/base/proto/bytes.h"
#include "libs/base/proto/encoded_bytes.h"
#include "libs/base/proto/field_table.h"
#include "libs/base/proto/wire.h"
#include "libs/base/result.h"

namespace base::proto {

// Encoded size of the record; stores it (low 32 bits), and those of every nested record, as the
// cached sizes the writer takes length prefixes from.
uint64_t compute_size(const MessageTable& table, const void* msg);

// Appends the encoding (written as write_to_bytes writes it, so the cached sizes need not be
// current).
void write_to(const MessageTable& table, const void* msg, WireWriter& out);

// Reads fields until the end of the input or of the current limit into the record. On failure
// the reader holds the error and the record is partly filled.
bool merge_from(const MessageTable& table, void* msg, WireReader& in);

// One pass that writes the encoding backwards into scratch memory of the thread, then one copy
// into a vector of exactly its size. Also leaves the cached sizes behind.
std::vector<uint8_t> write_to_bytes(const MessageTable& table, const void* msg);
// The same into `out`, whose contents it replaces.
void write_to_bytes(const MessageTable& table, const void* msg, std::vector<uint8_t>& out);
// The same into `out`: a short encoding is held inline (no allocation), a longer one in one block
// of its size that is written without being cleared first.
void write_to_bytes(const MessageTable& table, const void* msg, EncodedBytes& out);

const std::string& empty_string();
const Bytes& empty_bytes();

// Typed front ends.
template <class T>
Result<T> parse_from(WireReader& in) {
  // Built in place and returned by name: a decoded record is never moved on its way out.
  Result<T> result{std::in_place};
  if (!merge_from(T::table(), &*result, in)) result = std::unexpected(in.error_value());
  return result;
}
template <class T>
Result<T> parse_from_bytes(std::span<const uint8_t> data,
                           int recursion_limit = kDefaultRecursionLimit) {
  WireReader in(data, recursion_limit);
  return parse_from<T>(in);
}
// Byte fields of the result share the buffer of `data` instead of copying out of it.
template <class T>
Result<T> parse_from_bytes(const Bytes& data, int recursion_limit = kDefaultRecursionLimit) {
  WireReader in(data, recursion_limit);
  return parse_from<T>(in);
}
template <class T>
std::vector<uint8_t> write_to_bytes(const T& msg) {
  return write_to_bytes(T::table(), &msg);
}

}  // namespace base::proto
