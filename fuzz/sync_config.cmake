# The root service and the user server hand each other their configuration records as SyncConfig
# over the service channel.
pelvantor_fuzz(fuzz_sync_config ${CMAKE_CURRENT_SOURCE_DIR}/sync_config_fuzz.cpp ipc_data)
