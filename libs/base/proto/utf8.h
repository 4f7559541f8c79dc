#pragma once

#include <cstddef>
#include <cstdint>

namespace base::proto {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool utf8_valid(const uint8_t* data, size_t size);

}  // namespace base::proto
