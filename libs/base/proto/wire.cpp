#include "libs/base/proto/wire.h"

#include <algorithm>
#include <cstdlib>

namespace base::proto {

Error WireReader::error_value() const {
  const char* text = "Unexpected EOF";
  switch (error_) {
    case DecodeError::kNone:
    case DecodeError::kUnexpectedEof:
      text = "Unexpected EOF";
      break;
    case DecodeError::kUnexpectedWireType:
      text = "Unexpected wire type";
      break;
    case DecodeError::kIncorrectTag:
      text = "Incorrect tag";
      break;
    case DecodeError::kIncorrectVarint:
      text = "Incorrect varint";
      break;
    case DecodeError::kInvalidUtf8:
      text = "Invalid UTF-8 sequence";
      break;
    case DecodeError::kOverRecursionLimit:
      text = "Over recursion limit";
      break;
    case DecodeError::kTruncatedMessage:
      text = "Truncated message";
      break;
    case DecodeError::kLimitOverflow:
      text = "Limit overflow";
      break;
    case DecodeError::kLimitIncrease:
      text = "New limit must not be greater than current limit";
      break;
    case DecodeError::kValueTooLargeForI32:
      return Error("Value too large for i32: " + std::to_string(bad_i32_), ErrorKind::kInvalidData);
  }
  return Error(text, ErrorKind::kInvalidData);
}

void WireWriter::reserve_exact(size_t n) {
  size_t at = written();
  out_.resize(at + n);
  pos_ = out_.data() + at;
  end_ = out_.data() + out_.size();
}

void WireWriter::grow(size_t n) {
  size_t at = written();
  size_t room = static_cast<size_t>(end_ - pos_);
  size_t want = out_.size() + (n - room);
  out_.resize(std::max(want, out_.size() * 2));
  pos_ = out_.data() + at;
  end_ = out_.data() + out_.size();
}

}  // namespace base::proto
