#pragma once

// What the encoders expect of a converted frame, and the error of a failing codec-library call.

#include <cstddef>
#include <string>
#include <vector>

#include "libs/base/result.h"
#include "libs/pixora/src/common/pixfmt.h"

namespace pixora::common {

// The planar input an encoder expects: its format (I420, NV12 or I444), its picture size, the
// byte stride of each plane (Y first), and the byte offsets of the U plane (the interleaved UV
// plane for NV12) and of the V plane from the start of the buffer.
struct YuvLayout {
  Pixfmt pixfmt = Pixfmt::kI420;
  std::size_t w = 0;
  std::size_t h = 0;
  std::vector<std::size_t> stride;
  std::size_t u = 0;
  std::size_t v = 0;
};

// A codec-library call that failed: kFailedCall for a non-zero status, kBadPtr for a call that
// returned no object. The text is "errcode=<status> <module>:<file>:<line>:<column>"; callers
// treat it as opaque.
struct CodecError {
  enum class Kind { kFailedCall, kBadPtr };
  Kind kind = Kind::kFailedCall;
  std::string text;

  // The error value that carries the text.
  base::Error error() const { return base::Error(text); }
};

// A kFailedCall error for `status` at the call site text `site`.
inline CodecError failed_call(int status, std::string_view site) {
  return CodecError{CodecError::Kind::kFailedCall,
                    "errcode=" + std::to_string(status) + " " + std::string(site)};
}

}  // namespace pixora::common
