# The per-peer settings files and the user's default peer settings are read from disk whenever a
# peer's settings are loaded; another process (or a copied folder) may have written them.
pelvantor_fuzz(fuzz_peer_config ${CMAKE_CURRENT_SOURCE_DIR}/peer_config_fuzz.cpp vqz_common_config)
