# The layout table build of the us, de and fr layouts beside the refresh throttle's one second.
pelvantor_bench(uinput_layout_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/uinput_layout_bench.cpp
                DEPS server_uinput_layout)
