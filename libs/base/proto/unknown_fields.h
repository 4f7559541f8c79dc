#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace base::proto {

// Fields a reader met that the message type does not declare. They are kept per field number and
// per wire kind so that a message passed on (relayed, copied, re-encoded) loses nothing; on writing
// the values of one number come out grouped: fixed32, fixed64, varint, then length-delimited.
class UnknownFields {
 public:
  struct Field {
    uint32_t number = 0;
    std::vector<uint32_t> fixed32;
    std::vector<uint64_t> fixed64;
    std::vector<uint64_t> varint;
    std::vector<std::string> length_delimited;

    bool operator==(const Field&) const = default;
  };

  bool empty() const { return fields_.empty(); }
  size_t size() const { return fields_.size(); }
  // Field numbers in the order they first arrived.
  const std::vector<Field>& fields() const { return fields_; }
  const Field* find(uint32_t number) const;
  Field& field(uint32_t number);

  void add_varint(uint32_t number, uint64_t value) { field(number).varint.push_back(value); }
  void add_fixed32(uint32_t number, uint32_t value) { field(number).fixed32.push_back(value); }
  void add_fixed64(uint32_t number, uint64_t value) { field(number).fixed64.push_back(value); }
  void add_length_delimited(uint32_t number, std::string value) {
    field(number).length_delimited.push_back(std::move(value));
  }
  void clear() { fields_.clear(); }

  // Same field numbers (in any order), and for each number the four lists equal in order.
  friend bool operator==(const UnknownFields& a, const UnknownFields& b);

 private:
  std::vector<Field> fields_;
};

}  // namespace base::proto
