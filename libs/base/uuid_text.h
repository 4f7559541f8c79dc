#pragma once

// Random (version 4) UUIDs as text: "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx", lower case.

#include <array>
#include <cstdint>
#include <string>

namespace base {

// The text of a version-4 UUID made of `bytes`: the version and variant bits are set over them.
std::string uuid_text(std::array<std::uint8_t, 16> bytes);

// A new random UUID's text (libsodium's random bytes).
std::string random_uuid_text();

}  // namespace base
