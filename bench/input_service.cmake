# Peer key events through a session's input thread on Xvfb beside the bare XTest fake-input calls
# with the same syncs.
pelvantor_bench(input_service_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/input_service_bench.cpp
                DEPS server test_support PkgConfig::XCB PkgConfig::XCB_INPUT)
