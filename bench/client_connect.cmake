# The controlling side's connect by ID (punch-hole request to secured stream through the test ID
# server and relay) beside a bare TCP connect plus key exchange, in one run.
if(TARGET test-rendezvous)
  pelvantor_bench(client_connect_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/client_connect_bench.cpp
                  DEPS client test_rendezvous_peer vqz_common_log PkgConfig::SODIUM spdlog::spdlog)
  add_dependencies(client_connect_bench test-rendezvous)
  target_compile_definitions(client_connect_bench
                             PRIVATE PELVANTOR_TEST_RENDEZVOUS_PATH="$<TARGET_FILE:test-rendezvous>")
endif()
