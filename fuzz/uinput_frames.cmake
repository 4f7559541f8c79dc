# Frames a per-user server may send on the uinput channels, through the root service's keyboard
# and mouse handling onto a recording device (the fake is compiled in: the fuzz build has no
# test-support libraries).
pelvantor_fuzz(fuzz_uinput_frames ${CMAKE_CURRENT_SOURCE_DIR}/uinput_frames_fuzz.cpp server_uinput)
target_sources(fuzz_uinput_frames
               PRIVATE ${PROJECT_SOURCE_DIR}/src/server/uinput/fake_uinput_port.cpp)
