# Frame sequences through the session recorder into WebM files.
pelvantor_fuzz(fuzz_recorder ${CMAKE_CURRENT_SOURCE_DIR}/recorder_fuzz.cpp pixora_common)
