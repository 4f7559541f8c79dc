#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base::proto {

// Fields a reader met that the message type does not declare, kept so that a message passed on
// (relayed, copied, re-encoded) loses nothing. On writing, the values of one number come out
// together and grouped: fixed32, fixed64, varint, then length-delimited, each in arrival order;
// the numbers follow each other in ascending order.
//
// A peer chooses how many distinct numbers a frame holds, so nothing here searches per value:
// values are appended in arrival order, and only a set whose arrival order is not already the
// written order is put in order, by a linear sort, when it is written or compared.
class UnknownFields {
 public:
  // The values of one field number, as the writer groups them.
  struct Field {
    uint32_t number = 0;
    std::vector<uint32_t> fixed32;
    std::vector<uint64_t> fixed64;
    std::vector<uint64_t> varint;
    std::vector<std::string> length_delimited;

    bool operator==(const Field&) const = default;
  };

  // One value as it arrived. A length-delimited value's bytes are at `value` in the byte store.
  struct Value {
    uint64_t value;
    uint32_t tag;     // (number << 3) | wire type
    uint32_t length;  // length-delimited values only
    uint32_t number() const { return tag >> 3; }
    uint32_t wire_type() const { return tag & 7; }
  };

  bool empty() const { return values_.empty(); }
  // Number of stored values.
  size_t size() const { return values_.size(); }
  // Bytes the values take on the wire, tags included.
  uint64_t encoded_size() const { return encoded_size_; }

  // The values grouped by number, numbers ascending; built on each call (logs, text forms, tests).
  std::vector<Field> fields() const;
  std::optional<Field> find(uint32_t number) const;

  void add_varint(uint32_t number, uint64_t value);
  void add_fixed32(uint32_t number, uint32_t value);
  void add_fixed64(uint32_t number, uint64_t value);
  void add_length_delimited(uint32_t number, std::string_view value);
  void clear();

  // Calls fn(const Value&, std::string_view bytes) for every value in written order; `bytes` is
  // empty for values that are not length-delimited.
  template <class F>
  void for_each_in_written_order(F&& fn) const {
    if (in_written_order_) {
      for (const Value& v : values_) fn(v, bytes_of(v));
      return;
    }
    for (uint64_t item : written_order()) {
      const Value& v = values_[static_cast<uint32_t>(item)];
      fn(v, bytes_of(v));
    }
  }

  // Same field numbers, and for each number the four lists equal in order.
  friend bool operator==(const UnknownFields& a, const UnknownFields& b);

 private:
  void append(uint32_t number, uint32_t wire_type, uint64_t value, uint32_t length);
  std::string_view bytes_of(const Value& v) const {
    return v.wire_type() == 2 ? std::string_view(bytes_).substr(v.value, v.length)
                              : std::string_view();
  }
  // The values in written order, a stable sort by (number, rank of the wire type): the low 32
  // bits of each item are an index into values_.
  std::vector<uint64_t> written_order() const;

  std::vector<Value> values_;
  std::string bytes_;  // the bytes of every length-delimited value, one after the other
  uint64_t encoded_size_ = 0;
  uint32_t last_key_ = 0;
  // Whether arrival order is already written order (every value's key at least the one before).
  bool in_written_order_ = true;
};

}  // namespace base::proto
