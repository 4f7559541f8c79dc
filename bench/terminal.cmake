# A terminal's keystroke echo through a session (the real server and the test ID server's relay
# in private namespaces) beside the echo of a bare pseudo-terminal. Runs as root; prints p50/p99
# and the session's p99 against the terminal loop's period.
if(NOT PELVANTOR_FUZZ)
  pelvantor_bench(terminal_echo_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/terminal_echo_bench.cpp
                  DEPS test_support test_rendezvous_peer base vqz_common_config vqz_common_compress
                       GTest::gtest)
  target_compile_definitions(
    terminal_echo_bench PRIVATE PELVANTOR_TEST_RENDEZVOUS_PATH="$<TARGET_FILE:test-rendezvous>"
                                PELVANTOR_TEST_PROGRAM_PATH="$<TARGET_FILE:pelvantor-test-keys>"
                                PELVANTOR_EXE_PATH="$<TARGET_FILE:pelvantor>"
                                PELVANTOR_BUILD_DIR="${PROJECT_BINARY_DIR}")
  add_dependencies(terminal_echo_bench test-rendezvous pelvantor-test-keys fake-cm)
endif()
