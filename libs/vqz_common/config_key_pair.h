#pragma once

#include <optional>

#include "libs/vqz_common/config.h"

namespace vqz_common::config {

// This device's Ed25519 key pair (secret key 64 bytes, public key 32), generated on first use.
// A new pair is stored before it is returned: through set_key_pair, or, when the call comes
// from inside store_config (which holds the CONFIG write lock), by that store itself. A pair in
// the file whose lengths do not fit is never used: it is replaced by a new one.
KeyPair get_key_pair();
void set_key_pair(KeyPair pair);

// The cached pair, filling it from the file when empty; nothing is generated. Used by the
// decryption fall-back while CONFIG may be locked.
std::optional<KeyPair> cached_or_stored_key_pair();

void reset_key_pair_for_test();

}  // namespace vqz_common::config
