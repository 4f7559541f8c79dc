# What a peer answers to the file jobs of a controlling session (listings, blocks, errors,
# completions, digests, confirmations), against recording transfer jobs.
pelvantor_fuzz(fuzz_file_answers ${CMAKE_CURRENT_SOURCE_DIR}/file_answers_fuzz.cpp client)
