# The desktop portal's Response results and stream lists (GVariant from bytes), the stage texts
# turned into peer texts, the offset cache JSON and the helper tools' texts.
pelvantor_fuzz(fuzz_portal_results ${CMAKE_CURRENT_SOURCE_DIR}/portal_results_fuzz.cpp
               pixora_wayland server_wayland base)
