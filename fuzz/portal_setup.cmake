# The portal consent's stage texts, the package tools' version readings and error output, the
# helper's answer lines and the desktop names.
pelvantor_fuzz(fuzz_portal_setup_texts ${CMAKE_CURRENT_SOURCE_DIR}/portal_setup_texts_fuzz.cpp
               internal_relay base)
