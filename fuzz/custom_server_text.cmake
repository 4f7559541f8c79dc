# Custom server texts come from file names and the command line; any text gives a record or
# "Failed to parse".
pelvantor_fuzz(fuzz_custom_server_text ${CMAKE_CURRENT_SOURCE_DIR}/custom_server_text_fuzz.cpp
               core_main)
