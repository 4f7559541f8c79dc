#pragma once

// The store's records and caches, each forgetting what this process holds of its file (the
// next access reads it again). Private to the store: only its test support's reset calls them.
namespace vqz_common::config::store_records {

void forget_config();
// Also the server latencies kept beside it.
void forget_config2();
void forget_local_config();
void forget_key_pair();
void forget_machine_id();
// The next read goes to Config2 again.
void forget_trusted_devices();
void forget_status();
void forget_user_default_store();
// Every settings map empty.
void empty_settings_maps();

}  // namespace vqz_common::config::store_records
