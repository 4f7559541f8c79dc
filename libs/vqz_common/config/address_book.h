#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.h"

namespace vqz_common::config {

// One remote device of an address book.
struct AbPeer {
  std::string id;
  std::string hash;  // Base64 of the remembered password hash
  std::string username;
  std::string hostname;
  std::string platform;
  std::string alias;
  std::vector<std::string> tags;
  bool operator==(const AbPeer&) const = default;
};

// One address book.
struct AbEntry {
  std::string guid;
  std::string name;
  std::vector<AbPeer> peers;
  std::vector<std::string> tags;
  std::string tag_colors;
  bool operator==(const AbEntry&) const = default;
};

// The address book cache, tied to the account's access token.
struct Ab {
  std::string access_token;
  std::vector<AbEntry> ab_entries;
  bool operator==(const Ab&) const = default;
};

// Reads one Ab document. Every field is optional and unknown keys are skipped, but a key given
// twice, a value of the wrong type, or anything but white space after the document fails it.
base::Result<Ab> parse_ab(std::string_view json);

// Bytes as UTF-8 text, every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The cache file: application name + "_ab" in the configuration directory (no extension);
// empty when there is no configuration directory.
std::filesystem::path address_book_path();

// The cache file's content: sealed with the device key, around a zstd stream, around the JSON.
// nullopt when the file is missing or any layer fails.
std::optional<Ab> read_address_book_cache();

// The remembered password hash of `remote_id` in `ab`, when the cache belongs to `access_token`
// (not empty): the first peer of that ID in the first book named "Legacy address book" or "My
// address book".
std::optional<std::vector<uint8_t>> find_remembered_password_hash(const Ab& ab,
                                                                  std::string_view access_token,
                                                                  std::string_view remote_id);

// The same against the cache file and the local "access_token" option.
std::optional<std::vector<uint8_t>> remembered_password_hash(std::string_view remote_id);

}  // namespace vqz_common::config
