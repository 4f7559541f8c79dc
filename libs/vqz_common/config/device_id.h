#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "libs/base/result.h"

namespace vqz_common::config {

// A new device identifier: the host name (spaces as "-") when the built-in setting
// "allow-hostname-as-id" is "Y", else 29 bits of the first non-zero hardware address in
// decimal. Stores nothing.
base::Result<std::string> gen_id();
// The number an address gives.
uint32_t id_number_from_mac(const std::array<uint8_t, 6>& mac);
// The first interface with a non-zero hardware address.
std::optional<std::array<uint8_t, 6>> first_interface_mac();

// "^[a-zA-Z][\w-]{5,15}$" with Unicode word characters.
bool is_valid_custom_id(std::string_view id);

// This device's identifier; generated and stored when the record has none.
std::string get_id();
void set_id(std::string id);

}  // namespace vqz_common::config
