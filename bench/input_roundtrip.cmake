# The controlling side's keystroke to the controlled display (the real server, the headless
# client and the test ID server's relay in private namespaces) beside a bare message round trip
# on the same session. Runs as root; prints p50/p99 and their ratio.
if(NOT PELVANTOR_FUZZ)
  pelvantor_bench(input_roundtrip_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/input_roundtrip_bench.cpp
                  DEPS test_support test_rendezvous_peer base vqz_common_config PkgConfig::XCB
                       nlohmann_json::nlohmann_json GTest::gtest)
  target_compile_definitions(
    input_roundtrip_bench PRIVATE PELVANTOR_TEST_RENDEZVOUS_PATH="$<TARGET_FILE:test-rendezvous>"
                                  PELVANTOR_TEST_PROGRAM_PATH="$<TARGET_FILE:pelvantor-test-keys>"
                                  PELVANTOR_EXE_PATH="$<TARGET_FILE:pelvantor>"
                                  PELVANTOR_HEADLESS_CLIENT_PATH="$<TARGET_FILE:headless-client>"
                                  PELVANTOR_BUILD_DIR="${PROJECT_BINARY_DIR}")
  add_dependencies(input_roundtrip_bench test-rendezvous pelvantor-test-keys fake-cm
                   headless-client)
endif()
