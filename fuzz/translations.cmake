# Translation keys as pages pass them: the lookup's placeholder, fallback and product-name steps.
pelvantor_fuzz(fuzz_translation_keys ${CMAKE_CURRENT_SOURCE_DIR}/translation_keys_fuzz.cpp ui_interface)
