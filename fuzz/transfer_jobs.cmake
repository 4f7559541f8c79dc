# The saved transfer jobs of a peer's settings file, read back when a file-transfer session
# starts; the file may have been edited by hand or by another program.
pelvantor_fuzz(fuzz_transfer_jobs ${CMAKE_CURRENT_SOURCE_DIR}/transfer_jobs_fuzz.cpp client)
