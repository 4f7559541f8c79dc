#pragma once

#include <optional>

#include "libs/vqz_common/config/config.h"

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

// Whether lengths fit Ed25519 (64 and 32) and the secret key ends in the public key.
bool is_usable_key_pair(const KeyPair& pair);

// Marks the current thread as holding the CONFIG write lock (or loading CONFIG): a key pair
// generated meanwhile is left to the store that follows, which cannot be waited for.
class ConfigStoreScope {
 public:
  ConfigStoreScope();
  ~ConfigStoreScope();
  ConfigStoreScope(const ConfigStoreScope&) = delete;
  ConfigStoreScope& operator=(const ConfigStoreScope&) = delete;
};
bool inside_config_store();
// Puts the cached pair into a record that has none; true when it did.
bool adopt_cached_key_pair(Config& record);
// Called once a generated pair has been stored by the thread that made it.
void key_pair_store_finished();

}  // namespace vqz_common::config
