#include "libs/vqz_common/config/config_key_pair.h"

#include <sodium.h>

#include <condition_variable>
#include <mutex>

#include "libs/base/sodium_ready.h"
#include "libs/vqz_common/config/config_folder_lock.h"
#include "libs/vqz_common/config/password_security.h"
#include "libs/vqz_common/config/store_records.h"
#include "libs/vqz_common/log/log.h"

namespace vqz_common::config {
namespace {

constexpr const char* kTarget = "vqz_common::config";

std::mutex g_mutex;
std::condition_variable g_stored;
std::optional<KeyPair> g_cache;
// A generated pair that has not reached the file yet.
bool g_pending = false;
thread_local int t_store_depth = 0;

}  // namespace

bool is_usable_key_pair(const KeyPair& pair) {
  return pair.secret_key.size() == crypto_sign_SECRETKEYBYTES &&
         pair.public_key.size() == crypto_sign_PUBLICKEYBYTES &&
         std::equal(pair.public_key.begin(), pair.public_key.end(),
                    pair.secret_key.begin() + crypto_sign_SEEDBYTES);
}

ConfigStoreScope::ConfigStoreScope() { ++t_store_depth; }
ConfigStoreScope::~ConfigStoreScope() { --t_store_depth; }
bool inside_config_store() { return t_store_depth > 0; }

std::optional<KeyPair> cached_or_stored_key_pair() {
  std::lock_guard lock(g_mutex);
  if (g_cache) return g_cache;
  Config file = load_config_from_file();
  if (is_usable_key_pair(file.key_pair)) g_cache = file.key_pair;
  return g_cache;
}

KeyPair get_key_pair() {
  {
    std::lock_guard lock(g_mutex);
    if (g_cache && (!g_pending || inside_config_store())) return *g_cache;
  }
  // Generating is a read-modify-write of the main file: under the folder's lock another process
  // that is generating at the same moment is waited for, and its pair read from the file.
  ConfigFolderLock folder;
  std::unique_lock lock(g_mutex);
  if (!inside_config_store()) g_stored.wait(lock, [] { return !g_pending; });
  if (g_cache) return *g_cache;
  auto file = load_record_file<Config>(config_path(""));
  if (!file) {
    // A new pair would replace the one in the file that could not be read.
    LOG_ERROR(kTarget, "No key pair: the configuration file could not be read");
    return {};
  }
  if (is_usable_key_pair(file->key_pair)) {
    g_cache = file->key_pair;
    return *g_cache;
  }
  if (!file->key_pair.secret_key.empty()) {
    // A pair of the wrong shape cannot sign; handing it to the signature code would read past
    // its end.
    LOG_ERROR(kTarget, "Stored key pair has unusable lengths ({} and {} bytes), replacing it",
              file->key_pair.secret_key.size(), file->key_pair.public_key.size());
  }
  LOG_INFO(kTarget, "Generated new keypair for id: {}", file->id);
  (void)base::sodium_ready();
  KeyPair pair;
  pair.secret_key.resize(crypto_sign_SECRETKEYBYTES);
  pair.public_key.resize(crypto_sign_PUBLICKEYBYTES);
  crypto_sign_keypair(pair.public_key.data(), pair.secret_key.data());
  g_cache = pair;
  if (inside_config_store()) return pair;  // the store in progress writes it
  g_pending = true;
  lock.unlock();
  {
    // Stored before anyone uses it, so a crash right after cannot leave the registered key
    // without a copy on disk.
    set_key_pair(pair);
    key_pair_store_finished();
  }
  return pair;
}

void set_key_pair(KeyPair pair) {
  with_config_write([&](Config& config) {
    config.key_pair = std::move(pair);
    return true;
  });
}

bool adopt_cached_key_pair(Config& record) {
  std::lock_guard lock(g_mutex);
  if (!g_cache || !record.key_pair.secret_key.empty()) return false;
  record.key_pair = *g_cache;
  return true;
}

void key_pair_store_finished() {
  {
    std::lock_guard lock(g_mutex);
    g_pending = false;
  }
  g_stored.notify_all();
}

void store_records::forget_key_pair() {
  std::lock_guard lock(g_mutex);
  if (g_cache) config::wipe(g_cache->secret_key);
  g_cache.reset();
  g_pending = false;
}

}  // namespace vqz_common::config
