# X11 shared-memory capture of a 1080p screen on Xvfb beside memcpy, and frame conversion to
# I420 and I444 beside the bare libyuv calls.
pelvantor_bench(capture_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/capture_bench.cpp
                DEPS pixora_common test_support PkgConfig::XCB yuv::yuv)
