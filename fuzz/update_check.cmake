# The version check's answer and the URLs the API road reads: any text gives a result or an
# error.
pelvantor_fuzz(fuzz_update_check_answer ${CMAKE_CURRENT_SOURCE_DIR}/update_check_answer_fuzz.cpp
               common)
