#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.h"

namespace vqz_common::config {

// Properties of this computer, each selected by its key.
struct MachineInfo {
  std::string eol = "\n";
  std::string endianness = "LE";
  std::string brand;
  std::string speed_max;
  std::string cores;
  std::string physical_cores;
  std::string mem_total;
  std::string platform = "linux";
  std::string arch = "x86_64";
  std::string id;
  std::string addr;

  // nullptr for an unknown key.
  const std::string* field(std::string_view key) const;
};

// The canonical order the update check asks for.
const std::vector<std::string>& canonical_keys();

// Collected once per process.
const MachineInfo& collect_machine_info();
// Pure: the fingerprint of `info` for `keys` (64 bytes for empty data, else 96).
std::vector<uint8_t> fingerprint_of(const MachineInfo& info, const std::vector<std::string>& keys);
std::vector<uint8_t> compute_fingerprint(const std::vector<std::string>& keys);
// Cached per key list.
std::vector<uint8_t> machine_fingerprint(const std::vector<std::string>& keys);

// The hardware address of the interface of the default route, e.g. "aa:bb:cc:dd:ee:ff".
base::Result<std::string> read_default_interface_mac();
// Same from given files (tests).
base::Result<std::string> read_default_interface_mac_from(const std::string& route_file,
                                                          const std::string& sys_class_net);
// The number of distinct physical cores in a /proc/cpuinfo text.
size_t count_physical_cores(std::string_view cpuinfo);
// The id field: first 16 bytes, padded with spaces to 16.
std::string format_id_field(std::string_view id);
// The addr field: ":" removed, padded with "0" to 16.
std::string format_addr_field(std::string_view mac);

// The processor's rated maximum in MHz, from the cpufreq maximum (kHz text) or else the
// "@ x.xxGHz" of the brand; never the current, scaled frequency.
std::string speed_max_from(const std::string* max_freq_khz, const std::string& brand);

void aes128_encrypt_block(const uint8_t in[16], const uint8_t key[16], uint8_t out[16]);

}  // namespace vqz_common::config
