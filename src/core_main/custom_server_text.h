#pragma once

#include <string>
#include <string_view>

#include "libs/base/result.h"

namespace libquorvane::core_main {

// Servers preset by a vendor: each field empty when not given.
struct CustomServer {
  std::string key;    // the ID server's public key
  std::string host;   // the ID (rendezvous) server
  std::string api;    // the API server
  std::string relay;  // the relay server
  bool operator==(const CustomServer&) const = default;
};

// The Ed25519 public key (standard Base64 of 32 bytes) that signed server tokens must verify
// against: the build's value (the test program pelvantor-test-keys takes another from
// QUORVANE_CUSTOM_SERVER_KEY, see src/common/startup/verification_keys.h).
std::string custom_server_verification_key();

// One encoded token: reversed, URL-safe Base64 (without padding, else with it) of the JSON
// record, or of a signed message whose payload is that JSON. Errors: "sign:verify failed", or
// the decoding or parsing error.
base::Result<CustomServer> decode_custom_server_config(std::string_view token,
                                                       std::string_view verification_key);
base::Result<CustomServer> decode_custom_server_config(std::string_view token);

// A program file name or other text carrying the servers, readable ("host=...,key=...") or as
// tokens after "-licensed-". The only error is "Failed to parse".
base::Result<CustomServer> parse_custom_server_text(std::string_view text,
                                                    std::string_view verification_key);
base::Result<CustomServer> parse_custom_server_text(std::string_view text);

}  // namespace libquorvane::core_main
