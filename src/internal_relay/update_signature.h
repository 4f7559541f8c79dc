#pragma once

// Trust in the update server's version document: the server signs the document's exact bytes
// with an Ed25519 key whose public half is built into the program, and serves the Base64 of the
// detached signature beside it. A copy built without a key offers no update at all.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "libs/base/result.h"

namespace libquorvane::internal_relay {

// The update server as host[:port], a build setting: the version document's address and the
// required beginning of every download address.
extern const std::string_view kUpdateHost;
// Base64 of the 32-byte public key the documents must be signed with, a build setting; empty
// in a release built without one.
extern const std::string_view kUpdatePublicKey;

using UpdateKey = std::array<std::uint8_t, 32>;

// The key from its Base64 text; nothing when the text is empty or not 32 bytes of Base64.
std::optional<UpdateKey> parse_update_key(std::string_view base64);

// The largest signature text read from the server (a signature is 88 Base64 characters).
inline constexpr std::size_t kMaxSignatureText = 1024;

// Whether `signature_text` (Base64 of 64 bytes; blanks and line ends around it are allowed) is
// `key`'s signature over exactly `document`.
base::Result<void> verify_update_signature(std::string_view document,
                                           std::string_view signature_text, const UpdateKey& key);

}  // namespace libquorvane::internal_relay
