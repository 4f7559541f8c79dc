# What an ID server answers during a connect of the controlling side (punch-hole answers,
# relay answers, candidates, anything else), frame by frame into the connect run.
pelvantor_fuzz(fuzz_connect_answers ${CMAKE_CURRENT_SOURCE_DIR}/connect_answers_fuzz.cpp client
               client_interfaces_test_support)
