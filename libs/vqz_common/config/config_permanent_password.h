#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/base/result.h"
#include "libs/vqz_common/config/config.h"

namespace vqz_common::config {

// Checks a record's password storage against its salt; turns a reversibly encrypted password
// into its plain text in `config`. Errors: "Invalid permanent password encrypted hash
// storage", "Permanent password hash storage requires a non-empty salt".
base::Result<void> check_password_storage(Config& config);
// The stored text when it opens to exactly `password`, else a fresh encryption.
std::string reuse_or_encrypt_password(std::string_view password, std::string_view stored);

// SHA-256 over the password bytes followed by the salt bytes.
std::vector<uint8_t> hash_permanent_password(std::string_view password, std::string_view salt);
// 32 characters of "23456789abcdefghijkmnpqrstuvwxyz".
std::string generate_salt();

std::pair<std::string, std::string> get_permanent_password_storage_and_salt();
std::pair<std::string, std::string> get_builtin_password_and_salt();
bool has_builtin_permanent_password();
bool is_permanent_password_storage_usable(std::string_view storage, size_t salt_len);
bool has_permanent_password();
bool is_builtin_permanent_password_in_use();
std::string get_permanent_password_salt();
std::string get_or_create_salt();
inline std::string get_salt() { return get_or_create_salt(); }
void set_salt(std::string salt);
// False when refused.
bool set_permanent_password(std::string_view password);
// Result: whether anything changed.
base::Result<bool> apply_permanent_password_storage(std::string_view storage,
                                                    std::string_view salt);

// Logs a warning when the build fixes a permanent password (called once at start).
void warn_if_builtin_password_set();
// The text of that warning when a built-in password is set; start-up holds it until the log is
// open.
std::optional<std::string> builtin_password_warning();

}  // namespace vqz_common::config
